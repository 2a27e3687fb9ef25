#pragma once

// Shader modules from SPIR-V words; a module the driver rejects stops the process.

#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// The caller owns and destroys the module.
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device);

} // namespace Vulkan
