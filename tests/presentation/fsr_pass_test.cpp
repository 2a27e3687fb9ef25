// The FSR 1 pass offscreen on lavapipe (synchronization validation on):
// its constants against the published setup's known values, its dispatches,
// its output against a CPU port of the published EASU and RCAS, and the
// algorithm's own properties.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "lavapipe_device.h"
#include "pass_harness.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_frame.h"

namespace {

using Vulkan::HostPasses::FsrPass;
using Vulkan::HostPasses::PostProcessingPass;
using VulkanTest::LavapipeDevice;

// The constants are compared as bit patterns, so a difference in the last place fails. Both ratios
// are 2/3, yet x expects ...AB and y ...AA. Offsets are 0.5 * ratio - 0.5, about -0.1667.
TEST(FsrConstants, PublishedValues) {
    const FsrPass::Constants easu = FsrPass::EasuConstants({1280, 720}, {1920, 1080});
    EXPECT_EQ(easu.const0, (std::array<u32, 4>{0x3F2AAAABu, 0x3F2AAAAAu, 0xBE2AAAAAu, 0xBE2AAAABu}));
    const FsrPass::Constants rcas = FsrPass::RcasConstants(0.25f);
    // An attenuation of 0.25 becomes the factor 2^-0.25, about 0.8409. The second word holds the
    // same factor as a half float, 0x3ABA, packed twice.
    EXPECT_EQ(rcas.const0, (std::array<u32, 4>{0x3F5744FDu, 0x3ABA3ABAu, 0, 0}));
    const FsrPass::Constants sharpest = FsrPass::RcasConstants(0.0f);
    EXPECT_EQ(sharpest.const0, (std::array<u32, 4>{0x3F800000u, 0x3C003C00u, 0, 0}));
    // One group covers a 16x16 block and partial blocks round up: 1920 / 16 is 120, while 1080 /
    // 16 is 67.5 and needs 68.
    EXPECT_EQ(FsrPass::Groups({1920, 1080}), (vk::Extent2D{120, 68}));
    // The half is truncated, not rounded: 1 + 2047/2048 stays below 2.
    EXPECT_EQ(Vulkan::HostPasses::HalfTruncated(1.0f + 2047.0f / 2048.0f), 0x3FFFu);
    EXPECT_EQ(Vulkan::HostPasses::HalfTruncated(-2.0f), 0xC000u);
}

// ---- The CPU port: the published algorithm in single precision. ----

struct Rgb {
    float r, g, b;
};

// Texels are row by row from the top with no padding, so `texels` must hold width * height
// entries.
struct Picture {
    u32 width, height;
    std::vector<Rgb> texels;
    // Coordinates outside the picture repeat the nearest edge texel, which lets the filters below
    // ask for x = -1 or x = width. The sizes are cast to int first because the coordinates can be
    // negative. The picture must not be empty: std::clamp needs its low bound not above its high
    // one.
    Rgb At(int x, int y) const {
        x = std::clamp(x, 0, static_cast<int>(width) - 1);
        y = std::clamp(y, 0, static_cast<int>(height) - 1);
        return texels[static_cast<std::size_t>(y) * width + x];
    }
};

float Bits(u32 bits) {
    return std::bit_cast<float>(bits);
}
// Approximate 1 / a by subtracting the bit pattern, which negates the exponent: a = 1 gives about
// 0.939. Zero gives a huge finite number instead of infinity, so a zero difference times it in
// Accumulate stays 0 and not NaN. An exact division would make the port's results differ.
float RcpLow(float a) {
    return Bits(0x7ef07ebbu - std::bit_cast<u32>(a));
}
// The same trick for 1 / sqrt(a): the shift halves the exponent before the subtraction. For a = 1
// it gives about 0.955, so directions scaled with it are only roughly of unit length.
float RsqLow(float a) {
    return Bits(0x5f347d74u - (std::bit_cast<u32>(a) >> 1));
}
float RcpMedium(float a) {
    const float b = Bits(0x7ef19fffu - std::bit_cast<u32>(a));
    return b * (-b * a + 2.0f);
}
// Twice an approximate luma, running from 0 to 2 for colours in 0..1. The factor cancels in the
// length ratios of Accumulate, but it does scale the gradient that Easu compares with its
// threshold.
float Luma2(Rgb c) {
    return c.b * 0.5f + (c.r * 0.5f + c.g);
}

// Adds one texel's share of the local gradient to `dir` and of the edge strength to `len`,
// weighted by w. The lumas form a cross: la above, lb left, lc centre, ld right, le below.
void Accumulate(float dir[2], float& len, float w, float la, float lb, float lc, float ld,
                float le) {
    float len_x = RcpLow(std::max(std::fabs(ld - lc), std::fabs(lc - lb)));
    const float dir_x = ld - lb;
    dir[0] += dir_x * w;
    // The ratio tells an edge from a thin line. A ramp 0.2, 0.4, 0.6 gives 0.4 / 0.2, clamped to
    // 1; a peak 0.2, 0.8, 0.2 has no difference between its ends and gives 0.
    len_x = std::clamp(std::fabs(dir_x) * len_x, 0.0f, 1.0f);
    len += len_x * len_x * w;
    float len_y = RcpLow(std::max(std::fabs(le - lc), std::fabs(lc - la)));
    const float dir_y = le - la;
    dir[1] += dir_y * w;
    len_y = std::clamp(std::fabs(dir_y) * len_y, 0.0f, 1.0f);
    len += len_y * len_y * w;
}

// Computes one output pixel: finds its input position, estimates edge direction and strength from
// the four nearest texels, then sums twelve taps under a kernel rotated and stretched along that
// edge.
Rgb Easu(const Picture& in, const FsrPass::Constants& c, u32 x, u32 y) {
    float ppx = static_cast<float>(x) * Bits(c.const0[0]) + Bits(c.const0[2]);
    float ppy = static_cast<float>(y) * Bits(c.const0[1]) + Bits(c.const0[3]);
    // It has to be floor, not a plain cast, because positions at the left and top edges are
    // negative. At a ratio of 2/3, x = 0 lands on -0.1667: texel -1 with fraction 0.8333, where a
    // cast would give texel 0 and a negative fraction.
    const int fx = static_cast<int>(std::floor(ppx));
    const int fy = static_cast<int>(std::floor(ppy));
    ppx -= static_cast<float>(fx);
    ppy -= static_cast<float>(fy);
    //     b c
    //   e f g h
    //   i j k l
    //     n o
    const Rgb b = in.At(fx, fy - 1), cc = in.At(fx + 1, fy - 1);
    const Rgb e = in.At(fx - 1, fy), f = in.At(fx, fy), g = in.At(fx + 1, fy),
              h = in.At(fx + 2, fy);
    const Rgb i = in.At(fx - 1, fy + 1), j = in.At(fx, fy + 1), k = in.At(fx + 1, fy + 1),
              l = in.At(fx + 2, fy + 1);
    const Rgb n = in.At(fx, fy + 2), o = in.At(fx + 1, fy + 2);
    float dir[2] = {0.0f, 0.0f};
    float len = 0.0f;
    // The crosses are centred on f, g, j and k in turn, with bilinear weights that add up to 1.
    // `len` therefore ends between 0 and 2, at most 1 from each axis.
    Accumulate(dir, len, (1.0f - ppx) * (1.0f - ppy), Luma2(b), Luma2(e), Luma2(f), Luma2(g),
               Luma2(j));
    Accumulate(dir, len, ppx * (1.0f - ppy), Luma2(cc), Luma2(f), Luma2(g), Luma2(h), Luma2(k));
    Accumulate(dir, len, (1.0f - ppx) * ppy, Luma2(f), Luma2(i), Luma2(j), Luma2(k), Luma2(n));
    Accumulate(dir, len, ppx * ppy, Luma2(g), Luma2(j), Luma2(k), Luma2(l), Luma2(o));
    float dir_r = dir[0] * dir[0] + dir[1] * dir[1];
    // A nearly flat area has no usable direction and normalising it would magnify noise, so the x
    // axis is taken instead.
    const bool zero = dir_r < 1.0f / 32768.0f;
    dir_r = zero ? 1.0f : RsqLow(dir_r);
    dir[0] = zero ? 1.0f : dir[0];
    dir[0] *= dir_r;
    dir[1] *= dir_r;
    // Halving brings the sum of both axes to 0..1, and squaring then favours clear edges.
    len *= 0.5f;
    len *= len;
    // About 1 for a direction along an axis and about 1.41 for a diagonal, where texels lie
    // further apart.
    const float stretch = (dir[0] * dir[0] + dir[1] * dir[1]) *
                          RcpLow(std::max(std::fabs(dir[0]), std::fabs(dir[1])));
    // Distances across the edge grow by up to `stretch`, and those along it shrink to half at len
    // = 1, so the kernel reaches further along the edge than across it.
    const float len2[2] = {1.0f + (stretch - 1.0f) * len, 1.0f - 0.5f * len};
    // Goes from 0.5 on flat areas to 0.21 on strong edges. The window reaches zero near a squared
    // distance of 1 / lob; `clp` stops distances there, since the squared window would rise again
    // beyond it.
    const float lob = 0.5f + ((1.0f / 4.0f - 0.04f) - 0.5f) * len;
    const float clp = RcpLow(lob);
    Rgb acc{0, 0, 0};
    float weight = 0.0f;
    const auto tap = [&](float ox, float oy, Rgb t) {
        ox -= ppx;
        oy -= ppy;
        const float vx = (ox * dir[0] + oy * dir[1]) * len2[0];
        const float vy = (ox * -dir[1] + oy * dir[0]) * len2[1];
        const float d2 = std::min(vx * vx + vy * vy, clp);
        float base = 2.0f / 5.0f * d2 - 1.0f;
        float window = lob * d2 - 1.0f;
        base *= base;
        window *= window;
        // The base curve is 1 at distance 0 and crosses zero at distance 1: (0.4 - 1)^2 * 25/16 -
        // 9/16 = 0. Further out it turns negative, which is what sharpens.
        base = 25.0f / 16.0f * base - (25.0f / 16.0f - 1.0f);
        const float w = base * window;
        acc = {acc.r + t.r * w, acc.g + t.g * w, acc.b + t.b * w};
        weight += w;
    };
    // Offsets are whole texels from f; `tap` subtracts the fraction to measure from the sample
    // position.
    tap(0, -1, b), tap(1, -1, cc), tap(-1, 1, i), tap(0, 1, j), tap(0, 0, f), tap(-1, 0, e);
    tap(1, 1, k), tap(2, 1, l), tap(2, 0, h), tap(1, 0, g), tap(1, 2, o), tap(0, 2, n);
    // Normalises by the summed weight, then clamps to the range of the four nearest texels,
    // because negative weights can overshoot near an edge.
    const auto ring = [&](float Rgb::*ch) {
        const float lo = std::min({f.*ch, g.*ch, j.*ch, k.*ch});
        const float hi = std::max({f.*ch, g.*ch, j.*ch, k.*ch});
        return std::min(hi, std::max(lo, acc.*ch * (1.0f / weight)));
    };
    return {ring(&Rgb::r), ring(&Rgb::g), ring(&Rgb::b)};
}

// Sharpens one pixel by giving its four direct neighbours a shared negative weight. The neighbours
// must not all be 0 or all be 1 in a channel, as the two limits divide by 4 * mx4 and 4 * mn4 - 4.
Rgb Rcas(const Picture& in, float sharpness, u32 x, u32 y) {
    const int sx = static_cast<int>(x), sy = static_cast<int>(y);
    const Rgb b = in.At(sx, sy - 1), d = in.At(sx - 1, sy), e = in.At(sx, sy),
              f = in.At(sx + 1, sy), h = in.At(sx, sy + 1);
    float lobe = -1e30f;
    for (float Rgb::*ch : {&Rgb::r, &Rgb::g, &Rgb::b}) {
        const float mn4 = std::min({b.*ch, d.*ch, f.*ch, h.*ch});
        const float mx4 = std::max({b.*ch, d.*ch, f.*ch, h.*ch});
        // `hit_min` limits the weight at which the result would reach 0, and `hit_max` the one at
        // which it would reach 1.
        const float hit_min = std::min(mn4, e.*ch) / (4.0f * mx4);
        const float hit_max = (1.0f - std::max(mx4, e.*ch)) / (4.0f * mn4 - 4.0f);
        // The maximum keeps the weakest lobe of the three channels, so all of them share one
        // weight.
        lobe = std::max(lobe, std::max(-hit_min, hit_max));
    }
    // The lobe stays within -0.1875..0 before scaling. At full sharpness the divisor 4 * lobe + 1
    // is thus at least 0.25.
    lobe = std::max(-(0.25f - 1.0f / 16.0f), std::min(lobe, 0.0f)) * sharpness;
    const float rcp = RcpMedium(4.0f * lobe + 1.0f);
    const auto out = [&](float Rgb::*ch) {
        return (lobe * b.*ch + lobe * d.*ch + lobe * h.*ch + lobe * f.*ch + e.*ch) * rcp;
    };
    return {out(&Rgb::r), out(&Rgb::g), out(&Rgb::b)};
}

// ---- The pass on lavapipe. ----

class Fsr : public testing::Test {
protected:
    Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};

    void TearDown() override {
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // What the pass makes of the picture at the output size.
    Picture Run(const Picture& in, vk::Extent2D out_size, FsrPass::Settings settings) {
        // Everything made here is local and may be destroyed on return, because RunPass waits for
        // the submission before it reads back.
        FsrPass pass;
        pass.Create(instance.GetDevice(), instance.GetAllocator(), 2);
        PassTest::TestImage input = PassTest::MakeImage(
            instance, vk::Format::eR16G16B16A16Sfloat, in.width, in.height,
            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst);
        std::vector<_Float16> texels;
        for (const Rgb& t : in.texels) {
            texels.insert(texels.end(), {static_cast<_Float16>(t.r), static_cast<_Float16>(t.g),
                                         static_cast<_Float16>(t.b), static_cast<_Float16>(1.0f)});
        }
        // The result is read through the post-processing pass in HDR mode,
        // which writes the samples unchanged, as the presenter chains them.
        PostProcessingPass post;
        post.Create(instance.GetDevice(), vk::Format::eR16G16B16A16Sfloat);
        PassTest::TestImage target = PassTest::MakeImage(
            instance, vk::Format::eR16G16B16A16Sfloat, out_size.width, out_size.height,
            vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eColorAttachment);
        Vulkan::Frame frame{};
        frame.width = out_size.width;
        frame.height = out_size.height;
        frame.image = target.image.image;
        frame.image_view = *target.view;
        const std::vector<u8> bytes = PassTest::RunPass(
            scheduler, instance, texels, input, target, 8, vk::ImageLayout::eGeneral,
            [&](vk::CommandBuffer cmd) {
                const vk::ImageView result = pass.Render(cmd, *input.view, {in.width, in.height},
                                                         out_size, settings, false);
                // A different view shows that the pass really ran. The output must therefore
                // exceed the input on at least one side, or Render hands the input back.
                EXPECT_NE(result, *input.view);
                PassTest::Barrier(cmd, frame.image, vk::PipelineStageFlagBits2::eNone, {},
                                  vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                  vk::AccessFlagBits2::eColorAttachmentWrite,
                                  vk::ImageLayout::eUndefined,
                                  vk::ImageLayout::eColorAttachmentOptimal);
                post.Render(cmd, result, out_size, frame, {1.0f, 1, 0});
            });
        Picture out{out_size.width, out_size.height, {}};
        const auto* halves = reinterpret_cast<const _Float16*>(bytes.data());
        // Four halves per texel, rows tightly packed; alpha is dropped.
        for (std::size_t p = 0; p < std::size_t{out.width} * out.height; ++p) {
            out.texels.push_back({static_cast<float>(halves[p * 4]),
                                  static_cast<float>(halves[p * 4 + 1]),
                                  static_cast<float>(halves[p * 4 + 2])});
        }
        return out;
    }

};

// The same seed repeats the same picture. Values stay off 0 and 1, which keeps the divisors in
// Rcas away from zero.
Picture Random(u32 width, u32 height, u32 seed) {
    std::mt19937 generator{seed};
    std::uniform_real_distribution<float> value{0.05f, 0.95f};
    Picture picture{width, height, {}};
    for (u32 p = 0; p < width * height; ++p) {
        // Half floats, as the input image holds them.
        picture.texels.push_back({static_cast<float>(static_cast<_Float16>(value(generator))),
                                  static_cast<float>(static_cast<_Float16>(value(generator))),
                                  static_cast<float>(static_cast<_Float16>(value(generator)))});
    }
    return picture;
}

// Sides that are no multiple of the 16-pixel block, both scale directions
// of the output larger, then only one.
TEST_F(Fsr, EasuMatchesTheCpuPortAndStaysWithinItsFourNearest) {
    const Picture in = Random(23, 17, 1);
    for (const vk::Extent2D out_size : {vk::Extent2D{41, 30}, vk::Extent2D{37, 17}}) {
        const Picture out = Run(in, out_size, {true, false, 0.25f});
        const FsrPass::Constants c = FsrPass::EasuConstants({in.width, in.height}, out_size);
        for (u32 y = 0; y < out.height; ++y) {
            for (u32 x = 0; x < out.width; ++x) {
                const Rgb want = Easu(in, c, x, y);
                const Rgb got = out.texels[y * out.width + x];
                // Half floats just below 1 are about 0.0005 apart, so the tolerance spans a few
                // steps.
                ASSERT_NEAR(got.r, want.r, 2e-3) << x << "," << y;
                ASSERT_NEAR(got.g, want.g, 2e-3) << x << "," << y;
                ASSERT_NEAR(got.b, want.b, 2e-3) << x << "," << y;
                // Within the 2x2 input texels around the position.
                const float px = static_cast<float>(x) * Bits(c.const0[0]) + Bits(c.const0[2]);
                const float py = static_cast<float>(y) * Bits(c.const0[1]) + Bits(c.const0[3]);
                const int fx = static_cast<int>(std::floor(px));
                const int fy = static_cast<int>(std::floor(py));
                // Start values are inverted so that the first texel replaces both.
                float lo = 1.0f, hi = 0.0f;
                for (const Rgb t : {in.At(fx, fy), in.At(fx + 1, fy), in.At(fx, fy + 1),
                                    in.At(fx + 1, fy + 1)}) {
                    lo = std::min(lo, t.r);
                    hi = std::max(hi, t.r);
                }
                ASSERT_GE(got.r, lo - 1e-3f) << x << "," << y;
                ASSERT_LE(got.r, hi + 1e-3f) << x << "," << y;
            }
        }
    }
}

TEST_F(Fsr, RcasMatchesTheCpuPort) {
    const Picture in = Random(19, 13, 2);
    const vk::Extent2D out_size{32, 24};
    // The port sharpens the GPU's own upscaled picture, so differences in EASU do not count
    // against RCAS.
    const Picture easu = Run(in, out_size, {true, false, 0.25f});
    for (const float attenuation : {0.25f, 0.0f, 1.5f}) {
        const Picture out = Run(in, out_size, {true, true, attenuation});
        const float sharpness = Bits(FsrPass::RcasConstants(attenuation).const0[0]);
        for (u32 y = 0; y < out.height; ++y) {
            for (u32 x = 0; x < out.width; ++x) {
                const Rgb want = Rcas(easu, sharpness, x, y);
                const Rgb got = out.texels[y * out.width + x];
                ASSERT_NEAR(got.r, want.r, 3e-3) << attenuation << " at " << x << "," << y;
                ASSERT_NEAR(got.g, want.g, 3e-3) << attenuation << " at " << x << "," << y;
                ASSERT_NEAR(got.b, want.b, 3e-3) << attenuation << " at " << x << "," << y;
            }
        }
    }
}

// RCAS sharpens past its neighbours, but its lobe is chosen so that the
// result never leaves the 0..1 input range: a near black and white checker
// at full sharpness, where a fixed lobe would overshoot both ends.
TEST_F(Fsr, RcasNeverClipsTheInputRange) {
    Picture in{12, 8, {}};
    for (u32 y = 0; y < in.height; ++y) {
        for (u32 x = 0; x < in.width; ++x) {
            // Green is the inverse of red and blue, so each texel tests both ends. For a 0.02
            // texel among 0.98 neighbours the lobe is limited to -0.02 / 3.92, which brings the
            // result to 0 but not below.
            const float v = static_cast<float>(static_cast<_Float16>((x + y) % 2 ? 0.98f : 0.02f));
            in.texels.push_back({v, 1.0f - v, v});
        }
    }
    const Picture out = Run(in, {30, 20}, {true, true, 0.0f});
    for (const Rgb& t : out.texels) {
        for (const float v : {t.r, t.g, t.b}) {
            ASSERT_GE(v, -1e-3f);
            ASSERT_LE(v, 1.0f + 1e-3f);
        }
    }
}

TEST_F(Fsr, AConstantPictureStaysConstant) {
    // EASU returns a flat colour exactly, since its clamp range is a single value; the remaining
    // error comes from RCAS.
    Picture in{16, 9, std::vector<Rgb>(16 * 9, Rgb{0.25f, 0.5f, 0.75f})};
    const Picture out = Run(in, {35, 20}, {true, true, 0.25f});
    // RCAS divides by a reciprocal refined by one Newton step: within its
    // 0.32% error of the input.
    for (const Rgb& t : out.texels) {
        ASSERT_NEAR(t.r, 0.25f, 0.25f * 3.2e-3f);
        ASSERT_NEAR(t.g, 0.5f, 0.5f * 3.2e-3f);
        ASSERT_NEAR(t.b, 0.75f, 0.75f * 3.2e-3f);
    }
}

TEST(FsrPassRender, NothingIsRecordedWhenOffOrNotLarger) {
    FsrPass pass;
    pass.Create(LavapipeDevice::Get().Instance().GetDevice(),
                LavapipeDevice::Get().Instance().GetAllocator(), 2);
    // A null command buffer: any recorded command would crash.
    const vk::ImageView input{reinterpret_cast<VkImageView>(0x1234)};
    const vk::CommandBuffer none{};
    EXPECT_EQ(pass.Render(none, input, {1280, 720}, {1920, 1080}, {false, true, 0.25f}, false),
              input);
    // Equal size and two smaller ones; an output larger on one side only does run the pass, as the
    // 37x17 case above shows.
    for (const vk::Extent2D out : {vk::Extent2D{1920, 1080}, vk::Extent2D{1280, 720},
                                   vk::Extent2D{640, 360}}) {
        EXPECT_EQ(pass.Render(none, input, {1920, 1080}, out, {true, true, 0.25f}, false), input);
    }
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}

} // namespace
