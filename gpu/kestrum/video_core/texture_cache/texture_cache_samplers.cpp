// Samplers by key, with their use recorded in the sampler LRU list, and the
// recording thread's memo in front of them.

#include <bit>
#include <cstring>

#include "video_core/amdgpu/regs.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

// The lookup, the insertion and the sampler LRU update share one lock, so a stored sampler and its
// LRU entry stay in step. A hit only moves the entry to the current tick.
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
    // The list holds the key and the sampler holds the list's id, so each can find the other
    // without a search.
    made.lru_id = sampler_lru_cache.Insert(key, tick);
    return made.Handle();
}

vk::Sampler TextureCache::GetSamplerOnRecordingThread(const AmdGpu::Sampler& sampler,
                                                      AmdGpu::BorderColorBuffer border_color_base,
                                                      bool is_depth, float lod_bias) {
    std::array<u64, 2> words;
    std::memcpy(words.data(), &sampler, sizeof(words));
    const u64 mixed = (words[0] ^ (words[1] * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL;
    // The top four bits of the product choose one of 16 slots, 0 to 15.
    SamplerMemo& memo = sampler_memo[mixed >> 60];
    // A memo counts only within the tick it was filled in, so the first request of a new tick
    // reaches GetSampler and renews the LRU entry. Comparing the bias by its bits lets a NaN match
    // itself and keeps 0.0 apart from -0.0.
    if (memo.tick == gc_tick && memo.is_depth == is_depth &&
        std::bit_cast<u32>(memo.lod_bias) == std::bit_cast<u32>(lod_bias) &&
        std::memcmp(&memo.sharp, &sampler, sizeof(sampler)) == 0) {
        return memo.handle;
    }
    const vk::Sampler handle = GetSampler(sampler, border_color_base, is_depth, lod_bias);
    memo = {sampler, lod_bias, is_depth, gc_tick, handle};
    return handle;
}

std::size_t TextureCache::SamplerCount() {
    std::scoped_lock lock{samplers_mutex};
    return samplers.size();
}

} // namespace VideoCore
