#pragma once

// A texture cache on lavapipe over guest direct memory whose page manager
// sends write faults to the cache's InvalidateMemory (8 bytes at the fault),
// as the rasterizer does; with helpers for linear images and GPU clears.

#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "guest_pages.h"
#include "lavapipe_device.h"
#include "null_rasterizer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace CoherencyTest {

class WriteFaultRasterizer : public TestSupport::NullRasterizer {
public:
    bool OnWriteFault(VAddr address, bool, u64) override {
        VideoCore::TextureCache* target = cache.load();
        if (target == nullptr) {
            return false;
        }
        ++faults;
        target->InvalidateMemory(address, 8);
        return true;
    }
    std::atomic<VideoCore::TextureCache*> cache{nullptr};
    std::atomic<int> faults{0};
};

// side x side texels of bytes_per_texel, linear, one level.
inline VideoCore::ImageInfo LinearInfo(VAddr address, u32 side,
                                       vk::Format format = vk::Format::eR8G8B8A8Unorm,
                                       u32 bytes_per_texel = 4) {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = format;
    info.num_bits = bytes_per_texel * 8;
    info.size = {side, side, 1};
    info.pitch = side;
    info.resources = {1, 1};
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.mips_layout[0] = {side * side * bytes_per_texel, side, side, 0};
    info.guest_address = address;
    info.guest_size = side * side * bytes_per_texel;
    return info;
}

class Fixture : public testing::Test {
protected:
    using ImageDesc = VideoCore::TextureCache::ImageDesc;
    using BindingType = VideoCore::TextureCache::BindingType;

    Fixture() {
        rasterizer.cache = &texture_cache;
    }
    ~Fixture() override {
        rasterizer.cache = nullptr;
    }
    void TearDown() override {
        scheduler.Finish();
        texture_cache.FinishDownloads();
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Fills the image's (mapped) bytes with fill and makes it a clean, watched
    // image; a render target is queued for read-back.
    VideoCore::ImageId Tracked(const VideoCore::ImageInfo& info, u8 fill,
                               BindingType type = BindingType::Texture) {
        std::memset(reinterpret_cast<void*>(info.guest_address), fill, info.guest_size);
        return Bind(info, type);
    }

    // Looks the image up and binds it as type.
    VideoCore::ImageId Bind(const VideoCore::ImageInfo& info, BindingType type) {
        ImageDesc desc{};
        desc.info = info;
        desc.view_info.format = info.pixel_format;
        desc.type = type;
        const VideoCore::ImageId id = texture_cache.FindImage(desc);
        if (type == BindingType::RenderTarget) {
            texture_cache.FindRenderTarget(id, desc); // queues it for read-back
        } else {
            texture_cache.UpdateImage(id);
        }
        return id;
    }

    void Clear(VideoCore::ImageId id, const vk::ClearColorValue& colour) {
        runtime.ClearImage(&texture_cache.GetImage(id), {}, vk::ClearValue{colour});
    }

    static std::vector<u8> Bytes(VAddr address, u64 size) {
        const u8* bytes = reinterpret_cast<const u8*>(address);
        return {bytes, bytes + size};
    }

    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    WriteFaultRasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    VideoCore::BufferCache cache{instance, scheduler, runtime, nullptr, texture_cache,
                                 page_manager};
    VideoCore::TextureCache texture_cache{instance, scheduler, runtime, nullptr, cache,
                                          page_manager};
};

} // namespace CoherencyTest
