/*
 * Keeps one host image per display buffer address and fills it from guest memory each time the
 * buffer is shown. Registering only records a buffer's attributes; the image and its view are made
 * on the first refresh. Each refresh then copies the guest's bytes into a staging buffer, records
 * an upload from there, and hands back the image and view, which the cache still owns. The mutex
 * covers the lookup in the address table, not the image work that follows.
 */
#include "video_core/renderer_vulkan/vk_display_images.h"

#include <array>
#include <cstring>

#include "common/logging/log.h"
#include "common/slot_vector.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {

// Until the first refresh the image is null and the format undefined; a registered entry holds
// attributes only.
struct DisplayImageCache::Entry {
    Libraries::VideoOut::BufferAttribute attribute{};
    vk::Format format = vk::Format::eUndefined;
    std::unique_ptr<VideoCore::Image> image;
    vk::UniqueImageView view;
};

namespace {

// Compares just the fields that decide the memory layout; other attribute differences are ignored.
bool SameShape(const Libraries::VideoOut::BufferAttribute& a,
               const Libraries::VideoOut::BufferAttribute& b) {
    return a.width == b.width && a.height == b.height && a.pitch_in_pixel == b.pitch_in_pixel &&
           a.tiling_mode == b.tiling_mode;
}

} // namespace

DisplayImageCache::DisplayImageCache(const Instance& instance_, Runtime& runtime_)
    : instance{instance_}, runtime{runtime_},
      image_views{std::make_unique<Common::SlotVector<VideoCore::ImageView>>()} {}

// Defaulted here because the entry and slot vector types are incomplete in the header, where their
// owning pointers could not be destroyed.
DisplayImageCache::~DisplayImageCache() = default;

void DisplayImageCache::SetGuestReader(GuestReader reader_) {
    reader = reader_;
}

// May come before or after the first refresh of an address: whichever is first creates the entry,
// and registering again overwrites its attributes.
void DisplayImageCache::Register(const Libraries::VideoOut::BufferAttributeGroup& group,
                                 VAddr address) {
    std::scoped_lock lock{mutex};
    auto& entry = entries[address];
    if (!entry) {
        entry = std::make_unique<Entry>();
    }
    entry->attribute = group.attrib;
}

DisplayImageCache::Shown DisplayImageCache::Refresh(
    const Libraries::VideoOut::BufferAttribute& attribute, VAddr address, vk::Format view_format) {
    Entry* entry = nullptr;
    {
        std::scoped_lock lock{mutex};
        auto& slot = entries[address];
        if (!slot) {
            slot = std::make_unique<Entry>();
        }
        // The raw pointer stays good after the lock is released: entries are held by unique_ptr,
        // so a rehash of the table moves the pointers and not the entries, and nothing here erases
        // one.
        entry = slot.get();
    }
    // The image is made in the format it is viewed in: the guest's bytes
    // upload unchanged and need no format-mutable image.
    if (!entry->image || entry->format != view_format || !SameShape(entry->attribute, attribute)) {
        if (entry->image) {
            // Work recorded before may still read the old image.
            runtime.GetScheduler().DeferOperation(
                [image = std::move(entry->image), view = std::move(entry->view)]() mutable {
                    // The view goes first, since it refers to the image.
                    view.reset();
                    image.reset();
                });
        }
        VideoCore::ImageInfo info{};
        info.pixel_format = view_format;
        info.type = AmdGpu::ImageType::Color2D;
        info.size = {attribute.width, attribute.height, 1};
        info.pitch = attribute.pitch_in_pixel;
        info.num_bits = 32;
        info.guest_address = address;
        // Four bytes per pixel, matching the 32 bits above, over the full pitch: 1920 by 1080
        // gives 8294400 bytes. The size is widened to 64 bits before multiplying.
        info.guest_size = u64{attribute.pitch_in_pixel} * attribute.height * 4;
        entry->image = std::make_unique<VideoCore::Image>(instance, runtime, *image_views, info);
        // Only sampled: the image's storage usage does not hold for sRGB views.
        const vk::ImageViewUsageCreateInfo view_usage{vk::ImageUsageFlagBits::eSampled};
        // The swizzle forces alpha to one, so the buffer is sampled as opaque whatever its alpha
        // bytes hold.
        entry->view = Check<"create display image view">(instance.GetDevice().createImageViewUnique(
            vk::ImageViewCreateInfo{{},
                                    entry->image->GetImage(),
                                    vk::ImageViewType::e2D,
                                    view_format,
                                    {vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eIdentity,
                                     vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eOne},
                                    {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
                                    &view_usage}));
        SetObjectName(instance.GetDevice(), entry->view.get(), "Display buffer {:#x}", address);
        entry->format = view_format;
        entry->attribute = attribute;
        // Checked only when an image is built, so the warning does not repeat at each flip.
        if (attribute.tiling_mode != Libraries::VideoOut::TilingMode::Linear) {
            LOG_WARNING("Render.Vulkan",
                        "Display buffer {:#x} is tiled; it is read as linear rows until the "
                        "texture cache detiles it",
                        address);
        }
    }

    const u64 bytes = entry->image->info.guest_size;
    const StagingBufferRef staging =
        runtime.GetStagingPool().Request(bytes, VideoCore::MemoryType::HostUncached);
    if (reader != nullptr) {
        reader(address, staging.mapped, bytes);
    } else {
        // With no reader set the image is filled with zeros, not with whatever the staging memory
        // held before.
        std::memset(staging.mapped, 0, bytes);
    }
    // The flush must follow the write and precede the copy, so that the device sees the new bytes.
    staging.Flush();
    // The row length is the pitch, while the extent is the visible width: with a pitch of 2048 and
    // a width of 1920, the last 128 pixels of each row are skipped.
    const std::array copy{vk::BufferImageCopy{
        staging.offset, attribute.pitch_in_pixel, attribute.height,
        vk::ImageSubresourceLayers{vk::ImageAspectFlagBits::eColor, 0, 0, 1}, vk::Offset3D{},
        vk::Extent3D{attribute.width, attribute.height, 1}}};
    runtime.UploadImage(entry->image.get(), staging.buffer, copy);
    // Both are borrowed from the entry, so the caller must not destroy them or keep them past a
    // refresh that replaces the image.
    return {entry->image.get(), *entry->view};
}

} // namespace Vulkan
