// The blocks' opcode sets, and the passes that return at once on a program
// without the opcodes they act on: an opcode given to an instruction after
// its creation, as an earlier step's rewrite does, or standing in another
// block than the instructions it pairs with, still gets the pass to act.

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "shader_recompiler/ir/opcode_census.h"
#include "shader_recompiler/ir/passes/flatbuf_offset.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;

// An instruction created as `created` and then given `given`.
IR::Inst* Changed(IR::Block* block, Opcode created, Opcode given,
                  std::initializer_list<Value> args) {
    // Appending records the first opcode in the block's set, and ReplaceOpcode then has to add the
    // second. The tests choose a first opcode that takes as many arguments as the second, since
    // the arguments are passed at creation.
    IR::Inst* const inst = &*block->AppendNewInst(created, args);
    inst->ReplaceOpcode(given);
    return inst;
}

TEST(OpcodeCensusTest, BlocksKeepEveryOpcodeTheirInstructionsHadOrHave) {
    HandProgram p;
    IR::Block* const first = p.NewBlock();
    IR::Block* const second = p.NewBlock();
    IR::Inst* const add = &*first->AppendNewInst(Opcode::IAdd32, {Value{1u}, Value{2u}});
    add->ReplaceOpcode(Opcode::ISub32);
    (void)second->AppendNewInst(Opcode::Phi);
    // Neither the change of opcode nor this takes anything out of the set. A leftover entry costs
    // a pass a needless walk, while a missing one would make it skip work.
    add->Invalidate();

    EXPECT_TRUE(first->census.Holds(Opcode::IAdd32));
    EXPECT_TRUE(first->census.Holds(Opcode::ISub32));
    EXPECT_FALSE(first->census.Holds(Opcode::Phi));
    const IR::OpcodeCensus program = IR::CensusOf(p.program);
    EXPECT_TRUE(program.HoldsAnyOf({Opcode::IMul32, Opcode::Phi}));
    EXPECT_FALSE(program.HoldsAnyOf({Opcode::IMul32, Opcode::Barrier}));
    // The first and last opcodes, at the ends of the bit words.
    const Opcode last = static_cast<Opcode>(IR::NUM_OPCODES - 1);
    const IR::OpcodeCensus ends = IR::OpcodeCensus::Where(
        [last](Opcode op) { return op == Opcode::Phi || op == last; });
    EXPECT_TRUE(ends.Holds(Opcode::Phi));
    EXPECT_TRUE(ends.Holds(last));
    EXPECT_FALSE(ends.Holds(Opcode::Void));
    EXPECT_TRUE(ends.HoldsAnyOf(program));
    // Phi is in the second block only, so it links this set to the program's but not to the first
    // block's.
    EXPECT_FALSE(ends.HoldsAnyOf(first->census));
    // An instruction outside any block may still change its opcode.
    IR::Inst orphan{Opcode::Void, 0};
    // There is no block whose set could take the new opcode, so ReplaceOpcode has to do without
    // one.
    orphan.ReplaceOpcode(Opcode::Barrier);
    EXPECT_EQ(orphan.GetOpcode(), Opcode::Barrier);
}

TEST(OpcodeCensusTest, LoweringPassesActOnOpcodesGivenAfterCreation) {
    HandProgram p;
    p.info.hw_stage = HwStage::Fragment;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    // Created as a 32-bit add, so a set filled only at creation would lack FPAdd64 and the float64
    // pass would return at once. The read and the class test below are built the same way.
    IR::Inst* const add = Changed(block, Opcode::FPAdd32, Opcode::FPAdd64,
                                  {Value{1.0}, Value{2.0}});
    const IR::U32 a = ir.LaneId();
    // The read below asks for lane 3, which holds a, so the pass must replace it by a.
    const IR::U32 chain = ir.WriteLane(ir.LaneId(), a, ir.Imm32(3u));
    IR::Inst* const read = Use(block, Value{Changed(block, Opcode::IAdd32, Opcode::ReadLane,
                                                    {chain, Value{3u}})});
    const IR::F32 x{ir.GetAttribute(IR::Attribute::Position0)};
    IR::Inst* const is_nan = Changed(block, Opcode::FPAdd32, Opcode::FPCmpClass32,
                                     {x, Value{3u}});
    p.Finish();

    Optimization::LowerFp64ToFp32(p.program);
    EXPECT_EQ(add->GetOpcode(), Opcode::FPAdd32);
    Optimization::ReadLaneEliminationPass(p.program);
    EXPECT_EQ(read->Arg(1), a);
    Optimization::LowerHardwareIntrinsics(p.program);
    // Class mask 3 selects the NaNs, so the test becomes FPIsNan32 in place.
    EXPECT_EQ(is_nan->GetOpcode(), Opcode::FPIsNan32);
}

// The ancillary read and its field extract in different blocks.
TEST(OpcodeCensusTest, AncillaryExtractIsLoweredAcrossBlocks) {
    HandProgram p;
    p.info.hw_stage = HwStage::Fragment;
    IR::Block* const entry = p.NewBlock();
    IR::Block* const next = p.NewBlock();
    entry->AddBranch(next);
    const IR::U32 ancillary =
        HandProgram::At(entry).GetAttributeU32(IR::Attribute::PackedAncillary);
    auto ir = HandProgram::At(next);
    // Neither block holds both opcodes: the attribute read is in entry, the extract here. A check
    // of one block at a time for the pair would miss it. Offset 8 with 4 bits is the whole sample
    // index.
    IR::Inst* const sample = Use(next, ir.BitFieldExtract(ancillary, ir.Imm32(8u), ir.Imm32(4u)));
    p.Finish();
    Optimization::LowerHardwareIntrinsics(p.program);
    EXPECT_EQ(sample->Arg(1).Inst()->Arg(0), Value{IR::Attribute::SampleIndex});
}

TEST(OpcodeCensusTest, SharedMemoryPassesActOnOpcodesGivenAfterCreation) {
    {
        HandProgram p;
        IR::Block* const block = p.NewBlock();
        (void)Changed(block, Opcode::LoadSharedU32, Opcode::LoadSharedU16, {Value{6u}});
        p.Finish();
        // With a default Profile the pass has to turn the 16-bit load into a 32-bit one, and it
        // can only know of the load through the changed opcode.
        Optimization::SharedMemorySimplifyPass(p.program, Profile{});
        EXPECT_EQ(Count(*block, Opcode::LoadSharedU16), 0u);
        EXPECT_EQ(Count(*block, Opcode::LoadSharedU32), 1u);
    }
    // The only access, in the second block, after one without any.
    HandProgram p;
    IR::Block* const entry = p.NewBlock();
    IR::Block* const next = p.NewBlock();
    entry->AddBranch(next);
    (void)HandProgram::At(entry).LaneId();
    (void)Changed(next, Opcode::IAdd32, Opcode::WriteSharedU32, {Value{12u}, Value{5u}});
    p.Finish();
    RuntimeInfo runtime_info;
    runtime_info.Initialize(HwStage::Compute, SwStage::Compute);
    // 48 KiB is more than the 32 KiB the profile allows, so the pass has to move shared memory to
    // a storage buffer, and the write at 12 becomes a buffer store.
    runtime_info.hw.cs.shared_memory_size = 48 * 1024;
    runtime_info.hw.cs.workgroup_size = {64, 1, 1};
    Profile profile{};
    profile.max_shared_memory_size = 32 * 1024;
    Optimization::SharedMemoryToStoragePass(p.program, runtime_info, profile);
    ASSERT_EQ(p.info.buffers.size(), 1u);
    EXPECT_EQ(p.info.buffers[0].used_types, IR::Type::U32);
    EXPECT_EQ(Count(*next, Opcode::WriteSharedU32), 0u);
    EXPECT_EQ(Count(*next, Opcode::StoreBufferU32), 1u);
}

// The inverse ballot alone in a later block than its ballot.
TEST(OpcodeCensusTest, InverseBallotGivenAfterCreationInALaterBlock) {
    HandProgram p;
    IR::Block* const entry = p.NewBlock();
    IR::Block* const next = p.NewBlock();
    entry->AddBranch(next);
    auto ir = HandProgram::At(entry);
    const IR::U1 bit = ir.IEqual(ir.LaneId(), ir.Imm32(2u));
    // Ballot gathers the bit over the lanes and InverseBallot reads the current lane's bit back,
    // so the pair gives the bit itself.
    const IR::U64 mask = ir.Ballot(bit);
    IR::Inst* const user = Use(next, Value{Changed(next, Opcode::BitwiseNot64,
                                                   Opcode::InverseBallot, {mask})});
    p.Finish();
    Optimization::InverseBallotEliminationPass(p.program);
    EXPECT_EQ(user->Arg(1), bit);
}

// Each collecting pass finds its opcode given after creation in a block after
// one without any.
TEST(OpcodeCensusTest, CollectingPassesFindOpcodesGivenAfterCreation) {
    HandProgram p;
    IR::Block* const entry = p.NewBlock();
    IR::Block* const next = p.NewBlock();
    entry->AddBranch(next);
    auto ir = HandProgram::At(entry);
    std::vector<u32> table{0x11, 0x22, 0x33};
    // The flatten pass follows the pointer into real memory, so the table has to stay alive and
    // unchanged until that pass has run.
    const u64 address = reinterpret_cast<u64>(table.data());
    std::vector<u32> user_data(16, 0);
    // S4 takes the low half of the address and S5 the high half, the order in which the pointer
    // below is composed.
    user_data[4] = static_cast<u32>(address);
    user_data[5] = static_cast<u32>(address >> 32);
    p.info.user_data = user_data;
    const Value pointer = ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg::S4),
                                                ir.GetUserData(IR::ScalarReg::S5));
    IR::Inst* const read = Changed(next, Opcode::IAdd32, Opcode::ReadConst, {pointer, Value{2u}});
    IR::Inst* const append =
        Changed(next, Opcode::IAdd32, Opcode::DataAppend, {Value{0u}, Value{false}});
    (void)Changed(next, Opcode::IAdd32, Opcode::BitwiseXor32, {Value{1u}, Value{2u}});
    p.Finish();

    const Optimization::ResourceDiscoveryList resources =
        Optimization::ResourceDiscoverPass(p.program, Profile{});
    ASSERT_EQ(resources.size(), 1u);
    // Only the append counts as a resource; the constant read and the xor do not.
    EXPECT_EQ(resources[0].user, append);
    Optimization::FlattenExtendedUserdataPass(p.program);
    // Index 16 is the first after the 16 user data values; it holds dword 2 of the table, 0x33.
    ASSERT_EQ(Optimization::GetFlatbufOffset(read), 16u);
    EXPECT_EQ(p.info.flattened_ud_buf.at(16), 0x33u);
    Optimization::CollectShaderInfoPass(p.program, Profile{});
    EXPECT_TRUE(p.info.has_bitwise_xor);
    EXPECT_TRUE(p.info.has_readconst);
    // Bits 4 and 5, for the two registers the pointer is read from.
    EXPECT_EQ(p.info.ud_mask.mask, 0x30u);
}

} // namespace
} // namespace Shader::Test
