/*
 * Checks the default state blocks, markers and flip wait that the GNM driver writes into command
 * buffers. The blocks are tested from three sides: the words written and left alone, the packet
 * chain walked by its headers, and the register values that result when the command processor
 * applies a table. Regions are filled with a known word first, so anything not written stays
 * recognisable. The context state test also changes the global sdk_version, which selects the
 * table and size.
 */
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/default_state_tables.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/videoout/video_out.h"
#include "region.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace {

using namespace Libraries::GnmDriver;
using GnmTest::S;
using GnmTest::Untouched;

// Walks the packets of a written block with the command processor's own
// stepping; true when they end exactly at its end.
bool PacketsEndExactly(std::span<const u32> block) {
    std::span<const u32> rest = block;
    while (!rest.empty()) {
        AmdGpu::PM4Header header;
        std::memcpy(&header, rest.data(), 4);
        // Only type 3 packets are expected, so a walk that lands on another type has lost its
        // place or met unwritten words.
        if (header.type != 3) {
            return false;
        }
        const u32 size = header.type3.NumWords();
        // A packet that claims more words than remain would run past the block, so the walk stops
        // before stepping over the end.
        if (size > rest.size()) {
            return false;
        }
        rest = AmdGpu::NextPacket(rest, size);
    }
    return true;
}

TEST(GnmDefaultState, HardwareStateSizesAndClosingNops) {
    using Writer = u32 (*)(u32*, u32);
    // nop_at is where the closing NOP starts, and its header must reach exactly to word 256. For
    // the plain form the count 0x7F means 127 + 2 = 129 words, and 127 + 129 = 256. For 350, 0x76
    // gives 120 words, and 136 + 120 = 256.
    const struct {
        const char* name;
        Writer writer;
        u32 nop_at;
        u32 nop;
    } forms[] = {
        {"plain", sceGnmDrawInitDefaultHardwareState, 127, 0xC07F1000},
        {"175", sceGnmDrawInitDefaultHardwareState175, 127, 0xC07F1000},
        {"200", sceGnmDrawInitDefaultHardwareState200, 130, 0xC07C1000},
        {"350", sceGnmDrawInitDefaultHardwareState350, 136, 0xC0761000},
        {"dispatch", sceGnmDispatchInitDefaultHardwareState, 16, 0xC0EE1000},
    };
    for (const auto& form : forms) {
        // 255 words is one too few: the writer returns 0 and must not leave a partial block
        // behind.
        std::vector<u32> region(1004, S);
        EXPECT_EQ(form.writer(region.data(), 255), 0u) << form.name;
        EXPECT_EQ(region, Untouched(1004)) << form.name;
        EXPECT_EQ(form.writer(nullptr, 256), 0u) << form.name;
        // A larger buffer does not change the block. With 1000 words the writer still returns 256
        // and leaves the rest alone.
        for (const u32 size : {256u, 1000u}) {
            std::vector<u32> written(1004, S);
            EXPECT_EQ(form.writer(written.data(), size), 256u) << form.name;
            EXPECT_EQ(written[form.nop_at], form.nop) << form.name;
            EXPECT_EQ(written[form.nop_at + 1], 0u) << form.name;
            // The NOP's body is skipped when executed, so only its first word is written and the
            // fill stays from here through word 255.
            EXPECT_EQ(written[form.nop_at + 2], S) << form.name;
            EXPECT_EQ(written[255], S) << form.name;
            EXPECT_EQ(std::vector<u32>(written.begin() + 256, written.end()), Untouched(748))
                << form.name;
            EXPECT_TRUE(PacketsEndExactly(std::span<const u32>(written).first(256))) << form.name;
        }
    }
}

TEST(GnmDefaultState, TablesAndTheirVariants) {
    // These sizes agree with the NOP positions above: 12 clear words plus a table without its
    // two-word leading ClearState give 12 + 115 = 127, 12 + 118 = 130 for 200 and 12 + 124 = 136
    // for 350.
    EXPECT_EQ(ClearStateSequence().size(), 12u);
    EXPECT_EQ(InitSequence().size(), 117u);
    EXPECT_EQ(InitSequence175().size(), 117u);
    EXPECT_EQ(InitSequence200().size(), 120u);
    EXPECT_EQ(InitSequence350().size(), 126u);
    EXPECT_EQ(CtxInitSequence().size(), 15u);
    EXPECT_EQ(CtxInitSequence400().size(), 98u);
    // The 175 form differs only in context word 0xA293.
    std::vector<u32> plain(256, S), v175(256, S);
    sceGnmDrawInitDefaultHardwareState(plain.data(), 256);
    sceGnmDrawInitDefaultHardwareState175(v175.data(), 256);
    std::vector<std::size_t> differ;
    for (std::size_t i = 0; i < 256; ++i) {
        if (plain[i] != v175[i]) {
            differ.push_back(i);
        }
    }
    ASSERT_EQ(differ.size(), 1u);
    // The word before a register value is its offset from the context base 0xA000, so 0x293
    // identifies 0xA293.
    EXPECT_EQ(plain[differ[0] - 1], 0x293u);
    EXPECT_EQ(plain[differ[0]], 0x06000000u);
    EXPECT_EQ(v175[differ[0]], 0x06020000u);
    // Three packets of 3, 2 and 7 words open the block.
    EXPECT_EQ(std::vector<u32>(plain.begin(), plain.begin() + 12),
              (std::vector<u32>{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0055800,
                                0x2EC47FC0, 0xFFFFFFFF, 0, 0, 0, 10}));
}

// The command processor applies the 350 table; exactly the registers its
// documentation lists change (the compute program's three, 0x2E15-0x2E17,
// are the compute queue's and stay untouched here).
TEST(GnmDefaultState, Table350AppliedByTheCommandProcessor) {
    // Keys are absolute register words, not packet offsets: a context register at offset 0x293
    // appears as 0xA293. Registers absent from this map must keep the fill.
    std::map<u32, u32> expected = {
        {0xA2F9, 0x2D},
        {0xA282, 0x8},        {0xA280, 0x00080008}, {0xA281, 0xFFFF0000}, {0xA204, 0},
        {0xA206, 0x43F},      {0xA083, 0xFFFF},     {0xA317, 0x10},       {0xA2FA, 0x3F800000},
        {0xA2FC, 0x3F800000}, {0xA2FB, 0x3F800000}, {0xA2FD, 0x3F800000}, {0xA202, 0x00CC0010},
        {0xA30E, 0xFFFFFFFF}, {0xA30F, 0xFFFFFFFF}, {0xC24D, 1},          {0x2C07, 0x001701FF},
        {0x2C46, 0x001701FD}, {0x2C87, 0x001701FF}, {0x2CC7, 0x001701FD}, {0x2D07, 0x17},
        {0x2D47, 0x001701FD}, {0x2C47, 0x1C},       {0xA1B1, 2},          {0xA101, 0},
        {0xA100, 0xFFFFFFFF}, {0xA103, 0},          {0xA284, 0},          {0xA290, 0},
        {0xA2AE, 0},          {0xA102, 0},          {0xA292, 0},          {0xA293, 0x06020000},
        {0xA2F8, 0},          {0xA2DE, 0x1E9},      {0xA295, 0x100},      {0xA296, 0x100},
        {0xA297, 4},          {0xC200, 0xE0000000}, {0xA2AA, 0xFF},
    };
    auto regs = std::make_unique<AmdGpu::Regs>();
    // A recognisable fill exposes writes of 0 as well, which a zeroed register file would hide.
    regs->reg_array.fill(S);
    const std::span<const u32> table = InitSequence350();
    // Its leading ClearState would reset the whole file: start after it.
    std::span<const u32> rest = table.subspan(2);
    u64 checksum = 0;
    while (!rest.empty()) {
        const auto* header = reinterpret_cast<const AmdGpu::PM4Header*>(rest.data());
        ASSERT_TRUE(AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(*regs, header, checksum, nullptr));
        rest = AmdGpu::NextPacket(rest, header->type3.NumWords());
    }
    // Goes over the whole register file rather than the map, so a stray write to an unlisted
    // register fails too.
    for (u32 word = 0; word < AmdGpu::kNumRegs; ++word) {
        const auto found = expected.find(word);
        EXPECT_EQ(regs->reg_array[word], found != expected.end() ? found->second : S)
            << std::hex << "word 0x" << word;
    }
}

TEST(GnmDefaultState, ContextState) {
    // The last version before the switch to the larger table and the first one after it.
    for (const s32 version : {0x3FFFFFF, 0x4000000}) {
        sdk_version = version;
        const u32 size = version >= 0x4000000 ? 256 : 32;
        EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), static_cast<s32>(size));
        std::vector<u32> region(260, S);
        EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(region.data(), size),
                  static_cast<s32>(size));
        const std::span<const u32> table = size == 256 ? CtxInitSequence400() : CtxInitSequence();
        EXPECT_TRUE(std::equal(table.begin(), table.end(), region.begin()));
        // The table ends with the closing NOP's header and first body word, so the word behind it
        // keeps the fill. In the small form the NOP starts at word 13 and has 0x11 + 2 = 19 words,
        // which reaches 32.
        EXPECT_EQ(region[table.size()], S);
        EXPECT_TRUE(PacketsEndExactly(std::span<const u32>(region).first(size)));
    }
    // The version is global, so it is set back here rather than left at the last loop value for
    // later tests.
    sdk_version = 0;
    std::vector<u32> region(260, S);
    // Each form gets the size of the other's block and must return 0 without writing.
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState(region.data(), 256), 0u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState400(region.data(), 32), 0u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState(nullptr, 32), 0u);
    EXPECT_EQ(region, Untouched(260));
    EXPECT_EQ(std::vector<u32>(CtxInitSequence().begin(), CtxInitSequence().end()),
              (std::vector<u32>{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0002F00, 1,
                                0xC0016900, 0x102, 0, 0xC0016900, 0x202, 0x00CC0010, 0xC0111000,
                                0}));
}

// Rounds up to whole words and pads with zero bytes, so 5 bytes give 2 words.
std::vector<u32> Words(const std::string& bytes) {
    std::vector<u32> words((bytes.size() + 3) / 4, 0);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

TEST(GnmDefaultState, Markers) {
    using GnmTest::WriterCase;
    // A marker's size must fit its text: both "abc" and the empty string take 6 words. The colour
    // marker writes only the terminating zero of an empty text, so the other three bytes of that
    // word keep the fill, unlike in the plain marker, where they become 0. For the VGT control,
    // 255 is the largest group value accepted and 256 is refused.
    GnmTest::CheckWriterCases({
        {"push abc", [](u32* b) { return sceGnmInsertPushMarker(b, 6, "abc"); }, 0,
         {0xC0041000, 0x68750001, Words(std::string("abc\0", 4))[0], 0, 0, 0, S}},
        {"push empty", [](u32* b) { return sceGnmInsertPushMarker(b, 6, ""); }, 0,
         {0xC0041000, 0x68750001, 0, 0, 0, 0, S}},
        {"set abc", [](u32* b) { return sceGnmInsertSetMarker(b, 6, "abc"); }, 0,
         {0xC0041000, 0x68750003, Words(std::string("abc\0", 4))[0], 0, 0, 0, S}},
        {"push size 7", [](u32* b) { return sceGnmInsertPushMarker(b, 7, "abc"); }, -1, Untouched(8)},
        {"push null text", [](u32* b) { return sceGnmInsertPushMarker(b, 6, nullptr); }, -1,
         Untouched(7)},
        // The colour at byte 17: the upper three bytes of dword 4, the low byte of dword 5.
        {"colour empty", [](u32* b) { return sceGnmInsertPushColorMarker(b, 9, "", 0xAABBCCDD); }, 0,
         {0xC0071000, 0x6875000E, S & 0xFFFFFF00u, S, 0xBBCCDD00u | (S & 0xFF), 0xAA, 0, 0, 0, S}},
        {"colour size 8", [](u32* b) { return sceGnmInsertPushColorMarker(b, 8, "", 1); }, -1,
         Untouched(10)},
        {"pop", [](u32* b) { return sceGnmInsertPopMarker(b, 6); }, 0,
         {0xC0041000, 0x68750002, 0, 0, 0, 0, S}},
        {"pop size 5", [](u32* b) { return sceGnmInsertPopMarker(b, 5); }, -1, Untouched(7)},
        {"ding dong", [](u32* b) { return sceGnmInsertDingDongMarker(b, 4); }, 0,
         {0xC0021000, 0, 0, 0, S}},
        {"ding dong size 5", [](u32* b) { return sceGnmInsertDingDongMarker(b, 5); }, -1,
         Untouched(6)},
        {"vgt", [](u32* b) { return sceGnmSetVgtControl(b, 3, 255, 1, 1); }, 0,
         {0xC0016900, 0x2AA, 0x000100FF, S}},
        {"vgt 256", [](u32* b) { return sceGnmSetVgtControl(b, 3, 256, 1, 0); }, -1, Untouched(4)},
        {"vgt eop mode 2", [](u32* b) { return sceGnmSetVgtControl(b, 3, 1, 0, 2); }, -1,
         Untouched(4)},
        {"vgt reset", [](u32* b) { return sceGnmResetVgtControl(b, 3); }, 0,
         {0xC0016900, 0x2AA, 0xFF, S}},
        {"vgt reset size 4", [](u32* b) { return sceGnmResetVgtControl(b, 4); }, -1, Untouched(5)},
    });
    // A long text walks like any NOP.
    const std::string text(37, 'x');
    // For 37 characters this is 11 + 12 + 2 = 25 words, each division rounding down. The same
    // formula gives 6 for both short texts above.
    const u32 size = (37 + 8) / 4 + 2 * ((37 + 12) / 8) + 2;
    std::vector<u32> region(size, S);
    // An empty text takes 9 words with a colour against 6 without, but for this length three extra
    // words, 28, is refused. The refusal has to come before any write, because the region holds
    // only 25 words.
    ASSERT_EQ(sceGnmInsertPushColorMarker(region.data(), size + 3, text.c_str(), 7), -1);
    ASSERT_EQ(sceGnmInsertPushMarker(region.data(), size, text.c_str()), 0);
    EXPECT_TRUE(PacketsEndExactly(region));
}

TEST(GnmDefaultState, FlipWait) {
    u64 labels = 0;
    // The return value 16 is the number of labels, which is why buffer 16 is refused below.
    ASSERT_EQ(Libraries::VideoOut::sceVideoOutGetBufferLabelAddress(1, &labels), 16);
    // Labels are 8 bytes apart, so buffer 3 lies 24 bytes past the base. The address is known only
    // at run time, so the expected words are computed from it.
    const u64 label = labels + 3 * 8;
    // The expected packet is a memory wait that ends when the label, under a full mask, equals 0.
    GnmTest::CheckWriterCases({
        {"handle 1 buffer 3", [](u32* b) { return sceGnmInsertWaitFlipDone(b, 7, 1, 3); }, 0,
         {0xC0053C00, 0x13, static_cast<u32>(label), static_cast<u32>(label >> 32), 0, 0xFFFFFFFF,
          10, S}},
        {"size 8", [](u32* b) { return sceGnmInsertWaitFlipDone(b, 8, 1, 3); }, -1, Untouched(9)},
        {"handle 2", [](u32* b) { return sceGnmInsertWaitFlipDone(b, 7, 2, 3); }, -1, Untouched(8)},
        {"buffer 16", [](u32* b) { return sceGnmInsertWaitFlipDone(b, 7, 1, 16); }, -1,
         Untouched(8)},
        {"null", [](u32*) { return sceGnmInsertWaitFlipDone(nullptr, 7, 1, 0); }, -1, Untouched(8)},
    });
}

} // namespace
