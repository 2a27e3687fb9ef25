#pragma once

// A command stream placed flush against an unreadable page, so that any read
// past its end faults.

#include <cstring>
#include <span>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/types.h"

namespace AmdGpu::TestSupport {

constexpr size_t kMaxStreamDwords = 20480; // room for a packet of count 0x3FFE

class GuardedStream {
public:
    GuardedStream() {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_bytes = (kMaxStreamDwords * 4 + page - 1) / page * page;
        base = static_cast<u8*>(mmap(nullptr, span_bytes + page, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base, MAP_FAILED);
        EXPECT_EQ(mprotect(base + span_bytes, page, PROT_NONE), 0);
    }
    ~GuardedStream() {
        munmap(base, span_bytes + page);
    }

    // The stream area, without its guard page.
    const void* Begin() const {
        return base;
    }
    size_t Bytes() const {
        return span_bytes;
    }

    std::span<const u32> Place(const std::vector<u32>& words) {
        u32* end = reinterpret_cast<u32*>(base + span_bytes);
        u32* begin = end - words.size();
        std::memcpy(begin, words.data(), words.size() * 4);
        return {begin, words.size()};
    }

private:
    size_t page = 0;
    size_t span_bytes = 0;
    u8* base = nullptr;
};

} // namespace AmdGpu::TestSupport
