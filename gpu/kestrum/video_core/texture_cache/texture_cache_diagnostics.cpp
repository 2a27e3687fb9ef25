// Diagnostics that change nothing in the cache: raw dumps of the images at
// an address, a one-line description of the images over a range, and
// statistics of image read-backs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache_walk.h"

namespace VideoCore {

namespace {

// ZOV_DOWNLOAD_STATS present: counts per image in windows of 5 s. Only
// ProcessDownloadImages updates them, under its lock.
struct DownloadStats {
    using Key = std::tuple<VAddr, u32, u32, u32>; // address, width, height, bits
    // Ordered by address first, which gives the stable sort in NoteDownload its order among equal
    // counts.
    std::map<Key, u64> counts;
    u64 total = 0;
    std::optional<std::chrono::steady_clock::time_point> window_start;
};

// Looks the variable up once per process; its value does not matter, so even an empty one enables
// the statistics. Null means disabled, and the counters are then not even constructed.
DownloadStats* Stats() {
    static const bool enabled = std::getenv("ZOV_DOWNLOAD_STATS") != nullptr;
    if (!enabled) {
        return nullptr;
    }
    static DownloadStats stats;
    return &stats;
}

} // namespace

// Prints and writes out each image that starts exactly at the address. The cache lock covers only
// the lookup, because the loop below waits for the GPU once per image. The collected ids must
// therefore stay valid until the function returns.
void TextureCache::DumpImagesAt(VAddr address, const char* folder) {
    boost::container::small_vector<ImageId, 4> ids;
    {
        CacheLock lock{*this};
        if (const auto* entry = page_table.Find(address >> PageTraits::PageBits)) {
            for (const ImageId id : *entry) {
                const ImageInfo& info = slot_images[id].info;
                // The page entry also lists images that merely overlap this page; those starting
                // elsewhere are left out.
                if (info.guest_address == address) {
                    ids.push_back(id);
                }
            }
        }
    }
    std::printf("Image dump %#llx: %zu images\n", static_cast<unsigned long long>(address),
                ids.size());
    for (std::size_t n = 0; n < ids.size(); ++n) {
        Image& image = slot_images[ids[n]];
        const ImageInfo& info = image.info;
        const std::string format = vk::to_string(info.pixel_format);
        const bool depth = info.props.is_depth;
        std::printf("  image %u: %s %ux%u tile %u, flags %#x, layers %u, mips %u, %s\n",
                    ids[n], format.c_str(), info.size.width, info.size.height,
                    static_cast<u32>(info.tile_mode), static_cast<u32>(image.flags.Load()),
                    info.resources.layers, info.resources.levels, depth ? "depth" : "color");
        // Bytes of level 0 of one layer, tightly packed. Block formats count 4x4 blocks, rounded
        // up: 10x10 texels at 64 bits per block give 3 * 3 * 64 / 8 = 72 bytes. Depth is taken as
        // 4 bytes per texel whatever num_bits says.
        const u64 size = info.props.is_block
                             ? u64{(info.size.width + 3) / 4} * ((info.size.height + 3) / 4) *
                                   info.num_bits / 8
                             : u64{info.size.width} * info.size.height *
                                   (depth ? 4 : info.num_bits / 8);
        if (size == 0) {
            continue;
        }
        Vulkan::StagingBufferPool& pool = runtime.GetStagingPool();
        const Vulkan::StagingBufferRef staging =
            size <= Vulkan::StagingBufferPool::BLOCK_SIZE
                ? pool.Request(size, MemoryType::HostCached, 16)
                : pool.RequestLarge(size, MemoryType::HostCached, false);
        // Row length and image height of 0 mean tightly packed in Vulkan, which matches the size
        // above. Only level 0 of layer 0 is copied, although the line printed before names all
        // layers and levels.
        const vk::BufferImageCopy region{
            staging.offset,
            0,
            0,
            {depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            {0, 0, 0},
            {info.size.width, info.size.height, 1},
        };
        runtime.DownloadImage(&image, staging.buffer, {&region, 1});
        // The mapped bytes may be read only after the GPU has finished the copy and the host's
        // cached view of them has been invalidated, in this order.
        scheduler.Finish();
        staging.Invalidate();
        // The index n keeps apart images that share address, extent and format.
        const std::string path = fmt::format("{}/img_{:x}_{}_{}x{}_{}.raw", folder, address, n,
                                             info.size.width, info.size.height, format);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) {
            continue; // a dump that cannot be written is skipped
        }
        std::fwrite(staging.mapped, 1, size, file);
        std::fclose(file);
    }
    std::fflush(stdout);
}

// Tries the lock instead of waiting for it, so a caller is never blocked here; when another thread
// holds the mutex, the text says that nothing was looked up.
std::string TextureCache::DescribeImagesIn(VAddr address, u64 size) {
    std::unique_lock lock{mutex, std::try_to_lock};
    if (!lock.owns_lock()) {
        return " [images: not looked up]";
    }
    std::string text;
    u32 count = 0;
    ForEachImageInRegion(address, size, [&](ImageId, Image& image) {
        // Counting goes on past the third image so that the rest can be summed up: five images
        // give three descriptions and "+2 more".
        if (++count > 3) {
            return;
        }
        const ImageInfo& info = image.info;
        text += fmt::format(" [image {:#x}+{:#x} {}x{} fmt {} tile {}{}{}]", info.guest_address,
                            info.guest_size, info.size.width, info.size.height,
                            static_cast<u32>(info.pixel_format),
                            static_cast<u32>(info.tile_mode),
                            image.usage.render_target ? " RT" : "",
                            True(image.flags & ImageFlagBits::GpuModified) ? " gpu" : "");
    });
    if (count > 3) {
        text += fmt::format(" +{} more", count - 3);
    }
    return text;
}

// Counts a queued image before DownloadImageMemory handles it, and like that method passes over
// images without GpuModified.
void TextureCache::NoteDownload(ImageId id) {
    DownloadStats* stats = Stats();
    const Image& image = slot_images[id];
    if (stats == nullptr || !True(image.flags & ImageFlagBits::GpuModified)) {
        return;
    }
    const ImageInfo& info = image.info;
    ++stats->counts[{info.guest_address, info.size.width, info.size.height, info.num_bits}];
    ++stats->total;
    // The collector's clock, which tests replace.
    const auto now = collector_hooks.now();
    // The first counted download opens the window, and only a counted download can close it. A
    // window may thus last longer than 5 s, which is why the report prints the time really
    // elapsed.
    if (!stats->window_start) {
        stats->window_start = now;
    }
    const auto elapsed = now - *stats->window_start;
    if (elapsed < std::chrono::seconds{5}) {
        return;
    }
    std::vector<std::pair<u64, DownloadStats::Key>> sorted;
    for (const auto& [key, count] : stats->counts) {
        sorted.emplace_back(count, key);
    }
    // Most frequent first; the report below shows at most six entries, while its head line still
    // gives the number of all images.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string line = fmt::format("Downloads: {} in {:.1f} s ({} images)", stats->total,
                                   std::chrono::duration<double>(elapsed).count(), sorted.size());
    for (std::size_t i = 0; i < sorted.size() && i < 6; ++i) {
        const auto& [count, key] = sorted[i];
        const auto& [address, width, height, bits] = key;
        line += fmt::format("; {}x {}x{} {}bpp @{:x}", count, width, height, bits, address);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    stats->counts.clear();
    stats->total = 0;
    // The next window starts at this report, not at the next download, so idle time in between
    // belongs to it.
    stats->window_start = now;
}

} // namespace VideoCore
