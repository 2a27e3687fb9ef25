// Samplers by key, with their use recorded in the sampler LRU list.

#include "video_core/amdgpu/regs.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

vk::Sampler TextureCache::GetSampler(const AmdGpu::Sampler& sampler,
                                     AmdGpu::BorderColorBuffer border_color_base, bool is_depth,
                                     float lod_bias) {
    const u64 key = SamplerKey(sampler, is_depth, lod_bias);
    const u64 tick = gc_tick;
    std::scoped_lock lock{samplers_mutex};
    if (const auto it = samplers.find(key); it != samplers.end()) {
        sampler_lru_cache.Touch(it->second.lru_id, tick);
        return it->second.Handle();
    }
    auto [it, inserted] =
        samplers.try_emplace(key, instance, sampler, border_color_base, is_depth, lod_bias);
    Sampler& made = it.value();
    made.lru_id = sampler_lru_cache.Insert(key, tick);
    return made.Handle();
}

std::size_t TextureCache::SamplerCount() {
    std::scoped_lock lock{samplers_mutex};
    return samplers.size();
}

} // namespace VideoCore
