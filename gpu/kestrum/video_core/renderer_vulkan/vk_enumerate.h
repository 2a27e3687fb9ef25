#pragma once

#include <vector>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// Lists through Vulkan's count-then-fill protocol, again while the answer is
// "incomplete" (the list grew between the two calls).
template <typename T, typename Query>
vk::Result EnumerateAll(std::vector<T>& out, Query query) {
    vk::Result result;
    do {
        uint32_t count = 0;
        result = query(&count, nullptr);
        if (result != vk::Result::eSuccess) {
            return result;
        }
        out.resize(count);
        result = query(&count, out.data());
        out.resize(count);
    } while (result == vk::Result::eIncomplete);
    return result;
}

} // namespace Vulkan
