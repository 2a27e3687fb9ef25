/*
 * Builds the Vulkan image that backs a cached guest surface, finds or makes views of it, and works
 * out the barriers that move it between layouts. The Image constructor derives flags, usage and
 * sample count from the guest description and the host's abilities, then lets UniqueImage allocate
 * and own the result. FindView and GetBarriers both go through the backing pointer which that
 * constructor sets, so an image without a format must not reach them. GetBarriers appends to the
 * caller's list and updates the tracked state at once, so the barriers have to be recorded in the
 * order of the calls.
 */
#include "video_core/texture_cache/image.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/assert.h"
#include "common/env_readers.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "zov_stats.h"

namespace VideoCore {

namespace {

// Shader, transfer and memory writes: an access holding one always needs a barrier.
constexpr vk::AccessFlags2 WriteAccess = vk::AccessFlagBits2::eShaderWrite |
                                         vk::AccessFlagBits2::eTransferWrite |
                                         vk::AccessFlagBits2::eMemoryWrite;

// Only a read after a read in the same layout may go without one, and only when the
// last barrier already made the data visible to those stages and accesses.
bool NeedsBarrier(const Image::State& state, vk::ImageLayout layout, vk::AccessFlags2 access,
                  vk::PipelineStageFlags2 stage) {
    // A tracked eAllCommands covers whatever stage comes next; otherwise the stages asked for must
    // be a subset of the tracked ones.
    const bool stages_covered = (state.pl_stage & vk::PipelineStageFlagBits2::eAllCommands) ||
                                !(stage & ~state.pl_stage);
    // A state with no access recorded fails the second test for whatever access is asked. A write
    // on either side forces a barrier even in an unchanged layout, since the two accesses must be
    // ordered.
    return state.layout != layout || (access & ~state.access_mask) ||
           ((state.access_mask | access) & WriteAccess) || !stages_covered;
}

// Allocations of at least this many bytes get memory of their own.
u64 DedicatedFrom() {
    static const u64 bytes = [] {
        // A negative setting is clamped to 0 before the cast, which would otherwise turn it into a
        // huge threshold. The default of 4 gives 4 << 20 = 4194304 bytes.
        const int mib = Common::EnvNumber("ZOV_VMA_DEDICATED_MB", 4);
        return static_cast<u64>(std::max(mib, 0)) << 20;
    }();
    return bytes;
}

} // namespace

bool ImageOverlapLogging() {
    static const bool enabled = [] {
        const char* value = std::getenv("ZOV_IMAGE_OVERLAP_LOG");
        // The null test must come first: building a string_view from a null pointer is undefined.
        return value != nullptr && std::string_view{value} == "1";
    }();
    return enabled;
}

UniqueImage::UniqueImage(vk::Device device_, VmaAllocator allocator_)
    : device{device_}, allocator{allocator_} {}

UniqueImage::~UniqueImage() {
    Destroy();
}

// Device and allocator are copied but the handles are taken, so the source's destructor finds no
// image and the memory keeps a single owner.
UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : device{other.device}, allocator{other.allocator},
      allocation{std::exchange(other.allocation, VK_NULL_HANDLE)},
      image{std::exchange(other.image, {})}, image_ci{other.image_ci},
      size_bytes{std::exchange(other.size_bytes, 0)} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    // Without this test a self-move would destroy the very image it should keep.
    if (this != &other) {
        // The old image must go before the members change, because its release needs the allocator
        // it came from.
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
    ASSERT_MSG(!image, "Creating an image over an existing one");
    // This copy is shallow: a pNext chain or queue family list still belongs to the caller and may
    // be gone once Create returns.
    image_ci = create_info;
    VmaAllocationCreateInfo alloc_info{};
    // With this flag the allocator reports failure rather than exceed the memory budget, and the
    // assertion below then stops the program.
    alloc_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    // The size is asked from the create info before an image exists, because the choice of
    // dedicated memory is part of the allocation request. The colour aspect passed here matters
    // just for disjoint multi-planar images or DRM-modifier tiling.
    if (device && DedicatedFrom() != 0) {
        const vk::DeviceImageMemoryRequirements requirements_info{
            &image_ci, vk::ImageAspectFlagBits::eColor};
        const vk::MemoryRequirements2 requirements =
            device.getImageMemoryRequirements(requirements_info);
        if (requirements.memoryRequirements.size >= DedicatedFrom()) {
            alloc_info.flags |= VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT;
        }
    }
    const VkImageCreateInfo& raw_info = image_ci;
    VkImage raw_image = VK_NULL_HANDLE;
    VmaAllocationInfo info{};
    const VkResult result =
        vmaCreateImage(allocator, &raw_info, &alloc_info, &raw_image, &allocation, &info);
    ASSERT_MSG(result == VK_SUCCESS, "Failed allocating image with error {}",
               vk::to_string(vk::Result{result}));
    image = raw_image;
    // This is the size of the allocation, which can exceed what the image needs. Destroy subtracts
    // the same stored number, so the global counter balances.
    size_bytes = info.size;
    ZovStats::vk_image_bytes += size_bytes;
}

void UniqueImage::Destroy() {
    if (image) {
        ZovStats::vk_image_bytes -= size_bytes;
        vmaDestroyImage(allocator, image, allocation);
    }
    // Clearing the handles makes Destroy repeatable: a second call, or the destructor after an
    // explicit one, finds nothing to release.
    image = vk::Image{};
    allocation = VK_NULL_HANDLE;
    size_bytes = 0;
}

Image::Image(const Vulkan::Instance& instance_, Vulkan::Runtime& runtime_,
             Common::SlotVector<ImageView>& slot_image_views_, const ImageInfo& info_)
    : guest_begin{info_.guest_address}, guest_end{info_.guest_address + info_.guest_size},
      info{info_}, instance{&instance_}, runtime{&runtime_}, slot_image_views{&slot_image_views_} {
    const ZovStats::Timer timer{ZovStats::t_image_create};
    if (info.pixel_format == vk::Format::eUndefined) {
        // The backing pointer stays null and no level hashes are set up, so GetImage would
        // dereference null on such an image.
        return;
    }
    // fetch_add returns the old value, so the first image gets 1 and 0 stays free to mean that
    // there is none.
    image_uid = global_image_uid.fetch_add(1) + 1;
    mip_hashes.resize(info.resources.levels, 0);

    // Mutable format allows views in other formats. Extended usage allows usages that the image's
    // own format lacks, as long as the view's format has them.
    vk::ImageCreateFlags create_flags =
        vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;
    if (info.props.is_volume) {
        // This lets slices of the volume be viewed as layers of a 2D array, for instance to render
        // into them.
        create_flags |= vk::ImageCreateFlagBits::e2DArrayCompatible;
        if (instance->Is2dViewOf3dSupported()) {
            create_flags |= vk::ImageCreateFlagBits::e2DViewCompatibleEXT;
        }
    }

    using Usage = vk::ImageUsageFlagBits;
    vk::ImageUsageFlags usage_bits = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled;
    // Compressed formats cannot be colour attachments. Their storage use goes through views in an
    // uncompressed format with one texel per block, which the flag below permits.
    if (info.props.is_block) {
        usage_bits |= Usage::eStorage;
        if (instance->IsBlockTexelViewSupported()) {
            create_flags |= vk::ImageCreateFlagBits::eBlockTexelViewCompatible;
        }
    } else if (info.props.is_depth) {
        usage_bits |= Usage::eDepthStencilAttachment;
    } else {
        usage_bits |= Usage::eStorage | Usage::eColorAttachment;
        if (instance->IsAttachmentFeedbackLoopLayoutSupported()) {
            usage_bits |= Usage::eAttachmentFeedbackLoopEXT;
        }
    }
    usage_flags = usage_bits;
    using Feature = vk::FormatFeatureFlagBits2;
    // Storage is left out of the features demanded here, so a format is not passed over for
    // lacking it.
    format_features = Feature::eSampledImage | Feature::eTransferSrc | Feature::eTransferDst;
    if (usage_flags & Usage::eColorAttachment) {
        format_features |= Feature::eColorAttachment;
    }
    if (usage_flags & Usage::eDepthStencilAttachment) {
        format_features |= Feature::eDepthStencilAttachment;
    }
    if (info.props.is_depth) {
        // GetBarriers uses this mask for its barriers, so a combined format has to name both
        // aspects to be moved as a whole.
        aspect_mask = vk::ImageAspectFlagBits::eDepth;
        if (info.props.has_stencil) {
            aspect_mask |= vk::ImageAspectFlagBits::eStencil;
        }
    }

    const vk::Format host_format = instance->GetSupportedFormat(info.pixel_format, format_features);
    const vk::ImageType image_type = Vulkan::ConvertImageType(info.type);

    // The sample counts depend on this exact mix of format, type, usage and flags, so the query
    // has to follow the choices above.
    const auto properties = instance->GetPhysicalDevice().getImageFormatProperties(
        host_format, image_type, vk::ImageTiling::eOptimal, usage_flags, create_flags);
    if (properties.result == vk::Result::eSuccess) {
        supported_samples = properties.value.sampleCounts;
    } else {
        if (properties.result == vk::Result::eErrorFormatNotSupported) {
            LOG_ERROR("Render.Vulkan", "image format {} type {} is not supported (flags {}, usage {})",
                      vk::to_string(host_format), vk::to_string(image_type),
                      vk::to_string(create_flags), vk::to_string(usage_flags));
        }
        // Creation still goes ahead after a failed query, but with one sample.
        supported_samples = vk::SampleCountFlagBits::e1;
    }

    u32 samples = info.num_samples;
    // Halves the count until the host supports it: 8 samples on a host with 1 and 4 become 4. At 1
    // the loop ends without a test.
    while (samples >= 2 && !(supported_samples & Vulkan::LiverpoolToVK::RawNumSamples(samples))) {
        samples /= 2;
    }

    BackingImage& first = backing_images.emplace_back();
    // A deque keeps its elements in place when more are appended at the end, so this pointer
    // survives further backings.
    backing = &first;
    // FindView compares this with the guest's count; storing the reduced host count could make it
    // ask for a switch without need.
    first.num_samples = info.num_samples;
    first.image = UniqueImage{instance->GetDevice(), instance->GetAllocator()};
    first.image.Create(vk::ImageCreateInfo{
        create_flags,
        image_type,
        host_format,
        vk::Extent3D{info.size.width, info.size.height, info.size.depth},
        info.resources.levels,
        // Vulkan has no arrays of volumes; a merged description may still claim layers.
        image_type == vk::ImageType::e3D ? 1 : info.resources.layers,
        Vulkan::LiverpoolToVK::RawNumSamples(samples),
        vk::ImageTiling::eOptimal,
        usage_flags,
        vk::SharingMode::eExclusive,
        {},
        vk::ImageLayout::eUndefined,
    });

    Vulkan::SetObjectName(instance->GetDevice(), first.image.image,
                          "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}", info.size.width,
                          info.size.height, info.size.depth, AmdGpu::NameOf(info.tile_mode),
                          vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                          info.resources.layers, info.resources.levels, info.num_samples);
}

ImageView& Image::FindView(const ImageViewInfo& view_info, bool ensure_guest_samples) {
    // What counts is whether both are multisampled, not the exact number: 4 against 8 causes no
    // switch. This must precede the reference below, since the switch can change which backing is
    // current.
    if (ensure_guest_samples && (backing->num_samples >= 2) != (info.num_samples >= 2)) {
        runtime->SetBackingSamples(this, info.num_samples, true);
    }
    BackingImage& current = *backing;
    // The bound test covers an empty list as well as one that has shrunk since last_view was
    // stored.
    if (current.last_view < current.image_view_infos.size() &&
        current.image_view_infos[current.last_view] == view_info) {
        return (*slot_image_views)[current.image_view_ids[current.last_view]];
    }
    for (u32 i = 0; i < current.image_view_infos.size(); ++i) {
        if (current.image_view_infos[i] == view_info) {
            // Repeated lookups of the same view then succeed on the test above without a scan.
            current.last_view = i;
            return (*slot_image_views)[current.image_view_ids[i]];
        }
    }
    Common::SlotVector<ImageView>& views = *slot_image_views;
    const ImageViewId id = views.insert(*instance, view_info, *this);
    // Both lists must grow together, because a position in one is used to index the other.
    current.image_view_infos.push_back(view_info);
    current.image_view_ids.push_back(id);
    return views[id];
}

void Image::GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                        vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> range) {
    BackingImage& current = *backing;
    const u32 levels = info.resources.levels;
    const u32 layers = info.resources.layers;
    const State target{dst_stage, dst_mask, dst_layout};
    const auto barrier = [&](const State& from, u32 level, u32 level_count, u32 layer,
                             u32 layer_count) {
        // The source half comes from the tracked state and the target half from the caller.
        // Ignored queue families mean that no ownership transfer takes place.
        barriers.push_back(vk::ImageMemoryBarrier2{
            from.pl_stage, from.access_mask, dst_stage, dst_mask, from.layout, dst_layout,
            VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, current.image.image,
            vk::ImageSubresourceRange{aspect_mask, level, level_count, layer, layer_count}});
    };

    if (range) {
        // Counts are compared by subtraction because base plus count could wrap in 32 bits.
        // VK_REMAINING_* counts fail here too, so callers must pass real ones.
        ASSERT_MSG(range->base.level < levels && range->extent.levels <= levels - range->base.level &&
                       range->base.layer < layers &&
                       range->extent.layers <= layers - range->base.layer,
                   "Barrier range levels {}+{} layers {}+{} outside an image of {} levels and {} "
                   "layers",
                   range->base.level, range->extent.levels, range->base.layer,
                   range->extent.layers, levels, layers);
    }
    // The steady case, a uniform image read again as it was last read: every
    // part of it, whatever the range, is already there.
    if (current.subresource_states.empty() &&
        !NeedsBarrier(current.state, dst_layout, dst_mask, dst_stage)) {
        // The tracked state stays as it is, so a narrower read does not shrink the stages and
        // accesses already covered.
        return;
    }
    const bool whole = !range || (range->base.level == 0 && range->base.layer == 0 &&
                                  range->extent.levels == levels && range->extent.layers == layers);

    // One barrier is enough while the parts share a state. The test above has already shown that
    // it is needed.
    if (whole && current.subresource_states.empty()) {
        barrier(current.state, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
        current.state = target;
        return;
    }
    if (current.subresource_states.empty()) {
        // On the first partial move each part inherits the state of the whole: 3 levels of 2
        // layers give 6 equal entries.
        current.subresource_states.assign(std::size_t{levels} * layers, current.state);
    }
    const SubresourceRange visited = whole ? SubresourceRange{{0, 0}, {levels, layers}} : *range;
    for (u32 level = visited.base.level; level < visited.base.level + visited.extent.levels;
         ++level) {
        for (u32 layer = visited.base.layer; layer < visited.base.layer + visited.extent.layers;
             ++layer) {
            // Layers run fastest: with 6 layers, level 2 and layer 3 are entry 2 * 6 + 3 = 15.
            State& state = current.subresource_states[std::size_t{level} * layers + layer];
            if (NeedsBarrier(state, dst_layout, dst_mask, dst_stage)) {
                barrier(state, level, 1, layer, 1);
                state = target;
            }
        }
    }
    if (whole) {
        // Every part is in one state again: track the image as a whole.
        current.subresource_states.clear();
    }
    // While parts are tracked apart this is just the latest target; the list decides, since both
    // short paths above require it to be empty.
    current.state = target;
}

} // namespace VideoCore
