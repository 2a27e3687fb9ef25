/*
 * Hashes and reloads pipeline keys as raw bytes, padding included; the compute key goes through a
 * u64 because its record stores it at that width.
 */
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/serdes.h"

namespace Vulkan {

u64 GraphicsPipelineKey::Hash() const {
    return XXH3_64bits(this, sizeof(*this));
}

void GraphicsPipelineKey::Deserialize(Serialization::Archive& ar) {
    Serialization::Reader{ar}.Read(*this);
}

void ComputePipelineKey::Deserialize(Serialization::Archive& ar) {
    u64 stored = 0;
    Serialization::Reader{ar}.Read(stored);
    value = stored;
}

} // namespace Vulkan
