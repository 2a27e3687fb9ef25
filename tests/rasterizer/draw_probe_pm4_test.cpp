// The draw probe's triangle through the command processor and the
// rasterizer on lavapipe: a hand-built draw command buffer with the probe's
// GCN shaders, texture, sampler and vertex buffer in guest memory, decoded by
// Liverpool, recorded and drawn into display memory, read back and compared
// with the reference pixels the build wrote.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "capture_session.h"
#include "draw_probe_stream.h"
#include "gpu_submit.h"
#include "rasterizer_parts.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_prep_slots.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/texture_cache/image_info.h"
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

    void Run(const std::vector<u32>& dcb, const std::vector<u32>& ccb = {}) {
        DrawProbeStream::Run(*this, dcb, ccb);
    }
    // The probe's stream with its draw packet given a second time.
    static std::vector<u32> TwoDrawCommands() {
        std::vector<u32> dcb = DrawCommands();
        const std::vector<u32> draw(dcb.end() - 3, dcb.end());
        dcb.insert(dcb.end(), draw.begin(), draw.end());
        return dcb;
    }
    static void ExpectReferencePixels() {
        ExpectDisplay(ZOV_GUEST_DIR "/draw_probe_app0/expected.raw", SCENE_COVERED_PIXELS);
    }
};

TEST_F(DrawProbePm4, TheTriangleMatchesTheReferencePixels) {
    Run(DrawCommands());
    ExpectReferencePixels();
}

// The display pixels that still hold the background.
u32 BackgroundPixels() {
    const auto* drawn = reinterpret_cast<const u8*>(kDisplay);
    u32 count = 0;
    for (u64 i = 0; i < kPixelBytes; i += 4) {
        count += std::memcmp(drawn + i, scene_background, 4) == 0 ? 1 : 0;
    }
    return count;
}

// A WRITE_DATA of a vertex table without records, then a draw through it:
// the draw sees the write and covers nothing, with the draw pipe on as off.
// Draws through another table first keep the recording thread busy while
// the command thread reaches the last draw. Repeated: the pipe's timing
// varies from run to run.
TEST_F(DrawProbePm4, ADrawSeesTheWriteBeforeIt) {
    constexpr VAddr kOtherTable = kVertexTable + 0x40;
    const std::array<u32, 4> empty = FloatBuffer(kVertices, 16, 0);
    Put(kOtherTable, empty.data(), sizeof(empty));
    std::vector<u32> dcb = SceneState();
    Append(dcb, PixelProgram(kPs, 12));
    Append(dcb, TextureUserData());
    Append(dcb, VertexUserData(kOtherTable));
    for (int draw = 0; draw < 32; ++draw) {
        Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    }
    std::vector<u32> write = {AmdGpu::TestSupport::Packet3Header(PM4ItOpcode::WriteData, 2 + 4),
                              (5u << 8) | (1u << 20), Low(kVertexTable), High(kVertexTable)};
    write.insert(write.end(), empty.begin(), empty.end());
    Append(dcb, write);
    Append(dcb, VertexUserData(kVertexTable));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    const std::array<u32, 4> table = FloatBuffer(kVertices, 16, 3);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        Put(kVertexTable, table.data(), sizeof(table));
        Run(dcb);
        ASSERT_EQ(BackgroundPixels(), SCENE_WIDTH * SCENE_HEIGHT);
    }
}

// The constant engine dumps a vertex table without records over the one
// the last draw reads: the dump waits until the draw engine has posted its
// draws through another table, which keep the recording thread busy, and
// the draw engine waits for the dump. The last draw sees the dump and covers
// nothing, with the draw pipe on as off. Repeated: the pipe's timing varies
// from run to run.
TEST_F(DrawProbePm4, ADrawSeesTheConstantEngineDumpBeforeIt) {
    constexpr VAddr kOtherTable = kVertexTable + 0x40;
    const std::array<u32, 4> empty = FloatBuffer(kVertices, 16, 0);
    Put(kOtherTable, empty.data(), sizeof(empty));
    std::vector<u32> dcb = SceneState();
    Append(dcb, PixelProgram(kPs, 12));
    Append(dcb, TextureUserData());
    Append(dcb, VertexUserData(kOtherTable));
    for (int draw = 0; draw < 32; ++draw) {
        Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    }
    Append(dcb, Packet3(PM4ItOpcode::IncrementDeCounter, {0}));
    Append(dcb, Packet3(PM4ItOpcode::WaitOnCeCounter, {0}));
    Append(dcb, VertexUserData(kVertexTable));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    std::vector<u32> ccb = {AmdGpu::TestSupport::Packet3Header(PM4ItOpcode::WriteConstRam, 4), 0};
    ccb.insert(ccb.end(), empty.begin(), empty.end());
    Append(ccb, Packet3(PM4ItOpcode::IncrementCeCounter, {0}));
    Append(ccb, Packet3(PM4ItOpcode::WaitOnDeCounterDiff, {1}));
    Append(ccb, Packet3(PM4ItOpcode::DumpConstRam, {0, 4, Low(kVertexTable), High(kVertexTable)}));
    Append(ccb, Packet3(PM4ItOpcode::IncrementCeCounter, {0}));
    const std::array<u32, 4> table = FloatBuffer(kVertices, 16, 3);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        Put(kVertexTable, table.data(), sizeof(table));
        Run(dcb, ccb);
        ASSERT_EQ(BackgroundPixels(), SCENE_WIDTH * SCENE_HEIGHT);
    }
}

// Indirect draw arguments at or past 1 TiB are no guest memory: the draw
// is dropped with an error and nothing is drawn.
TEST_F(DrawProbePm4, IndirectArgumentsAt1TiBDropTheDraw) {
    std::vector<u32> dcb = SceneState();
    Append(dcb, PixelProgram(kPs, 12));
    Append(dcb, VertexUserData(kVertexTable));
    Append(dcb, TextureUserData());
    Append(dcb, Packet3(PM4ItOpcode::SetBase, {1, 0, 0x100})); // 1 TiB
    Append(dcb, Packet3(PM4ItOpcode::DrawIndirect, {0, 0, 0, 2}));
    testing::internal::CaptureStderr();
    Run(dcb);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Indirect draw arguments at 0x10000000000"), std::string::npos) << log;
    EXPECT_EQ(BackgroundPixels(), SCENE_WIDTH * SCENE_HEIGHT);
}

// A fast-cleared target keeps its clear over a dropped indexed draw (no
// indices, or indices outside mapped memory): the draw after it clears
// every pixel it does not cover. Each case clears to its own colour over a
// metadata address of its own, which begins fully cleared.
TEST_F(DrawProbePm4, ADroppedDrawLeavesTheFastClearPending) {
    struct Case {
        const char* name;
        std::vector<u32> dropped;
        u32 clear; // A8B8G8R8
        std::array<u8, 4> pixel;
    };
    const Case cases[] = {
        {"no indices", Packet3(PM4ItOpcode::DrawIndex2, {3, Low(kVertices), High(kVertices), 0, 0}),
         0xFF00FF00, {0x00, 0xFF, 0x00, 0xFF}},
        {"unmapped indices", Packet3(PM4ItOpcode::DrawIndex2, {3, 0x10000, 0, 3, 0}), 0xFFFF0000,
         {0x00, 0x00, 0xFF, 0xFF}},
    };
    // The display image made by an ordinary draw first: the fast clears
    // below then meet an image the texture cache already holds.
    Run(DrawCommands());
    VAddr cmask = kGpu + 0x18000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u32> dcb = SceneState();
        dcb[2 + 4] |= 1u << 13; // CB_COLOR0_INFO.FAST_CLEAR
        dcb[2 + 7] = static_cast<u32>(cmask >> 8);
        dcb[2 + 11] = c.clear;
        cmask += 0x1000;
        Append(dcb, PixelProgram(kPs, 12));
        Append(dcb, VertexUserData(kVertexTable));
        Append(dcb, TextureUserData());
        Append(dcb, c.dropped);
        Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
        Run(dcb);
        EXPECT_EQ(BackgroundPixels(), 0u);
        const auto* corner = reinterpret_cast<const u8*>(kDisplay);
        EXPECT_EQ((std::array<u8, 4>{corner[0], corner[1], corner[2], corner[3]}), c.pixel);
    }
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

// The recorded timestamps (T) and draws (D) in order.
std::string g_marks;
PFN_vkCmdWriteTimestamp2 g_real_timestamp = nullptr;
PFN_vkCmdDraw g_real_marked_draw = nullptr;

VKAPI_ATTR void VKAPI_CALL MarkedTimestamp(VkCommandBuffer cmdbuf, VkPipelineStageFlags2 stage,
                                           VkQueryPool pool, u32 query) {
    g_marks += 'T';
    g_real_timestamp(cmdbuf, stage, pool, query);
}

VKAPI_ATTR void VKAPI_CALL MarkedDraw(VkCommandBuffer cmdbuf, u32 vertices, u32 instances,
                                      u32 first_vertex, u32 first_instance) {
    g_marks += 'D';
    g_real_marked_draw(cmdbuf, vertices, instances, first_vertex, first_instance);
}

// A capture armed by the trigger file at a flip records from the next pass
// into a display buffer: the probe's pass with its target, its one draw and
// both shader hashes, and the blend state of its blended draw. The next pass
// into a display buffer writes the report.
TEST_F(DrawProbePm4, ACaptureReportsThePassItsDrawAndItsBlending) {
    const std::string dir = testing::TempDir() + "capture_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string trigger = dir + "/trigger";
    setenv("ZOV_CAPTURE_DIR", dir.c_str(), 1);
    setenv("ZOV_CAPTURE_TRIGGER", trigger.c_str(), 1);
    std::ofstream{trigger} << "";
    Vulkan::FrameCapture::AddDisplayBuffer(kDisplay);
    Vulkan::FrameCapture::OnFlip(kDisplay);
    ASSERT_EQ(Vulkan::FrameCapture::state.load(), Vulkan::FrameCapture::Armed);

    // One source, no destination: the same pixels as without blending.
    std::vector<u32> dcb = DrawCommands();
    const std::vector<u32> blend = Context(0xA1E0, {1u | (1u << 30)});
    dcb.insert(dcb.end() - 3, blend.begin(), blend.end());
    Run(dcb);
    EXPECT_EQ(Vulkan::FrameCapture::state.load(), Vulkan::FrameCapture::Recording);
    ExpectReferencePixels();

    VideoCore::ImageInfo display{};
    display.guest_address = kDisplay;
    const VideoCore::ImageInfo* const colors[2] = {&display, nullptr};
    Vulkan::FrameCapture::BeginPass(colors, 2, nullptr);
    EXPECT_EQ(Vulkan::FrameCapture::state.load(), Vulkan::FrameCapture::Idle);

    const std::vector<std::string> reports = RasterizerTest::CaptureReports(dir);
    ASSERT_EQ(reports.size(), 1u);
    const std::string& report = reports[0];
    std::filesystem::remove_all(dir);
    unsigned long long vs = 0;
    unsigned long long ps = 0;
    const size_t pass = report.find("#0 PASS draws 1 (indices 3), vs/ps ");
    ASSERT_NE(pass, std::string::npos) << report;
    ASSERT_EQ(std::sscanf(report.c_str() + pass, "#0 PASS draws 1 (indices 3), vs/ps %llx %llx",
                          &vs, &ps),
              2)
        << report;
    EXPECT_NE(vs, ps);
    EXPECT_NE(report.find(fmt::format("  color0 {:#x} R8G8B8A8Srgb 1920x1080\n", kDisplay)),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(fmt::format("\n  blend ps {:08x} idx 3: src 1 dst 0 func 0 z 00",
                                      static_cast<u32>(ps))),
              std::string::npos)
        << report;
}

// With the GPU profiler on, the pass gets one timestamp, right before its
// first draw, and one label naming its size, target formats, depth (none:
// two dashes) and shaders; a second draw that continues the pass gets none.
// The texture cache's uploads and downloads have labels of their own.
TEST_F(DrawProbePm4, APassIsMarkedOnceWithItsLabel) {
    Vulkan::GpuProfiler* profiler = Vulkan::GpuProfiler::Get();
    if (profiler == nullptr) {
        GTEST_SKIP() << "runs with ZOV_GPU_PROFILE=1";
    }
    g_real_timestamp = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdWriteTimestamp2;
    g_real_marked_draw = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw;
    VulkanTest::ScopedEntry timestamps{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdWriteTimestamp2,
                                       &MarkedTimestamp};
    VulkanTest::ScopedEntry draws{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw, &MarkedDraw};
    g_marks.clear();
    const std::vector<u32> dcb = TwoDrawCommands();
    Run(dcb);
    scheduler.Finish();
    EXPECT_NE(g_marks.find("TDD"), std::string::npos) << g_marks;
    std::vector<std::string> passes;
    for (const auto& [key, text] : profiler->described) {
        if (text.starts_with("pass ")) {
            passes.push_back(text);
        }
    }
    ASSERT_EQ(passes.size(), 1u);
    const std::string& label = passes[0];
    unsigned long long vs = 0;
    unsigned long long ps = 0;
    ASSERT_EQ(std::sscanf(label.c_str(), "pass 1920x1080 [R8G8B8A8Srgb ] depth -- vs %llx ps %llx",
                          &vs, &ps),
              2)
        << label;
    EXPECT_EQ(label.size(), std::string{"pass 1920x1080 [R8G8B8A8Srgb ] depth -- vs  ps "}.size() + 32)
        << label;
    EXPECT_NE(vs, ps);
}

// Once the probe's programs are known, a worker prepares the draw of the
// next submission of the same stream: the slot's checksum is the command
// thread's at that draw, and the pipeline lookup takes the slot.
// A worker's slot for the only draw of dcb, once the worker has filled it.
VideoCore::PreparedDraw* PreparedFirstDraw(Vulkan::DrawPreparation& prep,
                                           const std::vector<u32>& dcb,
                                           const AmdGpu::Liverpool& liverpool) {
    auto submission = prep.Build(dcb);
    EXPECT_NE(submission, nullptr);
    if (submission == nullptr || submission->num_draws != 1) {
        return nullptr;
    }
    prep.Enqueue(0, submission);
    EXPECT_TRUE(prep.BeginSubmission(0, liverpool.regs, liverpool.gfx_reg_checksum));
    VideoCore::PreparedDraw* slot = prep.NextDraw();
    EXPECT_EQ(slot, &submission->draws[0]);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (slot != nullptr && slot->state.load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return slot;
}

TEST_F(DrawProbePm4, AWorkerPreparesTheDrawOfTheNextSubmission) {
    const std::vector<u32> dcb = DrawCommands();
    Run(dcb);
    Vulkan::DrawPreparation prep{
        [this] { return Vulkan::MakePipelineSlotFiller(rasterizer.GetPipelineCache()); }, 1};
    VideoCore::PreparedDraw* slot = PreparedFirstDraw(prep, dcb, liverpool);
    ASSERT_NE(slot, nullptr);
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

// The vertex table rewritten after the slot was prepared (registers and
// programs unchanged): the slot's vertex inputs are out of date, so the
// draw takes the normal path, and through the table without records it
// covers nothing.
TEST_F(DrawProbePm4, APreparedDrawIsRefusedOnceItsVertexTableChanged) {
    const std::vector<u32> dcb = DrawCommands();
    Run(dcb);
    Vulkan::DrawPreparation prep{
        [this] { return Vulkan::MakePipelineSlotFiller(rasterizer.GetPipelineCache()); }, 1};
    VideoCore::PreparedDraw* slot = PreparedFirstDraw(prep, dcb, liverpool);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(slot->state.load(), 1u);
    Run(dcb);
    ASSERT_EQ(slot->reg_checksum, liverpool.gfx_reg_checksum);
    const std::array<u32, 4> empty = FloatBuffer(kVertices, 16, 0);
    Put(kVertexTable, empty.data(), sizeof(empty));
    Vulkan::PipelineCache& cache = rasterizer.GetPipelineCache();
    const Vulkan::GraphicsPipeline* found = nullptr;
    liverpool.SendCommand<true>([&] { found = cache.GetGraphicsPipeline({0, 0}, slot); });
    EXPECT_NE(found, nullptr);
    EXPECT_EQ(cache.UsedPrepared(), nullptr);
    prep.EndSubmission();
}

// The rasterizer destroyed while the command thread is inside a stream that
// drew and now waits on a label: the command processor lets go of it before
// its draw pipe and signal queue go. A signal action, which the queue's
// destruction waits for, holds on once the pipe is gone and asks the command
// thread, in a host command, whether it still has the rasterizer. The rest
// of the stream then runs without one.
TEST(DrawProbeLife, TheCommandProcessorLetsGoBeforeThePipeAndTheSignalsGo) {
    RasterizerTest::DrawPipeSwitch pipe_on{"1"};
    RasterizerTest::UseGameSerial();
    LoadScene();
    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    AmdGpu::Liverpool liverpool;
    auto rasterizer =
        std::make_unique<Vulkan::Rasterizer>(instance, scheduler, runtime, &liverpool);
    Vulkan::Rasterizer* const dying = rasterizer.get();
    ASSERT_TRUE(dying->HasDrawPipe());

    std::atomic<bool> holding{false};
    std::optional<bool> attached;
    liverpool.SendCommand<true>([&] {
        dying->SignalAfterGpu(
            [&] {
                holding = true;
                while (dying->HasDrawPipe()) {
                    std::this_thread::yield();
                }
                liverpool.SendCommand<true>([&] { attached = liverpool.rasterizer != nullptr; });
            },
            0, 0);
        dying->SubmitForSignalsNow();
    });

    constexpr VAddr kReached = kGpu + 0xF00;
    constexpr VAddr kGo = kGpu + 0xF04;
    std::memset(reinterpret_cast<void*>(kReached), 0, 8);
    std::vector<u32> dcb = DrawCommands();
    Append(dcb, {AmdGpu::TestSupport::Packet3Header(PM4ItOpcode::WriteData, 3),
                 (5u << 8) | (1u << 20), Low(kReached), High(kReached), 1});
    Append(dcb, Packet3(PM4ItOpcode::WaitRegMem,
                        {3u | (1u << 4), Low(kGo), High(kGo), 1, 0xFFFFFFFF, 10}));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    Put(kCommands, dcb.data(), dcb.size() * 4);
    liverpool.SubmitGfx({reinterpret_cast<const u32*>(kCommands), dcb.size()}, {});

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (*reinterpret_cast<volatile u32*>(kReached) != 1 || !holding) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    rasterizer.reset();
    ASSERT_TRUE(attached.has_value());
    EXPECT_FALSE(*attached);

    // The gone rasterizer's page tracking may have left the page read-only.
    mprotect(reinterpret_cast<void*>(kGpu), GuestPages::kPage, PROT_READ | PROT_WRITE);
    *reinterpret_cast<volatile u32*>(kGo) = 1;
    while (!liverpool.IsGpuIdle()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    scheduler.Finish();
    EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
}

// The fetch subroutine rewritten in place after the slot was prepared
// (registers, programs and vertex table unchanged): it now loads the
// table's second V#, so the slot's key and vertex inputs are out of date
// and the draw takes the normal path.
TEST_F(DrawProbePm4, APreparedDrawIsRefusedOnceItsFetchSubroutineChanged) {
    const std::vector<u32> dcb = DrawCommands();
    Run(dcb);
    Vulkan::DrawPreparation prep{
        [this] { return Vulkan::MakePipelineSlotFiller(rasterizer.GetPipelineCache()); }, 1};
    VideoCore::PreparedDraw* slot = PreparedFirstDraw(prep, dcb, liverpool);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(slot->state.load(), 1u);
    Run(dcb);
    ASSERT_EQ(slot->reg_checksum, liverpool.gfx_reg_checksum);
    std::array<u8, sizeof(draw_probe_fetch)> fetch;
    std::memcpy(fetch.data(), draw_probe_fetch, fetch.size());
    fetch[0] = 4; // s_load_dwordx4 s[4:7], s[2:3], 0x4: the table's second V#
    Put(kFetch, fetch.data(), fetch.size());
    Vulkan::PipelineCache& cache = rasterizer.GetPipelineCache();
    const Vulkan::GraphicsPipeline* found = nullptr;
    liverpool.SendCommand<true>([&] { found = cache.GetGraphicsPipeline({0, 0}, slot); });
    EXPECT_NE(found, nullptr);
    EXPECT_EQ(cache.UsedPrepared(), nullptr);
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

u32 g_graphics_binds = 0;
PFN_vkCmdBindPipeline g_real_bind = nullptr;

VKAPI_ATTR void VKAPI_CALL CountedBind(VkCommandBuffer cmdbuf, VkPipelineBindPoint point,
                                       VkPipeline pipeline) {
    g_graphics_binds += point == VK_PIPELINE_BIND_POINT_GRAPHICS ? 1 : 0;
    g_real_bind(cmdbuf, point, pipeline);
}

// A draw with the pipeline the command buffer already has bound records no
// bind; the next submission's command buffer gets the bind again.
TEST_F(DrawProbePm4, AnUnchangedPipelineIsBoundOncePerCommandBuffer) {
    g_real_draw = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw;
    g_real_bind = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline;
    VulkanTest::ScopedEntry draws{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw, &RecordedDraw};
    VulkanTest::ScopedEntry binds{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline, &CountedBind};
    const std::vector<u32> dcb = TwoDrawCommands();
    g_draws.clear();
    g_graphics_binds = 0;
    for (int submission = 1; submission <= 2; ++submission) {
        Run(dcb);
        scheduler.Finish();
        EXPECT_EQ(g_draws.size(), 2u * submission);
        EXPECT_EQ(g_graphics_binds, u32(submission));
    }
    ExpectReferencePixels();
}

u32 g_graphics_pushes = 0;
PFN_vkCmdPushDescriptorSetKHR g_real_push = nullptr;

VKAPI_ATTR void VKAPI_CALL CountedPush(VkCommandBuffer cmdbuf, VkPipelineBindPoint point,
                                       VkPipelineLayout layout, u32 set, u32 count,
                                       const VkWriteDescriptorSet* writes) {
    g_graphics_pushes += point == VK_PIPELINE_BIND_POINT_GRAPHICS ? 1 : 0;
    g_real_push(cmdbuf, point, layout, set, count, writes);
}

u32 g_graphics_constants = 0;
PFN_vkCmdPushConstants g_real_constants = nullptr;

VKAPI_ATTR void VKAPI_CALL CountedConstants(VkCommandBuffer cmdbuf, VkPipelineLayout layout,
                                            VkShaderStageFlags stages, u32 offset, u32 size,
                                            const void* values) {
    g_graphics_constants += (stages & VK_SHADER_STAGE_COMPUTE_BIT) == 0 ? 1 : 0;
    g_real_constants(cmdbuf, layout, stages, offset, size, values);
}

// A draw whose descriptors and constants the command buffer already holds
// pushes neither; the next submission's command buffer gets them again.
TEST_F(DrawProbePm4, UnchangedDescriptorsAndConstantsArePushedOncePerCommandBuffer) {
    g_real_draw = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw;
    g_real_push = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushDescriptorSetKHR;
    g_real_constants = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants;
    VulkanTest::ScopedEntry draws{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw, &RecordedDraw};
    VulkanTest::ScopedEntry pushes{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushDescriptorSetKHR,
                                   &CountedPush};
    VulkanTest::ScopedEntry constants{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants,
                                      &CountedConstants};
    const std::vector<u32> dcb = TwoDrawCommands();
    g_draws.clear();
    g_graphics_pushes = 0;
    g_graphics_constants = 0;
    for (int submission = 1; submission <= 2; ++submission) {
        Run(dcb);
        scheduler.Finish();
        EXPECT_EQ(g_draws.size(), 2u * submission);
        EXPECT_EQ(g_graphics_pushes, u32(submission));
        EXPECT_EQ(g_graphics_constants, u32(submission));
    }
    ExpectReferencePixels();
}

// Two draws into one command buffer: the second pushes its constants again
// only when they changed (a viewport offset one step of its float on, which
// moves no pixel) or when something else pushed its own in between (both
// bind points share them): a pass under a breadcrumb, or one recording
// straight into the command buffer. Those push garbage over the first word.
TEST_F(DrawProbePm4, ConstantsArePushedAgainAfterAChangeOrAnotherPush) {
    enum class Between { Nothing, ViewportOffset, CrumbPass, DirectPass };
    struct Case {
        const char* what;
        Between between;
        u32 pushes;
    };
    const Case cases[] = {
        {"nothing", Between::Nothing, 0},
        {"a moved viewport offset", Between::ViewportOffset, 1},
        {"a pass under a breadcrumb", Between::CrumbPass, 1},
        {"a pass in the command buffer", Between::DirectPass, 1},
    };
    g_real_constants = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants;
    VulkanTest::ScopedEntry constants{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants,
                                      &CountedConstants};
    // A real pass's layout: four bytes of compute constants.
    const vk::PipelineLayout layout = rasterizer.GetCopyShader().Layout();
    const std::vector<u32> viewport = Context(0xA10F, {scene_viewport[0], scene_viewport[1]});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u32> second = DrawCommands();
        if (c.between == Between::ViewportOffset) {
            // The register offset and the scale, then the offset.
            const auto at = std::search(second.begin(), second.end(), viewport.begin() + 1,
                                        viewport.end());
            ASSERT_NE(at, second.end());
            at[2] += 1;
        }
        DrawProbeStream::Submit(*this, DrawCommands());
        g_graphics_constants = 0;
        liverpool.SendCommand<true>([&] {
            static constexpr u32 kGarbage = 0xFFFFFFFF;
            // After the first draw, as a pass of the command thread records.
            rasterizer.DrainDrawPipe(~0u, __LINE__, "test pass");
            if (c.between == Between::CrumbPass) {
                scheduler.RecordCrumb({.name = "constants"}, [layout](vk::CommandBuffer cmd) {
                    cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, 4, &kGarbage);
                });
            } else if (c.between == Between::DirectPass) {
                scheduler.CommandBuffer().pushConstants(layout, vk::ShaderStageFlagBits::eCompute,
                                                        0, 4, &kGarbage);
            }
        });
        Run(second);
        scheduler.Finish();
        EXPECT_EQ(g_graphics_constants, c.pushes);
        ExpectReferencePixels();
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
