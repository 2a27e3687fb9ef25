// Random pointers of each kind the game could hand a library: inside a
// mapping, on a guard page, straddling a mapping's end, read-only, in the
// kernel half, wrapping, null. The check must answer as the layout says, and
// the entries that use it must return their error instead of faulting.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue/equeue.h"
#include "core/libraries/videoout/video_out.h"
#include "runtime_guest_pointer.h"

namespace {

constexpr uint64_t kPage = 4096;

// Four pages: read-write, read-only, then two guards (no access). A hole
// left by unmapping could be taken by another thread's mapping meanwhile:
// unmapped memory is the last page of the user half, which is never mapped.
struct Layout {
    uint8_t* base = nullptr;
    Layout() {
        void* map = mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        EXPECT_NE(map, MAP_FAILED);
        base = static_cast<uint8_t*>(map);
        std::fill(base + kPage, base + 2 * kPage, uint8_t{'a'});
        EXPECT_EQ(mprotect(base + kPage, kPage, PROT_READ), 0);
        EXPECT_EQ(mprotect(base + 2 * kPage, 2 * kPage, PROT_NONE), 0);
    }
    ~Layout() {
        munmap(base, 4 * kPage);
    }
    // What the host may do with [offset, offset + size) of the four pages.
    bool Allows(uint64_t offset, uint64_t size, GuestAccess access) const {
        if (size == 0) {
            return true;
        }
        const uint64_t end = offset + size;
        const uint64_t limit = access == GuestAccess::Write ? kPage : 2 * kPage;
        return end <= limit;
    }
};

struct Case {
    uint64_t address;
    uint64_t size;
    bool expected_read;
    bool expected_write;
};

Case RandomCase(std::mt19937_64& random, const Layout& layout) {
    const auto base = reinterpret_cast<uint64_t>(layout.base);
    switch (random() % 5) {
    case 0: { // somewhere in the four pages, any size reaching at most one page past them
        const uint64_t offset = random() % (4 * kPage);
        const uint64_t size = random() % (kPage + 64);
        return {base + offset, size, layout.Allows(offset, size, GuestAccess::Read),
                layout.Allows(offset, size, GuestAccess::Write)};
    }
    case 1: { // straddling the end of the writable or the readable pages
        const uint64_t edge = (1 + random() % 2) * kPage;
        const uint64_t before = 1 + random() % 64;
        const uint64_t size = before + 1 + random() % 64;
        const uint64_t offset = edge - before;
        return {base + offset, size, layout.Allows(offset, size, GuestAccess::Read),
                layout.Allows(offset, size, GuestAccess::Write)};
    }
    case 2: { // the kernel half, or non-canonical
        const uint64_t address = (uint64_t{1} << 47) + (random() >> 17);
        return {address, 1 + random() % 64, false, false};
    }
    case 3: { // wrapping past the top of the address space, or the user half's last page
        const uint64_t size = 2 + random() % 4096;
        if (random() % 2 == 0) {
            return {~uint64_t{0} - size / 2, size, false, false};
        }
        return {(uint64_t{1} << 47) - kPage + random() % kPage, size, false, false};
    }
    default: // null and the first page
        return {random() % kPage, 1 + random() % 64, false, false};
    }
}

TEST(GuestPointerFuzz, CheckAnswersAsTheLayoutSays) {
    const Layout layout;
    std::mt19937_64 random{0x47};
    for (int i = 0; i < 3000; ++i) {
        const Case c = RandomCase(random, layout);
        EXPECT_EQ(runtime_guest_accessible(c.address, c.size, GuestAccess::Read), c.expected_read)
            << std::hex << c.address << " " << c.size;
        EXPECT_EQ(runtime_guest_accessible(c.address, c.size, GuestAccess::Write),
                  c.expected_write)
            << std::hex << c.address << " " << c.size;
    }
    // Empty ranges pass wherever they point; a string stops at its terminator.
    EXPECT_TRUE(runtime_guest_accessible(0, 0, GuestAccess::Write));
    layout.base[kPage - 2] = 'x';
    layout.base[kPage - 1] = 0;
    EXPECT_FALSE(runtime_guest_check_string(
        "test", reinterpret_cast<const char*>(layout.base + 2 * kPage - 2), 33));
    EXPECT_TRUE(runtime_guest_check_string(
        "test", reinterpret_cast<const char*>(layout.base + kPage - 2), 4096));
}

// A pointer no record of 4 bytes or more may be written through; readable
// tells whether 32 bytes may be read from it.
struct Bad {
    uint64_t address;
    bool readable;
};

Bad RandomBad(std::mt19937_64& random, const Layout& layout) {
    const auto base = reinterpret_cast<uint64_t>(layout.base);
    switch (random() % 7) {
    case 0: // the read-only page
        return {base + kPage + random() % (kPage - 32), true};
    case 1: // straddling the end of the writable page
        return {base + kPage - 1 - random() % 3, true};
    case 2: // the guard pages
        return {base + 2 * kPage + random() % (2 * kPage), false};
    case 3: // straddling the end of the readable page
        return {base + 2 * kPage - 1 - random() % 3, false};
    case 4: // the kernel half
        return {(uint64_t{1} << 47) + (random() >> 17), false};
    case 5: // the last page of the user half
        return {(uint64_t{1} << 47) - kPage + random() % kPage, false};
    default: // the first page, null aside
        return {1 + random() % (kPage - 1), false};
    }
}

// The entries report their error for every bad pointer and never fault.
TEST(GuestPointerFuzz, EntriesRefuseBadPointers) {
    using namespace Libraries::Kernel;
    using Ev = OrbisKernelEvent;
    const Layout layout;
    std::mt19937_64 random{0x4747};
    testing::internal::CaptureStderr();
    OrbisKernelEqueue eq = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&eq, "fuzz"), ORBIS_OK);
    ASSERT_EQ(sceKernelAddUserEvent(eq, 1), ORBIS_OK);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 1, nullptr), ORBIS_OK);
    const s32 kq = posix_kqueue();
    for (int i = 0; i < 300; ++i) {
        const Bad bad = RandomBad(random, layout);
        auto* events = reinterpret_cast<Ev*>(bad.address);
        s32 out = 0;
        EXPECT_EQ(sceKernelWaitEqueue(eq, events, 1, &out, nullptr), ORBIS_KERNEL_ERROR_EFAULT)
            << std::hex << bad.address;
        u32 zero = 0;
        EXPECT_EQ(sceKernelWaitEqueue(eq, events, 1, &out, &zero), ORBIS_KERNEL_ERROR_EFAULT);
        EXPECT_EQ(sceKernelCreateEqueue(reinterpret_cast<OrbisKernelEqueue*>(bad.address), "x"),
                  ORBIS_KERNEL_ERROR_EFAULT);
        const OrbisKernelTimespec none{0, 0};
        EXPECT_EQ(posix_kevent(kq, nullptr, 0, events, 1, &none), -1);
        EXPECT_EQ(sceVideoOutColorSettingsSetGamma(
                      reinterpret_cast<Libraries::VideoOut::SceVideoOutColorSettings*>(bad.address),
                      1.0f),
                  Libraries::VideoOut::ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
        if (!bad.readable) {
            const auto* event = reinterpret_cast<const Ev*>(bad.address);
            EXPECT_EQ(sceKernelGetEventId(event), 0u);
            EXPECT_EQ(sceKernelGetEventData(event), 0u);
            EXPECT_EQ(sceKernelGetEventUserData(event), nullptr);
            EXPECT_EQ(Libraries::VideoOut::sceVideoOutGetEventId(event),
                      Libraries::VideoOut::ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
            EXPECT_EQ(posix_kevent(kq, event, 1, nullptr, 0, nullptr), -1);
            const Ev timer{3, Ev::HrTimer, Ev::Add, 0, bad.address, nullptr};
            EXPECT_EQ(posix_kevent(kq, &timer, 1, nullptr, 0, nullptr), -1);
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("sceKernelWaitEqueue: bad guest pointer"), std::string::npos);
    // The event is still there for a good pointer.
    Ev good[1]{};
    s32 out = 0;
    EXPECT_EQ(sceKernelWaitEqueue(eq, good, 1, &out, nullptr), ORBIS_OK);
    EXPECT_EQ(out, 1);
    sceKernelDeleteEqueue(eq);
    sceKernelDeleteEqueue(kq);
}

} // namespace
