// A guest G-buffer pass through the command processor and the rasterizer's
// draw recording on lavapipe: five colour targets over a depth, and a vertex
// shader that places its triangle by the first record of a 96-byte bone
// palette, so the pipeline cache builds the motion-vector permutation and
// the per-draw gate watches the palette. The palette changes every frame.
// The object-motion target then holds, on the triangle, the offset from
// each pixel to where the same surface point was drawn in the frame
// before, in render pixels, as worked out here from both frames' palettes
// through the viewport transform.

#include <array>
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "draw_probe_stream.h"
#include "gbuffer_motion_shaders.h"
#include "rasterizer_parts.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "zov_settings.h"

namespace {

using namespace DrawProbeStream;

constexpr u32 kWidth = 64;
constexpr u32 kHeight = 32;
constexpr u64 kTargetBytes = u64{kWidth} * kHeight * 4;
// Clear of the other tests' pages.
constexpr VAddr kPass = GuestPages::kBase + (6ULL << 30);
constexpr VAddr kFetchAt = kPass;
constexpr VAddr kVsAt = kPass + 0x100;
constexpr VAddr kPsAt = kPass + 0x200;
constexpr VAddr kTableAt = kPass + 0x300;
constexpr VAddr kVerticesAt = kPass + 0x400;
constexpr VAddr kPaletteAt = kPass + 0x500; // six 16-byte records
constexpr VAddr kCommandsAt = kPass + 0x1000;
constexpr VAddr kTargetsAt = kPass + 0x10000; // five colour targets, then the depth
constexpr u64 kPassBytes = 0x10000 + 6 * kTargetBytes;
static_assert(sizeof(palette_motion_vs) <= kPsAt - kVsAt);
static_assert(sizeof(gbuffer_flat_ps) <= kTableAt - kPsAt);

// The viewport: x to 64 pixels, y flipped onto 32 rows, as the game's
// G-buffer passes flip it.
constexpr float kXScale = 32.0f;
constexpr float kXOffset = 32.0f;
constexpr float kYScale = -16.0f;
constexpr float kYOffset = 16.0f;

// The triangle in the vertex shader's input space, (x, y, u, v) per vertex.
constexpr std::array<std::array<float, 4>, 3> kTriangle{{
    {-0.5f, -0.5f, 0.0f, 0.0f},
    {0.5f, -0.5f, 0.0f, 0.0f},
    {0.0f, 0.6f, 0.0f, 0.0f},
}};

// Palette record 0 of a frame: the shader's x' = x sx + ox, y' = y sy + oy.
struct Place {
    float sx, sy, ox, oy;
};

VAddr TargetAt(u32 n) {
    return kTargetsAt + n * kTargetBytes;
}

// The pass: five linear 8_8_8_8 targets of 64x32, a 32-bit float depth
// tested ALWAYS and written, the viewport above, the palette shader with its
// fetch subroutine, vertex table and palette V# in eight user registers, and
// a pixel shader writing 16-bit floats into all five targets.
std::vector<u32> PassCommands() {
    std::vector<u32> dcb;
    const u32 br = (kHeight << 16) | kWidth;
    for (u32 cb = 0; cb < 5; ++cb) {
        Append(dcb, Context(0xA318 + cb * 15,
                            {static_cast<u32>(TargetAt(cb) >> 8), kWidth / 8 - 1,
                             kWidth * kHeight / 64 - 1, 0, 0xAu << 2, 8, 0, 0, 0, 0, 0, 0, 0}));
        Append(dcb, Packet3(PM4ItOpcode::Nop, {br})); // the target's extent
    }
    Append(dcb, Context(0xA08E, {0xFFFFF}));                   // target mask
    Append(dcb, Context(0xA202, {(1u << 4) | (0xCCu << 16)})); // normal, copy
    Append(dcb, Context(0xA1E0, {0, 0, 0, 0, 0}));             // no blending
    // Depth: seven registers in one packet carry no extent hint; the size
    // comes from the pitch and height.
    const u32 depth_base = static_cast<u32>(TargetAt(5) >> 8);
    Append(dcb, Context(0xA010, {3, 0, depth_base, 0, depth_base, 0,
                                 (kWidth / 8 - 1) | ((kHeight / 8 - 1) << 11)}));
    Append(dcb, Context(0xA017, {kWidth * kHeight / 64 - 1}));
    Append(dcb, Context(0xA200, {(1u << 1) | (1u << 2) | (7u << 4)})); // always, written
    Append(dcb, Context(0xA00C, {0, br}));                              // screen scissor
    Append(dcb, Context(0xA080, {0, 0x80000000u, br}));                 // window
    Append(dcb, Context(0xA090, {0x80000000u, br}));                    // generic scissor
    Append(dcb, Context(0xA094, {0x80000000u, br}));                    // viewport scissor
    Append(dcb, Context(0xA0B4, {0x00000000u, 0x3F800000u}));           // depth range 0..1
    Append(dcb, Context(0xA10F, {std::bit_cast<u32>(kXScale), std::bit_cast<u32>(kXOffset),
                                 std::bit_cast<u32>(kYScale), std::bit_cast<u32>(kYOffset),
                                 0x3F000000u, 0x3F000000u}));
    Append(dcb, Context(0xA204, {0, 0, 0x43F})); // clip, no culling, every transform on
    Append(dcb, Context(0xA191, {0}));           // parameter 0 from the vertex shader
    Append(dcb, Context(0xA2D5, {0}));           // vertex and pixel stages only
    Append(dcb, SetRegs(PM4ItOpcode::SetUconfigReg, 0x242, {4})); // triangle list
    Append(dcb, Packet3(PM4ItOpcode::NumInstances, {1}));
    // Vertex shader: 12 VGPRs, 16 SGPRs, 8 user SGPRs; a four-component position.
    Append(dcb, Sh(0x2C48, {static_cast<u32>(kVsAt >> 8), 0}));
    Append(dcb, Sh(0x2C4A, {0x42, 8u << 1}));
    Append(dcb, Context(0xA207, {0}));
    Append(dcb, Context(0xA1B1, {0}));
    Append(dcb, Context(0xA1C3, {4}));
    // Pixel shader: perspective centre I/J, one input, five 16-bit-float colours.
    Append(dcb, Context(0xA1C4, {0, 0x44444}));
    Append(dcb, Context(0xA1B3, {2, 2}));
    Append(dcb, Context(0xA1B6, {1}));
    Append(dcb, Context(0xA1B8, {0}));
    Append(dcb, Context(0xA203, {0}));
    Append(dcb, Context(0xA08F, {0xFFFFF}));
    Append(dcb, PixelProgram(kPsAt, 0));
    const std::array<u32, 4> palette = FloatBuffer(kPaletteAt, 16, 6);
    Append(dcb, Sh(0x2C4C, {Low(kFetchAt), High(kFetchAt), Low(kTableAt), High(kTableAt),
                            palette[0], palette[1], palette[2], palette[3]}));
    Append(dcb, Packet3(PM4ItOpcode::DrawIndexAuto, {3, 2}));
    return dcb;
}

// Where a point of the shader's input space lands on the target in a frame.
std::array<double, 2> ToPixels(const Place& p, double x, double y) {
    return {(x * p.sx + p.ox) * kXScale + kXOffset, (y * p.sy + p.oy) * kYScale + kYOffset};
}

// Signed distances in pixels from (px, py) to the triangle's edges as placed
// in a frame, positive inside whatever the winding.
std::array<double, 3> EdgeDistances(const Place& p, double px, double py) {
    std::array<std::array<double, 2>, 3> v;
    for (u32 i = 0; i < 3; ++i) {
        v[i] = ToPixels(p, kTriangle[i][0], kTriangle[i][1]);
    }
    const double area = (v[1][0] - v[0][0]) * (v[2][1] - v[0][1]) -
                        (v[1][1] - v[0][1]) * (v[2][0] - v[0][0]);
    std::array<double, 3> d;
    for (u32 i = 0; i < 3; ++i) {
        const auto& a = v[i];
        const auto& b = v[(i + 1) % 3];
        const double cross = (b[0] - a[0]) * (py - a[1]) - (b[1] - a[1]) * (px - a[0]);
        d[i] = (area > 0 ? cross : -cross) / std::hypot(b[0] - a[0], b[1] - a[1]);
    }
    return d;
}

// Object motion is on only with the setting and an upscaler, both read when
// the rasterizer builds it; the draws are recorded on the command thread.
struct MotionSettings {
    MotionSettings() {
        ZovSettings::Get().object_motion = true;
        ZovSettings::Get().upscaler = 4;
    }
    ~MotionSettings() {
        ZovSettings::Get().object_motion = object_motion;
        ZovSettings::Get().upscaler = upscaler;
    }
    const bool object_motion = ZovSettings::Get().object_motion;
    const int upscaler = ZovSettings::Get().upscaler;
};

class ObjectMotionPass : public testing::Test,
                         private MotionSettings,
                         private RasterizerTest::DrawPipeSwitch,
                         protected RasterizerTest::RasterizerParts {
protected:
    ObjectMotionPass() : DrawPipeSwitch{"0"} {
        GuestPages::Map(kPass, kPassBytes);
        std::memset(reinterpret_cast<void*>(kPass), 0, kPassBytes);
        Put(kFetchAt, draw_probe_fetch, sizeof(draw_probe_fetch));
        Put(kVsAt, palette_motion_vs, sizeof(palette_motion_vs));
        Put(kPsAt, gbuffer_flat_ps, sizeof(gbuffer_flat_ps));
        Put(kVerticesAt, kTriangle.data(), sizeof(kTriangle));
        const std::array<u32, 4> table = FloatBuffer(kVerticesAt, 16, 3);
        Put(kTableAt, table.data(), sizeof(table));
    }
    ~ObjectMotionPass() override {
        scheduler.Finish();
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // One frame: the object-motion frame starts as at a display pass, the
    // palette takes the frame's place, the pass draws.
    void Frame(const Place& place) {
        liverpool.SendCommand<true>([this] { rasterizer.GetObjectMotion().OnFrameStart(); });
        const std::array<float, 24> palette{place.sx, place.sy, place.ox, place.oy};
        Put(kPaletteAt, palette.data(), sizeof(palette));
        const std::vector<u32> dcb = PassCommands();
        ASSERT_LE(dcb.size() * 4, kTargetsAt - kCommandsAt);
        Put(kCommandsAt, dcb.data(), dcb.size() * 4);
        liverpool.SubmitGfx({reinterpret_cast<const u32*>(kCommandsAt), dcb.size()}, {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while (!liverpool.IsGpuIdle()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }

    // The object-motion target of the pass's size, four floats per texel;
    // empty when the pass attached none.
    std::vector<float> ReadTarget() {
        std::vector<float> texels;
        liverpool.SendCommand<true>([this, &texels] {
            Vulkan::ObjectMotion& motion = rasterizer.GetObjectMotion();
            for (Vulkan::ObjectMotion::Target& t : motion.targets) {
                if (!t.Occupied() || t.width != kWidth || t.height != kHeight) {
                    continue;
                }
                scheduler.EndRendering();
                const vk::ImageMemoryBarrier2 to_copy{
                    vk::PipelineStageFlagBits2::eAllCommands,
                    vk::AccessFlagBits2::eMemoryWrite,
                    vk::PipelineStageFlagBits2::eCopy,
                    vk::AccessFlagBits2::eTransferRead,
                    t.layout,
                    vk::ImageLayout::eTransferSrcOptimal,
                    VK_QUEUE_FAMILY_IGNORED,
                    VK_QUEUE_FAMILY_IGNORED,
                    *t.image,
                    {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
                const vk::BufferMemoryBarrier2 to_host{
                    vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                    vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead,
                    VK_QUEUE_FAMILY_IGNORED,           VK_QUEUE_FAMILY_IGNORED,
                    readback.Handle(),                 0,
                    VK_WHOLE_SIZE};
                scheduler.Record([image = *t.image, buffer = readback.Handle(), to_copy,
                                  to_host](vk::CommandBuffer cmd) {
                    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_copy});
                    const vk::BufferImageCopy region{
                        0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {kWidth, kHeight, 1}};
                    cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer,
                                          region);
                    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, to_host, {}});
                });
                t.layout = vk::ImageLayout::eTransferSrcOptimal;
                scheduler.Finish();
                texels.resize(std::size_t{kWidth} * kHeight * 4);
                std::memcpy(texels.data(), readback.mapped_data.data(), texels.size() * 4);
            }
        });
        return texels;
    }

    VideoCore::Buffer readback{instance, 0, u64{kWidth} * kHeight * 16,
                               VideoCore::MemoryType::HostCached};
};

// Frame 1 meets the draw for the first time (the gate lets it through only
// once it has a last frame to compare with); frame 2 stores its positions
// and has none to load, so its motion is zero; frame 3 loads frame 2's. Each
// texel well inside frame 3's triangle holds the offset to where its surface
// point was in frame 2, flagged valid; texels well outside stay cleared.
TEST_F(ObjectMotionPass, TheTargetHoldsEachPixelsOffsetToTheLastFramesPosition) {
    ASSERT_TRUE(rasterizer.GetObjectMotion().enabled);
    const std::array<Place, 3> frames{{
        {1.0f, 1.0f, 0.0f, 0.0f},
        {0.9f, 1.1f, 0.1f, -0.05f},
        {1.2f, 0.8f, -0.15f, 0.1f},
    }};
    for (u32 f = 0; f < 3; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f + 1));
        Frame(frames[f]);
        if (f == 0) {
            continue;
        }
        const std::vector<float> texels = ReadTarget();
        ASSERT_FALSE(texels.empty()) << "the pass attached no object-motion target";
        const Place& now = frames[f];
        const Place& before = frames[f - 1];
        u32 inside = 0;
        u32 mismatches = 0;
        for (u32 py = 0; py < kHeight; ++py) {
            for (u32 px = 0; px < kWidth; ++px) {
                const double cx = px + 0.5;
                const double cy = py + 0.5;
                const std::array<double, 3> d = EdgeDistances(now, cx, cy);
                const double nearest = std::min({d[0], d[1], d[2]});
                if (std::abs(nearest) < 0.75) {
                    continue; // on an edge: coverage is the rasterizer's call
                }
                // The surface point under the pixel centre, back in the
                // shader's input space, and where frame f - 1 drew it.
                const double x = ((cx - kXOffset) / kXScale - now.ox) / now.sx;
                const double y = ((cy - kYOffset) / kYScale - now.oy) / now.sy;
                const std::array<double, 2> was = ToPixels(before, x, y);
                std::array<double, 4> want{};
                if (nearest > 0) {
                    ++inside;
                    if (f == 2) {
                        want = {was[0] - cx, was[1] - cy, 1.0, 0.0};
                    }
                }
                const float* t = &texels[(std::size_t{py} * kWidth + px) * 4];
                bool same = true;
                for (u32 c = 0; c < 3; ++c) {
                    same = same && std::abs(t[c] - want[c]) < 1e-3;
                }
                // Depth of the fragment that wrote the texel, 0 where cleared.
                same = same && (nearest > 0 ? t[3] > 0.0f : t[3] == 0.0f);
                if (!same && ++mismatches <= 8) {
                    ADD_FAILURE() << "pixel " << px << "," << py << ": " << t[0] << " " << t[1]
                                  << " " << t[2] << " " << t[3] << ", expected " << want[0]
                                  << " " << want[1] << " " << want[2];
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_GT(inside, 200u);
    }
}

} // namespace
