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

} // namespace
