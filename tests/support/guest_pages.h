// Three pages of the kinds a game's bad pointer lands on: read-write and
// read-only (both filled with one byte), then one without access. Entries
// handed pointers here must refuse what they may not touch.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace TestSupport {

class GuestPages {
public:
    static constexpr std::size_t kPage = 4096;

    explicit GuestPages(uint8_t fill = 0) {
        void* map = mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        EXPECT_NE(map, MAP_FAILED);
        base = static_cast<uint8_t*>(map);
        std::fill(base, base + 2 * kPage, fill);
        EXPECT_EQ(mprotect(base + kPage, kPage, PROT_READ), 0);
        EXPECT_EQ(mprotect(base + 2 * kPage, kPage, PROT_NONE), 0);
    }
    ~GuestPages() {
        munmap(base, 3 * kPage);
    }
    GuestPages(const GuestPages&) = delete;
    GuestPages& operator=(const GuestPages&) = delete;

    template <typename T = uint8_t>
    T* Writable() const {
        return reinterpret_cast<T*>(base);
    }
    template <typename T = uint8_t>
    T* ReadOnly() const {
        return reinterpret_cast<T*>(base + kPage);
    }
    template <typename T = uint8_t>
    T* NoAccess() const {
        return reinterpret_cast<T*>(base + 2 * kPage);
    }
    // Whether the writable page still holds only `fill` bytes.
    bool WritableUntouched(uint8_t fill) const {
        return std::all_of(base, base + kPage, [fill](uint8_t byte) { return byte == fill; });
    }

private:
    uint8_t* base = nullptr;
};

// One entry handed a pointer it may not touch: whether it refused, as its
// answer says.
struct BadPointerRow {
    const char* entry;
    bool writes; // read-only memory is bad for it too
    std::function<bool(void*)> refuses;
};

// Hands every row each pointer it may not touch (no access, straddling into
// no access, the kernel half, and read-only for writers) and lists what went
// wrong: a pointer not refused, or an entry that logged no bad-pointer line.
inline std::string BadPointerRefusals(const GuestPages& pages,
                                      const std::vector<BadPointerRow>& rows) {
    testing::internal::CaptureStderr();
    std::string wrong;
    for (const BadPointerRow& row : rows) {
        std::vector<void*> bad{pages.NoAccess(), pages.NoAccess() - 1,
                               reinterpret_cast<void*>(0xFFFF'8000'0000'1000)};
        if (row.writes) {
            bad.push_back(pages.ReadOnly());
        }
        for (void* pointer : bad) {
            if (!row.refuses(pointer)) {
                wrong += std::string(row.entry) + " took " +
                         std::to_string(reinterpret_cast<uintptr_t>(pointer)) + "\n";
            }
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    for (const BadPointerRow& row : rows) {
        if (err.find(std::string(row.entry) + ": bad guest pointer") == std::string::npos) {
            wrong += std::string(row.entry) + " logged nothing\n";
        }
    }
    return wrong;
}

} // namespace TestSupport
