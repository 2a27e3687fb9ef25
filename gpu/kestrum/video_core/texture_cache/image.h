#pragma once

// One cached guest surface: its description, one backing Vulkan image per
// sample count it was used at (one current), the tracked layout, stage and
// access of the current backing (as a whole, or per level and layer once a
// part of it was moved on its own), its views, and the bookkeeping of the
// cache's lookup, coherency and collection. One thread at a time, but for
// the flag word, which changes atomically.

#include <atomic>
#include <deque>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/texture_cache/image_flags.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

using ImageId = u32;
constexpr ImageId kInvalidImageId = ~ImageId{0};
using ImageViewId = Common::SlotVector<ImageView>::Id;

// ZOV_IMAGE_OVERLAP_LOG is exactly "1": a line for every planned image copy. Read once.
bool ImageOverlapLogging();

// Queued image barriers; 32 fit without a heap allocation.
using Barriers = boost::container::small_vector<vk::ImageMemoryBarrier2, 32>;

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

    // Creates the image and its memory: dedicated memory from ZOV_VMA_DEDICATED_MB
    // MiB on (4 when unset, never for 0). Fatal on failure or over an existing image.
    void Create(const vk::ImageCreateInfo& image_ci);
    // Releases the image and its memory, if any.
    void Destroy();

    vk::Image operator*() const {
        return image;
    }

    vk::Device device;
    VmaAllocator allocator = VK_NULL_HANDLE;
    VmaAllocation allocation = VK_NULL_HANDLE;
    vk::Image image;
    vk::ImageCreateInfo image_ci;
    u64 size_bytes = 0;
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
        // Per level and layer (index layer + level * layers) while parts are
        // tracked apart, else empty.
        std::vector<State> subresource_states;
        boost::container::small_vector<ImageViewInfo, 4> image_view_infos;
        boost::container::small_vector<ImageViewId, 4> image_view_ids;
        u32 last_view = 0;
        u32 dropped_views = 0; // views taken off the lists above so far
        u32 num_samples = 1; // the guest's count, even where the host has fewer
    };

    struct Binding {
        u32 is_bound : 1;
        u32 is_target : 1;
        u32 needs_rebind : 1;
        u32 force_general : 1;
        u32 is_written : 1; // some binding of this draw writes it
        u32 : 27;
    };

    struct Usage {
        u32 texture : 1;
        u32 storage : 1;
        u32 render_target : 1;
        u32 depth_target : 1;
        u32 vo_surface : 1;
        u32 : 27;
    };

    // An image without a format gets no Vulkan image (and uid 0).
    Image(const Vulkan::Instance& instance, Vulkan::Runtime& runtime,
          Common::SlotVector<ImageView>& slot_image_views, const ImageInfo& info);

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    Image(Image&&) = default;
    Image& operator=(Image&&) = default;

    vk::Image GetImage() const {
        return backing->image.image;
    }

    // The view of the current backing with that description, made on first
    // use. With ensure_guest_samples the current backing first switches to
    // the guest's sample count when the two differ in being multisampled.
    ImageView& FindView(const ImageViewInfo& view_info, bool ensure_guest_samples);

    // Appends the barriers that move the current backing (or the range of it) from
    // its tracked state to the one given, and tracks that state. Nothing for a part
    // already in that layout whose last barrier covered these stages and accesses,
    // when neither the last access nor this one writes. A range outside the image
    // is a fatal stop.
    void GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                     vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> range);

    static inline std::atomic<u64> global_image_uid{0};

    u64 writeback_retry_tick = 0;
    ImageFlags flags = ImageFlagBits::Dirty;
    Binding binding{};
    Usage usage{};
    bool scene_proxy = false;
    VAddr track_addr = 0;
    VAddr track_addr_end = 0;
    VAddr guest_begin = 0;
    VAddr guest_end = 0;
    BackingImage* backing = nullptr;
    u64 lru_touched_tick = ~u64{0};
    u64 tick_accessed_last = 0;
    u64 gc_last_use_second = 0;
    ImageId depth_id = kInvalidImageId;
    u64 depth_uid = 0;
    u64 image_uid = 0;
    ImageInfo info;
    const Vulkan::Instance* instance;
    Vulkan::Runtime* runtime;
    Common::SlotVector<ImageView>* slot_image_views;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    vk::ImageUsageFlags usage_flags;
    vk::FormatFeatureFlags2 format_features;
    std::deque<BackingImage> backing_images; // entries never move while the image lives
    boost::container::static_vector<u64, ImageInfo::MaxMips> mip_hashes;
    u64 lru_id = 0;
    u64 hash = 0;
};

} // namespace VideoCore
