#pragma once

// Vulkan-Hpp as the renderer uses it: every call goes through the one
// process-wide dynamic dispatcher, and results come back as values that the
// caller checks (no exceptions). Precompiled for the whole Vulkan library;
// headers that only pass handles around include vulkan_core.h instead.

#define VK_NO_PROTOTYPES
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#define VULKAN_HPP_NO_EXCEPTIONS
// Failed results are ours to report with the stage's own message.
#define VULKAN_HPP_ASSERT_ON_RESULT(condition)
#define VULKAN_HPP_NO_SPACESHIP_OPERATOR

#include <vulkan/vulkan.hpp>
