/*
 * Keeps the snapshots in one ordered map keyed by guest start address: EraseTwins cuts a range
 * out, MakeTwin copies guest bytes in. Neither locks twins_mutex, so the caller must hold it.
 */
#include "video_core/buffer_cache/write_twins.h"

#include <cstdlib>
#include <cstring>

namespace VideoCore {

TwinMap twins;
std::mutex twins_mutex;
std::atomic<u64> twin_faults{0};
std::atomic<u64> twin_kept_bytes{0};
std::atomic<u64> twin_guest_bytes{0};

bool TwinsEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("ZOV_GPU_WRITE_TWINS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

u64 TwinsMaxBytes() {
    static const u64 max_bytes = [] {
        const char* value = std::getenv("ZOV_GPU_WRITE_TWINS_MAX");
        // Unset or empty gives 1024; text that does not start with a number parses to 0.
        return value != nullptr && value[0] != '\0' ? std::strtoull(value, nullptr, 10) : 1024;
    }();
    return max_bytes;
}

void EraseTwins(u64 begin, u64 end) {
    if (begin >= end) {
        return;
    }
    auto it = twins.upper_bound(begin);
    // The twin before the first one starting past begin may still reach into the range.
    if (it != twins.begin()) {
        --it;
    }
    while (it != twins.end() && it->first < end) {
        const u64 start = it->first;
        const u64 stop = start + it->second.size();
        if (stop <= begin) {
            ++it;
            continue;
        }
        std::vector<u8> bytes = std::move(it->second);
        it = twins.erase(it);
        if (end < stop) {
            // Erasing [4, 8) from a twin of [0, 16) puts back [8, 16) here and [0, 4) below. The
            // tail starts at end, which stops the loop.
            it = twins.emplace_hint(it, end,
                                    std::vector<u8>(bytes.begin() + static_cast<std::ptrdiff_t>(
                                                                        end - start),
                                                    bytes.end()));
        }
        if (start < begin) {
            bytes.resize(begin - start);
            twins.emplace(start, std::move(bytes));
        }
    }
}

void MakeTwin(u64 from, u64 to) {
    if (from >= to) {
        return;
    }
    const u8* guest = reinterpret_cast<const u8*>(from);
    // Replaces only a twin starting exactly at from; others that overlap must be erased
    // beforehand.
    twins[from] = std::vector<u8>(guest, guest + (to - from));
}

} // namespace VideoCore
