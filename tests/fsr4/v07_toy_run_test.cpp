// The toy v07 model through the provider and the backend on lavapipe
// (validation and synchronization validation on), against a C++ port of the
// toy passes: the output shows the job order, the bindings, the schedules
// and the constants the passes were given.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffx_vk_fsr4_v07.h"
#include "ffx_vk_fsr4_v07_provider.h"
#include "ffx_vk_fsr4_v07_schedule.h"
#include "fsr3_device.h"
#include "test_image.h"
#include "v07_toy.h"

namespace {

using Fsr3Test::TestImage;

constexpr uint32_t kRw = 8, kRh = 8, kOw = 16, kOh = 16;
constexpr VkFormat kFormat = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
constexpr FfxFsr4VkDeviceProbes kCapable{true, true, true, true, true, true, true, true, true};

// The toy passes' results for one output pixel (channels r, g, b, a).
std::array<float, 4> ToyPort(uint32_t x, uint32_t y, const std::vector<float>& color,
                             const V07Test::Weights& w, bool sharpen, bool auto_exposure) {
    const float exposure = auto_exposure ? 2.0f : 1.0f; // SPD writes twice the pre-exposure
    const uint32_t cx = std::min(x, kRw - 1), cy = std::min(y, kRh - 1);
    // The pre pass scales colour by the exposure (exact in half floats here).
    const float reprojected = color[(cy * kRw + cx) * 4] * exposure;
    // Scratch word 0: the last pre-pass weight plus the render width; each
    // model pass adds its initializer word.
    uint32_t scratch = w.pre[255] + kRw;
    for (uint32_t pass = 1; pass <= 12; ++pass) {
        scratch += w.initializer[pass];
    }
    // The post pass adds the block's sharpness (0.5) to the aligned width and
    // the exposure.
    std::array<float, 4> out{reprojected, 0.25f, static_cast<float>(scratch % 1024),
                             static_cast<float>(kOw) + exposure + 0.5f};
    if (sharpen) {
        // RCAS keeps red and green and shows A (sharpness 0.5) and its half.
        out[2] = 0.5f;
        out[3] = static_cast<float>(float_to_half(0.5f));
    }
    return out;
}

class V07ToyRun : public testing::Test {
protected:
    V07ToyRun() {
        ffxFsr4VkSetDeviceProbesForTest(&kCapable);
        FfxFsr4VkCreateInfo info = V07Test::CreateInfo(shaders, weights, scratch);
        EXPECT_EQ(ffxFsr4VkCreateContext(&info, &backend), VK_SUCCESS);
        ffxCreateContextDescUpscale create{};
        create.header.type = kFsr4CreateContextDescUpscale;
        create.maxRenderSize = create.maxUpscaleSize = {kOw, kOh};
        ffxFsr4V07SetBackendInterface(&backend);
        EXPECT_EQ(ffxFsr4V07CreateContext(&context, &create.header, nullptr), kFsr4Ok);
        ffxFsr4V07SetBackendInterface(nullptr);
        for (const TestImage* image : {&color, &depth, &motion, &output}) {
            views.push_back(image->CreateView());
        }
        for (uint32_t i = 0; i < kRw * kRh; ++i) {
            colour_values.insert(colour_values.end(), {0.125f * static_cast<float>(i % 7), 0.25f, 0, 1});
        }
        Fsr3Test::Submit([&](VkCommandBuffer cmd) { color.Upload(cmd, colour_values); });
    }
    ~V07ToyRun() override {
        if (context) {
            ffxFsr4V07DestroyContext(&context);
        }
        ffxFsr4VkDestroyContext(static_cast<FfxFsr4VkContext*>(backend.device));
        for (VkImageView view : views) {
            vkDestroyImageView(Fsr3Test::Device().device, view, nullptr);
        }
        ffxFsr4VkSetDeviceProbesForTest(nullptr);
        EXPECT_EQ(Fsr3Test::TakeValidationMessages(), "");
    }

    FfxApiResource Resource(size_t i, uint32_t format, uint32_t w, uint32_t h, uint32_t state) {
        FfxApiResource r{};
        r.resource = reinterpret_cast<uint64_t>(views[i]);
        r.description = {FFX_RESOURCE_TYPE_TEXTURE2D, format, w, h, 1, 1};
        r.state = state;
        return r;
    }

    // One frame as the front end runs it: begin, declare, dispatch, retire.
    void Run(uint64_t id, bool sharpen, bool auto_exposure) {
        ASSERT_EQ(ffxFsr4VkBeginFrame(&backend, id), VK_SUCCESS);
        const TestImage* images[] = {&color, &depth, &motion, &output};
        for (size_t i = 0; i < 4; ++i) {
            const VkAccessFlags access =
                i == 3 ? VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT
                       : VK_ACCESS_SHADER_READ_BIT;
            const FfxFsr4VkExternalImageState state{
                sizeof(FfxFsr4VkExternalImageState), images[i]->Handle(), views[i],
                VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, access,
                VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, access};
            ASSERT_EQ(ffxFsr4VkSetExternalImageState(&backend, &state), VK_SUCCESS);
        }
        ffxDispatchDescUpscale d{};
        d.header.type = kFsr4DispatchDescUpscale;
        d.color = Resource(0, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, kRw, kRh, 4);
        d.depth = Resource(1, FFX_SURFACE_FORMAT_R32_FLOAT, kRw, kRh, 4);
        d.motionVectors = Resource(2, FFX_SURFACE_FORMAT_R16G16_FLOAT, kRw, kRh, 4);
        d.output = Resource(3, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, kOw, kOh, 2);
        d.renderSize = {kRw, kRh};
        d.upscaleSize = {kOw, kOh};
        d.motionVectorScale = {1, 1};
        d.enableSharpening = sharpen;
        d.enableAutoExposure = auto_exposure;
        d.sharpness = 0.5f;
        d.preExposure = 1.0f;
        int32_t result = -1;
        Fsr3Test::Submit([&](VkCommandBuffer cmd) {
            d.commandList = cmd;
            result = ffxFsr4V07Dispatch(&context, &d.header);
            output.Download(cmd);
        });
        ASSERT_EQ(result, kFsr4Ok);
        ASSERT_EQ(ffxFsr4VkRetireFrame(&backend, id), VK_SUCCESS);
    }

    void ExpectPort(bool sharpen, bool auto_exposure) {
        const std::vector<float> pixels = output.Read();
        for (uint32_t y = 0; y < kOh; ++y) {
            for (uint32_t x = 0; x < kOw; ++x) {
                const auto expected = ToyPort(x, y, colour_values, weights, sharpen, auto_exposure);
                for (uint32_t ch = 0; ch < 4; ++ch) {
                    ASSERT_EQ(pixels[(y * kOw + x) * 4 + ch], expected[ch])
                        << x << "," << y << " channel " << ch;
                }
            }
        }
    }

    V07Test::ToyShaders shaders;
    V07Test::Weights weights;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(ffxFsr4VkGetScratchMemorySize());
    FfxInterface backend{};
    Fsr4ContextHandle context = nullptr;
    TestImage color{kFormat, kRw, kRh, kUsage};
    TestImage depth{kFormat, kRw, kRh, kUsage};
    TestImage motion{kFormat, kRw, kRh, kUsage};
    TestImage output{kFormat, kOw, kOh, kUsage};
    std::vector<VkImageView> views;
    std::vector<float> colour_values;
};

TEST_F(V07ToyRun, OutputMatchesThePortOfTheToyPasses) {
    const std::pair<bool, bool> frames[] = {{false, false}, {true, false}, {true, true}, {false, false}};
    uint64_t id = 1;
    for (const auto& [sharpen, auto_exposure] : frames) {
        SCOPED_TRACE(testing::Message() << "sharpen " << sharpen << " auto exposure " << auto_exposure);
        Run(id++, sharpen, auto_exposure);
        ExpectPort(sharpen, auto_exposure);
    }
}

// ZOV_FSR4_PROFILE set while the backend context is made (it is read there).
struct ProfileOn {
    ProfileOn() {
        setenv("ZOV_FSR4_PROFILE", "1", 1);
    }
    ~ProfileOn() {
        unsetenv("ZOV_FSR4_PROFILE");
    }
};

class V07ToyProfile : private ProfileOn, public V07ToyRun {};

TEST_F(V07ToyProfile, EveryThreeHundredFramesPrintTheAveragePerPass) {
    testing::internal::CaptureStdout();
    uint64_t id = 1;
    for (; id < 300; ++id) {
        Run(id, true, true);
    }
    ASSERT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    Run(id++, true, true);
    const std::string report = testing::internal::GetCapturedStdout();
    ExpectPort(true, true);

    // The header's total, then one line per pass the frames ran, in pass order.
    std::istringstream lines(report);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    float total = -1.0f;
    unsigned long long frames = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "FSR 4 profile: %f ms/frame over %llu frames", &total,
                          &frames),
              2)
        << line;
    EXPECT_EQ(frames, 300u);
    std::vector<std::string> names;
    float sum = 0.0f;
    while (std::getline(lines, line)) {
        float ms = -1.0f;
        char name[32] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "  %f ms/frame  %31[^\n]", &ms, name), 2) << line;
        EXPECT_GE(ms, 0.0f) << line;
        sum += ms;
        names.emplace_back(name);
    }
    const std::vector<std::string> expected = {
        "pre",     "model 1", "model 2",  "model 3",  "model 4", "model 5", "model 6",
        "model 7", "model 8", "model 9", "model 10", "model 11", "model 12", "post",
        "rcas",    "spd auto exposure"};
    EXPECT_EQ(names, expected);
    // Each figure is printed to a thousandth of a millisecond.
    EXPECT_NEAR(total, sum, 0.0005f * static_cast<float>(names.size() + 1));

    // The sums start again: nothing more until the next 300 frames.
    testing::internal::CaptureStdout();
    Run(id, false, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
