#include "video_core/texture_cache/image.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/assert.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace VideoCore {

namespace {

// Shader, transfer and memory writes: an access holding one always needs a barrier.
constexpr vk::AccessFlags2 WriteAccess = vk::AccessFlagBits2::eShaderWrite |
                                         vk::AccessFlagBits2::eTransferWrite |
                                         vk::AccessFlagBits2::eMemoryWrite;

bool NeedsBarrier(const Image::State& state, vk::ImageLayout layout, vk::AccessFlags2 access) {
    return state.layout != layout || state.access_mask != access ||
           (state.access_mask & WriteAccess);
}

vk::ImageAspectFlags AspectsOf(vk::Format format) {
    switch (format) {
    case vk::Format::eD16Unorm:
    case vk::Format::eD32Sfloat:
    case vk::Format::eX8D24UnormPack32:
        return vk::ImageAspectFlagBits::eDepth;
    case vk::Format::eD16UnormS8Uint:
    case vk::Format::eD24UnormS8Uint:
    case vk::Format::eD32SfloatS8Uint:
        return vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
    case vk::Format::eS8Uint:
        return vk::ImageAspectFlagBits::eStencil;
    default:
        return vk::ImageAspectFlagBits::eColor;
    }
}

} // namespace

bool ImageOverlapLogging() {
    static const bool enabled = [] {
        const char* value = std::getenv("ZOV_IMAGE_OVERLAP_LOG");
        return value != nullptr && std::string_view{value} == "1";
    }();
    return enabled;
}

UniqueImage::UniqueImage(vk::Device device_, VmaAllocator allocator_)
    : device{device_}, allocator{allocator_} {}

UniqueImage::~UniqueImage() {
    Destroy();
}

UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : device{other.device}, allocator{other.allocator},
      allocation{std::exchange(other.allocation, VK_NULL_HANDLE)},
      image{std::exchange(other.image, {})}, image_ci{other.image_ci},
      size_bytes{std::exchange(other.size_bytes, 0)} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        Destroy();
        device = other.device;
        allocator = other.allocator;
        allocation = std::exchange(other.allocation, VK_NULL_HANDLE);
        image = std::exchange(other.image, {});
        image_ci = other.image_ci;
        size_bytes = std::exchange(other.size_bytes, 0);
    }
    return *this;
}

void UniqueImage::Create(const vk::ImageCreateInfo& create_info) {
    Destroy();
    image_ci = create_info;
    const VkImageCreateInfo& raw_info = image_ci;
    const VmaAllocationCreateInfo alloc_info{0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0};
    VkImage raw_image = VK_NULL_HANDLE;
    VmaAllocationInfo info{};
    const VkResult result =
        vmaCreateImage(allocator, &raw_info, &alloc_info, &raw_image, &allocation, &info);
    ASSERT_MSG(result == VK_SUCCESS, "Failed allocating image with error {}",
               vk::to_string(vk::Result{result}));
    image = raw_image;
    size_bytes = info.size;
}

void UniqueImage::Destroy() {
    if (image) {
        vmaDestroyImage(allocator, image, allocation);
    }
    image = vk::Image{};
    allocation = VK_NULL_HANDLE;
    size_bytes = 0;
}

Image::Image(const Vulkan::Instance& instance, const ImageInfo& info_)
    : info{info_}, aspect_mask{AspectsOf(info_.pixel_format)} {
    const vk::FormatFeatureFlags features =
        instance.GetPhysicalDevice().getFormatProperties(info.pixel_format).optimalTilingFeatures;
    vk::ImageUsageFlags usage = vk::ImageUsageFlagBits::eTransferSrc |
                                vk::ImageUsageFlagBits::eTransferDst |
                                vk::ImageUsageFlagBits::eSampled;
    if (features & vk::FormatFeatureFlagBits::eColorAttachment) {
        usage |= vk::ImageUsageFlagBits::eColorAttachment;
    }
    if (features & vk::FormatFeatureFlagBits::eDepthStencilAttachment) {
        usage |= vk::ImageUsageFlagBits::eDepthStencilAttachment;
    }
    const vk::ImageType type = Vulkan::ConvertImageType(info.type);
    const auto properties = instance.GetPhysicalDevice().getImageFormatProperties(
        info.pixel_format, type, vk::ImageTiling::eOptimal, usage, {});
    supported_samples = properties.result == vk::Result::eSuccess
                            ? properties.value.sampleCounts
                            : vk::SampleCountFlagBits::e1;
    const vk::ImageCreateInfo image_ci{
        {},
        type,
        info.pixel_format,
        vk::Extent3D{info.size.width, info.size.height, info.size.depth},
        info.resources.levels,
        type == vk::ImageType::e3D ? 1 : info.resources.layers,
        Vulkan::LiverpoolToVK::RawNumSamples(info.num_samples),
        vk::ImageTiling::eOptimal,
        usage,
    };
    BackingImage& first = backing_images.emplace_back();
    first.image = UniqueImage{instance.GetDevice(), instance.GetAllocator()};
    first.image.Create(image_ci);
    first.num_samples = info.num_samples;
    backing = &first;
}

void Image::GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                        vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> range) {
    BackingImage& current = *backing;
    const u32 levels = current.image.image_ci.mipLevels;
    const u32 layers = current.image.image_ci.arrayLayers;
    const State target{dst_stage, dst_mask, dst_layout};
    const auto barrier = [&](const State& from, u32 level, u32 level_count, u32 layer,
                             u32 layer_count) {
        barriers.push_back(vk::ImageMemoryBarrier2{
            from.pl_stage, from.access_mask, dst_stage, dst_mask, from.layout, dst_layout,
            VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, current.image.image,
            vk::ImageSubresourceRange{aspect_mask, level, level_count, layer, layer_count}});
    };

    SubresourceRange clipped{{0, 0}, {levels, layers}};
    if (range) {
        clipped.base.level = std::min(range->base.level, levels);
        clipped.base.layer = std::min(range->base.layer, layers);
        clipped.extent.levels = std::min(range->extent.levels, levels - clipped.base.level);
        clipped.extent.layers = std::min(range->extent.layers, layers - clipped.base.layer);
    }
    const bool whole = clipped.base.level == 0 && clipped.base.layer == 0 &&
                       clipped.extent.levels == levels && clipped.extent.layers == layers;

    if (current.subresource_states.empty() && whole) {
        if (NeedsBarrier(current.state, dst_layout, dst_mask)) {
            barrier(current.state, 0, levels, 0, layers);
        }
        current.state = target;
        return;
    }
    if (current.subresource_states.empty()) {
        current.subresource_states.assign(std::size_t{levels} * layers, current.state);
    }
    for (u32 level = clipped.base.level; level < clipped.base.level + clipped.extent.levels;
         ++level) {
        for (u32 layer = clipped.base.layer; layer < clipped.base.layer + clipped.extent.layers;
             ++layer) {
            State& state = current.subresource_states[std::size_t{level} * layers + layer];
            if (NeedsBarrier(state, dst_layout, dst_mask)) {
                barrier(state, level, 1, layer, 1);
            }
            state = target;
        }
    }
    if (whole) {
        // Every part is in one state again: track the image as a whole.
        current.state = target;
        current.subresource_states.clear();
    }
}

} // namespace VideoCore
