#pragma once

// One guest image as the transfer runtime sees it: its description, one
// backing Vulkan image per sample count it was used at, and the tracked
// layout, stage and access of the current backing (as a whole, or per level
// and layer once a part of it was moved on its own). One thread at a time.

#include <array>
#include <deque>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

// ZOV_IMAGE_OVERLAP_LOG is exactly "1": a line for every planned image copy. Read once.
bool ImageOverlapLogging();

// Queued image barriers; 32 fit without a heap allocation.
using Barriers = boost::container::small_vector<vk::ImageMemoryBarrier2, 32>;

enum class ImageFlagBits : u32 {
    Empty = 0,
    MaybeCpuDirty = 1 << 0,
    CpuDirty = 1 << 1,
    GpuDirty = 1 << 2,
    Dirty = MaybeCpuDirty | CpuDirty | GpuDirty,
    GpuModified = 1 << 3,
};

constexpr ImageFlagBits operator|(ImageFlagBits a, ImageFlagBits b) {
    return static_cast<ImageFlagBits>(static_cast<u32>(a) | static_cast<u32>(b));
}
constexpr ImageFlagBits operator&(ImageFlagBits a, ImageFlagBits b) {
    return static_cast<ImageFlagBits>(static_cast<u32>(a) & static_cast<u32>(b));
}
constexpr ImageFlagBits operator~(ImageFlagBits a) {
    return static_cast<ImageFlagBits>(~static_cast<u32>(a));
}
constexpr ImageFlagBits& operator|=(ImageFlagBits& a, ImageFlagBits b) {
    return a = a | b;
}
constexpr ImageFlagBits& operator&=(ImageFlagBits& a, ImageFlagBits b) {
    return a = a & b;
}
constexpr bool True(ImageFlagBits flags) {
    return static_cast<u32>(flags) != 0;
}

struct ImageInfo {
    struct Props {
        u32 is_volume : 1;
        u32 : 2;
        u32 is_block : 1; // stored in 4x4-texel blocks
        u32 is_depth : 1;
    };
    struct Resources {
        u32 levels = 1;
        u32 layers = 1;
    };
    struct Size {
        u32 width = 1;
        u32 height = 1;
        u32 depth = 1;
    };
    struct MipInfo {
        u32 size = 0;
        u32 pitch = 0;
        u32 height = 0;
        u32 offset = 0;
    };

    Props props{};
    vk::Format pixel_format = vk::Format::eUndefined;
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    Resources resources{};
    Size size{};
    u32 num_samples = 1;
    AmdGpu::TileMode tile_mode{};
    std::array<MipInfo, 16> mips_layout{};
    u64 guest_address = 0;
    u64 guest_size = 0;
};

struct SubresourceBase {
    u32 level = 0;
    u32 layer = 0;
};

struct SubresourceExtent {
    u32 levels = 1;
    u32 layers = 1;
};

struct SubresourceRange {
    SubresourceBase base{};
    SubresourceExtent extent{};
};

// One Vulkan image with its allocator memory. Move-only; empty by default.
class UniqueImage {
public:
    UniqueImage() = default;
    UniqueImage(vk::Device device, VmaAllocator allocator);
    ~UniqueImage();

    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;

    // Fatal on failure; keeps the create info and the allocation's size.
    void Create(const vk::ImageCreateInfo& image_ci);

    vk::Image operator*() const {
        return image;
    }

    vk::Device device;
    VmaAllocator allocator = VK_NULL_HANDLE;
    VmaAllocation allocation = VK_NULL_HANDLE;
    vk::Image image;
    vk::ImageCreateInfo image_ci;
    u64 size_bytes = 0;

private:
    void Destroy();
};

struct Image {
    struct State {
        vk::PipelineStageFlags2 pl_stage = vk::PipelineStageFlagBits2::eAllCommands;
        vk::AccessFlags2 access_mask = vk::AccessFlagBits2::eNone;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    };

    struct BackingImage {
        UniqueImage image;
        State state{};
        // Per level and layer (level-major) while parts are tracked apart, else empty.
        std::vector<State> subresource_states;
        u32 num_samples = 1;
    };

    // Creates the backing at the image's own sample count.
    Image(const Vulkan::Instance& instance, const ImageInfo& info);

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    vk::Image GetImage() const {
        return backing->image.image;
    }

    // Appends the barriers that move the current backing (or the range of it) from
    // its tracked state to the one given, and tracks that state. Nothing for a part
    // already in that layout and access when that access writes nothing.
    void GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                     vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> range);

    ImageInfo info;
    vk::ImageAspectFlags aspect_mask;
    ImageFlagBits flags = ImageFlagBits::Empty;
    BackingImage* backing = nullptr;
    std::deque<BackingImage> backing_images; // entries never move while the image lives
    vk::SampleCountFlags supported_samples;
    // The texture cache's collector: the second of the last use, and the
    // collector tick at which the image last moved in the LRU order.
    u64 gc_last_use_second = 0;
    u64 lru_touched_tick = 0;
};

} // namespace VideoCore
