// Buffer loads, stores and atomics, run on the evaluator over byte arrays
// addressed as the V# and the instruction say.

#include <cstring>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "translation.h"

namespace Shader::Test {
namespace {

constexpr u32 BufferBase = 0x1000;
constexpr u32 Stride = 16;

const std::vector<u32>& Memory(const std::string& label) {
    return Listing("memory").at(label);
}

// A lane whose s[4:7] holds a V# of the given stride over 256 bytes, each
// byte its own offset.
Lane BufferLane() {
    Lane lane;
    lane.sgpr[4] = BufferBase;
    lane.sgpr[5] = Stride << 16;
    lane.sgpr[6] = 16;
    std::vector<u8>& bytes = lane.buffers[BufferBase];
    bytes.resize(256);
    for (u32 i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<u8>(i);
    }
    return lane;
}

u32 Word(const Lane& lane, u32 offset) {
    u32 word;
    std::memcpy(&word, lane.buffers.at(BufferBase).data() + offset, 4);
    return word;
}

const IR::Inst* Find(const IR::Block& block, IR::Opcode op, size_t nth = 0) {
    for (const IR::Inst& inst : block) {
        if (inst.GetOpcode() == op && nth-- == 0) {
            return &inst;
        }
    }
    return nullptr;
}

TEST(BufferMemoryTest, IndexOffsetAndSoffsetAddress) {
    Translation t;
    const IR::Block& block = t.Straight(Memory("buffer_idx_off"));
    ASSERT_NE(Find(block, IR::Opcode::LoadBufferU32x3), nullptr);
    Lane lane = BufferLane();
    lane.vgpr[0] = 2; // index
    lane.vgpr[1] = 4; // voffset
    lane.sgpr[0] = 8; // soffset
    Evaluator{lane}.RunBlock(block);
    const u32 address = 2 * Stride + 4 + 8 + 16;
    EXPECT_EQ(lane.vgpr[4], Word(lane, address));
    EXPECT_EQ(lane.vgpr[5], Word(lane, address + 4));
    EXPECT_EQ(lane.vgpr[6], Word(lane, address + 8));
}

TEST(BufferMemoryTest, BytesAndShortsWidenAndNarrow) {
    Translation t;
    const IR::Block& block = t.Straight(Memory("buffer_bytes"));
    // Without idxen and offen the address is (0, 0, soffset).
    const IR::Inst* load = Find(block, IR::Opcode::LoadBufferU8);
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load->Flags<IR::BufferInstInfo>().inst_offset, 7u);
    Lane lane = BufferLane();
    lane.sgpr[1] = 0x80 - 7;
    lane.vgpr[6] = 0x1234ABCD;
    Evaluator{lane}.RunBlock(block);
    EXPECT_EQ(lane.vgpr[4], 0xFFFFFF80u); // sbyte sign-extends
    EXPECT_EQ(lane.vgpr[5], 0x80u);       // ubyte zero-extends
    EXPECT_EQ(Word(lane, 0x80 - 7 + 2), 0x7E7DABCDu);
}

TEST(BufferMemoryTest, FormatAccesses) {
    {
        Translation t;
        const IR::Block& block = t.Straight(Memory("buffer_format_xy"));
        const std::vector<IR::Opcode> ops = Opcodes(block);
        EXPECT_EQ(std::count(ops.begin(), ops.end(), IR::Opcode::LoadBufferFormatF32), 1);
        EXPECT_EQ(std::count(ops.begin(), ops.end(), IR::Opcode::SetVectorRegister), 2);
    }
    Translation t;
    const IR::Block& block = t.Straight(Memory("tbuffer_store_x"));
    for (size_t nth = 0; nth < 2; ++nth) {
        const IR::Inst* store = Find(block, IR::Opcode::StoreBufferFormatF32, nth);
        ASSERT_NE(store, nullptr);
        const auto info = store->Flags<IR::BufferInstInfo>();
        EXPECT_TRUE(info.typed);
        EXPECT_EQ(info.inst_offset, 8u);
        EXPECT_TRUE(info.index_enable);
        // The tbuffer form carries its own format, the buffer form none.
        EXPECT_EQ(info.DataFormat(), nth == 0 ? AmdGpu::DataFormat::Format32
                                              : AmdGpu::DataFormat::FormatInvalid);
        EXPECT_EQ(info.NumberFormat(),
                  nth == 0 ? AmdGpu::NumberFormat::Float : AmdGpu::NumberFormat::Unorm);
        // (v4, 0.0, 0.0, 0.0)
        const IR::Inst* value = store->Arg(2).Inst();
        EXPECT_EQ(value->Arg(0).Inst()->GetOpcode(), IR::Opcode::BitCastF32U32);
        for (size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(value->Arg(i).F32(), 0.0f);
        }
    }
}

TEST(BufferMemoryTest, AtomicsReturnOnlyWithGlc) {
    Translation t;
    const IR::Block& block = t.Straight(Memory("buffer_atomics"));
    Lane lane = BufferLane();
    lane.vgpr[0] = 0x40;
    lane.vgpr[4] = 3;
    lane.vgpr[5] = 4;
    const u32 before = Word(lane, 0x40);
    lane.vgpr[6] = before + 7; // inc wraps to 0 once the old value reaches its data
    lane.vgpr[8] = 0x77;       // new value
    lane.vgpr[9] = 0;          // comparison: what inc leaves
    Evaluator{lane}.RunBlock(block);
    EXPECT_EQ(lane.vgpr[4], 3u);         // no glc: unchanged
    EXPECT_EQ(lane.vgpr[5], before + 3); // glc: previous value
    EXPECT_EQ(lane.vgpr[6], before + 7); // inc's previous value
    EXPECT_EQ(lane.vgpr[8], 0u);         // cmpswap's previous value: inc wrapped
    EXPECT_EQ(Word(lane, 0x40), 0x77u);  // swapped
}

// Atomic subtraction and the cache flushes have no translation: each is
// logged by name and marks the program.
TEST(BufferMemoryTest, UntranslatedOpcodesAreReported) {
    const struct {
        const char* label;
        const char* name;
    } cases[] = {
        {"buffer_atomic_sub", "BUFFER_ATOMIC_SUB"},
        {"flush_wbinvl1", "BUFFER_WBINVL1"},
        {"flush_wbinvl1_vol", "BUFFER_WBINVL1_SC"},
    };
    for (const auto& c : cases) {
        Translation t;
        testing::internal::CaptureStderr();
        const IR::Block& block = t.Straight(Memory(c.label));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string("Unknown opcode ") + c.name + " ("), std::string::npos)
            << log;
        EXPECT_TRUE(t.info.translation_failed) << c.name;
        EXPECT_EQ(Opcodes(block), std::vector<IR::Opcode>{}) << c.name;
    }
}

// Real code flushes the caches around its memory accesses: the flushes decode
// as instructions without operands, are logged and skipped, and the load
// between them translates as it does alone.
TEST(BufferMemoryTest, CacheFlushesDecodeAndAreSkipped) {
    const std::vector<Gcn::GcnInst> insts = Decode(Memory("cache_flushes"));
    const std::vector<Gcn::Opcode> expected = {
        Gcn::Opcode::S_DCACHE_INV, Gcn::Opcode::BUFFER_WBINVL1, Gcn::Opcode::BUFFER_LOAD_DWORD,
        Gcn::Opcode::BUFFER_WBINVL1_SC};
    ASSERT_EQ(insts.size(), expected.size());
    for (size_t i = 0; i < insts.size(); ++i) {
        const Gcn::GcnInst& inst = insts[i];
        EXPECT_EQ(inst.opcode, expected[i]) << i;
        if (i == 2) {
            continue;
        }
        EXPECT_EQ(inst.length, inst.opcode == Gcn::Opcode::S_DCACHE_INV ? 4u : 8u) << i;
        EXPECT_EQ(inst.src_count, 0u) << i;
        EXPECT_EQ(inst.dst_count, 0u) << i;
        for (const Gcn::InstOperand& operand : inst.src) {
            EXPECT_EQ(operand.field, Gcn::OperandField::Undefined) << i;
        }
        EXPECT_EQ(inst.dst[0].field, Gcn::OperandField::Undefined) << i;
    }

    Translation t;
    testing::internal::CaptureStderr();
    const IR::Block& block = t.Straight(Memory("cache_flushes"));
    const std::string log = testing::internal::GetCapturedStderr();
    for (const char* line : {"Unknown opcode S_DCACHE_INV (1617, category = ScalarMemory)",
                             "Unknown opcode BUFFER_WBINVL1 (1987, category = VectorMemory)",
                             "Unknown opcode BUFFER_WBINVL1_SC (1986, category = VectorMemory)"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_TRUE(t.info.translation_failed);
    Translation alone;
    EXPECT_EQ(Opcodes(block), Opcodes(alone.Straight(Memory("cache_flush_load"))));
    EXPECT_FALSE(alone.info.translation_failed);
}

TEST(BufferMemoryDeathTest, WideAtomicCannotReturn) {
    EXPECT_EXIT((void)Translation{}.Straight(Memory("buffer_atomic_x2_glc")),
                testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
} // namespace Shader::Test
