// The draw's render targets on lavapipe: the two memo levels in front of the
// texture cache's lookup, the skip rules of a colour slot, and the rendering
// state with its own memo (kept while the scheduler renders with the state,
// never for a pass that samples its own target).

#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "guest_pages.h"
#include "rasterizer_parts.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace {

using VideoCore::kInvalidImageId;

constexpr VAddr kOrigin = GuestPages::kBase + (3ULL << 30);
constexpr u32 kWidth = 64;
constexpr u32 kHeight = 32;
constexpr u64 kTargetBytes = kWidth * kHeight * 4;
constexpr u64 kMapped = 16 * kTargetBytes;
// A guest address no real lookup gives a description.
constexpr VAddr kMarker = 0xDEAD00;

class RasterizerTargets : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    RasterizerTargets() {
        GuestPages::Map(kOrigin, kMapped);
        key.num_samples = 1;
        key.color_samples.fill(1);
        key.mrt_mask = 1;
        regs().color_control.mode = 1;
        regs().color_target_mask = 0xFFFFFFFF;
    }
    ~RasterizerTargets() override {
        scheduler.EndRendering();
        scheduler.Finish();
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    AmdGpu::Regs& regs() {
        return liverpool.regs;
    }

    // Colour slot cb: a linear 8_8_8_8 target of kWidth x kHeight at target n.
    void SetColor(u32 cb, u32 n) {
        AmdGpu::ColorBuffer& col = regs().color_buffers[cb];
        col = {};
        col.base_address = static_cast<u32>((kOrigin + n * kTargetBytes) >> 8);
        col.pitch.tile_max = kWidth / 8 - 1;
        col.slice.tile_max = kWidth * kHeight / 64 - 1;
        col.info.format = 0xA;
        col.attrib.tile_mode_index = 8;
        liverpool.last_cb_extent[cb].width = kWidth;
        liverpool.last_cb_extent[cb].height = kHeight;
    }

    // A 32-bit float depth target of kWidth x kHeight read at target n and
    // written at target write.
    void SetDepth(u32 n, u32 write) {
        AmdGpu::DepthBuffer& depth = regs().depth_buffer;
        depth = {};
        depth.z_info.format = 3;
        depth.z_read_base = static_cast<u32>((kOrigin + n * kTargetBytes) >> 8);
        depth.z_write_base = static_cast<u32>((kOrigin + write * kTargetBytes) >> 8);
        depth.depth_size.pitch_tile_max = kWidth / 8 - 1;
        depth.depth_size.height_tile_max = kHeight / 8 - 1;
        depth.depth_slice.tile_max = kWidth * kHeight / 64 - 1;
        liverpool.last_db_extent.width = kWidth;
        liverpool.last_db_extent.height = kHeight;
    }

    // Builds the rendering state of `key` afresh and begins it, so that the
    // next BeginRenderingFor may take the memo: the memo misses so far.
    u64 BeginMemoisedRendering() {
        scheduler.EndRendering();
        rasterizer.PrepareRenderTargets(key);
        const Vulkan::RenderState state = rasterizer.BeginRenderingFor(key);
        runtime.FlushBarriers();
        scheduler.BeginRendering(state);
        return rasterizer.begin_memo_misses;
    }

    Vulkan::GraphicsPipelineKey key{};
};

TEST_F(RasterizerTargets, RepeatedRegistersResolveWithoutTheTextureCache) {
    SetColor(0, 0);
    rasterizer.PrepareRenderTargets(key);
    const auto first = rasterizer.cb_descs[0].first;
    ASSERT_NE(first, kInvalidImageId);
    EXPECT_EQ(rasterizer.bound_images.back(), first);
    EXPECT_TRUE(rasterizer.GetTextureCache().GetImage(first).binding.is_target);
    // That lookup registered the image: nothing was remembered from it.
    EXPECT_EQ(rasterizer.last_targets[0].generation, ~u64{0});
    rasterizer.PrepareRenderTargets(key);
    EXPECT_EQ(rasterizer.cb_descs[0].first, first);
    EXPECT_NE(rasterizer.last_targets[0].generation, ~u64{0});

    // The slot's own memo: the description is not even rebuilt.
    rasterizer.cb_descs[0].second.info.guest_address = kMarker;
    rasterizer.PrepareRenderTargets(key);
    EXPECT_EQ(rasterizer.cb_descs[0].first, first);
    EXPECT_EQ(rasterizer.cb_descs[0].second.info.guest_address, kMarker);

    // The same registers in another slot: the shared table gives its
    // stored description.
    key.mrt_mask = 3;
    SetColor(1, 0);
    rasterizer.cb_descs[1].second.info.guest_address = kMarker;
    rasterizer.PrepareRenderTargets(key);
    EXPECT_EQ(rasterizer.cb_descs[1].first, first);
    EXPECT_EQ(rasterizer.cb_descs[1].second.info.guest_address, kOrigin);

    // Another image registered in between: both levels miss, the lookup
    // runs again and its result is stored anew.
    SetColor(1, 2);
    rasterizer.PrepareRenderTargets(key);
    ASSERT_NE(rasterizer.cb_descs[1].first, first);
    rasterizer.cb_descs[0].second.info.guest_address = kMarker;
    rasterizer.PrepareRenderTargets(key);
    EXPECT_EQ(rasterizer.cb_descs[0].first, first);
    EXPECT_EQ(rasterizer.cb_descs[0].second.info.guest_address, kOrigin);
    rasterizer.cb_descs[0].second.info.guest_address = kMarker;
    rasterizer.PrepareRenderTargets(key);
    EXPECT_EQ(rasterizer.cb_descs[0].second.info.guest_address, kMarker);
}

TEST_F(RasterizerTargets, SlotsWithoutACompleteEnabledTargetGetNoImage) {
    struct Case {
        const char* what;
        void (*change)(AmdGpu::Regs&);
        u32 mrt_mask;
    };
    const Case cases[] = {
        {"colour writes disabled", [](AmdGpu::Regs& r) { r.color_control.mode = 0; }, 1},
        {"target mask 0", [](AmdGpu::Regs& r) { r.color_target_mask = 0xFFFFFFF0; }, 1},
        {"no base", [](AmdGpu::Regs& r) { r.color_buffers[0].base_address = 0; }, 1},
        {"no format", [](AmdGpu::Regs& r) { r.color_buffers[0].info.format = 0; }, 1},
        {"outside the shader's outputs", [](AmdGpu::Regs&) {}, 2},
    };
    for (const Case& c : cases) {
        SetColor(0, 0);
        regs().color_control.mode = 1;
        regs().color_target_mask = 0xFFFFFFFF;
        c.change(regs());
        key.mrt_mask = c.mrt_mask;
        rasterizer.cb_descs[0].first = 7;
        rasterizer.PrepareRenderTargets(key);
        EXPECT_EQ(rasterizer.cb_descs[0].first, kInvalidImageId) << c.what;
        EXPECT_EQ(rasterizer.db_desc.first, kInvalidImageId) << c.what;
    }
}

TEST_F(RasterizerTargets, RenderingStateIsReusedWhileTheSchedulerRendersWithIt) {
    SetColor(0, 0);
    rasterizer.PrepareRenderTargets(key);
    const Vulkan::RenderState state = rasterizer.BeginRenderingFor(key);
    EXPECT_EQ(state.num_color_attachments, 1);
    EXPECT_EQ(state.width, kWidth);
    EXPECT_EQ(state.height, kHeight);
    EXPECT_EQ(state.num_layers, 1);
    EXPECT_NE(state.color_attachments[0].image_view, vk::ImageView{});
    EXPECT_EQ(state.color_attachments[0].image_layout, vk::ImageLayout::eColorAttachmentOptimal);
    EXPECT_EQ(rasterizer.begin_memo_misses, 1u);
    runtime.FlushBarriers();
    scheduler.BeginRendering(state);

    rasterizer.PrepareRenderTargets(key);
    EXPECT_EQ(rasterizer.BeginRenderingFor(key), state);
    EXPECT_EQ(rasterizer.begin_memo_hits, 1u);
    // A rendering scope ended in between: built again.
    scheduler.EndRendering();
    EXPECT_EQ(rasterizer.BeginRenderingFor(key), state);
    EXPECT_EQ(rasterizer.begin_memo_misses, 2u);

    // Sampled by the same draw: a feedback loop, never memoised.
    runtime.FlushBarriers();
    scheduler.BeginRendering(state);
    auto& image = rasterizer.GetTextureCache().GetImage(rasterizer.cb_descs[0].first);
    image.binding.is_bound = 1;
    const Vulkan::RenderState loop = rasterizer.BeginRenderingFor(key);
    EXPECT_TRUE(rasterizer.attachment_feedback_loop);
    EXPECT_FALSE(rasterizer.begin_memo.valid);
    EXPECT_TRUE(loop.color_attachments[0].image_layout == vk::ImageLayout::eGeneral ||
                loop.color_attachments[0].image_layout ==
                    vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT);
    image.binding.is_bound = 0;
    scheduler.EndRendering();
}

// The upscaler's redirect state is part of what a rendering state is built
// from: a UI depth or display redirection that changes while the scheduler
// still renders with the stored state builds the state again.
TEST_F(RasterizerTargets, AChangedRedirectStateBuildsTheRenderingStateAgain) {
    Vulkan::TemporalUpscaler& upscaler = rasterizer.GetUpscaler();
    struct Row {
        const char* name;
        void (*change)(Vulkan::TemporalUpscaler&);
    };
    const Row rows[] = {
        {"UI depth", [](Vulkan::TemporalUpscaler& u) { u.ui_depth = 5; }},
        {"UI colour", [](Vulkan::TemporalUpscaler& u) { u.ui_color = 6; }},
        {"UI phase", [](Vulkan::TemporalUpscaler& u) { u.ui_phase = true; }},
    };
    SetColor(0, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const VideoCore::ImageId ui_color = upscaler.ui_color;
        const VideoCore::ImageId ui_depth = upscaler.ui_depth;
        const u64 misses = BeginMemoisedRendering();
        row.change(upscaler);
        rasterizer.PrepareRenderTargets(key);
        rasterizer.BeginRenderingFor(key);
        EXPECT_EQ(rasterizer.begin_memo_misses, misses + 1);
        upscaler.ui_color = ui_color;
        upscaler.ui_depth = ui_depth;
        upscaler.ui_phase = false;
        rasterizer.bound_images.clear();
    }
}

// So are the draw's own inputs to the state: each one changed alone, with the
// same targets, builds the state again.
TEST_F(RasterizerTargets, AChangedDrawInputBuildsTheRenderingStateAgain) {
    const char* const rows[] = {"depth control", "scene started", "target mask"};
    const auto change = [&](u32 row, bool undo) {
        switch (row) {
        case 0:
            regs().depth_control = undo ? 0 : 7u << 4;
            break;
        case 1:
            rasterizer.scene_started = !undo;
            break;
        default:
            key.mrt_mask = undo ? 1 : 3;
            break;
        }
    };
    SetColor(0, 0);
    for (u32 row = 0; row < std::size(rows); ++row) {
        SCOPED_TRACE(rows[row]);
        const u64 misses = BeginMemoisedRendering();
        rasterizer.BeginRenderingFor(key);
        EXPECT_EQ(rasterizer.begin_memo_misses, misses);
        change(row, false);
        rasterizer.BeginRenderingFor(key);
        EXPECT_EQ(rasterizer.begin_memo_misses, misses + 1);
        change(row, true);
        rasterizer.bound_images.clear();
    }
}

TEST_F(RasterizerTargets, ARecordedFastClearClearsTheFirstPassOnly) {
    SetColor(0, 0);
    AmdGpu::ColorBuffer& col = regs().color_buffers[0];
    const VAddr cmask = kOrigin + 8 * kTargetBytes;
    col.info.fast_clear = 1;
    col.cmask_base_address = static_cast<u32>(cmask >> 8);
    col.clear_word0 = 0xFF336699; // A8B8G8R8: red 0x99, green 0x66, blue 0x33
    const auto pass = [&] {
        scheduler.EndRendering();
        rasterizer.PrepareRenderTargets(key);
        return rasterizer.BeginRenderingFor(key).color_attachments[0];
    };
    const Vulkan::RenderAttachment first = pass();
    EXPECT_EQ(first.is_clear, 1u);
    EXPECT_NE(first.clear_value, (std::array<u32, 4>{}));
    EXPECT_FALSE(rasterizer.begin_memo.valid);
    EXPECT_EQ(pass().is_clear, 0u);
    EXPECT_EQ(pass().is_clear, 0u);
    // The game clears the metadata again: the next pass clears.
    rasterizer.GetTextureCache().ClearMeta(cmask);
    EXPECT_EQ(pass().is_clear, 1u);
    EXPECT_EQ(pass().is_clear, 0u);
    // The game clears the metadata by DMA: the next pass clears again.
    rasterizer.FillBuffer(cmask, 256, 0, false);
    EXPECT_EQ(pass().is_clear, 1u);
    EXPECT_EQ(pass().is_clear, 0u);
}

TEST_F(RasterizerTargets, APassWithoutTargetsRendersWithTheLargestArea) {
    key.mrt_mask = 0;
    rasterizer.PrepareRenderTargets(key);
    const Vulkan::RenderState state = rasterizer.BeginRenderingFor(key);
    EXPECT_EQ(state.num_color_attachments, 0);
    EXPECT_EQ(state.num_layers, 1);
    EXPECT_EQ(state.depth_stencil_attachment.image_view, vk::ImageView{});
    EXPECT_GE(state.width, 4096);
    EXPECT_GE(state.height, 4096);
}

TEST_F(RasterizerTargets, StatesThatAreNoOrdinaryDrawAreFilteredOut) {
    constexpr u32 TriangleList = 4;
    constexpr u32 ZValidDirty = (1u << 27) | (1u << 29);
    struct Case {
        const char* what;
        u32 mode;
        u32 primitive;
        u32 override_bits;
        u32 z_write_target; // target index of the depth write base
        bool draws;
    };
    const Case cases[] = {
        {"ordinary draw", 1, TriangleList, 0, 4, true},
        {"FMask decompression: nothing", 5, TriangleList, 0, 4, false},
        {"no primitive", 1, 0, 0, 4, false},
        {"resolve of target 0 into 1", 3, TriangleList, 0, 4, false},
        {"fast-clear elimination without a recorded clear", 2, TriangleList, 0, 4, false},
        {"depth copy to other memory", 0, TriangleList, ZValidDirty, 6, false},
        {"depth copy onto itself draws", 0, TriangleList, ZValidDirty, 4, true},
        {"copy bits with colour writes on draw", 1, TriangleList, ZValidDirty, 6, true},
    };
    for (const Case& c : cases) {
        SetColor(0, 0);
        SetColor(1, 2);
        regs().color_control.mode = c.mode;
        regs().primitive_type = c.primitive;
        regs().depth_render_override = c.override_bits;
        SetDepth(4, c.z_write_target);
        EXPECT_EQ(rasterizer.FilterDraw(), c.draws) << c.what;
        EXPECT_EQ(Vulkan::Rasterizer::IsFilterPass(regs()), !c.draws) << c.what;
        scheduler.Finish();
    }
}

// Five colour targets over a depth target are a G-buffer pass: the camera
// search restarts at its depth, with the signs of the viewport's scales.
// Four targets, or five without depth, are not.
TEST_F(RasterizerTargets, FiveTargetsOverADepthAreAGBufferPass) {
    SetDepth(8, 8);
    AmdGpu::DepthControl control{};
    control.depth_enable = 1;
    regs().viewports[0].xscale = -960.0f;
    regs().viewports[0].yscale = 540.0f;
    for (u32 cb = 0; cb < 5; ++cb) {
        SetColor(cb, cb);
    }
    const Vulkan::CameraMotion& camera = rasterizer.GetCameraMotion();
    ASSERT_TRUE(camera.for_upscaler);
    struct Row {
        const char* name;
        u32 mrt_mask;
        bool depth;
        bool gbuffer;
    };
    const Row rows[] = {
        {"five targets over a depth", 0x1F, true, true},
        {"four targets over a depth", 0x0F, true, false},
        {"five targets without depth", 0x1F, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        regs().depth_control = row.depth ? std::bit_cast<u32>(control) : 0;
        key.mrt_mask = row.mrt_mask;
        const u32 passes = camera.frame_gbuffer_passes;
        rasterizer.PrepareRenderTargets(key);
        rasterizer.NoteRenderHooks(key);
        EXPECT_EQ(rasterizer.gbuffer_draw, row.gbuffer);
        if (row.gbuffer) {
            ASSERT_NE(rasterizer.db_desc.first, kInvalidImageId);
            EXPECT_EQ(camera.depth_id, rasterizer.db_desc.first);
            EXPECT_EQ(camera.frame_gbuffer_passes, passes + 1);
            EXPECT_EQ(camera.gbuffer_x_sign, -1.0f);
            EXPECT_EQ(camera.gbuffer_y_sign, 1.0f);
        } else {
            EXPECT_EQ(camera.frame_gbuffer_passes, passes);
        }
        rasterizer.bound_images.clear();
    }
}

} // namespace

namespace {

// In the frame the scene-debug trigger marked, each scene pass says whether
// it renders reduced and why: every target's format, size, eligibility,
// binding and subresource, then the depth's. Other frames and passes before
// the scene say nothing.
TEST_F(RasterizerTargets, ScenePassesOfTheDebugFrameTellWhyTheyAreNotReduced) {
    SetDepth(8, 8);
    AmdGpu::DepthControl control{};
    control.depth_enable = 1;
    regs().depth_control = std::bit_cast<u32>(control);
    SetColor(0, 0);
    struct Row {
        const char* name;
        bool scene_started;
        bool debug_frame;
        u32 mrt_mask;
        const char* line;
    };
    const Row rows[] = {
        {"colour and depth", true, true, 1,
         "Scene pass: reduced 0 pass vs 0000abcd ps 00001234 mrt 0x1 samples 1 raster_scaling "
         "false: [R8G8B8A8Unorm 64x32 eligible false bound 0 rebind 0 level 0 layer 0] depth "
         "[D32Sfloat 64x32 eligible false]\n"},
        {"depth only: no pixel shader hash", true, true, 0,
         "Scene pass: reduced 0 pass vs 0000abcd ps 00000000 mrt 0x0 samples 1 raster_scaling "
         "false: depth [D32Sfloat 64x32 eligible false]\n"},
        {"another frame", true, false, 1, ""},
        {"before the scene", false, true, 1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        key.mrt_mask = row.mrt_mask;
        rasterizer.scene_started = row.scene_started;
        rasterizer.scene_debug_frame = row.debug_frame;
        scheduler.EndRendering();
        rasterizer.PrepareRenderTargets(key);
        testing::internal::CaptureStdout();
        rasterizer.BeginRenderingFor(key, 0xABCD, 0x1234);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.line);
        rasterizer.bound_images.clear();
    }
    rasterizer.scene_started = false;
    rasterizer.scene_debug_frame = false;
}

} // namespace
