// The FSR 4 front end on lavapipe: its failure texts and their permanence,
// the model-file search, and the replayer's frames in flight.

#include <filesystem>
#include <functional>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ffx_vk_fsr4_v07_assets.h"
#include "fsr411_rules.h"
#include "ffx_vk_fsr4_v07.h"
#include "lavapipe_device.h"
#include "test_image.h"
#include "fsr3_device.h"
#include "v07_toy.h"
#include "video_core/renderer_vulkan/vk_fsr4.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_settings.h"

namespace {

namespace fs = std::filesystem;
using Vulkan::Fsr4Upscaler;

void WriteBytes(const fs::path& path, size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, '\0');
}

class Fsr4FrontEnd : public testing::Test {
protected:
    Fsr4FrontEnd() {
        dir = fs::temp_directory_path() / ("fsr4_front_" + std::to_string(getpid()));
        fs::remove_all(dir);
        setenv("ZOV_FSR4_DIR", dir.c_str(), 1);
        setenv("ZOV_FSR411_DIR", (dir / "411").c_str(), 1);
        unsetenv("ZOV_FSR4_OPT");
        ZovSettings::Get().upscaler = 2;
        frame.output = {{}, {}, 1920, 1080};
        frame.render_width = 960;
        frame.render_height = 540;
        frame.preset = 1;
    }
    ~Fsr4FrontEnd() override {
        front.reset();
        scheduler.Finish();
        fs::remove_all(dir);
        unsetenv("ZOV_FSR4_DIR");
        unsetenv("ZOV_FSR411_DIR");
        ZovSettings::Get().upscaler = 0;
    }

    void Make(const Fsr4Upscaler::Capabilities& capabilities) {
        front = std::make_unique<Fsr4Upscaler>(instance, scheduler, capabilities);
    }
    // Records one frame; returns what it printed.
    std::string Record(bool expected) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(front->Record(frame), expected);
        return testing::internal::GetCapturedStdout();
    }
    // Every file of the quality model at a 1080 output, of valid sizes.
    void WriteModel(const fs::path& folder, int preset = 1) {
        FfxFsr4V07AssetSet set;
        ASSERT_TRUE(ffxFsr4V07BuildAssetSet(preset, 1920, 1080, &set));
        for (const char* name : {set.pre, set.post, set.rcas, set.spdAutoExposure}) {
            WriteBytes(folder / name, 64);
        }
        for (const auto& name : set.model) {
            WriteBytes(folder / name, 64);
        }
        WriteBytes(folder / set.initializer, 89216);
        WriteBytes(folder / set.prePassWeights, 1024);
    }

    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance, false};
    std::unique_ptr<Fsr4Upscaler> front;
    Fsr4Upscaler::Frame frame;
    fs::path dir;
};

constexpr Fsr4Upscaler::Capabilities kInt8{true, false, false, false};

TEST_F(Fsr4FrontEnd, LavapipeLacksTheModelsFeatures) {
    front = std::make_unique<Fsr4Upscaler>(instance, scheduler);
    EXPECT_EQ(Record(false), "Upscaler: FSR 4 unavailable: the GPU lacks INT8 dot product / "
                             "compute derivative support\n");
    EXPECT_TRUE(front->Fatal());
    EXPECT_STREQ(front->Problem(), "the GPU lacks INT8 dot product / compute derivative support");
    EXPECT_EQ(Record(false), "");
    ZovSettings::Get().upscaler = 3;
    EXPECT_EQ(Record(false), "Upscaler: FSR 4 unavailable: FSR 4.1.1 needs INT8 dot products and "
                             "VK_VALVE_shader_mixed_float_dot_product\n");
}

TEST_F(Fsr4FrontEnd, ModelFileFailuresArePermanent) {
    const std::string d = dir.string() + "/";
    struct Row {
        const char* what;
        std::function<void()> setup;
        std::string text;
    };
    const Row rows[] = {
        {"output too wide", [&] { frame.output.width = 7681; },
         "output size is not supported by the v07 model"},
        {"missing file", [&] { fs::remove(dir / "fsr4_model_v07_i8_quality_1080_pass7.spv"); },
         "missing " + d + "fsr4_model_v07_i8_quality_1080_pass7.spv (run tools/fetch_fsr4_assets.sh)"},
        {"short initializer",
         [&] { WriteBytes(dir / "fsr4_model_v07_i8_quality_initializers.bin", 89215); },
         "model weights have an unexpected size"},
        {"odd shader size", [&] { WriteBytes(dir / "rcas.spv", 66); }, "invalid SPIR-V asset"},
        // Lavapipe has no compute derivatives: the backend refuses.
        {"backend", [] {}, "Vulkan backend creation failed (-8)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(dir);
        WriteModel(dir);
        frame.output.width = 1920;
        row.setup();
        Make(kInt8);
        EXPECT_EQ(Record(false), "Upscaler: FSR 4 unavailable: " + row.text + "\n");
        EXPECT_TRUE(front->Fatal());
        EXPECT_EQ(front->Problem(), row.text);
        EXPECT_EQ(Record(false), ""); // permanent: not tried again
    }
}

TEST_F(Fsr4FrontEnd, OptFolderIsSearchedFirstAndCounted) {
    WriteModel(dir);
    WriteBytes(dir / "opt" / "rcas.spv", 64);
    WriteBytes(dir / "opt" / "fsr4_model_v07_i8_quality_1080_pass3.spv", 64);
    Make(kInt8);
    const std::string printed = Record(false);
    EXPECT_NE(printed.find("Upscaler: FSR 4, 2 passes from " + dir.string() + "/opt/\n"),
              std::string::npos)
        << printed;
    setenv("ZOV_FSR4_OPT", "0", 1);
    Make(kInt8);
    EXPECT_EQ(Record(false).find("opt/"), std::string::npos);
    unsetenv("ZOV_FSR4_OPT");
}

TEST_F(Fsr4FrontEnd, PresetsAreClampedToTheModels) {
    for (auto [preset, name] : {std::pair{7, "ultraperf"}, {-1, "native"}}) {
        SCOPED_TRACE(preset);
        fs::remove_all(dir);
        frame.preset = preset;
        Make(kInt8);
        // The first file of the clamped preset's model is the one missing.
        EXPECT_EQ(Record(false), "Upscaler: FSR 4 unavailable: missing " + dir.string() +
                                     "/fsr4_model_v07_i8_" + name +
                                     "_1080_pre.spv (run tools/fetch_fsr4_assets.sh)\n");
    }
}

TEST_F(Fsr4FrontEnd, ReplayerFailures) {
    ZovSettings::Get().upscaler = 3;
    Make({true, true, false, false});
    // No pass files: permanent. A size the replayer refuses: tried every frame.
    const std::string missing = Record(false);
    EXPECT_NE(missing.find("Upscaler: FSR 4 unavailable: FSR 4.1.1: missing " + dir.string() +
                           "/411/t1080_m0/spd.spv"),
              std::string::npos)
        << missing;
    EXPECT_TRUE(front->Fatal());
    Make({true, true, false, false});
    frame.output.width = 3841;
    EXPECT_EQ(Record(false), "Upscaler: FSR 4 unavailable: FSR 4.1.1: unsupported size 960x540 -> "
                             "3841x1080\n");
    EXPECT_FALSE(front->Fatal());
    EXPECT_EQ(Record(false), "");
    EXPECT_FALSE(front->Fatal());
}

// The toy v07 model under the model's file names for a 16x16 quality output,
// and the images of its frames (8x8 in, 16x16 out).
class Fsr4ToyModel : public Fsr4FrontEnd {
protected:
    Fsr4ToyModel() {
        fs::create_directories(dir);
        V07Test::WriteModel(dir.string(), 1, 16, 16, weights);
        ffxFsr4VkSetDeviceProbesForTest(&kCapable);
        for (const Fsr3Test::TestImage* image : {&color, &depth, &motion, &output}) {
            views.push_back(image->CreateView());
        }
        frame.color = {color.Handle(), views[0], 8, 8};
        frame.depth = {depth.Handle(), views[1], 8, 8};
        frame.motion = {motion.Handle(), views[2], 8, 8};
        frame.output = {output.Handle(), views[3], 16, 16};
        frame.render_width = frame.render_height = 8;
    }
    ~Fsr4ToyModel() override {
        front.reset();
        scheduler.Finish();
        for (VkImageView view : views) {
            vkDestroyImageView(instance.GetDevice(), view, nullptr);
        }
        ffxFsr4VkSetDeviceProbesForTest(nullptr);
        EXPECT_EQ(Fsr3Test::TakeValidationMessages(), "");
    }

    // The backend's device probes answer as a capable GPU would; lavapipe
    // runs the toy shaders.
    static constexpr FfxFsr4VkDeviceProbes kCapable{true, true, true, true, true,
                                                    true, true, true, true};
    static constexpr VkFormat kFormat = VK_FORMAT_R16G16B16A16_SFLOAT;
    static constexpr VkImageUsageFlags kUsage =
        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    V07Test::Weights weights;
    Fsr3Test::TestImage color{kFormat, 8, 8, kUsage}, depth{kFormat, 8, 8, kUsage},
        motion{kFormat, 8, 8, kUsage}, output{kFormat, 16, 16, kUsage};
    std::vector<VkImageView> views;
};

// The toy model runs through the front end, the provider and the backend.
TEST_F(Fsr4ToyModel, RunsThroughTheFrontEnd) {
    Make(kInt8);
    for (int i = 0; i < 4; ++i) {
        frame.cmdbuf = scheduler.CommandBuffer();
        const std::string printed = Record(true);
        if (i == 0) {
            EXPECT_EQ(printed, "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 16x16\n");
        }
        output.Download(scheduler.CommandBuffer());
        scheduler.Finish();
        const std::vector<float> pixels = output.Read();
        // The toy post pass: the scratch sum and the aligned width plus exposure.
        EXPECT_EQ(pixels[2], 514.0f);
        EXPECT_EQ(pixels[3], 17.0f);
    }
    EXPECT_EQ(front->Problem(), nullptr);
}

// A new output size rebuilds the backend while the last frame's work is still
// in the batch being recorded: the old backend goes once the GPU has finished
// that batch, and the caller's command buffer stays open (validation flags
// objects destroyed while in use, and recording into a submitted buffer).
TEST_F(Fsr4ToyModel, ARebuildKeepsWhatTheBatchBeingRecordedUses) {
    Make(kInt8);
    frame.cmdbuf = scheduler.CommandBuffer();
    Record(true);
    frame.output.width = 8;
    frame.output.height = 8;
    frame.cmdbuf = scheduler.CommandBuffer();
    const uint64_t tick = scheduler.CurrentTick();
    EXPECT_EQ(Record(true), "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 8x8\n");
    EXPECT_EQ(scheduler.CurrentTick(), tick);
    scheduler.Finish();
    EXPECT_EQ(front->Problem(), nullptr);
}

// The toy 4.1.1 passes as both 1080 sets, the images of a 32x8 -> 64x16 frame
// and a gate: a timeline semaphore the test signals, which a submitted batch
// can wait for so that its frames stay in flight.
class Fsr4Replayer : public Fsr4FrontEnd {
protected:
    Fsr4Replayer() {
        ZovSettings::Get().upscaler = 3;
        for (const char* set : {"t1080_m0", "t1080_m1"}) {
            fs::create_directories(dir / "411" / set);
            for (const char* pass : Fsr411::kPasses) {
                fs::copy_file(fs::path(TOY411_DIR) / (std::string(pass) + ".spv"),
                              dir / "411" / set / (std::string(pass) + ".spv"));
            }
            WriteBytes(dir / "411" / set / "initializer.bin", Fsr411::kInitializerSize);
        }
        for (const Fsr3Test::TestImage* image : {&color, &depth, &motion, &output}) {
            views.push_back(image->CreateView());
        }
        frame.color = {color.Handle(), views[0], 32, 8};
        frame.depth = {depth.Handle(), views[1], 32, 8};
        frame.motion = {motion.Handle(), views[2], 32, 8};
        frame.output = {output.Handle(), views[3], 64, 16};
        frame.render_width = 32;
        frame.render_height = 8;
        const vk::StructureChain gate_info{
            vk::SemaphoreCreateInfo{},
            vk::SemaphoreTypeCreateInfo{vk::SemaphoreType::eTimeline, 0}};
        gate = device.createSemaphoreUnique(gate_info.get<vk::SemaphoreCreateInfo>()).value;
        Make({true, true, false, false});
    }
    ~Fsr4Replayer() override {
        front.reset();
        scheduler.Finish();
        for (VkImageView view : views) {
            vkDestroyImageView(device, view, nullptr);
        }
        EXPECT_EQ(Fsr3Test::TakeValidationMessages(), "");
    }

    // Submits the batch being recorded; it runs once the gate opens.
    void SubmitGated() {
        Vulkan::SubmitInfo info;
        info.AddWait(*gate, 1);
        scheduler.Flush(info);
    }
    // Records a frame on another thread, which must wait for the gated work:
    // it has not finished before the gate opens, and it finishes after.
    void RecordWaitingForTheGate() {
        std::atomic<bool> recorded{false};
        testing::internal::CaptureStdout();
        std::thread waiting([&] {
            frame.cmdbuf = scheduler.CommandBuffer();
            EXPECT_TRUE(front->Record(frame));
            recorded = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(recorded);
        (void)device.signalSemaphore({*gate, 1});
        waiting.join();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(recorded);
        EXPECT_EQ(front->Problem(), nullptr);
    }

    static constexpr VkFormat kFormat = VK_FORMAT_R16G16B16A16_SFLOAT;
    static constexpr VkImageUsageFlags kUsage =
        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    const vk::Device device = instance.GetDevice();
    Fsr3Test::TestImage color{kFormat, 32, 8, kUsage}, depth{kFormat, 32, 8, kUsage},
        motion{kFormat, 32, 8, kUsage}, output{kFormat, 64, 16, kUsage};
    std::vector<VkImageView> views;
    vk::UniqueSemaphore gate;
};

// The replayer keeps at most eight frames in flight: the ninth waits until
// the first frame's work is done.
TEST_F(Fsr4Replayer, TheNinthFrameWaitsForTheFirst) {
    for (int i = 0; i < 8; ++i) {
        frame.cmdbuf = scheduler.CommandBuffer();
        Record(true);
        if (i == 0) {
            SubmitGated();
        } else {
            scheduler.Flush();
        }
    }
    RecordWaitingForTheGate();
}

// A rebuild (here the ultra-performance set) destroys what the frames in
// flight use, so it waits for the newest of them.
TEST_F(Fsr4Replayer, ARebuildWaitsForTheNewestFrame) {
    for (int i = 0; i < 2; ++i) {
        frame.cmdbuf = scheduler.CommandBuffer();
        Record(true);
        i == 1 ? SubmitGated() : scheduler.Flush();
    }
    frame.preset = 4;
    RecordWaitingForTheGate();
    EXPECT_EQ(front->Problem(), nullptr);
}

// When the frames to wait for are in the batch being recorded, waiting would
// submit the command buffer the caller is still recording into: the batch
// stays open (its tick unchanged) and what its frames use lives until the GPU
// has run them (validation flags objects destroyed while in use, and recording
// into a submitted buffer).
TEST_F(Fsr4Replayer, FramesOfTheBatchBeingRecordedAreNotWaitedFor) {
    struct Row {
        const char* what;
        int frames;      // recorded into the open batch before the last one
        int last_preset; // preset of the last frame
    };
    for (const Row& row : {Row{"rebuild", 1, 4}, Row{"ninth frame", 8, 1}}) {
        SCOPED_TRACE(row.what);
        Make({true, true, false, false});
        frame.preset = 1;
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        const uint64_t tick = scheduler.CurrentTick();
        for (int i = 0; i < row.frames; ++i) {
            frame.cmdbuf = cmdbuf;
            Record(true);
        }
        frame.preset = row.last_preset;
        frame.cmdbuf = cmdbuf;
        Record(true);
        EXPECT_EQ(scheduler.CurrentTick(), tick);
        EXPECT_EQ(front->Problem(), nullptr);
        scheduler.Finish();
        EXPECT_EQ(Fsr3Test::TakeValidationMessages(), "");
    }
}

} // namespace
