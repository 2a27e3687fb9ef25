#pragma once

// The descriptors last pushed to set 0 of the graphics bind point: the layout
// and a flat copy of what the writes say (the infos they point at, not the
// pointers). Knows nothing of command buffers; the dynamic state decides
// when the copy still describes what is bound.

#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class PushDescriptorMemo {
public:
    // True when layout and writes describe the stored push; otherwise stores
    // them and returns false. Writes with a pNext chain are never stored.
    bool MatchOrStore(vk::PipelineLayout layout, std::span<const vk::WriteDescriptorSet> writes) {
        scratch_size = 0;
        if (!Flatten(writes)) {
            stored_layout = vk::PipelineLayout{};
            stored_size = 0;
            return false;
        }
        if (layout == stored_layout && scratch_size == stored_size &&
            std::memcmp(scratch.data(), stored.data(), scratch_size) == 0) {
            return true;
        }
        stored_layout = layout;
        stored.swap(scratch);
        stored_size = scratch_size;
        return false;
    }

private:
    template <typename T>
    void Append(const T& value) {
        static_assert(std::has_unique_object_representations_v<T>);
        if (scratch.size() < scratch_size + sizeof(T)) {
            scratch.resize(std::max<size_t>(256, 2 * scratch.size()));
        }
        std::memcpy(scratch.data() + scratch_size, &value, sizeof(T));
        scratch_size += sizeof(T);
    }

    bool Flatten(std::span<const vk::WriteDescriptorSet> writes) {
        Append(static_cast<u64>(writes.size()));
        for (const vk::WriteDescriptorSet& write : writes) {
            if (write.pNext != nullptr) {
                return false;
            }
            const u32 present = (write.pImageInfo != nullptr ? 1u : 0u) |
                                (write.pBufferInfo != nullptr ? 2u : 0u) |
                                (write.pTexelBufferView != nullptr ? 4u : 0u);
            Append(write.dstBinding);
            Append(write.dstArrayElement);
            Append(write.descriptorCount);
            Append(static_cast<u32>(write.descriptorType));
            Append(present);
            for (u32 i = 0; i < write.descriptorCount; ++i) {
                // Field by field: the image info's padding is not ours to compare.
                if (write.pImageInfo != nullptr) {
                    const vk::DescriptorImageInfo& info = write.pImageInfo[i];
                    Append(static_cast<VkSampler>(info.sampler));
                    Append(static_cast<VkImageView>(info.imageView));
                    Append(static_cast<u32>(info.imageLayout));
                }
                if (write.pBufferInfo != nullptr) {
                    const vk::DescriptorBufferInfo& info = write.pBufferInfo[i];
                    Append(static_cast<VkBuffer>(info.buffer));
                    Append(static_cast<u64>(info.offset));
                    Append(static_cast<u64>(info.range));
                }
                if (write.pTexelBufferView != nullptr) {
                    Append(static_cast<VkBufferView>(write.pTexelBufferView[i]));
                }
            }
        }
        return true;
    }

    vk::PipelineLayout stored_layout{};
    // Grown, never shrunk: a steady draw allocates nothing.
    std::vector<u8> stored;
    std::vector<u8> scratch;
    size_t stored_size = 0;
    size_t scratch_size = 0;
};

} // namespace Vulkan
