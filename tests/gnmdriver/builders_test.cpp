/*
 * Checks the GNM packet builders word by word. Accepted calls are compared with complete expected
 * buffers, refused calls must return -1 and leave their buffer as it was, and two unsupported
 * builders are run in a child process because calling them ends it. The accepted and refused
 * tables belong together: several refusals sit one step beyond a value that the first table shows
 * being accepted, so a changed limit usually needs an edit in both.
 */
#include <gtest/gtest.h>

#include "child_process.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "region.h"

namespace {

using namespace Libraries::GnmDriver;
using GnmTest::S;
using GnmTest::Untouched;

// Stage numbers as the builders take them, covering 0 to 6. The refusals use 7 as the first number
// past the range.
constexpr u32 Vs = 2, Ps = 1, Es = 4, Ls = 6, Cs = 0, Gs = 3, Hs = 5;

// In a type 3 header the count field holds the body words less one, so 0xC0042700 starts a packet
// of 4 + 2 = 6 words. DrawIndex asks for 10 words, and the NOP 0xC0021000 fills the other 2 + 2 =
// 4. Of a NOP's body only the first word is written, as 0; the others keep the fill. Each expected
// list is one word longer than the size passed to the builder, so a write just past the end shows
// up too.
TEST(GnmBuilders, GoldenPackets) {
    // A case holds a name, the call, its return value and the expected words. For the indirect
    // draws, a nonzero register offset is added to a base that depends on the stage: Vs with 3 and
    // 5 gives 0x4C + 3 = 0x4F and 0x4C + 5 = 0x51, and Ls with 1 gives 0x14C + 1 = 0x14D. Offset 0
    // means none and is written as 0, not as the base. For waits, function 9 is cut to its low
    // three bits, giving 1, and a memory address loses its low two bits, so 7 becomes 4.
    GnmTest::CheckWriterCases({
        // Draws: the header is predicated by flags bit 0 except for the two
        // that accept only bits 0 and 29-31 and write none of them.
        {"DrawIndex flags 1", [](u32* b) { return sceGnmDrawIndex(b, 10, 36, 0x1'2345'6780, 1, 0); },
         0, {0xC0042700, 36, 0x23456780, 1, 36, 0, 0xC0021000, 0, S, S, S}},
        {"DrawIndex flags 0x20000000",
         [](u32* b) { return sceGnmDrawIndex(b, 10, 3, 0x1000, 0x20000000, 0); }, 0,
         {0xC0042700, 3, 0x1000, 0, 3, 0, 0xC0021000, 0, S, S, S}},
        {"DrawIndexAuto", [](u32* b) { return sceGnmDrawIndexAuto(b, 7, 6, 0x80000001); }, 0,
         {0xC0012D00, 6, 2, 0xC0021000, 0, S, S, S}},
        {"DrawIndexOffset predicated",
         [](u32* b) { return sceGnmDrawIndexOffset(b, 9, 12, 30, 3); }, 0,
         {0xC0033501, 30, 12, 30, 0, 0xC0021000, 0, S, S, S}},
        {"DrawIndexIndirect Vs 3/5",
         [](u32* b) { return sceGnmDrawIndexIndirect(b, 9, 40, Vs, 3, 5, 0); }, 0,
         {0xC0032500, 40, 0x4F, 0x51, 0, 0xC0021000, 0, S, S, S}},
        {"DrawIndexIndirect Ps 3, no instance",
         [](u32* b) { return sceGnmDrawIndexIndirect(b, 9, 0, Ps, 3, 0, 1); }, 0,
         {0xC0032501, 0, 3, 0, 0, 0xC0021000, 0, S, S, S}},
        {"DrawIndirect Es no offsets",
         [](u32* b) { return sceGnmDrawIndirect(b, 9, 16, Es, 0, 0, 0); }, 0,
         {0xC0032400, 16, 0, 0, 2, 0xC0021000, 0, S, S, S}},
        {"DrawIndexIndirectMulti Ls",
         [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 8, 4, Ls, 1, 2, 1); }, 0,
         {0xC0053801, 8, 0x14D, 0x14E, 4, 20, 0, 0xC0021000, 0, S, S, S}},
        {"DrawIndirectMulti Hs",
         [](u32* b) { return sceGnmDrawIndirectMulti(b, 11, 8, 4, Hs, 1, 0, 0); }, 0,
         {0xC0052C00, 8, 1, 0, 4, 16, 2, 0xC0021000, 0, S, S, S}},
        {"DrawIndexIndirectCountMulti count address",
         [](u32* b) {
             // The count address is split into a low word 0x1000 and a high word 2, and being
             // nonzero it also sets 0x40000000 in the word before the maximum count 9. The next
             // case passes address 0 and expects that bit and both address words to be 0.
             return sceGnmDrawIndexIndirectCountMulti(b, 16, 4, 9, 0x2'0000'1000, Vs, 0, 1, 1);
         },
         0,
         {0xC0011000, 0, S, 0xC0089D01, 4, 0, 0x4D, 0x40000000, 9, 0x1000, 2, 20, 0, 0xC0011000, 0,
          S, S}},
        {"DrawIndexIndirectCountMulti no count address",
         [](u32* b) { return sceGnmDrawIndexIndirectCountMulti(b, 16, 4, 9, 0, Es, 0, 0, 0); }, 0,
         {0xC0011000, 0, S, 0xC0089D00, 4, 0, 0, 0, 9, 0, 0, 20, 0, 0xC0011000, 0, S, S}},
        // Dispatches: compute type, initiator from flags bits 3-4.
        {"DispatchDirect",
         [](u32* b) { return sceGnmDispatchDirect(b, 9, 8, 0x7FFFFFFF, 1, 0x19); }, 0,
         {0xC0031503, 8, 0x7FFFFFFF, 1, 0x19, 0xC0021000, 0, S, S, S}},
        {"DispatchIndirect flags 0x19", [](u32* b) { return sceGnmDispatchIndirect(b, 7, 12, 0x19); },
         0, {0xC0011603, 12, 0x19, 0xC0021000, 0, S, S, S}},
        {"DispatchIndirect flags 6", [](u32* b) { return sceGnmDispatchIndirect(b, 7, 12, 6); }, 0,
         {0xC0011602, 12, 1, 0xC0021000, 0, S, S, S}},
        {"DispatchIndirectOnMec",
         [](u32* b) { return sceGnmDispatchIndirectOnMec(b, 8, 0x1'0000'1000, 9); }, 0,
         {0xC0021603, 0x1000, 1, 9, 0xC0021000, 0, S, S, S}},
        // The wait: a register below 0x10000, memory from there on.
        {"ComputeWaitOnAddress register",
         [](u32* b) { return sceGnmComputeWaitOnAddress(b, 14, 0xFFFF, 0xFF, 9, 5); }, 0,
         {0xC0021000, 0, S, S, 0xC0053C00, 1, 0xFFFF, 0, 5, 0xFF, 10, 0xC0011000, 0, S, S}},
        {"ComputeWaitOnAddress memory",
         [](u32* b) { return sceGnmComputeWaitOnAddress(b, 14, 0x1'0000'0007, 1, 3, 0); }, 0,
         {0xC0021000, 0, S, S, 0xC0053C00, 0x13, 4, 1, 0, 1, 10, 0xC0011000, 0, S, S}},
        {"ComputeWaitOnAddress at 0x10000",
         [](u32* b) { return sceGnmComputeWaitOnAddress(b, 14, 0x10000, 1, 3, 0); }, 0,
         {0xC0021000, 0, S, S, 0xC0053C00, 0x13, 0x10000, 0, 0, 1, 10, 0xC0011000, 0, S, S}},
    });
}

// Every refusal returns -1 and writes nothing.
TEST(GnmBuilders, RefusalsLeaveTheRegionUntouched) {
    using Call = s32 (*)(u32*);
    // Sizes must match exactly, so DrawIndex refuses both 9 and 11 where 10 is right. The stages
    // allowed differ between builders: Hs is accepted by DrawIndirectMulti above but refused by
    // DrawIndexIndirectMulti. For DispatchDirect, 0x7FFFFFFF is the largest y accepted above and
    // 0x80000000 is refused here. The lambdas must stay without captures, or they no longer
    // convert to the Call function pointer.
    const std::pair<const char*, Call> refusals[] = {
        {"DrawIndex size 9", [](u32* b) { return sceGnmDrawIndex(b, 9, 3, 0x1000, 0, 0); }},
        {"DrawIndex size 11", [](u32* b) { return sceGnmDrawIndex(b, 11, 3, 0x1000, 0, 0); }},
        {"DrawIndex null", [](u32*) { return sceGnmDrawIndex(nullptr, 10, 3, 0x1000, 0, 0); }},
        {"DrawIndex flags 2", [](u32* b) { return sceGnmDrawIndex(b, 10, 3, 0x1000, 2, 0); }},
        {"DrawIndex odd address", [](u32* b) { return sceGnmDrawIndex(b, 10, 3, 0x1001, 0, 0); }},
        {"DrawIndex zero address", [](u32* b) { return sceGnmDrawIndex(b, 10, 3, 0, 0, 0); }},
        {"DrawIndexAuto flags 0x10000000",
         [](u32* b) { return sceGnmDrawIndexAuto(b, 7, 3, 0x10000000); }},
        {"DrawIndexAuto size 8", [](u32* b) { return sceGnmDrawIndexAuto(b, 8, 3, 0); }},
        {"DrawIndexOffset size 8", [](u32* b) { return sceGnmDrawIndexOffset(b, 8, 0, 3, 0); }},
        {"DrawIndexIndirect instance 16",
         [](u32* b) { return sceGnmDrawIndexIndirect(b, 9, 0, Vs, 0, 16, 0); }},
        {"DrawIndexIndirect stage 7",
         [](u32* b) { return sceGnmDrawIndexIndirect(b, 9, 0, 7, 0, 0, 0); }},
        {"DrawIndirect stage 7", [](u32* b) { return sceGnmDrawIndirect(b, 9, 0, 7, 0, 0, 0); }},
        {"DrawIndirectMulti stage 7",
         [](u32* b) { return sceGnmDrawIndirectMulti(b, 11, 0, 1, 7, 0, 0, 0); }},
        {"DrawIndexIndirectMulti Cs",
         [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, Cs, 0, 0, 0); }},
        {"DrawIndexIndirectMulti Ps",
         [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, Ps, 0, 0, 0); }},
        {"DrawIndexIndirectMulti Gs",
         [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, Gs, 0, 0, 0); }},
        {"DrawIndexIndirectMulti Hs",
         [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, Hs, 0, 0, 0); }},
        {"DrawIndexIndirectCountMulti Hs",
         [](u32* b) { return sceGnmDrawIndexIndirectCountMulti(b, 16, 0, 1, 0, Hs, 0, 0, 0); }},
        {"DrawIndexIndirectCountMulti size 15",
         [](u32* b) { return sceGnmDrawIndexIndirectCountMulti(b, 15, 0, 1, 0, Vs, 0, 0, 0); }},
        {"DispatchDirect y bit 31",
         [](u32* b) { return sceGnmDispatchDirect(b, 9, 1, 0x80000000, 1, 0); }},
        {"DispatchIndirect size 6", [](u32* b) { return sceGnmDispatchIndirect(b, 6, 0, 0); }},
        {"DispatchIndirectOnMec unaligned",
         [](u32* b) { return sceGnmDispatchIndirectOnMec(b, 8, 0x1002, 0); }},
        {"DispatchIndirectOnMec zero", [](u32* b) { return sceGnmDispatchIndirectOnMec(b, 8, 0, 0); }},
        {"ComputeWaitOnAddress size 13",
         [](u32* b) { return sceGnmComputeWaitOnAddress(b, 13, 0x10000, 1, 3, 0); }},
    };
    for (const auto& [name, call] : refusals) {
        // A fresh region for each case keeps one failure from spoiling the next. Its 20 words
        // exceed the largest size passed, 16, so a builder that wrote its whole packet before
        // refusing would still stay inside the vector and be seen.
        std::vector<u32> region(20, S);
        EXPECT_EQ(call(region.data()), -1) << name;
        // For the null case this holds trivially, as the region is never handed over; there the
        // return value is the real check.
        EXPECT_EQ(region, Untouched(20)) << name;
    }
}

// The child's exit code and error text are the only evidence available, as the call does not
// return to the test.
TEST(GnmBuilders, UnsupportedBuildersStopWithTheirLines) {
    for (auto call : {sceGnmDrawIndexMultiInstanced, sceGnmDrawIndirectCountMulti}) {
        // The lambda takes the function pointer by value and ignores the builder's result.
        const TestSupport::ChildExit child = TestSupport::RunToExit([call] { call(); });
        EXPECT_EQ(child.code, 23);
        // The four texts are looked for separately, so their order and whatever stands between
        // them are not checked.
        EXPECT_NE(child.err.find("<Error>"), std::string::npos) << child.err;
        EXPECT_NE(child.err.find("(STUBBED) called"), std::string::npos) << child.err;
        EXPECT_NE(child.err.find("GPU [Debug] <Critical>"), std::string::npos) << child.err;
        EXPECT_NE(child.err.find("Unreachable code!"), std::string::npos) << child.err;
    }
}

} // namespace
