// The disk cache's preload on lavapipe, in this process's own user folder:
// pipelines recorded by one cache come back in the next without a compile;
// damage, foreign profiles and unreadable profiles.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "compute_index_dispatch.h"
#include "guest_shaders.h"
#include "lavapipe_device.h"
#include "programs.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_compile_stats.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace {

namespace fs = std::filesystem;
using VulkanTest::GuestShaders;

const std::vector<u32>& Code(const std::string& label) {
    return Shader::Test::Listing("cache_programs").at(label);
}

size_t CountFiles(const fs::path& folder, const std::string& extension) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator{folder}) {
        count += entry.path().extension() == extension ? 1 : 0;
    }
    return count;
}

class CacheWarmupTest : public testing::Test {
protected:
    CacheWarmupTest() {
        AmdGpu::Regs& regs = liverpool->regs;
        GuestShaders::Point(regs.vs_program, shaders.Add(Code("vertex_position"), 0x9001));
        GuestShaders::Point(regs.ps_program, shaders.Add(Code("pixel_mrt02"), 0x9002));
        regs.color_control.mode = 1;
        regs.primitive_type = 4;
        regs.color_buffers[0].base_address = 0x1000;
        regs.color_buffers[0].info.format = 10;
        regs.color_target_mask = 0xF;
        AmdGpu::ComputeProgram& cs = liverpool->mapped_queues[0].cs_state;
        GuestShaders::Point(cs, shaders.Add(Code("compute_index"), 0x9003));
        VulkanTest::SetUpComputeIndex(cs);
    }
    void SetUp() override {
        fs::remove_all(folder);
    }
    ~CacheWarmupTest() override {
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    std::unique_ptr<PipelineCache> Make() {
        return std::make_unique<PipelineCache>(instance, scheduler, liverpool.get(), 16);
    }
    // One graphics and one compute pipeline, written when the cache goes.
    void Record() {
        auto cache = Make();
        ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
        ASSERT_NE(cache->GetComputePipeline(), nullptr);
    }

    const bool serial = VulkanTest::UseGameSerial();
    const fs::path folder = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / "CUSA58213";
    const Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Scheduler scheduler{instance};
    std::unique_ptr<AmdGpu::Liverpool> liverpool = std::make_unique<AmdGpu::Liverpool>();
    GuestShaders shaders;
};

TEST_F(CacheWarmupTest, FirstRunSavesTheProfile) {
    auto cache = Make();
    const PrecacheProgress progress = PipelineCache::GetPrecacheProgress();
    EXPECT_EQ(progress.total, 0u);
    EXPECT_EQ(progress.loaded, 0u);
    EXPECT_EQ(progress.rejected, 0u);
    EXPECT_TRUE(progress.complete);
    if (!EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        EXPECT_FALSE(fs::exists(folder));
        return;
    }
    cache.reset();
    EXPECT_EQ(fs::file_size(folder / "profile.bin"), sizeof(Shader::Profile));
}

TEST_F(CacheWarmupTest, RecordedPipelinesComeBackWithoutCompiling) {
    Record();
    const u32 start = g_zov_compiles.load();
    const auto cache = Make();
    const PrecacheProgress progress = PipelineCache::GetPrecacheProgress();
    EXPECT_EQ(progress.total, 2u);
    EXPECT_EQ(progress.loaded, 2u);
    EXPECT_EQ(progress.rejected, 0u);
    EXPECT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    EXPECT_NE(cache->GetComputePipeline(), nullptr);
    EXPECT_EQ(g_zov_compiles.load(), start);
}

// Run by ctest twice on one folder, "record" then "load" in
// ZOV_TEST_CACHE_RUN: the second process preloads what the first recorded,
// compiles nothing from construction through both lookups, and its dispatch
// writes what the first one's did.
class CacheSecondProcess : public CacheWarmupTest {
protected:
    void SetUp() override {
        const char* value = std::getenv("ZOV_TEST_CACHE_RUN");
        run = value != nullptr ? value : "";
        if (run.empty()) {
            GTEST_SKIP() << "run as a pair of processes by ctest";
        }
        if (run == "record") {
            CacheWarmupTest::SetUp();
        }
    }
    std::string run;
};

TEST_F(CacheSecondProcess, LoadsWhatTheFirstRecordedWithoutCompiling) {
    std::vector<u32> expected;
    for (u32 lane = 0; lane < VulkanTest::kIndexLanes; ++lane) {
        expected.push_back(3 * lane + VulkanTest::kIndexConstant);
    }
    const u32 start = g_zov_compiles.load();
    testing::internal::CaptureStderr();
    auto cache = Make();
    const GraphicsPipeline* graphics = cache->GetGraphicsPipeline({}, nullptr);
    const ComputePipeline* compute = cache->GetComputePipeline();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(graphics, nullptr);
    ASSERT_NE(compute, nullptr);
    EXPECT_EQ(VulkanTest::DispatchComputeIndex(scheduler, *compute), expected);
    if (run == "record") {
        EXPECT_GT(g_zov_compiles.load(), start);
        return;
    }
    ASSERT_EQ(run, "load");
    EXPECT_NE(log.find("Preloaded 2 of 2 pipelines (0 rejected)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Compiling"), std::string::npos) << log;
    EXPECT_EQ(g_zov_compiles.load(), start);
}

TEST_F(CacheWarmupTest, AForeignProfileRebuildsTheCache) {
    struct Case {
        const char* name;
        std::string profile;
        std::vector<std::string> warnings;
    };
    Record();
    std::string bytes;
    {
        std::ifstream file{folder / "profile.bin", std::ios::binary};
        bytes.assign(std::istreambuf_iterator<char>{file}, {});
    }
    ASSERT_EQ(bytes.size(), sizeof(Shader::Profile));
    std::string flipped = bytes;
    flipped[24] ^= 1; // support_int8
    const Case cases[] = {
        {"63 bytes", bytes.substr(0, 63),
         {"Pipeline cache profile has unexpected size (63 != 64)",
          "Pipeline cache isn't compatible with current system: rebuilding it"}},
        {"one flag", flipped, {"Pipeline cache isn't compatible with current system: rebuilding it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record();
        std::ofstream{folder / "profile.bin", std::ios::binary} << c.profile;
        testing::internal::CaptureStderr();
        auto cache = Make();
        const std::string log = testing::internal::GetCapturedStderr();
        for (const std::string& warning : c.warnings) {
            EXPECT_NE(log.find(warning), std::string::npos) << log;
        }
        EXPECT_EQ(PipelineCache::GetPrecacheProgress().loaded, 0u);
        cache.reset();
        EXPECT_EQ(CountFiles(folder, ".key"), 0u);
        EXPECT_EQ(fs::file_size(folder / "profile.bin"), sizeof(Shader::Profile));
    }
}

TEST_F(CacheWarmupTest, ATruncatedRecordDropsTheWholeWarmUp) {
    Record();
    std::string graphics;
    for (const auto& entry : fs::directory_iterator{folder}) {
        if (entry.path().filename().string().starts_with("g_")) {
            graphics = entry.path().stem().string();
            fs::resize_file(entry.path(), 20);
        }
    }
    ASSERT_FALSE(graphics.empty());
    std::ofstream{folder / "notes.txt"} << "not ours";
    testing::internal::CaptureStderr();
    auto cache = Make();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Skipping pipeline " + graphics + ": Truncated pipeline cache record"),
              std::string::npos)
        << log;
    const PrecacheProgress progress = PipelineCache::GetPrecacheProgress();
    EXPECT_EQ(progress.loaded, 0u);
    EXPECT_EQ(progress.total, 2u);
    EXPECT_GE(progress.rejected, 1u);
    cache.reset();
    EXPECT_EQ(CountFiles(folder, ".key"), 0u);
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_EQ(fs::file_size(folder / "profile.bin"), sizeof(Shader::Profile));
}

TEST_F(CacheWarmupTest, AnUnreadableProfileLeavesTheCacheAlone) {
    Record();
    fs::remove(folder / "profile.bin");
    fs::create_directory(folder / "profile.bin"); // exists, but reads fail
    testing::internal::CaptureStderr();
    auto cache = Make();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Pipeline cache profile cannot be read"), std::string::npos) << log;
    EXPECT_TRUE(PipelineCache::GetPrecacheProgress().complete);
    EXPECT_NE(cache->GetComputePipeline(), nullptr);
    cache.reset();
    EXPECT_EQ(CountFiles(folder, ".key"), 2u);
}

TEST_F(CacheWarmupTest, TheShutdownSaveRunsOverLiveCachesInOrder) {
    static std::vector<VkPipelineCache> saved;
    static PFN_vkGetPipelineCacheData real = nullptr;
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    real = dispatcher.vkGetPipelineCacheData;
    const auto recording = [](VkDevice device, VkPipelineCache handle, size_t* size,
                              void* data) -> VkResult {
        if (data == nullptr) {
            saved.push_back(handle);
        }
        return real(device, handle, size, data);
    };
    dispatcher.vkGetPipelineCacheData = recording;
    auto first = Make();
    auto second = Make();
    saved.clear();
    PipelineCache::SaveAllForShutdown();
    ASSERT_EQ(saved.size(), 2u);
    const VkPipelineCache second_handle = saved[1];
    first.reset();
    saved.clear();
    PipelineCache::SaveAllForShutdown();
    EXPECT_EQ(saved, std::vector<VkPipelineCache>{second_handle});
    second.reset();
    dispatcher.vkGetPipelineCacheData = real;
}

} // namespace
} // namespace Vulkan
