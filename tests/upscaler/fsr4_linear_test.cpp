// FSR 4 on gamma-encoded LDR colour: the decision to decode it to linear
// light, and the decode and encode passes against IEC 61966-2-1's transfer
// functions as Python computes them.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "gpu_submit.h"
#include "pass_images.h"
#include "upscaler_fixture.h"
#include "zov_toggles.h"

namespace {

using UpscalerTest::Texels;

// "d" (decode of code k / 255) or "e" (encode of i / 64 - 0.125) -> index -> value.
std::map<std::string, std::map<int, float>> SrgbReference() {
    const std::string command = fmt::format("{} {}", ZOV_PYTHON, SRGB_REFERENCE);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::map<std::string, std::map<int, float>> values;
    char kind[4];
    int index;
    float value;
    while (pipe != nullptr && std::fscanf(pipe, "%3s %d %f", kind, &index, &value) == 3) {
        values[kind][index] = value;
    }
    EXPECT_EQ(pipe != nullptr ? ::pclose(pipe) : -1, 0);
    return values;
}

// Within what RGBA16F keeps of the value.
void ExpectHalf(float gpu, float expected, const std::string& where) {
    EXPECT_NEAR(gpu, expected, std::abs(expected) * 1e-3f + 1e-6f) << where;
}

class Fsr4Linear : public UpscalerTest::Fixture {
protected:
    // The upscaler with its FSR 4 images for 16x16 -> 32x32, the linear copy
    // among them when `linear_copy`.
    void Prepare(bool linear_copy = true) {
        auto support = Vulkan::UpscalerSupport::Of(parts.instance);
        support.fsr4 = true;
        Build(support);
        settings.upscaler = linear_copy ? Vulkan::kProviderFsr4 : Vulkan::kProviderFsr3;
        testing::internal::CaptureStdout();
        const bool ready = upscaler->EnsureResources(16, 16, 32, 32, false);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ready) << printed;
        settings.upscaler = Vulkan::kProviderFsr4;
    }
    // The decision for `format`; what it printed.
    std::string Decide(vk::Format format, bool expected) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(upscaler->DecideFsr4Linear(format), expected);
        EXPECT_EQ(upscaler->fsr4_linear_frame, expected);
        return testing::internal::GetCapturedStdout();
    }
    // The test below, in the process that runs it: with ZOV_FSR4_LINEAR=0
    // an 8-bit UNORM input is not decoded, and the line says so once.
    bool EverythingAsItIs() {
        Prepare();
        std::string printed = Decide(vk::Format::eR8G8B8A8Unorm, false);
        printed += Decide(vk::Format::eB8G8R8A8Unorm, false);
        std::fprintf(stderr, "%s", printed.c_str());
        std::fflush(stderr);
        return printed == "Upscaler: FSR 4 input as it is (R8G8B8A8Unorm)\n" &&
               !testing::Test::HasFailure();
    }
};

TEST_F(Fsr4Linear, DecodeAndEncodeFollowTheSrgbTransferFunctions) {
    Prepare();
    auto reference = SrgbReference();
    ASSERT_EQ(reference["d"].size(), 256u);
    ASSERT_EQ(reference["e"].size(), 81u);

    // Every 8-bit code in each channel; alpha passes through.
    auto color = UpscalerTest::MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 16);
    Texels codes = UpscalerTest::MakeTexels(16, 16);
    const auto code = [](u32 t, u32 c) { return static_cast<int>((t + c * 85) % 256); };
    for (u32 t = 0; t < 256; ++t) {
        for (u32 c = 0; c < 4; ++c) {
            codes.rgba[t * 4 + c] = static_cast<float>(code(t, c)) / 255.0f;
        }
    }
    UpscalerTest::Fill(parts.scheduler, *color.image, color.format, codes);
    // Dispatched for 24x24: the invocations outside the 16x16 linear image
    // write nothing.
    VulkanTest::RecordAndSubmit(parts.scheduler, [&](vk::CommandBuffer cmd) {
        upscaler->RecordFsr4Decode(cmd, *color.view, 24, 24);
    });
    const Texels linear = UpscalerTest::ReadSampled(
        parts.scheduler, *upscaler->fsr4_linear_image, vk::Format::eR16G16B16A16Sfloat, 16, 16);
    for (u32 t = 0; t < 256; ++t) {
        for (u32 c = 0; c < 3; ++c) {
            ExpectHalf(linear.rgba[t * 4 + c], reference["d"][code(t, c)],
                       "code " + std::to_string(code(t, c)));
        }
        ExpectHalf(linear.rgba[t * 4 + 3], codes.rgba[t * 4 + 3], "alpha");
    }

    // Linear values from -0.125 to 1.125 (clamped first); alpha unchanged,
    // outside 0..1 too.
    Texels light = UpscalerTest::MakeTexels(32, 32);
    const auto step = [](u32 t, u32 c) { return static_cast<int>((t + c * 27) % 81); };
    for (u32 t = 0; t < 32 * 32; ++t) {
        for (u32 c = 0; c < 4; ++c) {
            light.rgba[t * 4 + c] = static_cast<float>(step(t, c)) / 64.0f - 0.125f;
        }
    }
    UpscalerTest::Fill(parts.scheduler, *upscaler->output_image, vk::Format::eR16G16B16A16Sfloat,
                       light);
    VulkanTest::RecordAndSubmit(parts.scheduler, [&](vk::CommandBuffer cmd) {
        upscaler->RecordFsr4Encode(cmd, 32, 32);
    });
    const Texels encoded = UpscalerTest::Read(parts.scheduler, *upscaler->output_image,
                                              vk::Format::eR16G16B16A16Sfloat, 32, 32);
    for (u32 t = 0; t < 32 * 32; ++t) {
        for (u32 c = 0; c < 3; ++c) {
            ExpectHalf(encoded.rgba[t * 4 + c], reference["e"][step(t, c)],
                       "step " + std::to_string(step(t, c)));
        }
        EXPECT_EQ(encoded.rgba[t * 4 + 3], light.rgba[t * 4 + 3]);
    }
}

TEST_F(Fsr4Linear, OnlyGammaEncodedInputIsDecoded) {
    Prepare();
    // One line per change of the decision, with Vulkan-Hpp's name of the format.
    Decide(vk::Format::eR8G8B8A8Srgb, false);
    EXPECT_EQ(Decide(vk::Format::eR8G8B8A8Unorm, true),
              "Upscaler: FSR 4 input decoded to linear light (R8G8B8A8Unorm)\n");
    EXPECT_EQ(Decide(vk::Format::eB8G8R8A8Unorm, true), "");
    EXPECT_EQ(Decide(vk::Format::eR8G8B8A8Srgb, false),
              "Upscaler: FSR 4 input as it is (R8G8B8A8Srgb)\n");
    EXPECT_EQ(Decide(vk::Format::eB8G8R8A8Srgb, false), "");
    EXPECT_EQ(Decide(static_cast<vk::Format>(0x7fff0001), true),
              "Upscaler: FSR 4 input decoded to linear light (invalid ( 7fff0001 ))\n");
    {
        VulkanTest::ToggleScope encoded{ZovToggle::Fsr4EncodedInput};
        EXPECT_EQ(Decide(vk::Format::eR8G8B8A8Unorm, false),
                  "Upscaler: FSR 4 input as it is (R8G8B8A8Unorm)\n");
    }
    EXPECT_EQ(Decide(vk::Format::eR8G8B8A8Unorm, true),
              "Upscaler: FSR 4 input decoded to linear light (R8G8B8A8Unorm)\n");
    // Without the linear copy there is nothing to decode into.
    upscaler.reset();
    Prepare(false);
    ASSERT_FALSE(*upscaler->fsr4_linear_image);
    EXPECT_EQ(Decide(vk::Format::eR8G8B8A8Unorm, false),
              "Upscaler: FSR 4 input as it is (R8G8B8A8Unorm)\n");
}

// ZOV_FSR4_LINEAR is read once per process, so this runs in a process of its
// own.
TEST_F(Fsr4Linear, ZeroInTheEnvironmentKeepsEveryInputAsItIs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("ZOV_FSR4_LINEAR", "0", 1);
    EXPECT_EXIT(std::_Exit(EverythingAsItIs() ? 0 : 1), testing::ExitedWithCode(0), "");
    ::unsetenv("ZOV_FSR4_LINEAR");
}

} // namespace
