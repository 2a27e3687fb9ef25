#pragma once

// Fatal paths run in a forked child that makes no driver call: standard output
// joins standard error (the breadcrumbs report and the assertion in the order
// written), and ZOV_BREADCRUMBS is set as asked (null unsets it) before the body.
// This device has no buffer markers, so "1" also switches the report on over
// a host array whose markers read "nothing started".

#include <cstdlib>
#include <functional>
#include <unistd.h>

#include "child_process.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"

namespace VulkanTest {

inline TestSupport::ChildExit StopInChild(const char* breadcrumbs,
                                          const std::function<void()>& body) {
    return TestSupport::RunToExit([&] {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        if (breadcrumbs != nullptr) {
            setenv("ZOV_BREADCRUMBS", breadcrumbs, 1);
            if (breadcrumbs[0] == '1') {
                static u32 markers[Vulkan::Breadcrumbs::MarkerBufferSize / sizeof(u32)];
                Vulkan::Breadcrumbs::EnableOverHostMarkers(markers);
            }
        } else {
            unsetenv("ZOV_BREADCRUMBS");
        }
        body();
    });
}

} // namespace VulkanTest
