#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "common/assert.h"

namespace Vulkan {

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    const vk::ShaderModuleCreateInfo create_info{{}, code.size_bytes(), code.data()};
    auto [result, module] = device.createShaderModule(create_info);
    // No breadcrumbs report: a module the driver refuses says nothing about the GPU's progress.
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}",
               vk::to_string(result));
    return module;
}

} // namespace Vulkan
