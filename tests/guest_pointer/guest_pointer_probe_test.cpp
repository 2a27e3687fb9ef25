// With the runtime's fault dispatcher installed, as in the game's process,
// the guest-pointer check touches the pages in a leaf whose faults the
// dispatcher turns into refusals: each bad range is refused with the same
// log line as without it, nothing is touched for null, wrapping or kernel
// ranges, a write check never loses a byte another thread stores, and a
// check that is the first store writes all or nothing.

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "runtime_guest_pointer.h"
#include "win32_crash.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kUserEnd = uint64_t{1} << 47;

// Read-write, read-only, no access; the last page of the user half is never
// mapped.
struct Layout {
    uint64_t base = 0;
    Layout() {
        void* map = mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        base = reinterpret_cast<uint64_t>(map);
        mprotect(reinterpret_cast<void*>(base + kPage), kPage, PROT_READ);
        mprotect(reinterpret_cast<void*>(base + 2 * kPage), kPage, PROT_NONE);
    }
};

struct Row {
    const char* name;
    uint64_t offset;  // from the layout's base, unless absolute
    bool absolute;
    uint64_t size;
    bool read;
    bool write;
};

const Row kRows[] = {
    {"read-write page", 16, false, 64, true, true},
    {"read-only page", kPage + 8, false, 8, true, false},
    {"no-access page", 2 * kPage + 100, false, 4, false, false},
    {"last page only read-only", 8, false, 2 * kPage - 16, true, false},
    {"last page only no-access", kPage, false, kPage + 1, false, false},
    {"unmapped", kUserEnd - kPage, true, 16, false, false},
    {"into the kernel half", kUserEnd - 16, true, 32, false, false},
    {"kernel half", kUserEnd + kPage, true, 8, false, false},
    {"null", 0, true, 4, false, false},
    {"wrapping", ~uint64_t{0} - 7, true, 16, false, false},
    {"empty at null", 0, true, 0, true, true},
};

// The rows whose answers differ from the table, checked through every
// entry point; empty when all agree.
std::string Disagreements(const Layout& layout) {
    std::string wrong;
    for (const Row& row : kRows) {
        const uint64_t address = row.absolute ? row.offset : layout.base + row.offset;
        const auto* pointer = reinterpret_cast<const void*>(address);
        const bool answers[] = {
            runtime_guest_accessible(address, row.size, GuestAccess::Read) == row.read,
            runtime_guest_accessible(address, row.size, GuestAccess::Write) == row.write,
            runtime_guest_check("probe", pointer, row.size, GuestAccess::Read) == row.read,
            runtime_guest_check("probe", pointer, row.size, GuestAccess::Write) == row.write,
            row.size == 0 || runtime_guest_touch(address, row.size, GuestAccess::Write) == row.write,
        };
        for (const bool agrees : answers) {
            if (!agrees) {
                wrong += std::string{row.name} + "; ";
                break;
            }
        }
    }
    return wrong;
}

// The bounds the probes rely on, exactly at their edges: a range that would
// only fault late (running into the kernel half) is refused before any touch.
TEST(GuestPointerProbe, UserHalfBoundsAreExact) {
    const struct {
        uint64_t address;
        uint64_t size;
        bool inside;
    } rows[] = {
        {0, 1, false},
        {1, 0, false},
        {1, 1, true},
        {kUserEnd - 1, 1, true},
        {kUserEnd - 1, 2, false},
        {kUserEnd - kPage, kPage, true},
        {kUserEnd - kPage, kPage + 1, false},
        {kUserEnd, 1, false},
        {1, kUserEnd - 1, true},
        {1, kUserEnd, false},
        {kPage, ~uint64_t{0} - kPage + 2, false},  // wraps to 1
        {~uint64_t{0} - 7, 16, false},
        {uint64_t{1} << 63, 8, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(runtime_guest_in_user_half(row.address, row.size), row.inside)
            << std::hex << row.address << " + " << row.size;
    }
}

TEST(GuestPointerProbe, FaultDispatcherRefusesBadRanges) {
    const auto child = TestSupport::RunToExit([] {
        const Layout layout;
        crash_win_install();
        const std::string wrong = Disagreements(layout);
        std::fprintf(stderr, "disagreements [%s]\n", wrong.c_str());
        std::exit(0);
    });
    EXPECT_EQ(child.code, 0) << child.err;
    EXPECT_NE(child.err.find("disagreements []"), std::string::npos) << child.err;
    // A refusal is logged as without the dispatcher.
    EXPECT_NE(child.err.find("probe: bad guest pointer 0x"), std::string::npos) << child.err;
    EXPECT_NE(child.err.find("(4 bytes written)"), std::string::npos) << child.err;
}

// A check whose first store is its write check, with and without the
// dispatcher: a good range gets exactly the value at its start, a refused
// one (bad first page, or only its last page bad) has no byte written.
template <typename T>
std::string StoreDisagreements(T value) {
    // Writable, writable, read-only, no access, writable, unmapped.
    constexpr uint64_t kPages = 6;
    auto* base = static_cast<uint8_t*>(mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base + 2 * kPage, kPage, PROT_READ);
    mprotect(base + 3 * kPage, kPage, PROT_NONE);
    munmap(base + 5 * kPage, kPage);
    const uint64_t writable[] = {0, kPage, 4 * kPage};
    struct StoreRow {
        const char* name;
        uint64_t offset;
        uint64_t size;
        bool stored;
    };
    const StoreRow rows[] = {
        {"within a page", 16, 64, true},
        {"unaligned across into a writable page", kPage - 2, 8, true},
        {"read-only", 2 * kPage + 8, 8, false},
        {"no access", 3 * kPage + 100, sizeof(T), false},
        {"unmapped", 5 * kPage, 16, false},
        {"last page only read-only", kPage + 8, kPage, false},
        {"last page only unmapped", 4 * kPage + 16, kPage, false},
    };
    std::string wrong;
    for (const StoreRow& row : rows) {
        for (const uint64_t page : writable) {
            std::memset(base + page, 0x5A, kPage);
        }
        const bool stored = runtime_guest_check_store("store", base + row.offset, row.size, value);
        bool right = stored == row.stored;
        for (const uint64_t page : writable) {
            for (uint64_t at = page; at < page + kPage; ++at) {
                const uint64_t from = at - row.offset;
                const uint8_t expected =
                    row.stored && at >= row.offset && from < sizeof(T)
                        ? reinterpret_cast<const uint8_t*>(&value)[from]
                        : 0x5A;
                right = right && base[at] == expected;
            }
        }
        if (!right) {
            wrong += std::string{row.name} + "; ";
        }
    }
    return wrong;
}

TEST(GuestPointerProbe, CheckedFirstStoreIsAllOrNothing) {
    for (const bool dispatcher : {true, false}) {
        const auto child = TestSupport::RunToExit([dispatcher] {
            if (dispatcher) {
                crash_win_install();
            }
            const std::string wrong = StoreDisagreements(uint32_t{0xC0027600u}) +
                                      StoreDisagreements(uint64_t{0x0123456789ABCDEFull});
            std::fprintf(stderr, "disagreements [%s]\n", wrong.c_str());
            std::exit(0);
        });
        EXPECT_EQ(child.code, 0) << child.err;
        EXPECT_NE(child.err.find("disagreements []"), std::string::npos)
            << "dispatcher " << dispatcher << ": " << child.err;
        EXPECT_NE(child.err.find("store: bad guest pointer 0x"), std::string::npos) << child.err;
    }
}

// Another thread stores to the bytes a write check touches and reads each
// store back: the check's touch must never put an older value back.
TEST(GuestPointerProbe, WriteCheckKeepsConcurrentStores) {
    const auto child = TestSupport::RunToExit([] {
        crash_win_install();
        constexpr uint64_t kPages = 16;
        void* map = mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        auto* bytes = static_cast<volatile uint8_t*>(map);
        std::atomic<bool> done{false};
        std::thread checker{[&] {
            while (!done.load(std::memory_order_relaxed)) {
                runtime_guest_check("probe", map, kPages * kPage, GuestAccess::Write);
            }
        }};
        int lost = 0;
        for (uint32_t i = 0; i < 2'000'000; ++i) {
            volatile uint8_t& byte = bytes[(i % kPages) * kPage];
            const auto value = static_cast<uint8_t>(i);
            byte = value;
            lost += byte != value;
        }
        done.store(true);
        checker.join();
        std::fprintf(stderr, "lost %d\n", lost);
        std::exit(0);
    });
    EXPECT_EQ(child.code, 0) << child.err;
    EXPECT_NE(child.err.find("lost 0\n"), std::string::npos) << child.err;
}

} // namespace
