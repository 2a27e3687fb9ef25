#pragma once

// Fatal paths run in a forked child that makes no driver call: standard output
// joins standard error (the breadcrumbs report and the assertion in the order
// written), and ZOV_BREADCRUMBS is set as asked (null unsets it) before the body.

#include <cstdlib>
#include <functional>
#include <unistd.h>

#include "child_process.h"

namespace VulkanTest {

inline TestSupport::ChildExit StopInChild(const char* breadcrumbs,
                                          const std::function<void()>& body) {
    return TestSupport::RunToExit([&] {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        if (breadcrumbs != nullptr) {
            setenv("ZOV_BREADCRUMBS", breadcrumbs, 1);
        } else {
            unsetenv("ZOV_BREADCRUMBS");
        }
        body();
    });
}

} // namespace VulkanTest
