#include <stdexcept>

#include "video_core/renderer_vulkan/vk_object_motion.h"

namespace Vulkan::ObjectMotion {

vk::UniqueDescriptorSetLayout CreateAddressLayout(vk::Device device) {
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eUniformBuffer, 1,
                                                 vk::ShaderStageFlagBits::eVertex};
    auto [result, layout] = device.createDescriptorSetLayoutUnique({{}, binding});
    if (result != vk::Result::eSuccess) {
        throw std::runtime_error{"Cannot create object-motion address layout"};
    }
    return std::move(layout);
}

} // namespace Vulkan::ObjectMotion
