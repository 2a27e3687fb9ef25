/*
 * Builds buffer and image descriptors by copying a resource's immediate words, and uses the image
 * descriptor to work out how many bindings a storage image takes.
 */
#include "shader_recompiler/backend/spirv/spirv_sharps.h"

#include <cstring>

namespace Shader::Backend::SPIRV {

namespace {

template <typename Sharp, size_t N>
Sharp FromImmediates(const SharpFetch<N>& fetch) {
    // Keeps the copy below inside the N fetched words; words past the end of the Sharp are
    // ignored.
    static_assert(sizeof(Sharp) <= N * sizeof(u32));
    Sharp sharp;
    std::memcpy(&sharp, fetch.immediates.data(), sizeof(Sharp));
    return sharp;
}

} // namespace

AmdGpu::Buffer ReadBufferSharp(const BufferResource& resource, const Info&) {
    return FromImmediates<AmdGpu::Buffer>(resource.sharp_fetch);
}

AmdGpu::Image ReadImageSharp(const ImageResource& resource, const Info&) {
    AmdGpu::Image image = FromImmediates<AmdGpu::Image>(resource.sharp_fetch);
    if (image.GetType() == AmdGpu::ImageType::Invalid) {
        // A null image stands in for an invalid descriptor.
        image = {};
        image.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    }
    return image;
}

} // namespace Shader::Backend::SPIRV

// Modes other than DynamicIndex return early, because their count does not depend on the
// descriptor.
u32 Shader::ImageResource::NumBindings(const Info& info) const {
    if (mip_fallback_mode != MipStorageFallbackMode::DynamicIndex) {
        return 1;
    }
    return NumBindings(Backend::SPIRV::ReadImageSharp(*this, info));
}
