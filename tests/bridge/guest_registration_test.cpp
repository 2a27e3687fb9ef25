// The GPU driver library's records in the guest symbol table.
#include <gtest/gtest.h>

#include <string>

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/gnmdriver/gnm_events.h"
#include "core/libraries/gnmdriver/gnm_submit.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue/equeue.h"
#include "core/libraries/libs.h"
#include "guest_libraries.h"
#include "zovgpu.h"

namespace {

using namespace Libraries::GnmDriver;

TEST(GuestRegistration, DriverRecordsInOrder) {
    Core::Loader::SymbolsResolver resolver;
    // The symbol table is shared by the process and other tests may have added to it, so positions
    // count from its present size.
    const std::size_t before = Core::Loader::SymbolTable().size();
    Libraries::GnmDriver::RegisterLib(&resolver);
    const auto& table = Core::Loader::SymbolTable();
    // An assertion, because the indexing below relies on this number of records.
    ASSERT_EQ(table.size() - before, 254u);
    const Core::Loader::Symbol& first = table[before];
    EXPECT_EQ(first.nid, "zwY0YV91TTI");
    // The record holds the guest entry address of the function, so the expected value comes from
    // the same template.
    EXPECT_EQ(first.address, Core::Loader::GuestEntryAddress<&sceGnmSubmitCommandBuffers>());
    for (std::size_t i = before; i < table.size(); ++i) {
        EXPECT_EQ(table[i].module, "libSceGnmDriver") << table[i].nid;
        // The last three records are compared with themselves here, which always passes; their
        // libraries are checked one by one below. The other 251 must belong to libSceGnmDriver.
        EXPECT_EQ(table[i].library, i + 3 < table.size() ? "libSceGnmDriver" : table[i].library);
    }
    const auto& last = table.back();
    EXPECT_EQ(table[table.size() - 3].nid, "Fwvh++m9IQI");
    EXPECT_EQ(table[table.size() - 3].library, "libSceGnmGetGpuCoreClockFrequency");
    EXPECT_EQ(table[table.size() - 2].nid, "R3TYO7Tdv5o");
    EXPECT_EQ(table[table.size() - 2].library, "libSceGnmWaitFreeSubmit");
    EXPECT_EQ(last.nid, "ut57TBmRQN0");
    EXPECT_EQ(last.library, "libSceGnmWaitFreeSubmit");

    // The first record of a NID serves the lookup.
    const u64 clock = Core::Loader::GuestEntryAddress<&sceGnmGetGpuCoreClockFrequency>();
    // The third record from the end carries this NID under another library name, yet the lookup
    // must give the driver function's entry.
    EXPECT_EQ(reinterpret_cast<u64>(zovgpu_resolve("Fwvh++m9IQI#libSceGnmDriver#libSceGnmDriver")),
              clock);
    // Calling the address shows that it is a working entry and not just an equal number.
    EXPECT_EQ(reinterpret_cast<u32 (*)()>(clock)(), 800'000'000u);
}

TEST(GuestRegistration, EventQueueRecordsInOrder) {
    Core::Loader::SymbolsResolver resolver;
    const std::size_t before = Core::Loader::SymbolTable().size();
    Libraries::Kernel::RegisterEventQueue(&resolver);
    const auto& table = Core::Loader::SymbolTable();
    // Two records for libScePosix come first, followed by fifteen for libkernel; all seventeen
    // share the module libkernel.
    ASSERT_EQ(table.size() - before, 17u);
    for (std::size_t i = before; i < table.size(); ++i) {
        EXPECT_EQ(table[i].module, "libkernel");
        EXPECT_EQ(table[i].library, i < before + 2 ? "libScePosix" : "libkernel") << table[i].nid;
    }
    EXPECT_EQ(table[before].nid, "nh2IFMgKTv8");
    // Ties the first NID to its function, so a swap of the leading entries is noticed even if the
    // count is right.
    EXPECT_EQ(table[before].address,
              Core::Loader::GuestEntryAddress<&Libraries::Kernel::posix_kqueue>());
    EXPECT_EQ(table.back().nid, "kwGyyjohI50");
}

TEST(GuestRegistration, VideoPlayerRecordsInOrder) {
    Core::Loader::SymbolsResolver resolver;
    const std::size_t before = Core::Loader::SymbolTable().size();
    Libraries::AvPlayer::RegisterLib(&resolver);
    const auto& table = Core::Loader::SymbolTable();
    // Guards the indexing below and catches a record that was dropped or added.
    ASSERT_EQ(table.size() - before, 26u);
    for (std::size_t i = before; i < table.size(); ++i) {
        EXPECT_EQ(table[i].library, "libSceAvPlayer") << table[i].nid;
        EXPECT_EQ(table[i].module, "libSceAvPlayer") << table[i].nid;
    }
    EXPECT_EQ(table[before].nid, "KMcEa+rHsIo");
    EXPECT_EQ(table.back().nid, "yN7Jhuv8g24");
    // Reached through the lookup, the entry answers as the player does.
    const auto current_time = reinterpret_cast<u64 (*)(Libraries::AvPlayer::AvPlayerHandle)>(
        zovgpu_resolve("wwM99gjFf1Y#m#n"));
    // Stops the test before a failed lookup would be called through a null pointer.
    ASSERT_NE(current_time, nullptr);
    // The 32-bit error 0x806A0001 is negative as a signed value, so widening it to 64 bits fills
    // the upper half with ones.
    EXPECT_EQ(current_time(nullptr), 0xFFFFFFFF806A0001ull);
}

// The address is asked for twice, with a look at the shared variable in between, so a getter that
// moved the ring on a later call would be caught. The size, 0x800000, is 8 MiB.
TEST(GuestRegistration, TessellationRingAddressIsFixed) {
    EXPECT_EQ(sceGnmGetOffChipTessellationBufferSize(), 0x800000);
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
    EXPECT_EQ(tessellation_factors_ring_addr.load(), 0x7F0000000u);
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
}

} // namespace
