#pragma once

// A rasterizer on lavapipe over a command processor that runs no queue: the
// device, its draw scheduler and transfer runtime, and the rasterizer built
// over them the way the presenter builds it.

#include <cstdlib>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "lavapipe_device.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace RasterizerTest {

// The pipeline cache names its disk cache after the game.
inline bool UseGameSerial() {
    Common::ElfInfo* elf = Common::Singleton<Common::ElfInfo>::Instance();
    elf->initialized = true;
    elf->game_serial = "CUSA58213";
    return true;
}

// Sets ZOV_DRAW_PIPE for the rasterizer built after it ("1" on, "0" off);
// the variable goes again with it.
struct DrawPipeSwitch {
    explicit DrawPipeSwitch(const char* value) {
        setenv("ZOV_DRAW_PIPE", value, 1);
    }
    ~DrawPipeSwitch() {
        unsetenv("ZOV_DRAW_PIPE");
    }
    DrawPipeSwitch(const DrawPipeSwitch&) = delete;
    DrawPipeSwitch& operator=(const DrawPipeSwitch&) = delete;
};

// ZOV_TEST_DRAW_SCHEDULER=1 builds the scheduler as the game's draws get it,
// recorded by worker threads into segments; otherwise the caller's thread
// records.
inline bool GameDrawScheduler() {
    const char* value = std::getenv("ZOV_TEST_DRAW_SCHEDULER");
    return value != nullptr && value[0] == '1';
}

struct RasterizerParts {
    const bool serial = UseGameSerial();
    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance, GameDrawScheduler()};
    Vulkan::Runtime runtime{instance, scheduler};
    AmdGpu::Liverpool liverpool;
    Vulkan::Rasterizer rasterizer{instance, scheduler, runtime, &liverpool};
};

} // namespace RasterizerTest
