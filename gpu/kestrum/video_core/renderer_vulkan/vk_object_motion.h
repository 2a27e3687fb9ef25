#pragma once

// The descriptor-set layout of the motion address block that vertex shaders
// writing object motion vectors read (set 1, binding 0).

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::ObjectMotion {

// One uniform buffer at binding 0 for the vertex stage; throws
// std::runtime_error "Cannot create object-motion address layout" on failure.
vk::UniqueDescriptorSetLayout CreateAddressLayout(vk::Device device);

} // namespace Vulkan::ObjectMotion
