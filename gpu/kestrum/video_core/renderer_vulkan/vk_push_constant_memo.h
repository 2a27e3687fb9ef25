#pragma once

// The push constants last recorded for graphics: the layout, the stages and
// a copy of the bytes pushed from offset 0. Knows nothing of command
// buffers; the dynamic state decides when the copy still describes what the
// command buffer holds.

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class PushConstantMemo {
public:
    // Every device offers at least this much.
    static constexpr std::size_t Capacity = 128;

    // True when layout, stages and bytes are the stored push; otherwise
    // stores them and returns false. A longer push is never stored.
    bool MatchOrStore(vk::PipelineLayout layout, vk::ShaderStageFlags stages,
                      std::span<const std::byte> bytes) {
        if (bytes.size() > Capacity) {
            stored_layout = vk::PipelineLayout{};
            stored_size = 0;
            return false;
        }
        if (layout == stored_layout && stages == stored_stages && bytes.size() == stored_size &&
            std::memcmp(bytes.data(), stored.data(), bytes.size()) == 0) {
            return true;
        }
        stored_layout = layout;
        stored_stages = stages;
        stored_size = bytes.size();
        std::memcpy(stored.data(), bytes.data(), bytes.size());
        return false;
    }

private:
    vk::PipelineLayout stored_layout{};
    vk::ShaderStageFlags stored_stages{};
    std::size_t stored_size = 0;
    std::array<std::byte, Capacity> stored{};
};

} // namespace Vulkan
