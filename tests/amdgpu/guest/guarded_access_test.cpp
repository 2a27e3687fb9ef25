// Guest accesses the command processor makes for packets, over the real
// guest runtime: addresses outside the guest mappings are refused, and a
// fault inside them resumes at the runtime's recovery point, so a bad packet
// ends with the assertion stop instead of a crash of the command thread.

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "runtime_memory.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "win32_crash.h"

namespace AmdGpu {
namespace {

constexpr u64 kPage = 0x4000;
constexpr u64 kGuest = 0x10'5000'0000;
constexpr int kFixed = 0x10;
constexpr int kGpuReadWrite = 0x33;

void MapGuestPages() {
    uint64_t at = kGuest;
    ASSERT_EQ(map_flexible(&at, 2 * kPage, kGpuReadWrite, kFixed), 0);
    // The second page stays mapped for the guest but unreadable.
    ASSERT_EQ(kernel_mprotect(kGuest + kPage, kPage, 0), 0);
    // A direct call, so the link takes the runtime's memory table, which the
    // command processor reaches through weak references only.
    int prot = 0;
    int type = 0;
    uint64_t end = 0;
    ASSERT_EQ(runtime_memory_vma_info(kGuest, &prot, &type, &end), 1);
    crash_win_install();
}

TEST(GuardedAccess, FaultsAndHolesAreRefused) {
    const auto child = TestSupport::RunToExit([] {
        MapGuestPages();
        u32 value = 0x1234;
        const bool stored = GuestMemory::Store(kGuest + 8, value);
        value = 0;
        const bool loaded = GuestMemory::Load(kGuest + 8, value);
        std::fprintf(stderr, "range %d store %d load %d value %#x; ",
                     GuestMemory::IsGuestRange(kGuest, 16), stored, loaded, value);
        std::fprintf(stderr, "protected %d; ", GuestMemory::Load(kGuest + kPage, value));
        std::fprintf(stderr, "hole %d; ", GuestMemory::Load(kGuest + 2 * kPage, value));
        std::fprintf(stderr, "across %d; ", GuestMemory::IsGuestRange(kGuest, 3 * kPage));
        const std::span<const u32> span{reinterpret_cast<const u32*>(kGuest), 2 * kPage / 4};
        std::fprintf(stderr, "probe %d %d\n", GuestMemory::Probe(span.first(kPage / 4)),
                     GuestMemory::Probe(span));
        std::exit(0);
    });
    EXPECT_EQ(child.code, 0) << child.err;
    EXPECT_NE(child.err.find("range 1 store 1 load 1 value 0x1234; protected 0; hole 0; across 0; "
                             "probe 1 0"),
              std::string::npos)
        << child.err;
}

// The readable length is remembered between draws; an unmap or a forgotten
// host range between two questions must still be seen.
TEST(GuardedAccess, ReadableBytesFollowUnmapsAndHostRanges) {
    const auto child = TestSupport::RunToExit([] {
        MapGuestPages();
        constexpr u64 Limit = 2 * kPage + 0x100;
        const u64 mapped[] = {GuestMemory::ReadableBytes(kGuest, Limit),
                              GuestMemory::ReadableBytes(kGuest, Limit)};
        release_flexible(kGuest + kPage, kPage);
        const u64 unmapped = GuestMemory::ReadableBytes(kGuest, Limit);

        alignas(0x1000) static u8 host[3 * 0x1000];
        const auto at = reinterpret_cast<VAddr>(host);
        u64 declared[2] = {};
        {
            const GuestMemory::ScopedHostRange range{host, sizeof(host)};
            declared[0] = GuestMemory::ReadableBytes(at, 0x3800);
            declared[1] = GuestMemory::ReadableBytes(at, 0x3800);
        }
        const u64 forgotten = GuestMemory::ReadableBytes(at, 0x3800);
        std::fprintf(stderr, "mapped %#llx %#llx unmapped %#llx declared %#llx %#llx forgotten %#llx\n",
                     static_cast<unsigned long long>(mapped[0]),
                     static_cast<unsigned long long>(mapped[1]),
                     static_cast<unsigned long long>(unmapped),
                     static_cast<unsigned long long>(declared[0]),
                     static_cast<unsigned long long>(declared[1]),
                     static_cast<unsigned long long>(forgotten));
        std::exit(0);
    });
    EXPECT_EQ(child.code, 0) << child.err;
    EXPECT_NE(child.err.find("mapped 0x8000 0x8000 unmapped 0x4000 declared 0x3000 0x3000 "
                             "forgotten 0\n"),
              std::string::npos)
        << child.err;
}

TEST(GuardedAccess, BadPacketStopsInsteadOfCrashing) {
    const auto child = TestSupport::RunToExit([] {
        MapGuestPages();
        const VAddr target = kGuest + kPage;
        const std::vector<u32> dcb = {0xC0033700, 5u << 8, static_cast<u32>(target),
                                      static_cast<u32>(target >> 32), 7};
        const GuestMemory::ScopedHostRange stream{dcb.data(), dcb.size() * 4};
        Liverpool liverpool;
        liverpool.SubmitGfx(dcb, {});
        std::this_thread::sleep_for(std::chrono::seconds{5});
        std::exit(0);
    });
    EXPECT_EQ(child.code, 23) << child.err;
    EXPECT_NE(child.err.find("not guest memory"), std::string::npos) << child.err;
}

} // namespace
} // namespace AmdGpu
