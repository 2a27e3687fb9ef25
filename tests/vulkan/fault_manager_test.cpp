// The fault manager on lavapipe with validation: bits set in the fault buffer
// through the transfer runtime come back as merged ranges handed to the
// buffer cache; the parser module passes spirv-val.

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lavapipe_device.h"
#include "scheduler_fixture.h"
#include "spirv_tools.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/host_shaders/fault_buffer_process_comp.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

// The guest runtime's switch mask, owned here in place of the runtime.
std::atomic<u64> runtime_disabled_optimizations{0};

namespace VulkanTest {
namespace {

using VideoCore::FaultManager;

constexpr u32 kPageShift = 16;
// The 1 TiB guest space in 64 KiB pages.
constexpr u64 kPages = u64{1} << (40 - kPageShift);
constexpr u64 kPageSize = u64{1} << kPageShift;

class FaultManagerTest : public testing::Test {
protected:
    void TearDown() override {
        scheduler.Finish();
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Sets the bits of the pages, as a shader that touched them would.
    void SetPages(const std::vector<u64>& pages) {
        std::vector<u32> words(pages.empty() ? 0 : pages.back() / 32 + 1, 0);
        for (const u64 page : pages) {
            words[page / 32] |= 1u << (page % 32);
        }
        if (!words.empty()) {
            runtime.UpdateBuffer(&manager.GetFaultBuffer(), 0,
                                 {reinterpret_cast<const u8*>(words.data()), words.size() * 4});
            // The parser's barrier covers shader writes only: the runtime
            // orders its copy before the pass.
            runtime.AccessBuffer(&manager.GetFaultBuffer(), 0, words.size() * 4,
                                 vk::PipelineStageFlagBits2::eComputeShader,
                                 vk::AccessFlagBits2::eShaderRead |
                                     vk::AccessFlagBits2::eShaderWrite);
            runtime.FlushBarriers();
        }
    }

    // One pass, then the parse once the GPU has run it.
    void Pass() {
        manager.ProcessFaultBuffer();
        scheduler.Finish();
        scheduler.PopPendingOperations();
    }

    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    std::vector<std::pair<VAddr, u32>> obtained;
    FaultManager manager{instance, scheduler,
                         [this](VAddr address, u32 size) { obtained.push_back({address, size}); },
                         kPageShift, kPages};
};

TEST_F(FaultManagerTest, TheParserModuleIsValid) {
    const auto result = SiritTest::Validate(FAULT_BUFFER_PROCESS_COMP);
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST_F(FaultManagerTest, FaultedPagesBecomeMergedRangesForTheBufferCache) {
    const struct {
        const char* name;
        std::vector<u64> pages;
        u32 count;
        std::vector<std::pair<VAddr, u32>> obtained;
    } rows[] = {
        {"no bits", {}, 0, {}},
        {"two neighbouring pages", {5, 6}, 2, {{5 * kPageSize, 2 * kPageSize}}},
        {"pages in different words", {31, 32, 100}, 3,
         {{31 * kPageSize, 2 * kPageSize}, {100 * kPageSize, kPageSize}}},
        {"the bitmap is clear after a pass", {}, 0, {}},
    };
    u32 area = 0;
    for (const auto& row : rows) {
        obtained.clear();
        SetPages(row.pages);
        Pass();
        EXPECT_EQ(manager.AreaCount(area), row.count) << row.name;
        EXPECT_EQ(obtained, row.obtained) << row.name;
        area = (area + 1) % FaultManager::kAreaCount;
    }
}

TEST_F(FaultManagerTest, APassListsAtMost1023Pages) {
    std::vector<u64> pages;
    for (u64 page = 0; page < 1030; page++) {
        pages.push_back(page);
    }
    SetPages(pages);
    Pass();
    EXPECT_GT(manager.AreaCount(0), 1023u);
    u64 listed = 0;
    for (const auto& [address, size] : obtained) {
        EXPECT_LE(address + size, 1030 * kPageSize);
        listed += size / kPageSize;
    }
    EXPECT_EQ(listed, 1023u);
}

TEST_F(FaultManagerTest, TheNinthPassWaitsForTheFirst) {
    for (u64 pass = 0; pass < FaultManager::kAreaCount; pass++) {
        SetPages({pass});
        manager.ProcessFaultBuffer();
        scheduler.Flush();
    }
    // A pass the GPU has finished may be parsed at any poll, so how many are
    // parsed by now depends on timing; the first one must be by the time the
    // ninth pass has taken its area back.
    SetPages({8});
    manager.ProcessFaultBuffer();
    ASSERT_FALSE(obtained.empty());
    EXPECT_EQ(obtained.front(), std::make_pair(VAddr{0}, static_cast<u32>(kPageSize)));
}

} // namespace
} // namespace VulkanTest
