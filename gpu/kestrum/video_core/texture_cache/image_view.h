#pragma once

// A view of a cached image: its description (type, format, mips and layers,
// swizzle, minimum LOD, whether shaders write it) from the same guest sources
// as the image description, and the Vulkan view made of it. Each image keeps
// its views and reuses them for equal descriptions.

#include <optional>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace AmdGpu {
struct DepthView;
struct DepthControl;
} // namespace AmdGpu

namespace Vulkan {
class Instance;
}

namespace VideoCore {

struct Image;

struct ImageViewInfo {
    ImageViewInfo() = default;
    // A T# as the shader declares it.
    ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc);
    // A colour target.
    explicit ImageViewInfo(const AmdGpu::ColorBuffer& col_buffer);
    // A depth target; written when depth writes are on.
    ImageViewInfo(const AmdGpu::DepthBuffer& depth_buffer, AmdGpu::DepthView view,
                  AmdGpu::DepthControl ctl);

    bool operator==(const ImageViewInfo&) const = default;

    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    SubresourceRange range{};
    vk::ComponentMapping mapping{};
    u32 min_lod = 0; // 256 units per level
    bool is_storage = false;
};

class ImageView {
public:
    // Creates and names the view of the image's current backing.
    ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info, const Image& image);

    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;
    ImageView(ImageView&&) = default;
    ImageView& operator=(ImageView&&) = default;

    ImageViewInfo info;
    vk::UniqueImageView image_view;
};

// The minimum LOD a view is clamped to: min_lod in levels, at most the view's
// last level; none for 0 or without device support.
std::optional<f32> ViewMinLod(const ImageViewInfo& info, bool supported);

} // namespace VideoCore
