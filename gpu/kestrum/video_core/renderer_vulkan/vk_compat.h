#pragma once

// Extensions newer than the Vulkan headers we build with (1.3.239): their
// names and the structures the renderer chains, with the values the
// extensions register. Two that the renderer can use are not declared here
// and count as absent: VK_VALVE_shader_mixed_float_dot_product and
// VK_EXT_shader_float8 (their features are never reported, so they are never
// enabled).

#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace Vulkan::Compat {

inline constexpr const char* kLayerSettingsExtension = "VK_EXT_layer_settings";
inline constexpr const char* kMaintenance5Extension = "VK_KHR_maintenance5";
inline constexpr const char* kMaintenance8Extension = "VK_KHR_maintenance8";
inline constexpr const char* kAttachmentFeedbackLoopDynamicStateExtension =
    "VK_EXT_attachment_feedback_loop_dynamic_state";
// Promoted from the NV extension with the same feature structure and structure type.
inline constexpr const char* kComputeShaderDerivativesExtension =
    "VK_KHR_compute_shader_derivatives";
inline constexpr const char* kCooperativeMatrixExtension = "VK_KHR_cooperative_matrix";
inline constexpr const char* kMixedFloatDotProductExtension =
    "VK_VALVE_shader_mixed_float_dot_product";
inline constexpr const char* kShaderFloat8Extension = "VK_EXT_shader_float8";

inline constexpr auto kStructureTypeLayerSettingsCreateInfo = static_cast<VkStructureType>(1000496000);
inline constexpr auto kStructureTypeMaintenance5Features = static_cast<VkStructureType>(1000470000);
inline constexpr auto kStructureTypeMaintenance8Features = static_cast<VkStructureType>(1000574000);
inline constexpr auto kStructureTypeAttachmentFeedbackLoopDynamicStateFeatures =
    static_cast<VkStructureType>(1000524000);
inline constexpr auto kStructureTypeCooperativeMatrixFeatures =
    static_cast<VkStructureType>(1000506000);

enum LayerSettingType : uint32_t {
    LayerSettingBool32 = 0,
    LayerSettingString = 7,
};

struct LayerSetting {
    const char* pLayerName;
    const char* pSettingName;
    LayerSettingType type;
    uint32_t valueCount;
    const void* pValues;
};

struct LayerSettingsCreateInfo {
    VkStructureType sType = kStructureTypeLayerSettingsCreateInfo;
    const void* pNext = nullptr;
    uint32_t settingCount = 0;
    const LayerSetting* pSettings = nullptr;
};

struct Maintenance5Features {
    VkStructureType sType = kStructureTypeMaintenance5Features;
    void* pNext = nullptr;
    VkBool32 maintenance5 = VK_FALSE;
};

struct Maintenance8Features {
    VkStructureType sType = kStructureTypeMaintenance8Features;
    void* pNext = nullptr;
    VkBool32 maintenance8 = VK_FALSE;
};

struct AttachmentFeedbackLoopDynamicStateFeatures {
    VkStructureType sType = kStructureTypeAttachmentFeedbackLoopDynamicStateFeatures;
    void* pNext = nullptr;
    VkBool32 attachmentFeedbackLoopDynamicState = VK_FALSE;
};

struct CooperativeMatrixFeatures {
    VkStructureType sType = kStructureTypeCooperativeMatrixFeatures;
    void* pNext = nullptr;
    VkBool32 cooperativeMatrix = VK_FALSE;
    VkBool32 cooperativeMatrixRobustBufferAccess = VK_FALSE;
};

} // namespace Vulkan::Compat
