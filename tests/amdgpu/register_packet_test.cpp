/*
 * Feeds PM4 packets to Liverpool::ApplyGraphicsRegisterPacket and checks its effects: register
 * words written, 32-word blocks marked dirty, and the running checksum. The fixture's Apply clears
 * the dirty record before each packet but carries the register file and checksum over, so tests
 * refill the file where old values could mislead. Packets range from fixed-field draws to SET
 * packets at and past the ends of their register spaces, and the checksum is compared with a plain
 * serial version. Two tests call the function directly, to start with a mark already set or to
 * pass no dirty record.
 */
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "pm4_builder.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {
namespace {

using TestSupport::Packet3;
using TestSupport::Packet3Header;
using TestSupport::SetRegs;

// Lists the marked blocks in ascending order, so expected lists must be sorted too.
std::vector<u32> SetBlocks(const RegDirty& dirty) {
    std::vector<u32> blocks;
    for (u32 block = 0; block < kNumRegBlocks; ++block) {
        if (dirty.blocks.Test(block)) {
            blocks.push_back(block);
        }
    }
    return blocks;
}

class RegisterPacket : public testing::Test {
protected:
    // The function's return value, the blocks it marked, and whether the checksum moved. In the
    // SET packet tests, whole is false when values fall past the end of the file.
    struct Result {
        bool whole;
        std::vector<u32> blocks;
        bool hashed;
    };

    // Applies one packet to the fixture's state. The packet needs at least its header dword, since
    // its data is read as a PM4Header.
    Result Apply(const std::vector<u32>& packet) {
        dirty.Clear();
        const u64 before = checksum;
        const bool whole = Liverpool::ApplyGraphicsRegisterPacket(
            *regs, reinterpret_cast<const PM4Header*>(packet.data()), checksum, &dirty);
        return {whole, SetBlocks(dirty), checksum != before};
    }

    // The register file is 0xD000 dwords, or 208 KiB, so it is kept on the heap.
    std::unique_ptr<Regs> regs = std::make_unique<Regs>();
    RegDirty dirty;
    u64 checksum = 0;
};

TEST_F(RegisterPacket, FixedFieldPackets) {
    struct Row {
        const char* name;
        std::vector<u32> packet;
        std::vector<std::pair<u32, u32>> words;
        std::vector<u32> blocks;
    };
    // Words are absolute register indices and blocks are those indices divided by 32: 0xC24C is
    // 49740, and 49740 / 32 gives block 1554. The high half of the index base keeps its low 8
    // bits, so 0xABCD12 is stored as 0x12 and 0x3FF as 0xFF.
    const Row rows[] = {
        {"IndexBufferSize", Packet3(PM4ItOpcode::IndexBufferSize, {77}), {{0xC24C, 77}}, {1554}},
        {"IndexBase",
         Packet3(PM4ItOpcode::IndexBase, {0x1000, 0xABCD12}),
         {{0xA1FA, 0x1000}, {0xA1F9, 0x12}},
         {1295}},
        {"IndexType", Packet3(PM4ItOpcode::IndexType, {1}), {{0xA29F, 1}}, {1300}},
        {"NumInstances", Packet3(PM4ItOpcode::NumInstances, {4}), {{0xC24D, 4}}, {1554}},
        {"DrawIndex2",
         Packet3(PM4ItOpcode::DrawIndex2, {100, 0x2000, 0x3FF, 36, 0x2}),
         {{0xA29E, 100}, {0xA1FA, 0x2000}, {0xA1F9, 0xFF}, {0xC24C, 36}, {0xA1FC, 2}},
         {1295, 1300, 1554}},
        {"DrawIndexOffset2",
         Packet3(PM4ItOpcode::DrawIndexOffset2, {50, 8, 12, 0x2}),
         {{0xA29E, 50}, {0xC24C, 12}, {0xA1FC, 2}},
         {1295, 1300, 1554}},
        {"DrawIndexAuto", Packet3(PM4ItOpcode::DrawIndexAuto, {3, 0x2}), {{0xC24C, 3}, {0xA1FC, 2}},
         {1295, 1554}},
        {"EventWrite streamout flush",
         Packet3(PM4ItOpcode::EventWrite, {31}),
         {{0xC03F, 1}},
         {1537}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Several draws store 2 in word 0xA1FC; without this reset, a value left by one row could
        // satisfy the next.
        regs->reg_array.fill(0);
        const Result result = Apply(row.packet);
        EXPECT_TRUE(result.whole);
        EXPECT_TRUE(result.hashed);
        // The whole list is compared, so a stray extra mark fails as well as a missing one.
        EXPECT_EQ(result.blocks, row.blocks);
        for (const auto& [word, value] : row.words) {
            EXPECT_EQ(regs->reg_array[word], value) << std::hex << word;
        }
    }
}

// These packets must leave the checksum alone too, not just the dirty marks. The EventWrite here
// carries event 57, unlike the flush event 31 above, which does write a register.
TEST_F(RegisterPacket, OtherPacketsChangeNothing) {
    const std::vector<u32> packets[] = {
        Packet3(PM4ItOpcode::EventWrite, {57 | (1u << 8)}),
        Packet3(PM4ItOpcode::Nop, {0x68750776}),
        Packet3(PM4ItOpcode::DrawIndirect, {0, 0, 0, 0}),
    };
    for (const auto& packet : packets) {
        const Result result = Apply(packet);
        EXPECT_FALSE(result.hashed);
        EXPECT_TRUE(result.blocks.empty());
    }
}

TEST_F(RegisterPacket, HashOfTheWholePacket) {
    // Reference value computed independently for header, offset, 1, 2.
    Apply(SetRegs(PM4ItOpcode::SetContextReg, 0x10, {1, 2}));
    // The fixture is built anew for each test, so the checksum starts from 0 here.
    EXPECT_EQ(checksum, 0x919393A0EC46460Dull);
}

// The checksum as defined, one dependent step per dword.
u64 SerialChecksum(u64 checksum, const std::vector<u32>& dwords) {
    for (const u32 dword : dwords) {
        // The product wraps modulo 2^64. Each step feeds the next, so the order of the dwords
        // matters, and an empty list returns the seed unchanged.
        checksum = (checksum ^ dword) * 0x9E3779B97F4A7C15ull;
        checksum ^= checksum >> 29;
    }
    return checksum;
}

TEST_F(RegisterPacket, ChecksumEqualsTheSerialDefinitionOnRandomPackets) {
    std::mt19937_64 rng{21};
    const PM4ItOpcode set_opcodes[] = {PM4ItOpcode::SetConfigReg, PM4ItOpcode::SetShReg,
                                       PM4ItOpcode::SetContextReg, PM4ItOpcode::SetUconfigReg};
    for (int round = 0; round < 2000; ++round) {
        // The first two rounds pin the extreme seeds, 0 and all ones; later rounds draw random
        // ones.
        const u64 seed = round == 0 ? 0 : round == 1 ? ~u64{0} : rng();
        // Lengths run from 0 to 39, so the empty input and lengths of either parity can occur.
        std::vector<u32> dwords(rng() % 40);
        for (u32& dword : dwords) {
            dword = static_cast<u32>(rng());
        }
        ASSERT_EQ(Liverpool::HashRegisterPacket(seed, dwords), SerialChecksum(seed, dwords))
            << "round " << round;

        // SET packets anywhere in their spaces, clipped ones included: the
        // whole packet is folded in while its values are written.
        const std::vector<u32> values(dwords.begin(),
                                      dwords.begin() + std::min<size_t>(dwords.size(), 20));
        // Offsets reach 0xFFFF, beyond the largest space of 0xB000 words, so some packets start
        // wholly outside the register file.
        const auto packet =
            SetRegs(set_opcodes[rng() % 4], static_cast<u32>(rng() % 0x10000), values);
        // Apply continues from the fixture's checksum, so it must be set to the seed before the
        // call.
        checksum = seed;
        Apply(packet);
        ASSERT_EQ(checksum, SerialChecksum(seed, packet)) << "round " << round;
    }
}

TEST_F(RegisterPacket, SetPacketsAtTheEdgesOfTheirSpaces) {
    struct Row {
        PM4ItOpcode opcode;
        u32 base;
        u32 size;
    };
    // In each row base + size is 0xD000, the end of the register file: 0x2C00 + 0xA400, for
    // example. The spaces therefore overlap, and the same last word and last block serve for all
    // four.
    const Row spaces[] = {
        {PM4ItOpcode::SetConfigReg, 0x2000, 0xB000},
        {PM4ItOpcode::SetShReg, 0x2C00, 0xA400},
        {PM4ItOpcode::SetContextReg, 0xA000, 0x3000},
        {PM4ItOpcode::SetUconfigReg, 0xC000, 0x1000},
    };
    for (const Row& space : spaces) {
        SCOPED_TRACE(NameOf(space.opcode));
        regs->reg_array.fill(0);

        // First word of the space.
        Result result = Apply(SetRegs(space.opcode, 0, {5, 6}));
        EXPECT_TRUE(result.whole);
        EXPECT_EQ(regs->reg_array[space.base], 5u);
        EXPECT_EQ(regs->reg_array[space.base + 1], 6u);
        // Each base is a multiple of 32, so both words fall in the base's own block.
        EXPECT_EQ(result.blocks, std::vector<u32>{space.base / 32});

        // Last two words: whole, and the last block marked.
        result = Apply(SetRegs(space.opcode, space.size - 2, {7, 8}));
        EXPECT_TRUE(result.whole);
        EXPECT_EQ(regs->reg_array[kNumRegs - 1], 8u);
        EXPECT_EQ(result.blocks, std::vector<u32>{kNumRegBlocks - 1});

        // Past the end: only the value inside is written, marks clamped.
        result = Apply(SetRegs(space.opcode, space.size - 1, {9, 10, 11}));
        EXPECT_FALSE(result.whole);
        EXPECT_TRUE(result.hashed);
        // 9 lands in the last word, while 10 and 11 would fall past the array and are dropped.
        EXPECT_EQ(regs->reg_array[kNumRegs - 1], 9u);
        EXPECT_EQ(result.blocks, std::vector<u32>{kNumRegBlocks - 1});

        // Entirely outside: nothing written or marked, still hashed.
        const Regs before = *regs;
        result = Apply(SetRegs(space.opcode, space.size, {12}));
        EXPECT_FALSE(result.whole);
        EXPECT_TRUE(result.hashed);
        EXPECT_TRUE(result.blocks.empty());
        EXPECT_EQ(before.reg_array, regs->reg_array);

        // No values: nothing marked.
        result = Apply(SetRegs(space.opcode, 4, {}));
        // A packet with just a header and an offset loses no values, so it still counts as whole.
        EXPECT_TRUE(result.whole);
        EXPECT_TRUE(result.blocks.empty());
    }
}

TEST_F(RegisterPacket, ComputeWindowOfTheShSpaceIsOnlyHashed) {
    regs->reg_array.fill(0);
    // Offset 0x204 in the SH space is word 0x2C00 + 0x204 = 0x2E04, a compute register. The values
    // reach the checksum but not this register file.
    const Result result = Apply(SetRegs(PM4ItOpcode::SetShReg, 0x204, {1, 2, 3}));
    EXPECT_TRUE(result.hashed);
    EXPECT_TRUE(result.blocks.empty());
    EXPECT_EQ(regs->reg_array[0x2E04], 0u);
    EXPECT_EQ(regs->reg_array[0x2E05], 0u);
    EXPECT_EQ(regs->reg_array[0x2E06], 0u);

    // Just outside the window, the file is written.
    Apply(SetRegs(PM4ItOpcode::SetShReg, 0x251, {4}));
    EXPECT_EQ(regs->reg_array[0x2E51], 4u);
}

TEST_F(RegisterPacket, ClearStateResetsTheFileAndTheMarks) {
    regs->reg_array.fill(0x55);
    // Set by hand to show that ClearState drops pending marks. Apply would clear the mark first,
    // so the function is called directly; the temporary packet lives until that call returns.
    dirty.blocks.Set(3);
    const u64 before = checksum;
    Liverpool::ApplyGraphicsRegisterPacket(
        *regs,
        reinterpret_cast<const PM4Header*>(Packet3(PM4ItOpcode::ClearState, {0}).data()),
        checksum, &dirty);
    EXPECT_NE(checksum, before);
    // The reset flag stands in for block marks: the whole file changed, yet no block is marked.
    EXPECT_TRUE(dirty.reset);
    EXPECT_FALSE(dirty.blocks.Any());
    EXPECT_EQ(regs->reg_array[0xA0D4], 0x2A00161Au);
    EXPECT_EQ(regs->reg_array[0], 0u);
}

TEST_F(RegisterPacket, TruncatedPacketsWriteNothing) {
    // Count 0x3FFF makes a 1-dword packet: its payload is not there.
    const std::vector<u32> wrapped = {Packet3Header(PM4ItOpcode::SetContextReg, 0x3FFF)};
    regs->reg_array.fill(0);
    Result result = Apply(wrapped);
    EXPECT_TRUE(result.blocks.empty());
    // A DrawIndex2 with one payload dword has none of its fields.
    result = Apply(Packet3(PM4ItOpcode::DrawIndex2, {100}));
    EXPECT_TRUE(result.blocks.empty());
    // Even the 100 that is present is not stored: the fields are taken together or not at all.
    EXPECT_EQ(regs->reg_array[0xA29E], 0u);
}

TEST_F(RegisterPacket, WithoutDirtyRecord) {
    // Offset 0x24C from the space's base 0xC000 is word 0xC24C, which is read back below as
    // num_indices.
    const auto packet = SetRegs(PM4ItOpcode::SetUconfigReg, 0x24C, {99});
    Liverpool::ApplyGraphicsRegisterPacket(
        *regs, reinterpret_cast<const PM4Header*>(packet.data()), checksum, nullptr);
    EXPECT_EQ(regs->num_indices, 99u);
}

} // namespace
} // namespace AmdGpu
