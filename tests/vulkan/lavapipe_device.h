#pragma once

// One device per test process, made as the renderer makes it (validation on),
// and every validation message of warning or error severity from then on.

#include <string>

#include "video_core/renderer_vulkan/vk_instance.h"

namespace VulkanTest {

class LavapipeDevice {
public:
    static LavapipeDevice& Get();

    Vulkan::Instance& Instance() {
        return *instance;
    }
    // What the log showed while the device was made.
    const std::string& ConstructionLog() const {
        return construction_log;
    }
    // The validation messages since the last call, one per line.
    std::string TakeValidationMessages();
    // The same but the performance hints about images in GENERAL, the layout
    // the upscaler keeps its images in.
    std::string TakeValidationMessagesButGeneralLayoutHints();

private:
    LavapipeDevice();

    std::unique_ptr<Vulkan::Instance> instance;
    std::string construction_log;
    vk::UniqueDebugUtilsMessengerEXT messenger;
};

// A window-less description for an instance with the surface extensions of X11.
Frontend::WindowSystemInfo X11WithoutWindow();

} // namespace VulkanTest
