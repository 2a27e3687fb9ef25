/*
 * Turns a guest sampler descriptor into a Vulkan sampler in two stages. MakeSamplerSetup
 * translates the descriptor into create info within a snapshot of the device's limits, reading a
 * custom border colour from guest memory where one is asked for. The Sampler constructor then
 * links the border struct, creates the object and owns it. SamplerKey stands apart from both and
 * condenses the descriptor, the depth flag and the extra bias into 64 bits.
 */
#include "video_core/texture_cache/sampler.h"

#include <algorithm>
#include <bit>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

namespace {

u64 Mix(u64 k, u64 add) {
    return k ^ ((k << 12) + (k >> 4) + 0x9E3779B9ull + add);
}

bool IsAniso(u64 filter) {
    const auto f = static_cast<AmdGpu::Filter>(filter);
    return f == AmdGpu::Filter::AnisoPoint || f == AmdGpu::Filter::AnisoLinear;
}

// A 14-bit two's complement field with 8 fractional bits.
float LodBiasOf(const AmdGpu::Sampler& sampler) {
    // Moves the field's sign bit, bit 13, up to bit 31 and shifts back arithmetically to extend
    // it: 0x3F00 becomes -256, a bias of -1.0, while 0x0180 stays 384 and gives 1.5.
    const s32 raw = static_cast<s32>(static_cast<u32>(sampler.lod_bias) << 18) >> 18;
    return static_cast<float>(raw) / 256.0f;
}

} // namespace

SamplerCaps SamplerCaps::Of(const Vulkan::Instance& instance) {
    return {
        .anisotropy = instance.IsAnisotropicFilteringSupported(),
        .max_anisotropy = instance.MaxSamplerAnisotropy(),
        .max_lod_bias = instance.MaxSamplerLodBias(),
        .custom_border_color = instance.IsCustomBorderColorSupported(),
    };
}

// The low byte of base_hi supplies bits 32 to 39 before the final shift, so base_hi 1 with base_lo
// 0x10 gives 0x10000001000. It is widened to u64 first because a 32-bit value cannot be shifted by
// 32.
VAddr BorderColorTable(AmdGpu::BorderColorBuffer base) {
    // 40 bits of address above 256-byte alignment.
    const u64 base_addr = (u64{base.base_hi & 0xFFu} << 32) | base.base_lo;
    return base_addr << 8;
}

u64 SamplerKey(const AmdGpu::Sampler& sampler, bool is_depth, float lod_bias) {
    const u64 k0 = XXH3_64bits(&sampler, sizeof(sampler));
    const u64 k1 = Mix(k0, is_depth ? 1 : 0);
    // The bias is mixed in by its bit pattern, so 0.0 and -0.0 give different keys although they
    // compare equal.
    return Mix(k1, std::bit_cast<u32>(lod_bias));
}

SamplerSetup MakeSamplerSetup(const SamplerCaps& caps, const AmdGpu::Sampler& sampler,
                              VAddr border_table, bool is_depth, float lod_bias) {
    namespace LiverpoolToVK = Vulkan::LiverpoolToVK;
    SamplerSetup setup{};
    vk::SamplerCreateInfo& info = setup.info;
    info.magFilter = LiverpoolToVK::Filter(static_cast<AmdGpu::Filter>(sampler.xy_mag_filter));
    info.minFilter = LiverpoolToVK::Filter(static_cast<AmdGpu::Filter>(sampler.xy_min_filter));
    info.mipmapMode =
        LiverpoolToVK::MipFilter(static_cast<AmdGpu::MipFilter>(sampler.mip_filter));
    info.addressModeU =
        LiverpoolToVK::ClampMode(static_cast<AmdGpu::ClampMode>(sampler.clamp_x));
    info.addressModeV =
        LiverpoolToVK::ClampMode(static_cast<AmdGpu::ClampMode>(sampler.clamp_y));
    info.addressModeW =
        LiverpoolToVK::ClampMode(static_cast<AmdGpu::ClampMode>(sampler.clamp_z));
    // The sum is clamped, not each part: 1.5 from the descriptor plus 1.0 extra on a device
    // limited to 2.0 gives 2.0.
    info.mipLodBias =
        std::clamp(LodBiasOf(sampler) + lod_bias, -caps.max_lod_bias, caps.max_lod_bias);
    info.anisotropyEnable =
        caps.anisotropy && (IsAniso(sampler.xy_mag_filter) || IsAniso(sampler.xy_min_filter));
    // Vulkan wants a value from 1 to the device limit once anisotropy is enabled: a request for 16
    // on a device limited to 8 gives 8, and a ratio below 1 is raised to 1.
    info.maxAnisotropy =
        info.anisotropyEnable ? std::max(std::min(sampler.MaxAniso(), caps.max_anisotropy), 1.0f)
                              : 1.0f;
    info.compareEnable = is_depth;
    info.compareOp = LiverpoolToVK::DepthCompare(
        static_cast<AmdGpu::DepthCompare>(sampler.depth_compare_func));
    info.minLod = static_cast<float>(sampler.min_lod) / 256.0f;
    info.maxLod = static_cast<float>(sampler.max_lod) / 256.0f;
    info.borderColor = LiverpoolToVK::BorderColor(
        static_cast<AmdGpu::BorderColor>(sampler.border_color_type));
    info.unnormalizedCoordinates = false;

    if (info.borderColor == vk::BorderColor::eFloatCustomEXT) {
        if (caps.custom_border_color) {
            // Read through the memory manager: the table is guest data and may be unmapped.
            std::array<float, 4> color{};
            // A table entry is four floats, 16 bytes, so entry 3 starts 48 bytes in.
            Common::Singleton<Core::MemoryManager>::Instance()->CopySparseMemory(
                border_table + u64{sampler.border_color_ptr} * 16,
                reinterpret_cast<u8*>(color.data()), sizeof(color));
            setup.border.customBorderColor = vk::ClearColorValue{color};
            setup.border.format = vk::Format::eR32G32B32A32Sfloat;
            // Only a flag is set here, because the setup is returned by value and a pointer to its
            // own border member could be left pointing at the old copy.
            setup.chain_border = true;
        } else {
            LOG_WARNING("Render.Vulkan", "Custom border color is not supported, falling back to "
                                         "black");
            info.borderColor = vk::BorderColor::eFloatOpaqueBlack;
        }
    }
    return setup;
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
                 AmdGpu::BorderColorBuffer border_color_base, bool is_depth, float lod_bias) {
    SamplerSetup setup = MakeSamplerSetup(SamplerCaps::Of(instance), sampler,
                                          BorderColorTable(border_color_base), is_depth, lod_bias);
    if (setup.chain_border) {
        // The setup now has its final address, and it outlives the create call that follows the
        // pointer.
        setup.info.pNext = &setup.border;
    }
    auto [result, created] = instance.GetDevice().createSamplerUnique(setup.info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create sampler: {}",
               vk::to_string(result));
    handle = std::move(created);
}

} // namespace VideoCore
