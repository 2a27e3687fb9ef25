// The builders write into the game's command buffer by the count it gives
// and read the register blocks and marker texts it points at. A region or a
// block the host may not touch is the entry's refusal with one log line,
// before anything is written: never a host crash, never half a packet.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnm_events.h"
#include "core/libraries/gnmdriver/gnm_submit.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "guest_pages.h"
#include "region.h"

namespace {

using namespace Libraries::GnmDriver;
using GnmTest::S;

// The sentinel's byte fills the pages, so untouched dwords read S.
static_assert(S == 0x5E5E5E5Eu);
// Must stay the byte that S repeats four times; the assertion above pins S but not this constant.
constexpr uint8_t kFill = 0x5E;

// A register block good for every stage: program address, then zeros.
constexpr u32 kGoodRegs[12] = {0x100};

// One builder call under test. call gets the start of the region and supplies the entry's other
// arguments itself; refused is the result expected when that region is unusable. s64 holds any
// 32-bit result, signed or not, unchanged.
struct RegionCase {
    const char* entry;
    // Must equal the count inside call, since the test places the region by it. One too many would
    // put the whole region on the writable page, where nothing is refused.
    u32 dwords; // what the entry writes
    std::function<s64(u32*)> call;
    s64 refused;
};

// Four rows, the hardware and context state initialisers, expect 0 on refusal where the others
// expect -1, so the entries cannot all be tested for a negative result alike.
std::vector<RegionCase> RegionCases() {
    // The lambdas copy this pointer, which stays valid after the return because kGoodRegs has
    // static storage. Its second word is zero, as the shader-address check demands, so a refusal
    // does not come from the block. The sceGnmSetPsShader350 row passes null instead, which that
    // entry accepts.
    const u32* r = kGoodRegs;
    return {
        {"sceGnmDrawIndex", 10, [](u32* b) { return sceGnmDrawIndex(b, 10, 3, 0x1000, 0, 0); }, -1},
        {"sceGnmDrawIndexAuto", 7, [](u32* b) { return sceGnmDrawIndexAuto(b, 7, 3, 0); }, -1},
        {"sceGnmDrawIndexOffset", 9, [](u32* b) { return sceGnmDrawIndexOffset(b, 9, 0, 3, 0); },
         -1},
        {"sceGnmDrawIndexIndirect", 9,
         [](u32* b) { return sceGnmDrawIndexIndirect(b, 9, 0, 2, 0, 0, 0); }, -1},
        {"sceGnmDrawIndirect", 9, [](u32* b) { return sceGnmDrawIndirect(b, 9, 0, 2, 0, 0, 0); },
         -1},
        {"sceGnmDrawIndexIndirectMulti", 11,
         [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 2, 0, 0, 0); }, -1},
        {"sceGnmDrawIndirectMulti", 11,
         [](u32* b) { return sceGnmDrawIndirectMulti(b, 11, 0, 1, 2, 0, 0, 0); }, -1},
        {"sceGnmDrawIndexIndirectCountMulti", 16,
         [](u32* b) { return sceGnmDrawIndexIndirectCountMulti(b, 16, 0, 1, 0, 2, 0, 0, 0); }, -1},
        {"sceGnmDispatchDirect", 9, [](u32* b) { return sceGnmDispatchDirect(b, 9, 1, 1, 1, 0); },
         -1},
        {"sceGnmDispatchIndirect", 7, [](u32* b) { return sceGnmDispatchIndirect(b, 7, 0, 0); }, -1},
        {"sceGnmDispatchIndirectOnMec", 8,
         [](u32* b) { return sceGnmDispatchIndirectOnMec(b, 8, 0x1000, 0); }, -1},
        {"sceGnmComputeWaitOnAddress", 14,
         [](u32* b) { return sceGnmComputeWaitOnAddress(b, 14, 0x10000, 1, 3, 0); }, -1},
        {"sceGnmSetVsShader", 29, [r](u32* b) { return sceGnmSetVsShader(b, 29, r, 0); }, -1},
        {"sceGnmUpdateVsShader", 29, [r](u32* b) { return sceGnmUpdateVsShader(b, 29, r, 0); }, -1},
        {"sceGnmSetPsShader", 40, [r](u32* b) { return sceGnmSetPsShader(b, 40, r); }, -1},
        {"sceGnmSetPsShader350", 40, [](u32* b) { return sceGnmSetPsShader350(b, 40, nullptr); },
         -1},
        {"sceGnmUpdatePsShader", 40, [r](u32* b) { return sceGnmUpdatePsShader(b, 40, r); }, -1},
        {"sceGnmSetCsShader", 25, [r](u32* b) { return sceGnmSetCsShader(b, 25, r); }, -1},
        {"sceGnmSetCsShaderWithModifier", 25,
         [r](u32* b) { return sceGnmSetCsShaderWithModifier(b, 25, r, 0); }, -1},
        {"sceGnmSetEsShader", 20, [r](u32* b) { return sceGnmSetEsShader(b, 20, r, 0); }, -1},
        {"sceGnmSetGsShader", 29, [r](u32* b) { return sceGnmSetGsShader(b, 29, r); }, -1},
        {"sceGnmUpdateGsShader", 29, [r](u32* b) { return sceGnmUpdateGsShader(b, 29, r); }, -1},
        {"sceGnmSetHsShader", 30, [r](u32* b) { return sceGnmSetHsShader(b, 30, r, 0); }, -1},
        {"sceGnmUpdateHsShader", 29, [r](u32* b) { return sceGnmUpdateHsShader(b, 29, r, 0); }, -1},
        {"sceGnmSetLsShader", 23, [r](u32* b) { return sceGnmSetLsShader(b, 23, r, 0); }, -1},
        {"sceGnmSetEmbeddedVsShader", 29,
         [](u32* b) { return sceGnmSetEmbeddedVsShader(b, 29, 0, 0); }, -1},
        {"sceGnmSetEmbeddedPsShader", 40,
         [](u32* b) { return sceGnmSetEmbeddedPsShader(b, 40, 0, 0); }, -1},
        {"sceGnmDrawInitDefaultHardwareState350", 256,
         [](u32* b) { return sceGnmDrawInitDefaultHardwareState350(b, 256); }, 0},
        {"sceGnmDispatchInitDefaultHardwareState", 256,
         [](u32* b) { return sceGnmDispatchInitDefaultHardwareState(b, 256); }, 0},
        {"sceGnmDrawInitToDefaultContextState", 32,
         [](u32* b) { return sceGnmDrawInitToDefaultContextState(b, 32); }, 0},
        {"sceGnmDrawInitToDefaultContextState400", 256,
         [](u32* b) { return sceGnmDrawInitToDefaultContextState400(b, 256); }, 0},
        {"sceGnmInsertDingDongMarker", 4, [](u32* b) { return sceGnmInsertDingDongMarker(b, 4); },
         -1},
        {"sceGnmInsertPopMarker", 6, [](u32* b) { return sceGnmInsertPopMarker(b, 6); }, -1},
        {"sceGnmInsertPushMarker", 6, [](u32* b) { return sceGnmInsertPushMarker(b, 6, "abc"); },
         -1},
        {"sceGnmInsertSetMarker", 6, [](u32* b) { return sceGnmInsertSetMarker(b, 6, "abc"); }, -1},
        {"sceGnmInsertPushColorMarker", 9,
         [](u32* b) { return sceGnmInsertPushColorMarker(b, 9, "abc", 0xFF); }, -1},
        {"sceGnmInsertWaitFlipDone", 7, [](u32* b) { return sceGnmInsertWaitFlipDone(b, 7, 1, 0); },
         -1},
        {"sceGnmSetVgtControl", 3, [](u32* b) { return sceGnmSetVgtControl(b, 3, 0, 0, 0); }, -1},
        {"sceGnmResetVgtControl", 3, [](u32* b) { return sceGnmResetVgtControl(b, 3); }, -1},
    };
}

// Matching the name together with the text after it keeps a line of sceGnmDrawIndexAuto from
// counting for sceGnmDrawIndex.
bool Logged(const std::string& err, const char* entry) {
    return err.find(std::string{entry} + ": bad guest pointer") != std::string::npos;
}

// A region whose last dword lies on the read-only page, and one on the page
// without access: refused, and nothing of the straddling region written.
TEST(GnmGuestRegions, AnUnwritableRegionIsRefusedBeforeAnyWrite) {
    // One set of pages serves all rows. That works because a refused call leaves them as they
    // were; a stray write would fail its own row and the ones after it too.
    const TestSupport::GuestPages pages{kFill};
    for (const RegionCase& row : RegionCases()) {
        testing::internal::CaptureStderr();
        // For sceGnmDrawIndex with its 10 dwords the region starts 9 dwords below the read-only
        // page: dwords 0 to 8 can be written and dword 9 cannot. An entry that checked only the
        // start of the region would fail here.
        EXPECT_EQ(row.call(pages.ReadOnly<u32>() - (row.dwords - 1)), row.refused) << row.entry;
        EXPECT_EQ(row.call(pages.NoAccess<u32>()), row.refused) << row.entry;
        const std::string err = testing::internal::GetCapturedStderr();
        // Looks for the half packet: the writable dwords in front of the read-only page must still
        // hold the fill byte.
        EXPECT_TRUE(pages.WritableUntouched(kFill)) << row.entry;
        EXPECT_TRUE(Logged(err, row.entry)) << row.entry << "\n" << err;
    }
}

// Register blocks and marker texts the entry cannot read, whole or in part.
TEST(GnmGuestRegions, AnUnreadableBlockOrTextIsRefused) {
    const TestSupport::GuestPages pages{kFill};
    using Setter = std::function<s32(u32*, const u32*)>;
    // Here the block is what varies, so both pointers are parameters. The counts are ones the
    // entries accept, which leaves the block as the only cause of refusal.
    const std::pair<const char*, Setter> setters[] = {
        {"sceGnmSetVsShader", [](u32* b, const u32* r) { return sceGnmSetVsShader(b, 29, r, 0); }},
        {"sceGnmUpdatePsShader350",
         [](u32* b, const u32* r) { return sceGnmUpdatePsShader350(b, 40, r); }},
        {"sceGnmSetCsShader", [](u32* b, const u32* r) { return sceGnmSetCsShader(b, 25, r); }},
        {"sceGnmSetEsShader", [](u32* b, const u32* r) { return sceGnmSetEsShader(b, 20, r, 0); }},
        {"sceGnmUpdateGsShader", [](u32* b, const u32* r) { return sceGnmUpdateGsShader(b, 29, r); }},
        {"sceGnmUpdateHsShader",
         [](u32* b, const u32* r) { return sceGnmUpdateHsShader(b, 29, r, 0); }},
        {"sceGnmSetLsShader", [](u32* b, const u32* r) { return sceGnmSetLsShader(b, 23, r, 0); }},
    };
    for (const auto& [entry, call] : setters) {
        testing::internal::CaptureStderr();
        // Only its first dword readable: the shader-address check reads the second.
        EXPECT_EQ(call(pages.Writable<u32>(), pages.NoAccess<u32>() - 1), -1) << entry;
        EXPECT_EQ(call(pages.Writable<u32>(), pages.NoAccess<u32>()), -1) << entry;
        const std::string err = testing::internal::GetCapturedStderr();
        // The destination was writable in both calls, so a packet begun before the block was
        // checked would show here.
        EXPECT_TRUE(pages.WritableUntouched(kFill)) << entry;
        EXPECT_TRUE(Logged(err, entry)) << entry << "\n" << err;
    }

    // A text running into the page without access, and one on it.
    const auto* running = pages.NoAccess<const char>() - 3;
    // running has three readable bytes, which hold the fill byte and no terminating zero, so a
    // search for its end would go on into the page without access. unreadable already fails at its
    // first byte.
    const auto* unreadable = pages.NoAccess<const char>();
    testing::internal::CaptureStderr();
    for (const char* text : {running, unreadable}) {
        EXPECT_EQ(sceGnmInsertPushMarker(pages.Writable<u32>(), 6, text), -1);
        EXPECT_EQ(sceGnmInsertSetMarker(pages.Writable<u32>(), 6, text), -1);
        EXPECT_EQ(sceGnmInsertPushColorMarker(pages.Writable<u32>(), 9, text, 0), -1);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(pages.WritableUntouched(kFill));
    EXPECT_TRUE(Logged(err, "sceGnmInsertPushColorMarker")) << err;
}

// The entries that hand a value back through a game pointer.
TEST(GnmGuestRegions, AnUnwritableOutOrUnreadableEventIsRefused) {
    const TestSupport::GuestPages pages{kFill};
    testing::internal::CaptureStderr();
    // These entries write through the pointer, so a page that can be read but not written has to
    // be refused as well.
    for (u32* bad : {pages.ReadOnly<u32>(), pages.NoAccess<u32>()}) {
        EXPECT_EQ(sceGnmCreateWorkloadStream(1, bad), 3);
        EXPECT_EQ(sceGnmBeginWorkload(0, reinterpret_cast<u64*>(bad)), 3);
    }
    const auto* event = reinterpret_cast<const Libraries::Kernel::OrbisKernelEvent*>(
        pages.NoAccess<u32>());
    // An event is only read, so a read-only page would be no error here. The refusal returns the
    // same 0 as a null event; the log line checked below is what shows that the pointer was
    // refused.
    EXPECT_EQ(sceGnmGetEqEventType(event), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Logged(err, "sceGnmBeginWorkload")) << err;
    EXPECT_TRUE(Logged(err, "sceGnmGetEqEventType")) << err;
}

} // namespace
