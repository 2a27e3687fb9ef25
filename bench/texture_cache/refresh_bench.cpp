// Refreshing a CPU-written 2048x2048 32-bit Thin2DThin texture from guest
// memory to GPU completion: the texture cache's UpdateImage (staging of the
// guest bytes, detiling on the GPU, copy into the image) beside the same work
// in raw Vulkan (memcpy into a mapped buffer, a dispatch of the same detile
// shader, the same copy into an image, one submission and its wait). Each
// way is also timed in two pieces: the work on the calling thread before the
// submission, and the submission with its wait. Run under an X server.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cache_bench_support.h"
#include "guest_pages.h"
#include "null_rasterizer.h"
#include "raw_detile_upload.h"

namespace {

using CacheBench::Seconds;

constexpr u32 kSide = 2048;
constexpr u64 kBytes = u64{kSide} * kSide * 4;
constexpr VAddr kTexture = GuestPages::kBase;

VideoCore::ImageInfo TextureInfo() {
    VideoCore::ImageInfo info = CacheBench::Rgba8Info(kTexture, kSide, kSide);
    info.tile_mode = AmdGpu::TileMode::Thin2DThin;
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.props.is_tiled = 1;
    info.UpdateSize();
    return info;
}

} // namespace

int main() {
    CacheBench::Setup<TestSupport::NullRasterizer> setup;
    const VideoCore::ImageInfo info = TextureInfo();
    GuestPages::Map(kTexture, info.guest_size);
    u8* guest = reinterpret_cast<u8*>(kTexture);

    VideoCore::TextureCache::ImageDesc desc{};
    desc.info = info;
    const VideoCore::ImageId id = setup.textures.FindImage(desc);
    u8 fill = 0;
    // The game writes the texture: the write reaches the cache as a fault
    // would (the image stops watching its pages), then the bytes change.
    const auto cpu_write = [&] {
        setup.textures.InvalidateMemory(kTexture, info.guest_size);
        std::memset(guest, ++fill, info.guest_size);
    };
    // Seconds of each way's two pieces, run by run.
    std::array<std::vector<double>, 2> cache_pieces;
    std::array<std::vector<double>, 2> raw_pieces;
    const auto timed = [](std::array<std::vector<double>, 2>& pieces, auto&& first,
                          auto&& second) {
        const auto start = std::chrono::steady_clock::now();
        first();
        const double first_seconds = Seconds(start);
        second();
        const double seconds = Seconds(start);
        pieces[0].push_back(first_seconds);
        pieces[1].push_back(seconds - first_seconds);
        return seconds;
    };
    const auto cache_refresh = [&] {
        cpu_write();
        return timed(
            cache_pieces, [&] { setup.textures.UpdateImage(id); },
            [&] { setup.scheduler.Finish(); });
    };

    const VideoCore::UniqueImage raw_image = CacheBench::RawImage(setup.instance, kSide, kSide);
    RawDetileUpload raw{setup.instance, info, *raw_image};
    const auto raw_refresh = [&] {
        cpu_write();
        return timed(raw_pieces, [&] { raw.Stage(guest); }, [&] { raw.Transfer(); });
    };

    // Warm both (pipelines, staging ring), then take turns.
    cache_refresh();
    raw_refresh();
    cache_pieces = {};
    raw_pieces = {};
    const auto [cache_seconds, raw_seconds] = CacheBench::MediansInTurns(
        16, [&](int) { return cache_refresh(); }, [&](int) { return raw_refresh(); });
    std::printf("2048x2048 32-bit Thin2DThin: texture cache refresh %.2f ms, raw detile and "
                "upload %.2f ms\n",
                cache_seconds * 1e3, raw_seconds * 1e3);
    const auto ms = [](std::vector<double>& seconds) {
        return BenchReport::Median(std::move(seconds)) * 1e3;
    };
    std::printf("  texture cache: UpdateImage %.2f ms (page watch, recording, level hashes; "
                "the copy workers stage the bytes meanwhile), Finish %.2f ms\n",
                ms(cache_pieces[0]), ms(cache_pieces[1]));
    std::printf("  raw: memcpy %.2f ms, recording, submission and wait %.2f ms\n",
                ms(raw_pieces[0]), ms(raw_pieces[1]));
    std::printf("texture cache refresh ratio %.2f (goal at most 1.25)\n",
                cache_seconds / raw_seconds);
    return 0;
}
