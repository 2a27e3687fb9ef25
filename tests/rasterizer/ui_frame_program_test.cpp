// A game frame with a UI, as a guest program drives the upscaler through the
// command processor and the rasterizer, at a 1280x720 output: the display
// pass into a registered display buffer (the frame start), a G-buffer pass
// with the camera's 864-byte constant block, the post-processed scene drawn
// into the LDR target (into its proxy), the trigger compute program, the UI
// draw into the same target, then the next frame's display pass sampling
// it. What the presenter is handed for the display buffer is compared with
// the known scene at the output size under the UI quad.

#include <array>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "camera_block.h"
#include "draw_probe_stream.h"
#include "fake_sdk.h"
#include "rasterizer_parts.h"
#include "scheduler_fixture.h"
#include "ui_frame_shaders.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "zov_settings.h"

namespace {

using namespace DrawProbeStream;

constexpr u32 kWidth = 1920;
constexpr u32 kHeight = 1080;
constexpr u32 kOutputWidth = 1280;
constexpr u32 kOutputHeight = 720;
constexpr u64 kUiTriggerHash = 0x51D0A7E5;
constexpr u64 kUpscaleTriggerHash = 0x7E1C0DE5;

// Programs, vertex tables, vertices and the camera block; clear of the
// probes' pages.
constexpr VAddr kBase = kGpu + (256ULL << 20);
constexpr VAddr kVertexShader = kBase;
constexpr VAddr kUiVertexShader = kBase + 0x100;
constexpr VAddr kFlatPixelShader = kBase + 0x200;
constexpr VAddr kGBufferPixelShader = kBase + 0x300;
constexpr VAddr kTriggerProgram = kBase + 0x400;
constexpr VAddr kTables = kBase + 0x800;
constexpr VAddr kRectVertices = kBase + 0x1000;
constexpr VAddr kCameraBlock = kBase + 0x2000;
constexpr u64 kProgramBytes = 0x10000;
static_assert(sizeof(ui_frame_vs) <= 0x100 && sizeof(ui_trigger_vs) <= 0x100);
static_assert(sizeof(flat_colour_ps) <= 0x100 && sizeof(gbuffer_ps) <= 0x100);

// The images, 16 MiB apart: the display buffer, the LDR target, the depth
// and stencil, five G-buffer targets.
constexpr VAddr kImages = kBase + (1ULL << 20);
constexpr u64 kImageSpan = 16ULL << 20;
constexpr VAddr kDisplayBuffer = kImages;
constexpr VAddr kLdr = kImages + kImageSpan;
constexpr VAddr kDepth = kImages + 2 * kImageSpan;
constexpr VAddr kStencil = kImages + 3 * kImageSpan;
constexpr VAddr GBufferTarget(u32 n) {
    return kImages + (4 + n) * kImageSpan;
}
constexpr u64 kImageBytes = 9 * kImageSpan;

// Rectangles in guest pixels [x0, x1) x [y0, y1).
struct Rect {
    u32 x0, y0, x1, y1;
};
constexpr Rect kFull{0, 0, kWidth, kHeight};
constexpr Rect kQuad{480, 270, 960, 540};
constexpr Rect kThird{960, 540, 1440, 810};
constexpr Rect kUiQuad{1452, 12, 1908, 258};

constexpr std::array<float, 4> kBackground{0.25f, 0.5f, 0.75f, 1.0f};
constexpr std::array<float, 4> kQuadColour{1.0f, 1.0f, 0.5f, 0.5f};
constexpr std::array<float, 4> kThirdColour{0.125f, 0.125f, 1.0f, 0.75f};
constexpr std::array<float, 4> kUiColour{1.0f, 0.0f, 0.0f, 1.0f};
constexpr float kBackgroundDepth = 0.8f;
constexpr float kQuadDepth = 0.4f;

// The vertex records of the draws: six vertices (two triangles) each.
enum Draw : u32 { LdrBackground, LdrQuad, LdrThird, UiQuad, DisplayFull, GBufferBackground,
                  GBufferQuad, kDraws };

u32 Bits(float value) {
    u32 bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// Six records (x, y in clip space, then z and w as given per corner).
void PutRect(Draw draw, const Rect& rect, float z, bool texture_coordinates) {
    const auto clip_x = [](u32 x) { return (static_cast<float>(x) - 960.0f) / 960.0f; };
    const auto clip_y = [](u32 y) { return (540.0f - static_cast<float>(y)) / 540.0f; };
    const std::array<std::array<u32, 2>, 6> corners{{{rect.x0, rect.y0}, {rect.x1, rect.y0},
                                                     {rect.x1, rect.y1}, {rect.x0, rect.y0},
                                                     {rect.x1, rect.y1}, {rect.x0, rect.y1}}};
    std::array<float, 24> records{};
    for (u32 i = 0; i < 6; ++i) {
        const auto [x, y] = corners[i];
        records[i * 4] = clip_x(x);
        records[i * 4 + 1] = clip_y(y);
        records[i * 4 + 2] = texture_coordinates ? static_cast<float>(x) / kWidth : z;
        records[i * 4 + 3] = texture_coordinates ? static_cast<float>(y) / kHeight : 0.0f;
    }
    const VAddr vertices = kRectVertices + u64{draw} * sizeof(records);
    Put(vertices, records.data(), sizeof(records));
    const std::array<u32, 4> table = FloatBuffer(vertices, 16, 6);
    Put(kTables + u64{draw} * 16, table.data(), sizeof(table));
}

// The camera block of frame n: a view moving along x.
std::array<float, 216> CameraBlock(u32 frame) {
    return MotionTest::SlidingCameraBlock(0.05f * static_cast<float>(frame),
                                          static_cast<float>(kWidth), static_cast<float>(kHeight));
}

// Colour target `slot`: linear 8_8_8_8 UNORM, kWidth x kHeight; its extent
// follows as the driver adds it.
std::vector<u32> ColorTarget(u32 slot, VAddr address) {
    std::vector<u32> dcb =
        Context(0xA318 + slot * 0xF, {static_cast<u32>(address >> 8), kWidth / 8 - 1,
                                      kWidth * kHeight / 64 - 1, 0, 0xAu << 2, 8, 0, 0, 0, 0, 0,
                                      0, 0});
    Append(dcb, Packet3(PM4ItOpcode::Nop, {(kHeight << 16) | kWidth}));
    return dcb;
}

// A 32-bit float depth with 8-bit stencil in the first depth tiling, or
// none; with depth the driver's sequence puts the extent 12 words after the
// registers.
std::vector<u32> DepthTarget(bool bound) {
    if (!bound) {
        return Context(0xA010, {0, 0});
    }
    std::vector<u32> dcb = Context(
        0xA010, {3u, 1u, static_cast<u32>(kDepth >> 8),
                 static_cast<u32>(kStencil >> 8), static_cast<u32>(kDepth >> 8),
                 static_cast<u32>(kStencil >> 8), (kWidth / 8 - 1) | ((kHeight / 8 - 1) << 11),
                 kWidth * kHeight / 64 - 1});
    Append(dcb, Context(0xA000, {0}));  // no clears
    Append(dcb, Context(0xA002, {0}));  // one slice
    Append(dcb, Context(0xA005, {0}));  // no HTILE
    Append(dcb, Context(0xA00A, {0}));  // stencil clear value
    Append(dcb, Packet3(PM4ItOpcode::Nop, {(kHeight << 16) | kWidth}));
    return dcb;
}

// The state of a pass of `targets` colour targets (from slot 0) writing
// 16-bit floats, with or without the depth target, depth written always.
std::vector<u32> PassState(const std::vector<VAddr>& targets, bool depth, bool depth_write) {
    std::vector<u32> dcb;
    u32 mask = 0;
    for (u32 slot = 0; slot < 8; ++slot) {
        if (slot < targets.size()) {
            Append(dcb, ColorTarget(slot, targets[slot]));
            mask |= 0xFu << (slot * 4);
        } else {
            Append(dcb, Context(0xA318 + slot * 0xF, {0}));
        }
    }
    const u32 br = (kHeight << 16) | kWidth;
    Append(dcb, DepthTarget(depth));
    Append(dcb, Context(0xA08E, {mask}));
    Append(dcb, Context(0xA202, {(1u << 4) | (0xCCu << 16)}));
    Append(dcb, Context(0xA1E0, {0, 0, 0, 0, 0, 0, 0, 0}));
    Append(dcb, Context(0xA200, {depth_write ? 0x76u : 0u}));
    Append(dcb, Context(0xA00C, {0, br}));
    Append(dcb, Context(0xA080, {0, 0x80000000u, br}));
    Append(dcb, Context(0xA090, {0x80000000u, br}));
    Append(dcb, Context(0xA094, {0x80000000u, br}));
    Append(dcb, Context(0xA0B4, {0x00000000u, 0x3F800000u}));
    // x and y over the whole target, depth = z.
    Append(dcb, Context(0xA10F, {Bits(960.0f), Bits(960.0f), Bits(-540.0f), Bits(540.0f),
                                 Bits(1.0f), 0}));
    Append(dcb, Context(0xA204, {0, 0, 0x43F}));
    Append(dcb, Context(0xA191, {0}));
    Append(dcb, Context(0xA2D5, {0}));
    Append(dcb, SetRegs(PM4ItOpcode::SetUconfigReg, 0x242, {4}));
    Append(dcb, Packet3(PM4ItOpcode::NumInstances, {1}));
    Append(dcb, Context(0xA207, {0}));
    Append(dcb, Context(0xA1B1, {0}));
    Append(dcb, Context(0xA1C3, {4}));
    u32 formats = 0;
    for (u32 slot = 0; slot < targets.size(); ++slot) {
        formats |= 4u << (slot * 4);
    }
    Append(dcb, Context(0xA1C4, {0, formats}));
    Append(dcb, Context(0xA1B3, {2, 2}));
    Append(dcb, Context(0xA1B6, {1}));
    Append(dcb, Context(0xA1B8, {0}));
    Append(dcb, Context(0xA203, {0}));
    Append(dcb, Context(0xA08F, {mask}));
    return dcb;
}

// One draw of six vertices: the vertex program and its table, the pixel
// program with its user data.
void AppendDraw(std::vector<u32>& dcb, VAddr vertex_shader, Draw draw, VAddr pixel_shader,
                const std::vector<u32>& pixel_user_data) {
    Append(dcb, Sh(0x2C48, {static_cast<u32>(vertex_shader >> 8), 0}));
    Append(dcb, Sh(0x2C4A, {0x42, 4u << 1}));
    Append(dcb, Sh(0x2C4C, {Low(kFetch), High(kFetch), Low(kTables + u64{draw} * 16),
                            High(kTables + u64{draw} * 16)}));
    Append(dcb, PixelProgram(pixel_shader, static_cast<u32>(pixel_user_data.size())));
    Append(dcb, Sh(0x2C0C, pixel_user_data));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {6, 2}));
}

void AppendFlat(std::vector<u32>& dcb, VAddr vertex_shader, Draw draw,
                const std::array<float, 4>& colour) {
    AppendDraw(dcb, vertex_shader, draw, kFlatPixelShader,
               {Bits(colour[0]), Bits(colour[1]), Bits(colour[2]), Bits(colour[3])});
}

// The display pass: the LDR target sampled at the pixel centres into the
// display buffer (8_8_8_8 UNORM, clamped point sampling).
std::vector<u32> DisplayPass() {
    std::vector<u32> dcb = PassState({kDisplayBuffer}, false, false);
    const u32 last_x = kWidth - 1;
    const u32 last_y = kHeight - 1;
    AppendDraw(dcb, kVertexShader, DisplayFull, kPs,
               {static_cast<u32>(kLdr >> 8),
                (static_cast<u32>(kLdr >> 40) & 0xFF) | (10u << 20),
                last_x | (last_y << 14),
                4u | (5u << 3) | (6u << 6) | (7u << 9) | (8u << 20) | (9u << 28), last_x << 13, 0,
                0, 0, 2u | (2u << 3) | (2u << 6), 0, 0, 0});
    return dcb;
}

// The G-buffer pass: five targets and the depth, the background and the
// nearer quad, the camera block bound to the pixel program.
std::vector<u32> GBufferPass() {
    std::vector<VAddr> targets;
    for (u32 n = 0; n < 5; ++n) {
        targets.push_back(GBufferTarget(n));
    }
    std::vector<u32> dcb = PassState(targets, true, true);
    const std::array<u32, 4> block = FloatBuffer(kCameraBlock, 16, 864 / 16);
    const std::vector<u32> user_data{block.begin(), block.end()};
    AppendDraw(dcb, kVertexShader, GBufferBackground, kGBufferPixelShader, user_data);
    AppendDraw(dcb, kVertexShader, GBufferQuad, kGBufferPixelShader, user_data);
    return dcb;
}

// The post-processed scene into the LDR target: background, quad, third rectangle.
std::vector<u32> LdrPass() {
    std::vector<u32> dcb = PassState({kLdr}, false, false);
    AppendFlat(dcb, kVertexShader, LdrBackground, kBackground);
    AppendFlat(dcb, kVertexShader, LdrQuad, kQuadColour);
    AppendFlat(dcb, kVertexShader, LdrThird, kThirdColour);
    return dcb;
}

// The upscaler's trigger program, one group of one lane.
std::vector<u32> TriggerDispatch() {
    std::vector<u32> dcb = Sh(0x2E04, {0, 0, 0, 1, 1, 1});
    Append(dcb, Sh(0x2E0C, {static_cast<u32>(kTriggerProgram >> 8), 0}));
    Append(dcb, Sh(0x2E12, {0x81, 0}));
    Append(dcb, Packet3(PM4ItOpcode::DispatchDirect, {1, 1, 1, 1}));
    return dcb;
}

// The UI quad by the UI trigger's vertex program, into the LDR target over
// the scene's depth (not tested).
std::vector<u32> UiPass() {
    std::vector<u32> dcb = PassState({kLdr}, true, false);
    AppendFlat(dcb, kUiVertexShader, UiQuad, kUiColour);
    return dcb;
}

// A texel's colour in the reference: the known scene at the output size,
// the UI quad over it; not compared near an edge, where filtering and the
// temporal pass's neighbourhood blur them.
struct Expected {
    bool compared;
    std::array<float, 4> colour;
};

Expected Reference(u32 x, u32 y, s64 margin) {
    const auto scaled = [](const Rect& r) {
        return Rect{r.x0 * kOutputWidth / kWidth, r.y0 * kOutputHeight / kHeight,
                    r.x1 * kOutputWidth / kWidth, r.y1 * kOutputHeight / kHeight};
    };
    const auto inside = [x, y](const Rect& r, s64 margin) {
        return s64{x} >= s64{r.x0} - margin && s64{x} < s64{r.x1} + margin &&
               s64{y} >= s64{r.y0} - margin && s64{y} < s64{r.y1} + margin;
    };
    const Rect ui = scaled(kUiQuad);
    const Rect quad = scaled(kQuad);
    const Rect third = scaled(kThird);
    const std::array edges{ui, quad, third};
    for (const Rect& r : edges) {
        if (inside(r, margin) && !inside(r, -margin)) {
            return {false, {}};
        }
    }
    if (inside(ui, 0)) {
        return {true, kUiColour};
    }
    if (inside(third, 0)) {
        return {true, kThirdColour};
    }
    if (inside(quad, 0)) {
        return {true, kQuadColour};
    }
    return {true, kBackground};
}

// A provider and preset, the render size they give, the frames whose UI is
// shown and checked, and how far from a region's edge a texel is compared
// (the copy of a smaller proxy is stretched with linear filtering).
struct Row {
    const char* name;
    int provider;
    int preset;
    u32 render_width;
    u32 render_height;
    u32 frames;
    s64 margin;
};

// Names the row in test listings.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class UiFrameProgram : public testing::TestWithParam<Row> {
protected:
    UiFrameProgram() {
        LoadScene();
        GuestPages::Map(kBase, kProgramBytes);
        GuestPages::Map(kImages, kImageBytes);
        mprotect(reinterpret_cast<void*>(kBase), kProgramBytes, PROT_READ | PROT_WRITE);
        mprotect(reinterpret_cast<void*>(kImages), kImageBytes, PROT_READ | PROT_WRITE);
        std::memset(reinterpret_cast<void*>(kImages), 0, kImageBytes);
        Put(kVertexShader, ui_frame_vs, sizeof(ui_frame_vs));
        Put(kUiVertexShader, ui_trigger_vs, sizeof(ui_trigger_vs));
        Put(kFlatPixelShader, flat_colour_ps, sizeof(flat_colour_ps));
        Put(kGBufferPixelShader, gbuffer_ps, sizeof(gbuffer_ps));
        Put(kTriggerProgram, upscale_trigger_cs, sizeof(upscale_trigger_cs));
        PutRect(LdrBackground, kFull, 0.0f, false);
        PutRect(LdrQuad, kQuad, 0.0f, false);
        PutRect(LdrThird, kThird, 0.0f, false);
        PutRect(UiQuad, kUiQuad, 0.0f, false);
        PutRect(DisplayFull, kFull, 0.0f, true);
        PutRect(GBufferBackground, kFull, kBackgroundDepth, false);
        PutRect(GBufferQuad, kQuad, kQuadDepth, false);
        Vulkan::FrameCapture::AddDisplayBuffer(kDisplayBuffer);
    }
    ~UiFrameProgram() override {
        parts.scheduler.Finish();
        VulkanTest::LavapipeDevice& device = VulkanTest::LavapipeDevice::Get();
        EXPECT_EQ(device.TakeValidationMessagesButGeneralLayoutHints(), "");
        settings.upscaler = saved_upscaler;
        settings.preset = saved_preset;
        settings.output_res = saved_output;
    }

    void Run(const std::vector<u32>& dcb) {
        DrawProbeStream::Run(parts, dcb);
    }

    Vulkan::TemporalUpscaler& upscaler() {
        return parts.rasterizer.GetUpscaler();
    }

    // The frame's passes after its display pass, each checked for the hook
    // it fires; frame n's camera block. Whether the UI lies over the
    // temporal background (else over a copy, which starts the next run
    // afresh).
    bool SceneAndUi(u32 frame) {
        const std::array<float, 216> block = CameraBlock(frame);
        Put(kCameraBlock, block.data(), sizeof(block));
        const Vulkan::CameraMotion& camera = parts.rasterizer.GetCameraMotion();
        Run(GBufferPass());
        EXPECT_NE(camera.depth_id, Vulkan::CameraDetection::kNoImage);
        EXPECT_TRUE(camera.frame_has_camera);
        Run(LdrPass());
        EXPECT_NE(upscaler().ldr_target, Vulkan::TemporalUpscaler::kNoImage);
        if (upscaler().ldr_target == Vulkan::TemporalUpscaler::kNoImage) {
            return false;
        }
        EXPECT_EQ(parts.rasterizer.GetTextureCache().GetImage(upscaler().ldr_target)
                      .info.guest_address,
                  kLdr);
        EXPECT_FALSE(upscaler().ui_phase);
        Run(TriggerDispatch());
        EXPECT_FALSE(upscaler().done_this_frame);
        EXPECT_FALSE(upscaler().ui_phase);
        Run(UiPass());
        EXPECT_TRUE(upscaler().ui_phase);
        EXPECT_EQ(upscaler().ui_color, upscaler().ldr_target);
        return !upscaler().reset;
    }

    // The display pass; what the presenter is handed for the display buffer
    // then, as bytes R, G, B, A, if anything.
    std::vector<u8> DisplayPassShown(bool& shown) {
        Run(DisplayPass());
        EXPECT_EQ(upscaler().target_width, kOutputWidth);
        EXPECT_EQ(upscaler().target_height, kOutputHeight);
        std::vector<u8> bytes;
        parts.liverpool.SendCommand<true>([&] {
            Vulkan::TemporalUpscaler::Display display;
            shown = upscaler().DisplayOverride(kDisplayBuffer, display);
            if (shown) {
                bytes = ReadBack(display);
            }
        });
        return bytes;
    }

    std::vector<u8> ReadBack(const Vulkan::TemporalUpscaler::Display& display) {
        EXPECT_EQ(display.width, kOutputWidth);
        EXPECT_EQ(display.height, kOutputHeight);
        EXPECT_EQ(display.format, vk::Format::eR8G8B8A8Unorm);
        const u64 bytes = u64{display.width} * display.height * 4;
        const VideoCore::Buffer download{parts.instance, 0, bytes,
                                         VideoCore::MemoryType::HostCached};
        parts.scheduler.EndRendering();
        parts.scheduler.Record([&display, &download](vk::CommandBuffer cmd) {
            const vk::MemoryBarrier2 before{
                vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, before, {}, {}});
            cmd.copyImageToBuffer(
                display.image, vk::ImageLayout::eGeneral, download.Handle(),
                vk::BufferImageCopy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {},
                                    {display.width, display.height, 1}});
            const vk::MemoryBarrier2 to_host{
                vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, to_host, {}, {}});
        });
        parts.scheduler.Finish();
        download.Invalidate(0, bytes);
        const u8* data = download.mapped_data.data();
        return {data, data + bytes};
    }

    // Texels that differ from the reference by more than the 8-bit rounding;
    // the temporal background's alpha is the provider's.
    int Mismatches(const std::vector<u8>& shown, bool temporal, u32& compared) {
        int wrong = 0;
        compared = 0;
        for (u32 y = 0; y < kOutputHeight; ++y) {
            for (u32 x = 0; x < kOutputWidth; ++x) {
                const Expected expected = Reference(x, y, GetParam().margin);
                if (!expected.compared) {
                    continue;
                }
                ++compared;
                const bool ui = expected.colour == kUiColour;
                const u32 channels = temporal && !ui ? 3 : 4;
                for (u32 c = 0; c < channels; ++c) {
                    const float value =
                        static_cast<float>(shown[(u64{y} * kOutputWidth + x) * 4 + c]) / 255.0f;
                    if (std::abs(value - expected.colour[c]) > 1.5f / 255.0f && wrong++ < 5) {
                        ADD_FAILURE() << "texel " << x << "," << y << " channel " << c << ": "
                                      << value << " not " << expected.colour[c];
                    }
                }
            }
        }
        return wrong;
    }

    ZovSettings::Values& settings = ZovSettings::Get();
    const int saved_upscaler = settings.upscaler.load();
    const int saved_preset = settings.preset.load();
    const int saved_output = settings.output_res.load();
    // Read when the upscaler is built, with the parts.
    const bool configured = [this] {
        settings.upscaler = GetParam().provider;
        settings.preset = GetParam().preset;
        settings.output_res = 0; // 1280x720
        return true;
    }();
    // FSR 3.1 runs over the recording fake.
    Fsr3Test::InstallFake fake;
    VulkanTest::EnvScope env{{"ZOV_UPSCALE_BEFORE_CS", "7E1C0DE5"},
                             {"ZOV_UI_TRIGGER_VS", "51D0A7E5"},
                             {"ZOV_OUTPUT_RES", nullptr},
                             {"ZOV_RENDER_RES", nullptr}};
    RasterizerTest::RasterizerParts parts;
};

// A frame's camera joins the history at the next display pass: the first
// two frames have no previous camera, and the scene proxy is copied under
// the UI. The third runs the provider from a fresh history: the TAA's output
// is the current frame. Each frame's UI is shown by the display pass of the
// next, redirected into the host display image.
TEST_P(UiFrameProgram, TheDisplayedFrameIsTheSceneUpscaledUnderTheUi) {
    const Row& row = GetParam();
    ASSERT_EQ(upscaler().trigger_hash, kUpscaleTriggerHash);
    ASSERT_EQ(upscaler().ui_trigger_vs, kUiTriggerHash);
    bool shown = false;
    DisplayPassShown(shown);
    EXPECT_FALSE(shown);
    EXPECT_FALSE(upscaler().display_redirect);
    EXPECT_EQ(upscaler().render_width, row.render_width);
    EXPECT_EQ(upscaler().render_height, row.render_height);
    bool temporal = SceneAndUi(0);
    EXPECT_FALSE(temporal);
    for (u32 frame = 1; frame <= row.frames; ++frame) {
        SCOPED_TRACE(frame);
        const std::vector<u8> bytes = DisplayPassShown(shown);
        ASSERT_TRUE(shown);
        EXPECT_TRUE(upscaler().display_redirect);
        u32 compared = 0;
        EXPECT_EQ(Mismatches(bytes, temporal, compared), 0);
        EXPECT_GT(compared, kOutputWidth * kOutputHeight / 2);
        temporal = SceneAndUi(frame);
        EXPECT_EQ(temporal, frame >= 2);
    }
}

// The TAA renders at the output size; "fsr3" at the quality preset renders
// 854x480, whose proxy the copy stretches (its run's output is the fake's,
// not checked).
INSTANTIATE_TEST_SUITE_P(Providers, UiFrameProgram,
                         testing::Values(Row{"Taa", Vulkan::kProviderTaa, 0, 1280, 720, 3, 3},
                                         Row{"Fsr3Quality", Vulkan::kProviderFsr3, 1, 854, 480,
                                             2, 5}),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string{info.param.name};
                         });

} // namespace
