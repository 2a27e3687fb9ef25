/*
 * Prints overlap decisions as pairs of lines on standard output, the first with the decision and
 * both images, the second with their tiling. A call passes the logging switch, then either the
 * width filter or the sampling rule, and only then formats text. The decisions share one atomic
 * counter, whose value labels the printed line. The filter width is read from the environment once
 * and kept.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "video_core/texture_cache/texture_cache_overlap.h"

namespace VideoCore {

namespace {

// Relaxed increments suffice: the number has to be unique, but it orders no other memory.
std::atomic<u64> trace_counter{0};

// ZOV_IMAGE_OVERLAP_WIDTH as an unsigned decimal number; 0 when unset or not one.
u32 TraceWidth() {
    // Initialised on the first call; later changes to the environment have no effect.
    static const u32 width = [] {
        const char* value = std::getenv("ZOV_IMAGE_OVERLAP_WIDTH");
        if (value == nullptr || *value == '\0') {
            return 0u;
        }
        char* end = nullptr;
        const unsigned long parsed = std::strtoul(value, &end, 10);
        // The whole text has to be consumed: "64" gives 64, "64px" gives 0. The minus sign is
        // tested because strtoul accepts it and wraps the value.
        return *end == '\0' && value[0] != '-' ? static_cast<u32>(parsed) : 0u;
    }();
    return width;
}

} // namespace

void TraceOverlap(const ImageInfo& request, TextureCache::BindingType binding, ImageId id,
                  const Image* candidate, std::string_view action, std::string_view reason,
                  int mip, int slice) {
    if (!ImageOverlapLogging() || action == "reuse") {
        return;
    }
    const u32 width = TraceWidth();
    u64 n = 0;
    if (width != 0) {
        // A decision dropped by the width filter takes no number, so filtered output counts
        // without gaps.
        if (request.size.width != width &&
            (candidate == nullptr || candidate->info.size.width != width)) {
            return;
        }
        n = trace_counter.fetch_add(1, std::memory_order_relaxed);
    } else {
        n = trace_counter.fetch_add(1, std::memory_order_relaxed);
        // Numbers 0 to 511 print, then 1024, 2048 and so on. Skipped decisions still use up
        // numbers.
        if (n >= 512 && n % 1024 != 0) {
            return;
        }
    }
    // Without a candidate: an empty 1x1 linear surface without a format.
    static const ImageInfo none{};
    const ImageInfo& cand = candidate != nullptr ? candidate->info : none;
    const std::string req_fmt = vk::to_string(request.pixel_format);
    const std::string cand_fmt = vk::to_string(cand.pixel_format);
    // The string views need not end in a zero byte, so their lengths are passed as precision.
    std::printf(
        "TextureDiag overlap[%llu]: action=%.*s reason=%.*s req_addr=0x%llx req_size=%llu "
        "req_fmt=%s req=%ux%ux%u mips=%u layers=%u type=%llu binding=%u candidate=%u "
        "cand_addr=0x%llx cand_size=%llu cand_fmt=%s cand=%ux%ux%u cand_mips=%u "
        "cand_layers=%u cand_type=%llu bound=%u target=%u view_mip=%d view_slice=%d\n",
        static_cast<unsigned long long>(n), static_cast<int>(action.size()), action.data(),
        static_cast<int>(reason.size()), reason.data(),
        static_cast<unsigned long long>(request.guest_address),
        static_cast<unsigned long long>(request.guest_size), req_fmt.c_str(), request.size.width,
        request.size.height, request.size.depth, request.resources.levels,
        request.resources.layers, static_cast<unsigned long long>(request.type),
        static_cast<u32>(binding), id, static_cast<unsigned long long>(cand.guest_address),
        static_cast<unsigned long long>(cand.guest_size), cand_fmt.c_str(), cand.size.width,
        cand.size.height, cand.size.depth, cand.resources.levels, cand.resources.layers,
        static_cast<unsigned long long>(cand.type),
        candidate != nullptr ? static_cast<u32>(candidate->binding.is_bound) : 0u,
        candidate != nullptr ? static_cast<u32>(candidate->binding.is_target) : 0u, mip, slice);
    std::printf("TextureDiag tiling: req array=%u tile=%u alt=%u cand array=%u tile=%u alt=%u\n",
                static_cast<u32>(request.array_mode), static_cast<u32>(request.tile_mode),
                request.alt_tile ? 1u : 0u, static_cast<u32>(cand.array_mode),
                static_cast<u32>(cand.tile_mode), cand.alt_tile ? 1u : 0u);
    // Flushed at once so the lines are not lost in the buffer if the process dies.
    std::fflush(stdout);
}

} // namespace VideoCore
