// The own TAA on lavapipe against the CPU port of its formulas, two frames in
// separate submissions (the history ping-pong), on 16x16 and 17x9 scenes.

#include <algorithm>
#include <cmath>
#include <sstream>

#include "gpu_submit.h"
#include "pass_model.h"
#include "upscaler_fixture.h"

namespace {

using UpscalerTest::Fill;
using UpscalerTest::MakeTexels;
using UpscalerTest::Read;
using UpscalerTest::Stored;
using UpscalerTest::Texels;
using VulkanTest::EnvScope;
using VulkanTest::ToggleScope;

constexpr vk::Format kColorFormat = vk::Format::eR16G16B16A16Sfloat;
constexpr vk::Format kDepthFormat = vk::Format::eR32Sfloat;
constexpr vk::Format kMotionFormat = vk::Format::eR16G16Sfloat;
constexpr vk::Format kHistoryFormat = vk::Format::eR32G32B32A32Sfloat;

// A background strip on the left, a sloped plane, a nearer square; motion
// that is whole-pixel, sub-pixel, out of the image and not a number in places;
// colours up to 2.5 with a NaN and an infinity.
struct Scene {
    Texels color;
    Texels depth;
    Texels motion;
};

// Colour depends on the seed; depth and motion depend only on position and size, so two seeds give
// two frames of the same geometry. The fixed texels written at the end need at least 12 x 6.
Scene MakeScene(u32 w, u32 h, u32 seed) {
    Scene scene{MakeTexels(w, h), MakeTexels(w, h), MakeTexels(w, h)};
    u32 state = seed;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / float(1u << 24);
    };
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            for (u32 c = 0; c < 3; ++c) {
                scene.color.At(x, y, c) = 0.05f + 2.4f * next();
            }
            scene.color.At(x, y, 3) = 1.0f;
            // Smaller depth is nearer: the 4x4 square at 0.3 lies in front of the plane, which
            // runs from about 0.506 to 0.545 on 16x16, and the strip at 1 is background.
            const bool square = x >= 6 && x <= 9 && y >= 3 && y <= 6;
            scene.depth.At(x, y, 0) =
                x < 3 ? 1.0f : (square ? 0.3f : 0.5f + 0.002f * float(x) + 0.001f * float(y));
            // Motion is in pixels and leads to the previous position, so -3 in the top row takes x
            // = 0..2 out of the image. The square is tested first, then the top row, then the last
            // two columns.
            float mx = 1.25f, my = -0.5f;
            if (square) {
                mx = 0.3f;
                my = 0.2f;
            } else if (y == 0) {
                mx = -3.0f;
                my = 0.0f;
            } else if (x + 2 >= w) {
                mx = 0.25f;
                my = 0.25f;
            }
            scene.motion.At(x, y, 0) = mx;
            scene.motion.At(x, y, 1) = my;
        }
    }
    scene.color.At(4, 2, 1) = std::nanf("");
    scene.color.At(w - 2, h - 1, 0) = INFINITY;
    scene.motion.At(11, 5, 0) = std::nanf("");
    return scene;
}

// Prepare builds the upscaler and images, Run draws one frame on the GPU, and Inputs describes the
// same frame to the CPU port. Inputs reads jitter and reset when it is called, so both must
// already hold the values the GPU frame uses.
class Taa : public UpscalerTest::Fixture {
protected:
    struct Frame {
        Texels result;
        Texels history;
        // Read from opaque_image, into which the pass writes its diagnostic output.
        Texels diagnostic;
    };

    void Prepare(u32 w, u32 h) {
        settings.upscaler = Vulkan::kProviderTaa;
        settings.sharpen = false;
        Build();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(upscaler->EnsureResources(w, h, w, h, true));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "TAA: context " + std::to_string(w) + "x" + std::to_string(h) + " -> " +
                      std::to_string(w) + "x" + std::to_string(h) +
                      " (HDR scene color), no FSR model\n");
        color = UpscalerTest::MakeImage(kColorFormat, w, h);
        depth = UpscalerTest::MakeImage(kDepthFormat, w, h);
    }

    // One frame in a submission of its own; the history it wrote.
    Frame Run(const Scene& scene) {
        // Uploads, records and submits one frame, then reads it back. Prepare must have run with
        // the scene's size, as the color and depth images are made there.
        auto& s = parts.scheduler;
        const u32 w = scene.color.width, h = scene.color.height;
        Fill(s, *color.image, kColorFormat, scene.color);
        Fill(s, *depth.image, kDepthFormat, scene.depth);
        Fill(s, *upscaler->motion_image, kMotionFormat, scene.motion);
        VulkanTest::RecordAndSubmit(s, [&](vk::CommandBuffer cmd) {
            const std::array to_general{
                Writable(*upscaler->output_image),
                Writable(*upscaler->opaque_image),
            };
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_general});
            upscaler->RecordTaa(cmd, *color.view, *depth.view);
        });
        // RecordTaa has already moved taa_next on to the other element, so the one just written is
        // 1 - taa_next: after a write to element 0 it is 1, giving 0.
        const u32 written = 1 - upscaler->taa_next;
        return {Read(s, *upscaler->output_image, kColorFormat, w, h),
                Read(s, *upscaler->taa_history[written], kHistoryFormat, w, h),
                Read(s, *upscaler->opaque_image, kColorFormat, w, h)};
    }

    static vk::ImageMemoryBarrier2 Writable(vk::Image image) {
        return {vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                vk::PipelineStageFlagBits2::eComputeShader,
                vk::AccessFlagBits2::eShaderStorageWrite, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eGeneral, 0, 0, image,
                {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    }

    UpscalerModel::TaaInputs Inputs(const Scene& scene, const Texels& history) {
        // The returned struct points at these two members, at scene.depth and at history. A second
        // call overwrites the members, so run the port before calling Inputs again, and keep scene
        // and history alive until then.
        stored_color = Stored(scene.color, kColorFormat);
        stored_motion = Stored(scene.motion, kMotionFormat);
        const auto& camera = parts.camera;
        return {&stored_color,
                &scene.depth,
                &stored_motion,
                &history,
                upscaler->jitter,
                upscaler->reset,
                0,
                camera.current.proj,
                camera.previous.proj,
                // Identity views: the previous view's z row.
                {0.0f, 0.0f, 1.0f, 0.0f}};
    }

    UpscalerTest::TestImage color;
    UpscalerTest::TestImage depth;
    Texels stored_color;
    Texels stored_motion;
};

// Within 1e-3 of the expected value, relative to at least 1/16 (half floats
// keep 11 bits).
std::string Compare(const Texels& gpu, const Texels& cpu, u32 channels = 4) {
    // Returns a list of mismatches instead of a bool, so a failed EXPECT_EQ prints the differing
    // texels.
    std::ostringstream out;
    int reported = 0;
    for (u32 y = 0; y < cpu.height; ++y) {
        for (u32 x = 0; x < cpu.width; ++x) {
            for (u32 c = 0; c < channels; ++c) {
                const float want = cpu.At(x, y, c);
                const float got = gpu.At(x, y, c);
                const float tolerance = 1e-3f * std::max(std::fabs(want), 1.0f / 16.0f);
                const bool both_nan = std::isnan(got) && std::isnan(want);
                // The comparison is negated because a NaN on one side makes it false, and so
                // counts as a mismatch; NaN on both sides passes. The counter rises only on a
                // mismatch, and eight are listed at most.
                if (!both_nan && !(std::fabs(got - want) <= tolerance) && reported++ < 8) {
                    out << "(" << x << "," << y << ")[" << c << "] " << got << " want " << want
                        << "\n";
                }
            }
        }
    }
    return out.str();
}

TEST_F(Taa, TwoFramesMatchThePortForEachVariant) {
    struct Row {
        const char* name;
        u64 variant_bits; // of the switched-off mask
        u32 mode_variant;
    };
    // Each toggle bit from 51 to 55 maps to the mode bit 1 << (bit - 51), so bits 52 and 53
    // together give 2 + 4 = 6.
    const Row rows[] = {
        {"clamp", 0, 0},
        {"tonemapped blend", u64{1} << 51, 1},
        {"YCoCg clip", u64{1} << 52, 2},
        {"clip with variance", (u64{1} << 52) | (u64{1} << 53), 6},
        {"Gaussian filter", u64{1} << 54, 8},
        {"nearer history not kept", u64{1} << 55, 16},
    };
    for (const auto& [w, h] : {std::pair{16u, 16u}, std::pair{17u, 9u}}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string{row.name} + " " + std::to_string(w) + "x" + std::to_string(h));
            ToggleScope toggles{row.variant_bits};
            Prepare(w, h);
            const Scene first = MakeScene(w, h, 7);
            upscaler->jitter = {0.25f, -0.375f};
            // With reset on, the history isn't used, so the scene colour merely fills the
            // parameter.
            auto first_in = Inputs(first, first.color);
            // The variant sits above the low eight bits, where the diagnostic test puts its modes
            // 1 to 3: 6 becomes 1536.
            first_in.mode = row.mode_variant << 8;
            const auto first_cpu = UpscalerModel::Taa(first_in);
            const Frame first_gpu = Run(first);
            EXPECT_EQ(Compare(first_gpu.result, first_cpu.result), "");
            EXPECT_EQ(Compare(first_gpu.history, first_cpu.history), "");

            upscaler->reset = false;
            upscaler->jitter = {-0.125f, 0.3125f};
            Scene second = MakeScene(w, h, 11);
            // The port gets the history the GPU wrote, not its own, so rounding from the first
            // frame doesn't add to the second frame's error.
            auto second_in = Inputs(second, first_gpu.history);
            second_in.mode = row.mode_variant << 8;
            const auto second_cpu = UpscalerModel::Taa(second_in);
            const Frame second_gpu = Run(second);
            EXPECT_EQ(Compare(second_gpu.result, second_cpu.result), "");
            EXPECT_EQ(Compare(second_gpu.history, second_cpu.history), "");
            // Destroys the upscaler object, unlike upscaler->reset, which is the history flag. The
            // next Prepare builds a new one.
            upscaler.reset();
        }
    }
}

TEST_F(Taa, ResetGivesTheCurrentFrameAndTheDepthInHistoryAlpha) {
    Prepare(16, 16);
    const Scene scene = MakeScene(16, 16, 3);
    const Texels stored = Stored(scene.color, kColorFormat);
    upscaler->jitter = {0.0f, 0.0f};
    const Frame frame = Run(scene);
    for (u32 y = 1; y < 16; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            // A NaN or infinity in one channel makes the sum non-finite, so those texels are left
            // out of the colour check, but their alpha must still be 1.
            if (std::isfinite(stored.At(x, y, 0) + stored.At(x, y, 1) + stored.At(x, y, 2))) {
                EXPECT_EQ(frame.result.At(x, y, 1), stored.At(x, y, 1)) << x << "," << y;
            }
            EXPECT_EQ(frame.result.At(x, y, 3), 1.0f);
        }
    }
    // The background strip keeps depth 1; inside the square, its depth.
    EXPECT_EQ(frame.history.At(0, 8, 3), 1.0f);
    EXPECT_FLOAT_EQ(frame.history.At(7, 4, 3), 0.3f);
}

TEST_F(Taa, HistoryIsUsedOnlyForTheSameSurfaceInsideTheImage) {
    Prepare(16, 16);
    Scene scene = MakeScene(16, 16, 5);
    Texels history = MakeTexels(16, 16);
    for (u32 y = 0; y < 16; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            // The current background spans all of x >= 12, while the history has depth 1 there
            // only from y = 10. So (14, 8) meets a surface in the history and (14, 11) meets
            // background.
            const bool background = x >= 12;
            scene.depth.At(x, y, 0) = background ? 1.0f : 0.5f;
            scene.motion.At(x, y, 0) = 0.0f;
            scene.motion.At(x, y, 1) = 0.0f;
            for (u32 c = 0; c < 3; ++c) {
                history.At(x, y, c) = 0.7f;
            }
            history.At(x, y, 3) = background && y >= 10 ? 1.0f : 0.5f;
        }
    }
    scene.motion.At(3, 3, 0) = -5.0f; // previous position outside the image
    // The texel's own history gets weight 0.005 * 0.005 = 0.000025; the other three get the rest,
    // and depth 0.9 against 0.5 puts them on another surface.
    scene.motion.At(6, 12, 0) = 0.995f; // almost all weight on another surface
    scene.motion.At(6, 12, 1) = 0.995f;
    history.At(7, 12, 3) = history.At(6, 13, 3) = history.At(7, 13, 3) = 0.9f;
    // Replaces the NaN and the infinity from MakeScene; its NaN motion is already overwritten by
    // the loop.
    scene.color.At(4, 2, 1) = 1.0f;
    scene.color.At(14, 15, 0) = 1.0f;

    upscaler->reset = false;
    upscaler->jitter = {0.0f, 0.0f};
    // Both elements leave UNDEFINED: the pass moves them from GENERAL now.
    Fill(parts.scheduler, *upscaler->taa_history[0], kHistoryFormat, history);
    // Both elements get the same history, so it doesn't matter which one the frame reads.
    Fill(parts.scheduler, *upscaler->taa_history[1], kHistoryFormat, history);
    const Frame gpu = Run(scene);
    const Texels current = Stored(scene.color, kColorFormat);
    struct Row {
        const char* name;
        u32 x;
        u32 y;
        bool history_used;
    };
    const Row rows[] = {
        {"outside the image", 3, 3, false},
        {"coverage 0.000025", 6, 12, false},
        {"background against a surface", 14, 8, false},
        {"background against background", 14, 11, true},
        {"same surface", 8, 8, true},
    };
    const auto cpu = UpscalerModel::Taa(Inputs(scene, history));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(gpu.result.At(row.x, row.y, 3), 1.0f);
        const float want = row.history_used ? cpu.result.At(row.x, row.y, 1)
                                            : current.At(row.x, row.y, 1);
        EXPECT_NEAR(gpu.result.At(row.x, row.y, 1), want, 1e-3f * std::max(want, 0.0625f));
        // Checks the test itself: the port must differ from the current colour exactly where
        // history is used, or else the row could not tell the two cases apart.
        EXPECT_EQ(cpu.result.At(row.x, row.y, 1) != current.At(row.x, row.y, 1),
                  row.history_used);
    }
}

TEST_F(Taa, DiagnosticModesSkipSharpeningAndPrintAtMost16Lines) {
    struct Row {
        const char* value;
        u32 mode;
    };
    // The value is limited to 1..3: 0 gives 1 and 7 gives 3, and text that is no number gives 1.
    const Row rows[] = {{"0", 1}, {"2", 2}, {"7", 3}, {"x", 1}};
    Prepare(16, 16);
    settings.sharpen = true;
    settings.sharpness = 1.0f;
    const Scene scene = MakeScene(16, 16, 3);
    upscaler->jitter = {0.0f, 0.0f};
    Frame previous = Run(scene);
    int lines = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EnvScope env{{"ZOV_TAA_DIAGNOSTICS", row.value}};
        upscaler->reset = false;
        auto in = Inputs(scene, previous.history);
        in.mode = row.mode;
        const auto cpu = UpscalerModel::Taa(in);
        testing::internal::CaptureStdout();
        const Frame gpu = Run(scene);
        const std::string out = testing::internal::GetCapturedStdout();
        if (!out.empty()) {
            ++lines;
            EXPECT_EQ(out, "TAA diagnostic: reset=0 jitter=0.000000,0.000000 mode=" +
                               std::to_string(row.mode) + "\n");
        }
        EXPECT_EQ(Compare(gpu.result, cpu.result), ""); // no sharpening
        EXPECT_EQ(Compare(gpu.diagnostic, cpu.diagnostic), "");
        previous = gpu;
    }
    EnvScope env{{"ZOV_TAA_DIAGNOSTICS", "1"}};
    testing::internal::CaptureStdout();
    // With the four rows above this makes 20 diagnostic frames, more than the 16 lines allowed, so
    // the limit has to take effect.
    for (int i = 0; i < 16; ++i) {
        parts.scheduler.Wait(VulkanTest::RecordAndSubmit(parts.scheduler, [&](vk::CommandBuffer cmd) {
            upscaler->RecordTaa(cmd, *color.view, *depth.view);
        }));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const auto printed = std::count(out.begin(), out.end(), '\n');
    EXPECT_LE(lines + printed, 16);
    EXPECT_GT(lines, 0);
}

TEST_F(Taa, SharpenFollowsTheHistoryWithTheClampedStrength) {
    struct Row {
        bool sharpen;
        float sharpness;
        float strength; // 0: no pass
    };
    // Strength is sharpness limited to 0..2: 2.5 becomes 2, and -1 becomes 0, which skips the pass
    // just as sharpen off does.
    const Row rows[] = {{true, 0.5f, 0.5f}, {true, 2.5f, 2.0f}, {false, 1.0f, 0.0f},
                        {true, -1.0f, 0.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sharpness);
        Prepare(17, 9);
        settings.sharpen = row.sharpen;
        settings.sharpness = row.sharpness;
        const Scene scene = MakeScene(17, 9, 13);
        upscaler->jitter = {0.25f, 0.25f};
        const Frame gpu = Run(scene);
        // The pass reads the 32-bit history, not the half-float result, so the port sharpens
        // gpu.history. Without a pass, the result must be plain TAA.
        const Texels expected = row.strength > 0.0f
                                    ? UpscalerModel::Sharpen(gpu.history, row.strength)
                                    : UpscalerModel::Taa(Inputs(scene, scene.color)).result;
        EXPECT_EQ(Compare(gpu.result, expected), "");
        upscaler.reset();
    }
}

} // namespace
