// The draw probe's triangle through the command processor and the
// rasterizer on lavapipe: a hand-built draw command buffer with the probe's
// GCN shaders, texture, sampler and vertex buffer in guest memory, decoded by
// Liverpool, recorded and drawn into display memory, read back and compared
// with the reference pixels the build wrote.

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "draw_probe_stream.h"
#include "rasterizer_parts.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace {

using namespace DrawProbeStream;
using namespace std::chrono_literals;

class DrawProbePm4 : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    DrawProbePm4() {
        LoadScene();
        // Run once with the draw pipe forced off and once forced on (ctest).
        if (const char* pipe = std::getenv("ZOV_DRAW_PIPE")) {
            EXPECT_EQ(rasterizer.HasDrawPipe(), pipe[0] == '1');
        }
    }
    ~DrawProbePm4() override {
        scheduler.Finish();
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Decodes the stream, then reads the GPU-written images back on the
    // command thread, as a flip does.
    void Run(const std::vector<u32>& dcb) {
        ASSERT_LE(dcb.size() * 4, kTexture - kCommands);
        Put(kCommands, dcb.data(), dcb.size() * 4);
        liverpool.SubmitGfx({reinterpret_cast<const u32*>(kCommands), dcb.size()}, {});
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!liverpool.IsGpuIdle()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
        liverpool.SendCommand<true>([this] { rasterizer.ProcessDownloadImages(); });
    }
};

TEST_F(DrawProbePm4, TheTriangleMatchesTheReferencePixels) {
    Run(DrawCommands());

    std::ifstream file{ZOV_GUEST_DIR "/draw_probe_app0/expected.raw", std::ios::binary};
    const std::vector<u8> expected{std::istreambuf_iterator<char>{file}, {}};
    ASSERT_EQ(expected.size(), kPixelBytes);
    const auto* drawn = reinterpret_cast<const u8*>(kDisplay);
    const auto near = [](int a, int b) { return a + 1 >= b && b + 1 >= a; };
    u32 mismatches = 0;
    u32 covered = 0;
    for (u64 i = 0; i < kPixelBytes; i += 4) {
        covered += std::memcmp(&expected[i], scene_background, 4) != 0;
        bool same = true;
        for (u32 c = 0; c < 4; ++c) {
            same = same && near(drawn[i + c], expected[i + c]);
        }
        if (!same && ++mismatches <= 8) {
            ADD_FAILURE() << "pixel " << (i / 4) % SCENE_WIDTH << "," << (i / 4) / SCENE_WIDTH
                          << ": drawn " << int{drawn[i]} << " " << int{drawn[i + 1]} << " "
                          << int{drawn[i + 2]} << " " << int{drawn[i + 3]} << ", expected "
                          << int{expected[i]} << " " << int{expected[i + 1]} << " "
                          << int{expected[i + 2]} << " " << int{expected[i + 3]};
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(covered, u32{SCENE_COVERED_PIXELS});
}

// Once the probe's programs are known, a worker prepares the draw of the
// next submission of the same stream: the slot's checksum is the command
// thread's at that draw, and the pipeline lookup takes the slot.
TEST_F(DrawProbePm4, AWorkerPreparesTheDrawOfTheNextSubmission) {
    const std::vector<u32> dcb = DrawCommands();
    Run(dcb);
    Vulkan::DrawPreparation prep{rasterizer.GetPipelineCache(), 1};
    auto submission = prep.Build(dcb);
    ASSERT_NE(submission, nullptr);
    ASSERT_EQ(submission->num_draws, 1u);
    prep.Enqueue(0, submission);
    ASSERT_TRUE(prep.BeginSubmission(0, liverpool.regs, liverpool.gfx_reg_checksum));
    VideoCore::PreparedDraw* slot = prep.NextDraw();
    ASSERT_EQ(slot, &submission->draws[0]);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (slot->state.load(std::memory_order_acquire) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(slot->state.load(), 1u);
    EXPECT_EQ(slot->num_stages, 2u);
    ASSERT_TRUE(slot->vertex.valid);
    ASSERT_GE(slot->vertex.num_ranges, 1u);
    EXPECT_EQ(slot->vertex.ranges[0].base, kVertices);

    // The same stream decoded again: its checksum at the draw is the slot's.
    Run(dcb);
    EXPECT_EQ(slot->reg_checksum, liverpool.gfx_reg_checksum);
    Vulkan::PipelineCache& cache = rasterizer.GetPipelineCache();
    const Vulkan::GraphicsPipeline* found = nullptr;
    liverpool.SendCommand<true>([&] { found = cache.GetGraphicsPipeline({0, 0}, slot); });
    EXPECT_NE(found, nullptr);
    EXPECT_EQ(cache.UsedPrepared(), slot);
    prep.EndSubmission();
}

} // namespace
