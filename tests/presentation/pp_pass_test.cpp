// The post-processing pass offscreen on lavapipe (synchronization validation
// on), against its colour transfer computed by Python from the definition:
// once into a float frame, once into an 8-bit one.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lavapipe_device.h"
#include "pass_harness.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_frame.h"

namespace {

using Vulkan::HostPasses::PostProcessingPass;
using VulkanTest::LavapipeDevice;

// Values around both curves' joints, the decoder's threshold 0.040449936
// from both sides (as half floats: 0.0404358 and 0.0404663), and a negative.
const std::vector<float> kInputs{0.5f, 0.002f, 0.0404499f, 0.04046f, 0.9f, -0.01f, 0.2f, 1.0f};
constexpr float kAlpha = 0.25f;

float AsHalf(float value) {
    // The input image keeps half floats: the reference gets what the GPU sampled.
    const _Float16 half = static_cast<_Float16>(value);
    return static_cast<float>(half);
}

std::vector<double> Reference(PostProcessingPass::Settings settings) {
    std::string command = fmt::format("{} {} {} {} {}", ZOV_PYTHON, PP_REFERENCE_PATH,
                                      std::to_string(settings.gamma), settings.hdr,
                                      settings.srgb_input);
    for (const float value : kInputs) {
        char text[64];
        std::snprintf(text, sizeof(text), " %.9g", AsHalf(value));
        command += text;
    }
    std::vector<double> out;
    std::FILE* pipe = popen(command.c_str(), "r");
    double value = 0;
    while (pipe != nullptr && std::fscanf(pipe, "%lf", &value) == 1) {
        out.push_back(value);
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    return out;
}

class PostProcessing : public testing::Test {
protected:
    Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    vk::Device device = instance.GetDevice();
    Vulkan::Scheduler scheduler{instance};

    void TearDown() override {
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Runs the pass over the inputs into a frame of the format; the frame's texels.
    std::vector<u8> Run(vk::Format frame_format, PostProcessingPass::Settings settings,
                        u32 texel_bytes) {
        PostProcessingPass pass;
        pass.Create(device, frame_format);
        const u32 width = static_cast<u32>(kInputs.size());
        PassTest::TestImage input = PassTest::MakeImage(
            instance, vk::Format::eR16G16B16A16Sfloat, width, 1,
            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst);
        PassTest::TestImage target = PassTest::MakeImage(
            instance, frame_format, width, 1,
            vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferSrc);
        Vulkan::Frame frame{};
        frame.width = width;
        frame.height = 1;
        frame.image = target.image.image;
        frame.image_view = *target.view;
        std::vector<_Float16> texels;
        for (const float value : kInputs) {
            for (int c = 0; c < 3; ++c) {
                texels.push_back(static_cast<_Float16>(value));
            }
            texels.push_back(static_cast<_Float16>(kAlpha));
        }
        // The pass leaves the frame in GENERAL.
        return PassTest::RunPass(
            scheduler, instance, texels, input, target, texel_bytes, vk::ImageLayout::eGeneral,
            [&](vk::CommandBuffer cmd) {
                PassTest::Barrier(cmd, frame.image, vk::PipelineStageFlagBits2::eNone, {},
                                  vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                  vk::AccessFlagBits2::eColorAttachmentWrite,
                                  vk::ImageLayout::eUndefined,
                                  vk::ImageLayout::eColorAttachmentOptimal);
                pass.Render(cmd, *input.view, {width, 1}, frame, settings);
            });
    }
};

const PostProcessingPass::Settings kCases[] = {
    {1.0f, 0, 0}, // the sRGB encoding
    {1.0f, 0, 1}, // decoded and encoded again: the input back
    {0.5f, 0, 0},
    {2.0f, 0, 0},
    {0.5f, 0, 1},
    {2.0f, 1, 1}, // HDR: the sample itself, nothing decoded
};

TEST_F(PostProcessing, FloatFrameMatchesTheReference) {
    for (const auto& settings : kCases) {
        const std::vector<double> expected = Reference(settings);
        ASSERT_EQ(expected.size(), kInputs.size());
        const std::vector<u8> bytes = Run(vk::Format::eR16G16B16A16Sfloat, settings, 8);
        std::vector<_Float16> texels(kInputs.size() * 4);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        for (std::size_t i = 0; i < kInputs.size(); ++i) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(static_cast<double>(texels[i * 4 + c]), expected[i], 1e-3)
                    << "gamma " << settings.gamma << " hdr " << settings.hdr << " srgb "
                    << settings.srgb_input << " input " << kInputs[i];
            }
            EXPECT_EQ(static_cast<float>(texels[i * 4 + 3]), kAlpha);
        }
    }
    // The round trip itself, across the threshold too.
    const std::vector<double> back = Reference(kCases[1]);
    for (std::size_t i = 0; i < kInputs.size(); ++i) {
        EXPECT_NEAR(back[i], AsHalf(kInputs[i]), 1e-6) << kInputs[i];
    }
    // The two values the curve is known by.
    const std::vector<double> encoded = Reference(kCases[0]);
    EXPECT_NEAR(encoded[0], 0.735357, 1e-6);
    EXPECT_NEAR(encoded[1], 0.025840, 1e-4); // 0.002 as a half float
}

TEST_F(PostProcessing, EightBitFrameMatchesTheReference) {
    for (const auto& settings : kCases) {
        const std::vector<double> expected = Reference(settings);
        ASSERT_EQ(expected.size(), kInputs.size());
        const std::vector<u8> bytes = Run(vk::Format::eB8G8R8A8Unorm, settings, 4);
        for (std::size_t i = 0; i < kInputs.size(); ++i) {
            const int want = static_cast<int>(std::lround(std::clamp(expected[i], 0.0, 1.0) * 255));
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(bytes[i * 4 + c], want, 1)
                    << "gamma " << settings.gamma << " hdr " << settings.hdr << " srgb "
                    << settings.srgb_input << " input " << kInputs[i];
            }
            EXPECT_NEAR(bytes[i * 4 + 3], 64, 1);
        }
    }
}

} // namespace
