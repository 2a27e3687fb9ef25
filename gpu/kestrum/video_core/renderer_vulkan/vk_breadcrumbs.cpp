#include "video_core/renderer_vulkan/vk_breadcrumbs.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace Vulkan::Breadcrumbs {

namespace {

bool Enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("ZOV_BREADCRUMBS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

std::atomic_flag device_lost_reported;

} // namespace

void ReportDeviceLost(const char* where) {
    if (!Enabled() || device_lost_reported.test_and_set()) {
        return;
    }
    std::printf("GPU breadcrumbs %s (%s): what each command stream finished\n", "at device lost",
                where);
    std::fflush(stdout);
}

} // namespace Vulkan::Breadcrumbs
