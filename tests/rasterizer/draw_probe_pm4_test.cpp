// The draw probe's triangle through the command processor and the
// rasterizer on lavapipe: a hand-built draw command buffer with the probe's
// GCN shaders, texture, sampler and vertex buffer in guest memory, decoded by
// Liverpool, recorded and drawn into display memory, read back and compared
// with the reference pixels the build wrote.

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "draw_probe_stream.h"
#include "gpu_submit.h"
#include "rasterizer_parts.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_prep_slots.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "zov_stats.h"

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

    void Run(const std::vector<u32>& dcb) {
        DrawProbeStream::Run(*this, dcb);
    }
    static void ExpectReferencePixels() {
        ExpectDisplay(ZOV_GUEST_DIR "/draw_probe_app0/expected.raw", SCENE_COVERED_PIXELS);
    }
};

TEST_F(DrawProbePm4, TheTriangleMatchesTheReferencePixels) {
    Run(DrawCommands());
    ExpectReferencePixels();
}

// A draw into a display buffer the video-out driver registered starts a
// frame: the upscaler's frame start runs and the camera takes its jitter,
// the earlier one becoming the previous jitter. The triangle is drawn as
// before. A draw into an unregistered buffer starts nothing.
TEST_F(DrawProbePm4, ADrawIntoARegisteredDisplayBufferStartsAFrame) {
    const Vulkan::TemporalUpscaler& upscaler = rasterizer.GetUpscaler();
    Vulkan::CameraMotion& camera = rasterizer.GetCameraMotion();
    ASSERT_TRUE(camera.for_upscaler);
    const u64 frames = ZovStats::gpu_frames.load();
    Run(DrawCommands());
    EXPECT_EQ(ZovStats::gpu_frames.load(), frames);
    EXPECT_EQ(upscaler.applied_upscaler, -1);

    Vulkan::FrameCapture::AddDisplayBuffer(kDisplay);
    camera.jitter = {0.25f, -0.25f};
    Run(DrawCommands());
    EXPECT_EQ(ZovStats::gpu_frames.load(), frames + 1);
    EXPECT_NE(upscaler.applied_upscaler, -1);
    EXPECT_EQ(camera.previous_jitter, (std::array{0.25f, -0.25f}));
    EXPECT_EQ(camera.jitter, upscaler.jitter);
    ExpectReferencePixels();
}

// Once the probe's programs are known, a worker prepares the draw of the
// next submission of the same stream: the slot's checksum is the command
// thread's at that draw, and the pipeline lookup takes the slot.
TEST_F(DrawProbePm4, AWorkerPreparesTheDrawOfTheNextSubmission) {
    const std::vector<u32> dcb = DrawCommands();
    Run(dcb);
    Vulkan::DrawPreparation prep{
        [this] { return Vulkan::MakePipelineSlotFiller(rasterizer.GetPipelineCache()); }, 1};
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

struct DrawCall {
    u32 vertices, instances, first_vertex, first_instance;
};
std::vector<DrawCall> g_draws;
PFN_vkCmdDraw g_real_draw = nullptr;

VKAPI_ATTR void VKAPI_CALL RecordedDraw(VkCommandBuffer cmdbuf, u32 vertices, u32 instances,
                                        u32 first_vertex, u32 first_instance) {
    g_draws.push_back({vertices, instances, first_vertex, first_instance});
    g_real_draw(cmdbuf, vertices, instances, first_vertex, first_instance);
}

// The draw's parameters from the registers: no instances count as one, and
// the index offset is the first vertex of an auto-indexed draw (the probe's
// fetch shader takes no vertex offset from user data).
TEST_F(DrawProbePm4, InstanceCountAndIndexOffsetReachTheDraw) {
    struct Case {
        u32 instances_word;
        u32 index_offset;
        DrawCall expected;
    };
    const Case cases[] = {
        {0, 0, {3, 1, 0, 0}},
        {1, 0, {3, 1, 0, 0}},
        {3, 0, {3, 3, 0, 0}},
        {1, 5, {3, 1, 5, 0}},
    };
    g_real_draw = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw;
    VulkanTest::ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw, &RecordedDraw};
    const std::vector<u32> instances_packet = Packet3(PM4ItOpcode::NumInstances, {1});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "instances " << c.instances_word << ", index offset "
                                        << c.index_offset);
        std::vector<u32> dcb = DrawCommands();
        const auto at = std::search(dcb.begin(), dcb.end(), instances_packet.begin(),
                                    instances_packet.end());
        ASSERT_NE(at, dcb.end());
        at[1] = c.instances_word;
        // Before the draw packet, the stream's last three words.
        const std::vector<u32> offset = Context(0xA102, {c.index_offset});
        dcb.insert(dcb.end() - 3, offset.begin(), offset.end());
        g_draws.clear();
        Run(dcb);
        scheduler.Finish();
        ASSERT_EQ(g_draws.size(), 1u);
        EXPECT_EQ(g_draws[0].vertices, c.expected.vertices);
        EXPECT_EQ(g_draws[0].instances, c.expected.instances);
        EXPECT_EQ(g_draws[0].first_vertex, c.expected.first_vertex);
        EXPECT_EQ(g_draws[0].first_instance, c.expected.first_instance);
    }
}

// A fetch subroutine that adds a user-data register to the vertex index, as
// compiled games' do for a vertex offset, fetches from that offset on: the
// draw starts at the register's value. Without such an add the same user
// data leaves the index alone. The vertices sit only where the hardware
// would fetch them, behind zeroed records that draw nothing.
struct VertexOffsetRow {
    bool fetch_adds_offset;
    u32 user_data_word;
    u32 first_vertex;
};

class DrawProbeVertexOffset : public DrawProbePm4,
                              public testing::WithParamInterface<VertexOffsetRow> {};

TEST_P(DrawProbeVertexOffset, TheFetchedVerticesStartAtTheOffset) {
    const VertexOffsetRow& row = GetParam();
    // v_add_i32 v0, vcc, s4, v0 (VOP2), ahead of the probe's own fetch code.
    constexpr u32 kAddUserDataToIndex = 0x4A000004;
    constexpr VAddr kOffsetFetch = kGpu + 0x80;
    static_assert(sizeof(draw_probe_fetch) + 4 <= kVs - kOffsetFetch);
    Put(kOffsetFetch, &kAddUserDataToIndex, 4);
    Put(kOffsetFetch + 4, draw_probe_fetch, sizeof(draw_probe_fetch));
    const u32 records = row.first_vertex + 3;
    ASSERT_LE(u64{records} * 16, kCommands - kVertices);
    std::memset(reinterpret_cast<void*>(kVertices), 0, u64{records} * 16);
    Put(kVertices + u64{row.first_vertex} * 16, scene_vertices, sizeof(scene_vertices));
    Put(kVertexTable + 8, &records, 4);

    std::vector<u32> dcb = DrawCommands();
    // Five user registers for the vertex shader, the fifth the offset.
    const std::vector<u32> settings = Sh(0x2C4A, {0x42, 4u << 1});
    const auto at_settings = std::search(dcb.begin(), dcb.end(), settings.begin(), settings.end());
    ASSERT_NE(at_settings, dcb.end());
    at_settings[3] = 5u << 1;
    if (row.fetch_adds_offset) {
        // User data 0-1 name the fetch subroutine.
        const u32 fetch_words[] = {0x2C4C - kShBase, Low(kFetch), High(kFetch)};
        const auto at_fetch =
            std::search(dcb.begin(), dcb.end(), std::begin(fetch_words), std::end(fetch_words));
        ASSERT_NE(at_fetch, dcb.end());
        at_fetch[1] = Low(kOffsetFetch);
    }
    const std::vector<u32> offset_word = Sh(0x2C50, {row.user_data_word});
    dcb.insert(dcb.end() - 3, offset_word.begin(), offset_word.end());

    g_real_draw = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw;
    VulkanTest::ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw, &RecordedDraw};
    g_draws.clear();
    Run(dcb);
    scheduler.Finish();
    ASSERT_EQ(g_draws.size(), 1u);
    EXPECT_EQ(g_draws[0].first_vertex, row.first_vertex);
    ExpectReferencePixels();
}

INSTANTIATE_TEST_SUITE_P(Rows, DrawProbeVertexOffset,
                         testing::Values(VertexOffsetRow{true, 5, 5}, VertexOffsetRow{false, 5, 0}));

// Vulkan takes an indirect stride that is a multiple of 4 and holds the
// record (16 bytes, 20 indexed); any other is dropped.
TEST(DrawEntry, IndirectStridesVulkanTakes) {
    struct Case {
        bool indexed;
        u32 stride;
        bool valid;
    };
    const Case cases[] = {
        {false, 16, true},  {true, 20, true},  {false, 20, true}, {false, 32, true},
        {true, 24, true},   {false, 0, false}, {false, 12, false}, {true, 16, false},
        {false, 18, false}, {true, 22, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::Rasterizer::IndirectStrideValid(c.indexed, c.stride), c.valid)
            << (c.indexed ? "indexed" : "not indexed") << ", stride " << c.stride;
    }
}

} // namespace
