// Image loads, stores, queries, atomics, samples and gathers at the IR
// level: which registers each reads and writes and the info it carries.

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "translation.h"

namespace Shader::Test {
namespace {

using IR::Opcode;

// These tests translate short image programs and inspect the resulting IR block: Find picks out an
// instruction by opcode, and Writes lists the vector registers that receive results. Operands and
// TextureInstInfo flags are then compared with what the program's encoding asks for. Several tests
// patch bits in the first instruction word before translating, so one listing can cover many
// opcodes and modifiers. Masks that a gather cannot take are expected to end the process with code
// 23.
const std::vector<u32>& Memory(const std::string& label) {
    return Listing("memory").at(label);
}

// Returns the match numbered nth, counting from 0, or null when there are too few. The counter
// drops only on a matching opcode because the && stops before the decrement otherwise; nth = 3
// therefore returns the fourth match.
const IR::Inst* Find(const IR::Block& block, Opcode op, size_t nth = 0) {
    for (const IR::Inst& inst : block) {
        if (inst.GetOpcode() == op && nth-- == 0) {
            return &inst;
        }
    }
    return nullptr;
}

// The vector registers written, in order, with the component of the image
// result each receives (-1 for anything else).
std::vector<std::pair<u32, int>> Writes(const IR::Block& block) {
    std::vector<std::pair<u32, int>> writes;
    for (const IR::Inst& inst : block) {
        if (inst.GetOpcode() != Opcode::SetVectorRegister) {
            continue;
        }
        int comp = -1;
        // TryInst gives null for an immediate, so a constant written to a register keeps the
        // component -1.
        const IR::Inst* value = inst.Arg(1).TryInst();
        // Float results are cast to integer bits before they reach a register, so one cast is
        // stepped over to find the extract behind it.
        if (value != nullptr && value->GetOpcode() == Opcode::BitCastU32F32) {
            value = value->Arg(0).TryInst();
        }
        if (value != nullptr && (value->GetOpcode() == Opcode::CompositeExtractF32x4 ||
                                 value->GetOpcode() == Opcode::CompositeExtractU32x4)) {
            comp = static_cast<int>(value->Arg(1).U32());
        }
        writes.emplace_back(static_cast<u32>(inst.Arg(0).VectorReg()), comp);
    }
    return writes;
}

using Writes_t = std::vector<std::pair<u32, int>>;

TEST(ImageMemoryTest, PackedComponents) {
    {
        Translation t;
        const IR::Block& block = t.Straight(Memory("image_load_packed"));
        // Components 0 and 2 land in v4 and v5: enabled components are packed into consecutive
        // registers, with no gap for the missing one.
        EXPECT_EQ(Writes(block), (Writes_t{{4, 0}, {5, 2}}));
        const IR::Inst* read = Find(block, Opcode::ImageRead);
        ASSERT_NE(read, nullptr);
        EXPECT_TRUE(read->Arg(2).IsEmpty() && read->Arg(3).IsEmpty());
    }
    {
        Translation t;
        const IR::Block& block = t.Straight(Memory("image_store_one"));
        const IR::Inst* write = Find(block, Opcode::ImageWrite);
        ASSERT_NE(write, nullptr);
        const IR::Inst* texel = write->Arg(4).Inst();
        // A store fills the disabled components with immediates, so only texel component 1 may
        // come from a register.
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(texel->Arg(i).IsImmediate(), i != 1) << i; // (0, v4, 0, 0)
        }
    }
    {
        Translation t;
        const IR::Block& block = t.Straight(Memory("image_resinfo_mips"));
        const IR::Inst* query = Find(block, Opcode::ImageQueryDimensions);
        ASSERT_NE(query, nullptr);
        EXPECT_TRUE(query->Arg(2).U1());
        // Component 3 alone is requested, so it goes to the first data register, v4, and not to
        // v7.
        EXPECT_EQ(Writes(block), (Writes_t{{4, 3}}));
    }
    {
        Translation t;
        const IR::Block& block = t.Straight(Memory("image_lod_all"));
        // A level-of-detail query yields just two components, so two registers are written.
        EXPECT_EQ(Writes(block), (Writes_t{{4, 0}, {5, 1}}));
    }
}

TEST(ImageMemoryTest, DepthSampleRepeatsTheCompareResult) {
    Translation t;
    const IR::Block& block = t.Straight(Memory("image_sample_c"));
    const std::vector<std::pair<u32, int>> writes = Writes(block);
    // Stops the test here if the count is wrong, since the loop below indexes the list.
    ASSERT_EQ(writes.size(), 4u);
    const IR::Inst* sample = Find(block, Opcode::ImageSampleRaw);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i], (std::pair<u32, int>{4 + i, 0}));
    }
    // The fourth register write holds the constant 1.0 behind a bit cast, so Writes reports no
    // component for it and the value is read from the cast's operand.
    EXPECT_EQ(Find(block, Opcode::SetVectorRegister, 3)->Arg(1).Inst()->Arg(0).F32(), 1.0f);
    EXPECT_TRUE(sample->Flags<IR::TextureInstInfo>().is_depth);
}

// Words of the address a sample passes: true where a register is read.
std::vector<bool> AddressWords(const IR::Inst& sample) {
    std::vector<bool> words;
    // The first twelve words sit in three four-part composites, arguments 2 to 4, and the
    // thirteenth stands alone in argument 5. Word 7, for example, is part 3 of argument 3. Unused
    // words are immediates and come out false.
    for (size_t i = 0; i < 12; ++i) {
        words.push_back(!sample.Arg(2 + i / 4).Inst()->Arg(i % 4).IsImmediate());
    }
    words.push_back(!sample.Arg(5).IsImmediate());
    return words;
}

TEST(ImageMemoryTest, SampleWordCountsAndInfo) {
    struct Case {
        u32 op;
        u32 words;
        bool gather;
        u32 info; // TextureInstInfo bits other than pc
    };
    // is_depth 1, has_bias 2, force_level0 8, has_lod 16, has_offset 32,
    // has_derivatives 256, is_gather 2048.
    const Case cases[] = {
        {32, 4, false, 0},       // IMAGE_SAMPLE
        {34, 10, false, 256},    // _D
        {36, 4, false, 16},      // _L
        {37, 5, false, 2},       // _B
        {39, 4, false, 8},       // _LZ
        {40, 5, false, 1},       // _C
        {47, 5, false, 9},       // _C_LZ
        {48, 5, false, 32},      // _O
        {50, 11, false, 288},    // _D_O
        {52, 5, false, 48},      // _L_O
        {53, 6, false, 34},      // _B_O
        {55, 5, false, 40},      // _LZ_O
        {56, 6, false, 33},      // _C_O
        {63, 6, false, 41},      // _C_LZ_O
        {104, 10, false, 256},   // _CD: coarse derivatives carry their words
        {64, 4, true, 2048},     // IMAGE_GATHER4
        {68, 4, true, 2064},     // _L
        {71, 4, true, 2056},     // _LZ
        {72, 5, true, 2049},     // _C
        {79, 5, true, 2057},     // _C_LZ
        {80, 5, true, 2080},     // _O
        {87, 5, true, 2088},     // _LZ_O
        {88, 6, true, 2081},     // _C_O
        {95, 6, true, 2089},     // _C_LZ_O
    };
    for (const Case& c : cases) {
        std::vector<u32> words = Memory("image_sample_c");
        // The opcode is the seven-bit field starting at bit 18. Replacing it turns the one listing
        // into each instruction of the table.
        words[0] = (words[0] & ~(0x7Fu << 18)) | c.op << 18;
        words[0] = (words[0] & ~(0xFu << 8)) | 1u << 8; // dmask x
        Translation t;
        const IR::Block& block = t.Straight(words);
        ASSERT_FALSE(t.info.translation_failed) << c.op;
        const IR::Inst* sample = Find(block, Opcode::ImageSampleRaw);
        ASSERT_NE(sample, nullptr) << c.op;
        std::vector<bool> expected(13, false);
        // The words in use must form an unbroken run from the start, with the remaining words of
        // the 13 left as immediates.
        std::fill_n(expected.begin(), c.words, true);
        EXPECT_EQ(AddressWords(*sample), expected) << c.op;
        const auto info = sample->Flags<IR::TextureInstInfo>();
        // Only the low 16 bits are compared, as pc is checked separately on the next line.
        EXPECT_EQ(info.raw & 0xFFFF, c.info) << c.op;
        EXPECT_EQ(info.pc, 8u) << c.op; // past this instruction
        // A sample writes one register per dmask bit, while in a gather the single bit picks the
        // channel and four texels always come back.
        EXPECT_EQ(Writes(block).size(), c.gather ? 4u : 1u) << c.op;
    }
}

TEST(ImageMemoryTest, GatherComponentAndR128) {
    Translation t;
    const IR::Block& block = t.Straight(Memory("image_gather_b"));
    const auto info = Find(block, Opcode::ImageSampleRaw)->Flags<IR::TextureInstInfo>();
    // The channel number comes from the position of the dmask bit, here bit 2, and the four
    // results still fill v4 to v7 in order.
    EXPECT_EQ(info.gather_comp, 2u);
    EXPECT_EQ(Writes(block), (Writes_t{{4, 0}, {5, 1}, {6, 2}, {7, 3}}));

    std::vector<u32> words = Memory("image_load_packed");
    words[0] |= 1u << 15; // r128
    Translation t128;
    const IR::Block& block128 = t128.Straight(words);
    const IR::Inst* handle = Find(block128, Opcode::ImageHandle);
    // A 128-bit descriptor has no upper half, so the handle's second argument is empty.
    EXPECT_TRUE(handle->Arg(1).IsEmpty());
    EXPECT_TRUE(Find(block128, Opcode::ImageRead)->Flags<IR::TextureInstInfo>().is_r128);
    const std::vector<IR::Opcode> ops = Opcodes(block128);
    // 128 bits are four 32-bit scalar registers; a fifth read would mean that part of a full-size
    // descriptor was fetched.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), Opcode::GetScalarRegister), 4);
}

TEST(ImageMemoryTest, Atomics) {
    Translation t;
    const IR::Block& block = t.Straight(Memory("image_atomics"));
    // Only the glc add writes its previous value back.
    EXPECT_EQ(Writes(block).size(), 1u);
    // The destination is v4. The other atomics in the program must leave the vector registers
    // untouched.
    EXPECT_EQ(Writes(block)[0].first, 4u);
    const IR::Inst* swap = Find(block, Opcode::ImageAtomicExchange32);
    ASSERT_NE(swap, nullptr);
    // The swap carries the array flag as every image atomic does.
    EXPECT_TRUE(swap->Flags<IR::TextureInstInfo>().is_array);
    // The increment and decrement take their data from their own registers.
    for (const auto& [op, reg] : {std::pair{Opcode::ImageAtomicInc32, 7u},
                                  std::pair{Opcode::ImageAtomicDec32, 8u}}) {
        const IR::Inst* atomic = Find(block, op);
        ASSERT_NE(atomic, nullptr) << reg;
        const IR::Inst* data = atomic->Arg(2).Inst();
        // Checked before the register number is read, since argument 0 names a vector register
        // only for this opcode.
        ASSERT_EQ(data->GetOpcode(), Opcode::GetVectorRegister);
        EXPECT_EQ(data->Arg(0).VectorReg(), static_cast<IR::VectorReg>(reg));
    }
}

TEST(ImageMemoryDeathTest, GatherMasks) {
    EXPECT_EXIT((void)Translation{}.Straight(Memory("image_gather_c_bad")),
                testing::ExitedWithCode(23), "Assertion Failed!");
    std::vector<u32> words = Memory("image_gather_b");
    // The listing already selects component 2, so adding bits 0 and 1 makes the mask 0x7. A gather
    // returns one channel, and a mask with several bits does not name one.
    words[0] |= 3u << 8;
    EXPECT_EXIT((void)Translation{}.Straight(words), testing::ExitedWithCode(23),
                "Unexpected bits in gather dmask");
}

} // namespace
} // namespace Shader::Test
