// Our temporal upscaler behind the portable layer, on lavapipe with
// validation and synchronization validation: its images against the CPU
// model of its passes, and what the technique promises (convergence of a
// still and a panned picture, disocclusion, reactive mask, non-finite input).

#include <cmath>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "ffx_vk_portable.h"
#include "fsr3_device.h"
#include "test_image.h"
#include "upscaler_model.h"

namespace Fsr3Test {
namespace {

constexpr VkImageUsageFlags kSampled = VK_IMAGE_USAGE_SAMPLED_BIT;
constexpr VkImageUsageFlags kStorage = VK_IMAGE_USAGE_STORAGE_BIT;

// Radical inverse of `index`: its digits in `base`, mirrored behind the point. Halton(3, 2) adds
// 1/2 and then 1/4, giving 0.75. Index 0 gives 0, so callers pass frame + 1; they subtract 0.5 to
// get a jitter inside half a pixel either way.
float Halton(int index, int base) {
    float result = 0.0f;
    float fraction = 1.0f;
    for (int i = index; i > 0; i /= base) {
        fraction /= static_cast<float>(base);
        result += fraction * static_cast<float>(i % base);
    }
    return result;
}

struct Rgb {
    float r, g, b;
};

// A picture with sharp edges over a smooth background, at a point given in
// units of the picture's width and height.
Rgb Picture(float u, float v) {
    Rgb c{0.2f + 0.3f * u, 0.3f + 0.2f * v, 0.5f - 0.2f * u};
    const float dx = u - 0.4f;
    // 0.5625 is 9/16, which keeps the disc round on a 16:9 picture; its radius is 0.2 of the
    // width, since 0.2 squared is 0.04.
    const float dy = (v - 0.5f) * 0.5625f;
    if (dx * dx + dy * dy < 0.04f) {
        c = {0.95f, 0.6f, 0.1f};
    }
    // Tested after the disc, so the slanted band covers it where they overlap.
    if (v > 0.15f + 0.3f * u && v < 0.3f + 0.3f * u) {
        c = {0.05f, 0.1f, 0.8f};
    }
    return c;
}

// One render-size frame of `picture` moved by `shift` render pixels, with
// the sample positions jittered; motion vectors that undo the last step.
ModelFrame Render(Size render, float jx, float jy, float shift_x, float step_x,
                  const std::function<Rgb(float, float)>& picture = Picture) {
    ModelFrame f;
    f.render = render;
    f.jitter[0] = jx;
    f.jitter[1] = jy;
    const std::size_t n = static_cast<std::size_t>(render.width) * render.height;
    f.color.resize(n * 4);
    f.depth.assign(n, 0.5f);
    f.motion.resize(n * 2);
    for (int y = 0; y < render.height; ++y) {
        for (int x = 0; x < render.width; ++x) {
            // Jitter and shift are both subtracted, so a positive shift moves the picture right.
            // Pixel 10 with jitter 0.25 and shift 0.7 samples the picture at 10.5 - 0.25 - 0.7 =
            // 9.55. The disocclusion test inverts this by adding the jitter back.
            const float sx = static_cast<float>(x) + 0.5f - jx - shift_x;
            const float sy = static_cast<float>(y) + 0.5f - jy;
            const Rgb c = picture(sx / static_cast<float>(render.width),
                                  sy / static_cast<float>(render.height));
            const std::size_t i = static_cast<std::size_t>(y) * render.width + x;
            // Rounded to what a 16-bit float image can hold, so the CPU model works from the same
            // values as the GPU.
            f.color[i * 4 + 0] = RoundToHalf(c.r);
            f.color[i * 4 + 1] = RoundToHalf(c.g);
            f.color[i * 4 + 2] = RoundToHalf(c.b);
            f.color[i * 4 + 3] = 1.0f;
            // Points from a pixel to where its content was a frame earlier: a picture that moved
            // 0.7 pixels right has motion -0.7.
            f.motion[i * 2] = RoundToHalf(-step_x);
            f.motion[i * 2 + 1] = 0.0f;
        }
    }
    return f;
}

// The picture point-sampled at output pixel centres.
std::vector<float> Reference(Size output, float shift_x_output) {
    std::vector<float> values(static_cast<std::size_t>(output.width) * output.height * 4);
    for (int y = 0; y < output.height; ++y) {
        for (int x = 0; x < output.width; ++x) {
            // The shift here is in output pixels, unlike Render's, so callers scale it by output
            // width over render width.
            const Rgb c = Picture((static_cast<float>(x) + 0.5f - shift_x_output) / output.width,
                                  (static_cast<float>(y) + 0.5f) / output.height);
            float* p = &values[(static_cast<std::size_t>(y) * output.width + x) * 4];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = 1.0f;
        }
    }
    return values;
}

// Mean absolute difference over red, green and blue. Alpha, each fourth value, is left out because
// it would only dilute the mean. `b` must be at least as long as `a`, and `a` must not be empty,
// or the division is 0 by 0.
double MeanError(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 != 3) {
            sum += std::fabs(static_cast<double>(a[i]) - b[i]);
            ++count;
        }
    }
    return sum / static_cast<double>(count);
}

// The frame's colour stretched to `output` by a LINEAR vkCmdBlitImage.
std::vector<float> LinearBlit(const ModelFrame& frame, Size output) {
    const auto w = static_cast<std::uint32_t>(frame.render.width);
    const auto h = static_cast<std::uint32_t>(frame.render.height);
    const auto ow = static_cast<std::uint32_t>(output.width);
    const auto oh = static_cast<std::uint32_t>(output.height);
    TestImage source{VK_FORMAT_R16G16B16A16_SFLOAT, w, h, kSampled};
    TestImage blitted{VK_FORMAT_R16G16B16A16_SFLOAT, ow, oh, kSampled};
    Submit([&](VkCommandBuffer cmd) {
        source.Upload(cmd, frame.color);
        const VkImageBlit region{{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                 {{0, 0, 0}, {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), 1}},
                                 {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                 {{0, 0, 0}, {static_cast<std::int32_t>(ow), static_cast<std::int32_t>(oh), 1}}};
        // The layouts named here have to agree with those passed to vkCmdBlitImage, and the same
        // ones are named again on the way back, before the download.
        source.ToTransfer(cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        blitted.ToTransfer(cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        vkCmdBlitImage(cmd, source.Handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, blitted.Handle(),
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_LINEAR);
        source.FromTransfer(cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        blitted.FromTransfer(cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        blitted.Download(cmd);
    });
    return blitted.Read();
}

// A context with its input and output images on the device.
class Upscaler {
public:
    // The largest output is `output` unless `max_output` is given.
    Upscaler(Size render, Size output, std::uint32_t flags = 0, Size max_output = {0, 0})
        : render{render}, output{output},
          color{VK_FORMAT_R16G16B16A16_SFLOAT, U(render.width), U(render.height), kSampled},
          depth{VK_FORMAT_D32_SFLOAT, U(render.width), U(render.height), kSampled},
          motion{VK_FORMAT_R16G16_SFLOAT, U(render.width), U(render.height), kSampled},
          reactive{VK_FORMAT_R8_UNORM, U(render.width), U(render.height), kSampled},
          result{VK_FORMAT_R16G16B16A16_SFLOAT, U(output.width), U(output.height), kStorage} {
        const FfxVkPortableDeviceInfo device = MakeDeviceInfo();
        FfxVkPortableUpscaleCreateInfo create{sizeof(create), flags,
                                                    {U(render.width), U(render.height)},
                                                    {U(output.width), U(output.height)}};
        // A zero width means no maximum was given, and the output size already in `create` stands.
        // With a maximum, the context is made for that size while the result image keeps the
        // smaller output size.
        if (max_output.width != 0) {
            create.maxOutputSize = {U(max_output.width), U(max_output.height)};
        }
        // EXPECT rather than ASSERT: GoogleTest's fatal assertions return from the function, which
        // a constructor does not allow.
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), FFX_VK_PORTABLE_OK);
    }
    ~Upscaler() {
        // The body runs before the members are destroyed, so the context goes while its images
        // still exist. Submit has waited for the queue by then, so no dispatch is still using
        // them.
        EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
    }

    // Uploads the frame, records the dispatch and downloads the result in one command buffer, then
    // returns the output as floats, four per pixel. The context carries its history from one call
    // to the next, so frames must be run in order, and the first one should set reset.
    std::vector<float> Run(const ModelFrame& f) {
        FfxVkPortableUpscaleDispatchInfo info{};
        info.structSize = sizeof(info);
        const auto read = FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ;
        info.color = color.Record(read);
        info.depth = depth.Record(read);
        info.motionVectors = motion.Record(read);
        // Only the size is filled in, which leaves a null handle: no exposure image is given. The
        // two masks start the same way, and the reactive one is replaced when the frame has one.
        info.exposure.structSize = sizeof(FfxVkPortableImage);
        info.reactiveMask.structSize = sizeof(FfxVkPortableImage);
        if (!f.reactive.empty()) {
            info.reactiveMask = reactive.Record(read);
        }
        info.transparencyAndCompositionMask.structSize = sizeof(FfxVkPortableImage);
        info.output = result.Record(FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
        info.jitterOffset = {f.jitter[0], f.jitter[1]};
        info.motionVectorScale = {f.motionScale[0], f.motionScale[1]};
        info.renderSize = {U(f.render.width), U(f.render.height)};
        info.outputSize = {U(output.width), U(output.height)};
        info.frameTimeMilliseconds = 16.7f;
        info.preExposure = f.preExposure;
        info.cameraNear = 0.1f;
        info.cameraFar = 1000.0f;
        info.cameraVerticalFovRadians = 1.0f;
        info.viewSpaceToMeters = 1.0f;
        info.sharpness = f.sharpness;
        info.enableSharpening = f.sharpen;
        info.reset = f.reset;
        // Starts as an error, so the check below cannot pass unless the dispatch really stored its
        // result.
        FfxVkPortableResult recorded = FFX_VK_PORTABLE_ERROR_BACKEND;
        Submit([&](VkCommandBuffer cmd) {
            color.Upload(cmd, f.color);
            depth.Upload(cmd, f.depth);
            motion.Upload(cmd, f.motion);
            if (!f.reactive.empty()) {
                reactive.Upload(cmd, f.reactive);
            }
            // The command buffer exists only inside the callback, so this field is set last, after
            // the uploads that the dispatch reads have been recorded.
            info.commandBuffer = cmd;
            recorded = ffxVkPortableUpscaleContextRecordDispatch(context, &info);
            result.Download(cmd);
        });
        EXPECT_EQ(recorded, FFX_VK_PORTABLE_OK);
        return result.Read();
    }

    FfxVkPortableUpscaleContext* Context() const {
        return context;
    }

private:
    static std::uint32_t U(int v) {
        return static_cast<std::uint32_t>(v);
    }

    Size render;
    Size output;
    TestImage color;
    TestImage depth;
    TestImage motion;
    TestImage reactive;
    TestImage result;
    FfxVkPortableUpscaleContext* context = nullptr;
};

// Fails a test on any validation message it caused. The upscalers are locals of the test bodies,
// so they are already destroyed when TearDown runs and messages from their destruction count too.
// Taking the messages also clears them for the next test.
class Fsr3Substitute : public testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(TakeValidationMessages(), "");
    }
};

// Compares two output images; prints the worst pixel.
void ExpectClose(const std::vector<float>& gpu, const std::vector<float>& model, Size size,
                 float tolerance, const std::string& what) {
    // Fatal, because the loop indexes both images by the size of the first.
    ASSERT_EQ(gpu.size(), model.size()) << what;
    float worst = 0.0f;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < gpu.size(); ++i) {
        // Absolute error up to a magnitude of 1, relative above it. A model value of 4 against
        // 4.02 counts as 0.005, while 0.5 against 0.502 counts as 0.002.
        const float error = std::fabs(gpu[i] - model[i]) / std::max(1.0f, std::fabs(model[i]));
        if (!(error <= worst)) {
            worst = error;
            worst_at = i;
        }
    }
    // Four floats make a pixel. At width 96, index 1550 is channel 2 of pixel 387, which is (3,
    // 4).
    const std::size_t pixel = worst_at / 4;
    EXPECT_LE(worst, tolerance) << what << ": pixel (" << pixel % size.width << ", "
                                << pixel / size.width << ") channel " << worst_at % 4 << " gpu "
                                << gpu[worst_at] << " model " << model[worst_at];
}

// Runs the upscaler and the CPU model side by side over the same six frames and compares every
// output. Both keep going from frame to frame, so an early difference can carry into later ones;
// the frame number in the message shows where it began.
TEST_F(Fsr3Substitute, FramesMatchTheModel) {
    struct Row {
        Size render;
        Size output;
        std::uint32_t flags;
        bool sharpen;
        // Relative: in HDR a 16-bit history step near the tonemap's top is
        // several output steps.
        float tolerance;
        Size max_output = {0, 0}; // the output's size if not given
    };
    const Row rows[] = {
        {{64, 36}, {96, 54}, 0, false, 4e-3f},
        {{64, 36}, {96, 54}, FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT, true, 1e-2f},
        {{128, 72}, {256, 144}, FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED, false, 4e-3f},
        {{128, 72}, {256, 144}, 0, true, 4e-3f},
        // Odd output sizes end in partial blocks; a downscale reads each
        // neighbourhood on its own.
        {{64, 36}, {97, 55}, 0, false, 4e-3f},
        {{96, 54}, {64, 36}, 0, true, 4e-3f, {96, 54}},
    };
    for (const Row& row : rows) {
        // Upscaler and model must get the same maximum. Only the last row has one larger than its
        // output: 96x54 against 64x36.
        const Size max_output = row.max_output.width != 0 ? row.max_output : row.output;
        Upscaler upscaler{row.render, row.output, row.flags, max_output};
        UpscalerModel model{max_output, (row.flags & FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT) != 0,
                            (row.flags & FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED) != 0};
        for (int frame = 0; frame < 6; ++frame) {
            ModelFrame f = Render(row.render, Halton(frame + 1, 2) - 0.5f, Halton(frame + 1, 3) - 0.5f,
                                  0.7f * frame, 0.7f);
            // Only the first frame resets, so the other five are blended with what came before.
            f.reset = frame == 0;
            f.sharpen = row.sharpen;
            f.sharpness = 0.6f;
            f.preExposure = 2.0f;
            // A nearer square moving against the background from frame 2 on,
            // and HDR values above 1.
            for (int y = 10; y < 20; ++y) {
                // The square covers columns 20 to 31 in frame 0 and 35 to 46 in frame 5, which
                // still fits the narrowest render width, 64.
                for (int x = 20 + 3 * frame; x < 32 + 3 * frame; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * row.render.width + x;
                    // Nearer than the 0.5 background either way: with inverted depth the larger
                    // value is the closer one.
                    f.depth[i] = (row.flags & FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED) != 0 ? 0.9f : 0.1f;
                    f.color[i * 4] = 3.0f;
                    // The square is drawn 3 pixels further right in each frame, but its motion
                    // says so only from frame 2. In frame 1 the vector is zero and does not match
                    // the move; that is no obstacle here, since the GPU and the model get the same
                    // vectors and only have to agree.
                    f.motion[i * 2] = frame >= 2 ? -3.0f : 0.0f;
                }
            }
            // The first three frames run without a mask and the rest with one, so both paths are
            // compared. The marked third is the top rows: at 64x36 it is 768 pixels, or 12 rows,
            // and overlaps the square's first two.
            if (frame >= 3) {
                f.reactive.assign(f.depth.size(), 0.0f);
                for (std::size_t i = 0; i < f.reactive.size() / 3; ++i) {
                    f.reactive[i] = 1.0f;
                }
            }
            const std::vector<float> gpu = upscaler.Run(f);
            const std::vector<float> expected = model.Run(f, row.output);
            ExpectClose(gpu, expected, row.output, row.tolerance,
                        std::to_string(row.render.width) + " frame " + std::to_string(frame));
        }
    }
}

// Accumulates 32 jittered frames of a picture that does not move. The result has to be nearer the
// true picture than a stretched single frame, and it also has to have settled.
TEST_F(Fsr3Substitute, StillPictureConvergesBeyondALinearBlit) {
    const Size render{128, 72};
    const Size output{256, 144};
    Upscaler upscaler{render, output};
    std::vector<float> previous;
    std::vector<float> current;
    for (int frame = 0; frame < 32; ++frame) {
        ModelFrame f = Render(render, Halton(frame + 1, 2) - 0.5f, Halton(frame + 1, 3) - 0.5f, 0, 0);
        f.reset = frame == 0;
        // After the loop, `previous` holds the output of the frame before the last, for the
        // stability check.
        previous = std::move(current);
        current = upscaler.Run(f);
    }
    const std::vector<float> reference = Reference(output, 0);
    const double ours = MeanError(current, reference);
    // The blit gets a frame without jitter, so its samples sit at the pixel centres and the
    // comparison does not punish it for an offset.
    const double blit = MeanError(LinearBlit(Render(render, 0, 0, 0, 0), output), reference);
    EXPECT_LT(ours, blit) << "upscaled " << ours << " blit " << blit;
    // Being close to the reference is not enough: an image that still flickers with the jitter
    // would fail here.
    EXPECT_LT(MeanError(current, previous), 1e-3);
}

TEST_F(Fsr3Substitute, PanWithExactMotionConverges) {
    const Size render{128, 72};
    const Size output{256, 144};
    const float step = 0.37f; // render pixels per frame
    Upscaler upscaler{render, output};
    std::vector<float> current;
    constexpr int kFrames = 32;
    for (int frame = 0; frame < kFrames; ++frame) {
        ModelFrame f = Render(render, Halton(frame + 1, 2) - 0.5f, Halton(frame + 1, 3) - 0.5f,
                              step * frame, step);
        f.reset = frame == 0;
        current = upscaler.Run(f);
    }
    // The last frame is number 31, not 32, so the picture has moved 0.37 * 31 = 11.47 render
    // pixels.
    const float shift = step * (kFrames - 1);
    // Output is twice the render width, so the same shift is 22.94 output pixels.
    const std::vector<float> reference = Reference(output, shift * 2.0f);
    const double ours = MeanError(current, reference);
    const double blit = MeanError(LinearBlit(Render(render, 0, 0, shift, 0), output), reference);
    EXPECT_LT(ours, blit) << "upscaled " << ours << " blit " << blit;
}

// Slides a near red square over a still background and looks at the strip it has just left.
// History there still shows the square, so the output must equal what the current frame alone
// would give.
TEST_F(Fsr3Substitute, UncoveredPixelsTakeTheCurrentFrameAtOnce) {
    const Size render{64, 36};
    const Size output{96, 54};
    constexpr int kSpeed = 6;
    Upscaler upscaler{render, output};
    const auto frame_at = [&](int frame) {
        ModelFrame f = Render(render, Halton(frame + 1, 2) - 0.5f, Halton(frame + 1, 3) - 0.5f, 0, 0);
        f.reset = frame == 0;
        // Farther than the square's 0.2, as this context does not invert depth. The background
        // keeps zero motion, so its vectors lead straight back to where the square was.
        f.depth.assign(f.depth.size(), 0.9f);
        for (int y = 8; y < 28; ++y) {
            for (int x = 4 + kSpeed * frame; x < 16 + kSpeed * frame; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * render.width + x;
                f.color[i * 4 + 0] = 1.0f;
                f.color[i * 4 + 1] = 0.0f;
                f.color[i * 4 + 2] = 0.0f;
                f.depth[i] = 0.2f;
                f.motion[i * 2] = -static_cast<float>(kSpeed);
            }
        }
        return f;
    };
    constexpr int kLast = 5;
    std::vector<float> gpu;
    for (int frame = 0; frame <= kLast; ++frame) {
        gpu = upscaler.Run(frame_at(frame));
    }
    ModelFrame last = frame_at(kLast);
    // The reference is the same last frame, jitter included, given to a new model with reset set,
    // so no history can be in it.
    last.reset = true;
    UpscalerModel spatial_model{output, false, false};
    const std::vector<float> spatial = spatial_model.Run(last, output);
    // Output pixels whose nearest render sample was the square one frame ago
    // and is background now, away from the square's new edge.
    const float scale = static_cast<float>(render.width) / static_cast<float>(output.width);
    int checked = 0;
    for (int oy = 0; oy < output.height; ++oy) {
        for (int ox = 0; ox < output.width; ++ox) {
            // Finds the render pixel whose jittered sample lies under this output pixel. For ox =
            // 45 the centre is 45.5 * 2/3 = 30.33; the last jitter, -0.125, makes it 30.21, so rx
            // is 30.
            const int rx = static_cast<int>(std::floor((ox + 0.5f) * scale + last.jitter[0]));
            const int ry = static_cast<int>(std::floor((oy + 0.5f) * scale + last.jitter[1]));
            const int old_left = 4 + kSpeed * (kLast - 1);
            // The square covered columns 28 to 39 a frame ago and covers 34 to 45 now, which
            // uncovers 28 to 33. Only 29 to 32 are checked, and rows 10 to 25 of the square's 8 to
            // 27, so that filtering across its edges does not reach the compared pixels.
            if (ry < 10 || ry >= 26 || rx < old_left + 1 || rx > old_left + kSpeed - 2) {
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                const std::size_t i = (static_cast<std::size_t>(oy) * output.width + ox) * 4 + c;
                ASSERT_NEAR(gpu[i], spatial[i], 4e-3) << "(" << ox << ", " << oy << ")";
            }
            ++checked;
        }
    }
    // Keeps the test from passing with nothing compared, should the sizes or the speed change.
    EXPECT_GT(checked, 50);
}

// With the mask at 1 everywhere, history must have no weight. Each frame swaps the picture for its
// inverse, so anything left over from the frame before would show as a large error.
TEST_F(Fsr3Substitute, ReactiveOneGivesTheCurrentFrame) {
    const Size render{64, 36};
    const Size output{96, 54};
    Upscaler upscaler{render, output};
    const auto inverted = [](float u, float v) {
        const Rgb c = Picture(u, v);
        return Rgb{1.0f - c.r, 1.0f - c.g, 1.0f - c.b};
    };
    std::vector<float> gpu;
    ModelFrame f;
    for (int frame = 0; frame < 6; ++frame) {
        f = frame % 2 == 0 ? Render(render, Halton(frame + 1, 2) - 0.5f, Halton(frame + 1, 3) - 0.5f, 0, 0)
                           : Render(render, Halton(frame + 1, 2) - 0.5f, Halton(frame + 1, 3) - 0.5f,
                                    0, 0, inverted);
        f.reset = frame == 0;
        f.reactive.assign(f.depth.size(), 1.0f);
        gpu = upscaler.Run(f);
    }
    // `f` is still the last frame that was run. Resetting it and dropping the mask makes the model
    // compute that frame alone, which is what the masked output has to match.
    f.reset = true;
    f.reactive.clear();
    UpscalerModel spatial_model{output, false, false};
    ExpectClose(gpu, spatial_model.Run(f, output), output, 4e-3f, "reactive 1");
}

// Puts NaN and infinity into colour, depth and motion over four frames. Only the first frame
// resets, so a bad value that got into the history would also turn up in later outputs. Both
// contexts run, plain and HDR with inverted depth.
TEST_F(Fsr3Substitute, NonFiniteInputsGiveFiniteOutput) {
    const Size render{64, 36};
    const Size output{96, 54};
    for (const std::uint32_t flags : {0u, std::uint32_t{FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT |
                                                        FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED}}) {
        Upscaler upscaler{render, output, flags};
        for (int frame = 0; frame < 4; ++frame) {
            ModelFrame f = Render(render, 0.25f, -0.25f, 0, 0);
            f.reset = frame == 0;
            // Alternates so that the output is checked both with and without sharpening, here at
            // full strength.
            f.sharpen = frame % 2 == 1;
            f.sharpness = 1.0f;
            for (std::size_t i = 0; i < f.depth.size(); i += 7) {
                // The remainders vary the channel and the kind of bad value. Pixel 0 gets NaN in
                // red, NaN depth and infinite motion; pixel 7 gets infinity in green, negative
                // infinite depth and NaN motion.
                f.color[i * 4 + i % 3] = i % 2 == 0 ? NAN : INFINITY;
                f.depth[i] = i % 3 == 0 ? NAN : -INFINITY;
                f.motion[i * 2 + 1] = i % 5 == 0 ? INFINITY : NAN;
            }
            // Red of pixel 1, which the loop above leaves alone as 1 is not a multiple of 7: a
            // finite extreme right beside the bad pixel 0.
            f.color[4] = 65504.0f; // the largest half
            for (const float value : upscaler.Run(f)) {
                ASSERT_TRUE(std::isfinite(value)) << "flags " << flags << " frame " << frame;
            }
        }
    }
}

TEST_F(Fsr3Substitute, MemoryUsageIsTheHistory) {
    Upscaler upscaler{{64, 36}, {96, 54}};
    // The first field is the struct's size, and the two zeros are the totals the call fills in.
    FfxVkPortableMemoryUsage usage{sizeof(usage), 0, 0};
    ASSERT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(upscaler.Context(), &usage), FFX_VK_PORTABLE_OK);
    // Two RGBA16F images at the maximum output size, and nothing else.
    EXPECT_GE(usage.totalUsageInBytes, 2u * 96 * 54 * 8);
    // RGBA16F takes 8 bytes a pixel, so the two images need 82944 bytes. The limit of 165888
    // leaves room for alignment, but not for two more images of that size.
    EXPECT_LT(usage.totalUsageInBytes, 4u * 96 * 54 * 8);
    EXPECT_EQ(usage.aliasableUsageInBytes, 0u);
}

} // namespace
} // namespace Fsr3Test
