#pragma once

// One Vulkan sampler for a guest sampler descriptor (S#), bound as depth
// compare or not and with an extra level-of-detail bias. The texture cache
// keys, keeps and evicts them; this file only builds them.

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace AmdGpu {
struct BorderColorBuffer;
}

namespace Vulkan {
class Instance;
}

namespace VideoCore {

// What a sampler may use of the device.
struct SamplerCaps {
    bool anisotropy = false;
    float max_anisotropy = 1.0f;
    float max_lod_bias = 0.0f;
    bool custom_border_color = false;

    static SamplerCaps Of(const Vulkan::Instance& instance);
};

// The create info of a guest sampler; `border` is chained when `chain_border`.
struct SamplerSetup {
    vk::SamplerCreateInfo info{};
    vk::SamplerCustomBorderColorCreateInfoEXT border{};
    bool chain_border = false;
};

// The guest address of the custom border-colour table.
VAddr BorderColorTable(AmdGpu::BorderColorBuffer base);

// A custom border colour is read from guest memory at border_table (unmapped
// bytes read as zero).
SamplerSetup MakeSamplerSetup(const SamplerCaps& caps, const AmdGpu::Sampler& sampler,
                              VAddr border_table, bool is_depth, float lod_bias);

// The key of the sampler in the cache: the descriptor's hash mixed with the
// depth flag and the bias bits.
u64 SamplerKey(const AmdGpu::Sampler& sampler, bool is_depth, float lod_bias);

class Sampler {
public:
    Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
            AmdGpu::BorderColorBuffer border_color_base, bool is_depth, float lod_bias);

    vk::Sampler Handle() const {
        return *handle;
    }
    // Hands the Vulkan sampler over (for a destruction the GPU has passed).
    vk::UniqueSampler Release() {
        return std::move(handle);
    }

    u64 lru_id = 0;

private:
    vk::UniqueSampler handle;
};

} // namespace VideoCore
