// Creating and destroying a cached image with one view: 256x256 RGBA8 images
// through Image + FindView, beside the same create infos through the raw
// vkCreateImage + vkAllocateMemory + vkBindImageMemory + vkCreateImageView
// and their destruction, on lavapipe in one run. Goal: at most 1.1x the raw time.

#include <algorithm>
#include <cstdio>
#include <deque>

#include "bench_report.h"
#include "bench_window.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace {

constexpr int kRounds = 20;
constexpr int kImages = 200;

// Nanoseconds of processor time per image: the best of several rounds.
template <typename Round>
double NsPerImage(Round round) {
    // The start value is larger than any real timing, so the first round replaces it. A round of
    // 0.002 s over 200 images gives 10,000 ns per image. The callback must handle exactly kImages
    // images, or the division is wrong.
    double best = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        // Processor time: other programs on the machine do not stretch it.
        const double start = BenchReport::ThreadSeconds();
        round();
        best = std::min(best, (BenchReport::ThreadSeconds() - start) * 1e9 / kImages);
    }
    return best;
}

VideoCore::ImageInfo Rgba8() {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.size = {256, 256, 1};
    // The pitch equals the width, so rows have no padding.
    info.pitch = 256;
    info.num_bits = 32;
    info.guest_address = 0x100000;
    // Called last, once the dimensions, pitch and bits per pixel it may depend on are set.
    info.UpdateSize();
    return info;
}

// Plain handles without a destructor: the timed round has to destroy what it creates.
struct RawImage {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
};

} // namespace

int main() {
    const Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    // Declared before the images that refer to it, so it is destroyed after them.
    Common::SlotVector<VideoCore::ImageView> views;
    const VideoCore::ImageInfo info = Rgba8();
    const VideoCore::ImageViewInfo view_info{};

    // The raw path repeats exactly what the image asks of the driver.
    VkImageCreateInfo image_ci{};
    // Each raw view's create info points at this struct, so it has to outlive the timed rounds.
    VkImageViewUsageCreateInfo view_usage{};
    {
        // A throwaway image supplies the create info, which is copied out before the block ends
        // and the probe is destroyed. The view's usage is the image's usage without the storage
        // bit.
        VideoCore::Image probe{instance, runtime, views, info};
        image_ci = probe.backing->image.image_ci;
        view_usage = {VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO, nullptr,
                      static_cast<VkImageUsageFlags>(probe.usage_flags &
                                                     ~vk::ImageUsageFlagBits::eStorage)};
    }
    const VkDevice device = instance.GetDevice();
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    VkPhysicalDeviceMemoryProperties memory_properties;
    d.vkGetPhysicalDeviceMemoryProperties(instance.GetPhysicalDevice(), &memory_properties);

    // A deque builds each image in place and never moves the earlier ones as it grows, so
    // references to them stay valid.
    std::deque<VideoCore::Image> images;
    const double cached = NsPerImage([&] {
        for (int i = 0; i < kImages; ++i) {
            VideoCore::Image& image = images.emplace_back(instance, runtime, views, info);
            image.FindView(view_info, false);
        }
        for (VideoCore::Image& image : images) {
            // An image holds only the ids of its views, while the views themselves sit in the
            // shared slot vector. They are erased first because a Vulkan view must not outlive the
            // use of its image, and because the next round would otherwise add to them.
            for (const VideoCore::ImageViewId id : image.backing->image_view_ids) {
                views.erase(id);
            }
        }
        images.clear();
    });

    // Sized once before timing, so the raw rounds pay for no vector growth and reuse the same
    // slots.
    std::vector<RawImage> raw(kImages);
    bool failed = false;
    const double driver = NsPerImage([&] {
        for (RawImage& r : raw) {
            // Failures are gathered in one flag and examined after the timing, which keeps
            // reporting out of the measured loop.
            failed |= d.vkCreateImage(device, &image_ci, nullptr, &r.image) != VK_SUCCESS;
            VkMemoryRequirements requirements;
            d.vkGetImageMemoryRequirements(device, r.image, &requirements);
            u32 type = 0;
            // Picks the lowest memory type that the image accepts and that is device-local. With
            // memoryTypeBits 0b110 and types 0 and 2 device-local, type 0 fails the first test,
            // type 1 the second, and type 2 is taken. The search needs no bound because Vulkan
            // promises such a type for every image.
            while (!(requirements.memoryTypeBits & (1u << type)) ||
                   !(memory_properties.memoryTypes[type].propertyFlags &
                     VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
                ++type;
            }
            // Each image gets an allocation of its own and is bound at offset 0.
            const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                                requirements.size, type};
            failed |= d.vkAllocateMemory(device, &allocate, nullptr, &r.memory) != VK_SUCCESS;
            failed |= d.vkBindImageMemory(device, r.image, r.memory, 0) != VK_SUCCESS;
            const VkImageViewCreateInfo view_ci{
                VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                &view_usage,
                0,
                r.image,
                VK_IMAGE_VIEW_TYPE_2D,
                image_ci.format,
                {},
                {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
            failed |= d.vkCreateImageView(device, &view_ci, nullptr, &r.view) != VK_SUCCESS;
        }
        // Destruction is a separate pass after all images exist, as on the cached side. The view
        // goes before its image, and the memory is freed once no image is bound to it.
        for (RawImage& r : raw) {
            d.vkDestroyImageView(device, r.view, nullptr);
            d.vkDestroyImage(device, r.image, nullptr);
            d.vkFreeMemory(device, r.memory, nullptr);
        }
    });
    if (failed) {
        std::fprintf(stderr, "raw image creation failed\n");
        return 1;
    }
    std::printf("per 256x256 RGBA8 image with one view, created and destroyed: Image + FindView "
                "%.0f ns, raw Vulkan %.0f ns\n",
                cached, driver);
    // Both figures are nanoseconds per image, so 1.1 means the cached path takes a tenth longer
    // than the raw one.
    std::printf("image create ratio %.3f (goal at most 1.1)\n", cached / driver);
    return 0;
}
