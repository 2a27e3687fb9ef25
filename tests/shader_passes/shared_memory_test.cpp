// Shared-memory passes and the wave64 lowering: their tables of numbers and
// placements.

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "ir_eval.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;
using Node = IR::AbstractSyntaxNode::Type;

// Runs the shared-memory passes and the wave64 lowering over handmade blocks and compares the
// opcodes, arguments, buffer lists and scratch sizes they leave. Opcodes lists the live
// instructions of a block in order, while Compute and Subgroups supply the workgroup and device
// numbers that decide whether a pass acts. BarrierProgram and WaveProgram build control flow with
// a matching syntax list, because divergence matters to their passes. A program is finished before
// its pass runs, and where arguments are compared with immediates, constant folding comes in
// between if the pass leaves computed values.
std::vector<Opcode> Opcodes(const IR::Block& block) {
    std::vector<Opcode> opcodes;
    for (const IR::Inst& inst : block) {
        // A voided instruction can stay linked in its block until folding removes it, so it is
        // left out of the comparison.
        if (inst.GetOpcode() != Opcode::Void) {
            opcodes.push_back(inst.GetOpcode());
        }
    }
    return opcodes;
}

// With y and z left at 1, x is the number of invocations in the workgroup; Compute(1024, 8, 8) has
// 64 of them as well.
RuntimeInfo Compute(u32 shared_memory_size, u32 x, u32 y = 1, u32 z = 1) {
    RuntimeInfo info;
    info.Initialize(HwStage::Compute, SwStage::Compute);
    info.hw.cs.shared_memory_size = shared_memory_size;
    info.hw.cs.workgroup_size = {x, y, z};
    return info;
}

// Turns the address and bit arithmetic a pass emits into immediates, so that tests can compare
// arguments with plain numbers.
void Fold(HandProgram& p) {
    Optimization::ConstantPropagationPass(p.program.post_order_blocks);
}

TEST(SharedMemorySimplifyTest, SixteenBitStoreRewritesItsDword) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    // The value comes from the lane id rather than an immediate, so folding cannot collapse the
    // conversions and the insert that the test looks for.
    const IR::U16 value{ir.UConvert(16, ir.LaneId())};
    ir.WriteShared(16, value, ir.Imm32(6u), false);
    p.Finish();
    Optimization::SharedMemorySimplifyPass(p.program, Profile{});
    Fold(p);
    // The 16-bit value is widened, the dword around it loaded, the value inserted and the whole
    // dword written back.
    EXPECT_EQ(Opcodes(*block),
              (std::vector{Opcode::LaneId, Opcode::ConvertU16U32, Opcode::ConvertU32U16,
                           Opcode::LoadSharedU32, Opcode::BitFieldInsert32,
                           Opcode::WriteSharedU32}));
    // The original, voided by the rewrite, is unlinked by folding.
    const IR::Inst& store = block->back();
    ASSERT_EQ(store.GetOpcode(), Opcode::WriteSharedU32);
    // Byte 6 lies in the dword that starts at byte 4.
    EXPECT_EQ(store.Arg(0), Value{4u});
    const IR::Inst* const insert = store.Arg(1).Inst();
    // Arguments 2 and 3 of the insert are bit offset and bit count. Byte 6 is two bytes into its
    // dword, so the offset is 2 * 8 = 16, and the count is the 16 bits of the value.
    EXPECT_EQ(insert->Arg(2), Value{16u});
    EXPECT_EQ(insert->Arg(3), Value{16u});
}

TEST(SharedMemorySimplifyTest, SixtyFourBitAccessesSplitUnlessAtomicsNeedThem) {
    // Both rounds emit the same load and store. The 64-bit atomic at another address is the single
    // difference, and it is enough to keep both accesses whole.
    for (const bool with_atomic : {false, true}) {
        HandProgram p;
        IR::Block* const block = p.NewBlock();
        auto ir = HandProgram::At(block);
        const Value loaded = ir.LoadShared(64, false, ir.Imm32(16u), false);
        ir.WriteShared(64, loaded, ir.Imm32(24u), false);
        if (with_atomic) {
            (void)ir.SharedAtomicIAdd(ir.Imm32(32u), IR::U64{ir.Imm64(u64{1})}, false);
        }
        p.Finish();
        Optimization::SharedMemorySimplifyPass(p.program, Profile{});
        EXPECT_EQ(Count(*block, Opcode::LoadSharedU64), with_atomic ? 1u : 0u);
        EXPECT_EQ(Count(*block, Opcode::WriteSharedU64), with_atomic ? 1u : 0u);
        // Without the atomic the store becomes two dword stores, one for each half.
        EXPECT_EQ(Count(*block, Opcode::WriteSharedU32), with_atomic ? 0u : 2u);
    }
}

TEST(SharedMemoryToStorageTest, MovesLargeSharedMemoryToWorkgroupSlices) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    const Value loaded = ir.LoadShared(32, false, ir.Imm32(8u), false);
    ir.WriteShared(32, loaded, ir.Imm32(12u), false);
    p.Finish();
    Profile profile{};
    // The limit of 32 KiB is below the 48 KiB the shader asks for, so size alone forces the move;
    // the explicit layout on the next line rules out the other reason.
    profile.max_shared_memory_size = 32 * 1024;
    profile.supports_workgroup_explicit_memory_layout = true;
    Optimization::SharedMemoryToStoragePass(p.program, Compute(48 * 1024, 64), profile);

    ASSERT_EQ(p.info.buffers.size(), 1u);
    EXPECT_EQ(p.info.buffers[0].buffer_type, BufferType::SharedMemory);
    EXPECT_EQ(p.info.buffers[0].used_types, IR::Type::U32);
    EXPECT_TRUE(p.info.buffers[0].is_written);
    // A sum of zero means neither access still goes to shared memory.
    EXPECT_EQ(Count(*block, Opcode::LoadSharedU32) + Count(*block, Opcode::WriteSharedU32), 0u);
    const IR::Inst* load = nullptr;
    for (const IR::Inst& inst : *block) {
        // Keeps the last match: for any other opcode the pointer found so far is assigned back to
        // itself.
        load = inst.GetOpcode() == Opcode::LoadBufferU32 ? &inst : load;
    }
    ASSERT_NE(load, nullptr);
    // The buffer is named by its index in the list, which is 0 because it is the single entry.
    EXPECT_EQ(load->Arg(0), Value{0u});
    // Offset 8 of workgroup 3 is byte 8 + 3 * 49152 of the buffer.
    const IR::Inst* const address = load->Arg(1).Inst();
    // The address is the shader's own offset plus the start of the workgroup's slice. The opcode
    // is asserted first because the argument positions below mean this only for an addition.
    ASSERT_EQ(address->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(address->Arg(0), Value{8u});
    const IR::Inst* const slice = address->Arg(1).Inst();
    ASSERT_EQ(slice->GetOpcode(), Opcode::IMul32);
    // The slice size is the shared memory size in bytes: 48 * 1024 = 49152.
    EXPECT_EQ(slice->Arg(1), Value{49152u});
    // The slice number is read from the workgroup index, so two workgroups do not share a slice.
    EXPECT_EQ(slice->Arg(0).Inst()->Arg(0), Value{IR::Attribute::WorkgroupIndex});
}

// No room left for the buffer that would hold the shared memory: the
// translation is given up with the resource pass's exception.
TEST(SharedMemoryToStorageTest, FullBufferListThrows) {
    HandProgram p;
    auto ir = HandProgram::At(p.NewBlock());
    (void)ir.LoadShared(32, false, ir.Imm32(8u), false);
    p.Finish();
    // Filled after Finish and before the pass, so the one buffer the pass has to add finds no
    // room.
    p.info.buffers.resize(MaxBuffers);
    Profile profile{};
    profile.max_shared_memory_size = 32 * 1024;
    profile.supports_workgroup_explicit_memory_layout = true;
    try {
        // The same sizes as in the test above, which make the move necessary. FAIL is reached if
        // the pass returns normally.
        Optimization::SharedMemoryToStoragePass(p.program, Compute(48 * 1024, 64), profile);
        FAIL() << "no exception";
    } catch (const ResourceListFull& error) {
        EXPECT_STREQ(error.what(), "boost::container::bad_alloc thrown");
    }
    // The failed insertion must leave the list as it was, without a half-added entry.
    EXPECT_EQ(p.info.buffers.size(), MaxBuffers);
}

TEST(SharedMemoryToStorageTest, StaysWhereTheDeviceCanHoldIt) {
    // All three cases ask for 1024 bytes against a limit of 64 KiB, so size never causes a move
    // here. What decides is whether two access widths meet a device without the explicit layout.
    const struct {
        const char* name;
        bool sixteen_bit;
        bool explicit_layout;
        bool moved;
    } cases[] = {
        {"one width", false, false, false},
        {"two widths, no explicit layout", true, false, true},
        {"two widths, explicit layout", true, true, false},
    };
    for (const auto& c : cases) {
        HandProgram p;
        IR::Block* const block = p.NewBlock();
        auto ir = HandProgram::At(block);
        (void)ir.LoadShared(32, false, ir.Imm32(8u), false);
        // The second width. The dword load above is in each case, so it serves below as the
        // witness of whether the memory moved.
        if (c.sixteen_bit) {
            (void)ir.LoadShared(16, false, ir.Imm32(2u), false);
        }
        p.Finish();
        Profile profile{};
        profile.max_shared_memory_size = 64 * 1024;
        profile.supports_workgroup_explicit_memory_layout = c.explicit_layout;
        Optimization::SharedMemoryToStoragePass(p.program, Compute(1024, 64), profile);
        EXPECT_EQ(p.info.buffers.size(), c.moved ? 1u : 0u) << c.name;
        // Moved means one buffer and no shared load left; staying means no buffer and the load
        // untouched.
        EXPECT_EQ(Count(*block, Opcode::LoadSharedU32), c.moved ? 0u : 1u) << c.name;
    }
}

TEST(SharedMemoryToStorageDeathTest, SixtyFourBitAtomicsWithoutBufferFormsStop) {
    for (const Opcode op : {Opcode::SharedAtomicInc64, Opcode::SharedAtomicISub64,
                            Opcode::SharedAtomicXor64, Opcode::SharedAtomicCmpSwap64}) {
        // The statement runs in a child process, so the program is built inside it and the fatal
        // exit does not end the test run.
        EXPECT_EXIT(
            {
                HandProgram p;
                IR::Block* const block = p.NewBlock();
                std::vector<Value> args{Value{8u}};
                for (size_t i = 1; i < NumArgsOf(op); ++i) {
                    // The address is already the first argument. The loop adds 64-bit ones up to
                    // the opcode's own count, so operations with different numbers of operands
                    // share this code.
                    args.emplace_back(u64{1});
                }
                block->PrependNewInst(block->end(), op, std::span<const Value>{args});
                p.Finish();
                Profile profile{};
                Optimization::SharedMemoryToStoragePass(p.program, Compute(1024, 64), profile);
            },
            testing::ExitedWithCode(23), "Unreachable code!")
            << NameOf(op);
    }
}

// block0: load, store, load, condition; if (divergent) { block1: store };
// block2.
struct BarrierProgram : HandProgram {
    // The initializers run in declaration order, after the base class is built, so the blocks
    // enter the program as b0, b1, b2.
    IR::Block* b0 = NewBlock();
    IR::Block* b1 = NewBlock();
    IR::Block* b2 = NewBlock();

    BarrierProgram() {
        // Both ways out of b0 end in b2: directly, or through b1. This graph and the syntax list
        // below must describe the same structure.
        b0->AddBranch(b1);
        b0->AddBranch(b2);
        b1->AddBranch(b2);
        auto ir = HandProgram::At(b0);
        const Value first = ir.LoadShared(32, false, ir.Imm32(0u), false);
        // Storing the loaded value puts a write right after a read; the next load then follows a
        // write. These are the two changes of direction a barrier has to separate.
        ir.WriteShared(32, first, ir.Imm32(4u), false);
        (void)ir.LoadShared(32, false, ir.Imm32(8u), false);
        // Invocations of one workgroup differ in this id, which makes the branch divergent.
        const IR::U32 id = ir.GetAttributeU32(IR::Attribute::LocalInvocationId);
        const IR::U1 cond = ir.ConditionRef(ir.IEqual(id, ir.Imm32(0u)));
        auto in_b1 = HandProgram::At(b1);
        in_b1.WriteShared(32, in_b1.Imm32(1u), in_b1.Imm32(0u), false);
        (void)HandProgram::At(b2).LaneId();
        // One node is reused for the whole list. Each push_back stores a copy, and the fields a
        // kind needs are assigned before that node is pushed.
        IR::AbstractSyntaxNode node;
        node.type = Node::Block;
        node.data.block = b0;
        program.syntax_list.push_back(node);
        node.type = Node::If;
        node.data.if_node.cond = cond;
        node.data.if_node.body = b1;
        node.data.if_node.merge = b2;
        program.syntax_list.push_back(node);
        node.type = Node::Block;
        node.data.block = b1;
        program.syntax_list.push_back(node);
        node.type = Node::EndIf;
        node.data.end_if.merge = b2;
        program.syntax_list.push_back(node);
        node.type = Node::Block;
        node.data.block = b2;
        program.syntax_list.push_back(node);
        // Comes last, when the blocks, branches and syntax list are complete; tests can run a pass
        // on the object right after construction.
        Finish();
    }
};

TEST(SharedMemoryBarrierTest, SeparatesReadsAndWritesOutsideDivergence) {
    Profile profile{};
    profile.needs_lds_barriers = true;
    BarrierProgram p;
    Optimization::SharedMemoryBarrierPass(p.program, Compute(1024, 64), profile);
    // One barrier stands at each change between reading and writing, and a third before the
    // condition, while all invocations still run together.
    EXPECT_EQ(Opcodes(*p.b0),
              (std::vector{Opcode::LoadSharedU32, Opcode::Barrier, Opcode::WriteSharedU32,
                           Opcode::Barrier, Opcode::LoadSharedU32, Opcode::GetAttributeU32,
                           Opcode::IEqual32, Opcode::Barrier, Opcode::ConditionRef}));
    // No barrier here: invocations that skip the branch would never arrive at it.
    EXPECT_EQ(Opcodes(*p.b1), std::vector{Opcode::WriteSharedU32});
    // The store in b1 is separated from later accesses at the first point where the invocations
    // have joined again.
    EXPECT_EQ(Opcodes(*p.b2), (std::vector{Opcode::Barrier, Opcode::LaneId}));

    // Each row changes one condition of the run above, which had 64 invocations, some shared
    // memory and a device with the need. The last row keeps 8 * 8 = 64 invocations, so the device
    // flag alone makes the difference.
    const struct {
        const char* name;
        RuntimeInfo runtime;
        bool needs;
    } unchanged[] = {
        {"128 invocations", Compute(1024, 128), true},
        {"no shared memory", Compute(0, 64), true},
        {"device without the need", Compute(1024, 8, 8), false},
    };
    for (const auto& c : unchanged) {
        BarrierProgram q;
        Profile other{};
        other.needs_lds_barriers = c.needs;
        Optimization::SharedMemoryBarrierPass(q.program, c.runtime, other);
        for (IR::Block* block : q.program.blocks) {
            EXPECT_EQ(Count(*block, Opcode::Barrier), 0u) << c.name;
        }
    }
}

// One block: a ballot read through its halves, a lane read of lane 40 and
// the high half of the lower-lane mask.
struct WaveProgram : HandProgram {
    IR::Block* block = NewBlock();
    IR::Inst* ballot_user = nullptr;
    IR::Inst* lane_user = nullptr;
    IR::Inst* mask_user = nullptr;

    explicit WaveProgram(bool divergent = false) {
        // The block that receives the wave operations: the entry block itself, or the body of the
        // If when the program is divergent.
        IR::Block* target = block;
        IR::Block* after = nullptr;
        IR::AbstractSyntaxNode node;
        node.type = Node::Block;
        node.data.block = block;
        program.syntax_list.push_back(node);
        if (divergent) {
            // Created in this order, the body becomes blocks[1] and the merge block blocks[2]; the
            // divergence test relies on these indices.
            target = NewBlock();
            after = NewBlock();
            block->AddBranch(target);
            block->AddBranch(after);
            target->AddBranch(after);
            auto ir = HandProgram::At(block);
            const IR::U32 id = ir.GetAttributeU32(IR::Attribute::LocalInvocationId);
            node.type = Node::If;
            node.data.if_node.cond = ir.ConditionRef(ir.IEqual(id, ir.Imm32(0u)));
            node.data.if_node.body = target;
            node.data.if_node.merge = after;
            program.syntax_list.push_back(node);
            node.type = Node::Block;
            node.data.block = target;
            program.syntax_list.push_back(node);
            node.type = Node::EndIf;
            node.data.end_if.merge = after;
            program.syntax_list.push_back(node);
            node.type = Node::Block;
            node.data.block = after;
            program.syntax_list.push_back(node);
        }
        auto ir = HandProgram::At(target);
        // True for lane 3 alone, so the ballot has an input that differs between lanes.
        const IR::U1 bit = ir.IEqual(ir.LaneId(), ir.Imm32(3u));
        ballot_user = Use(target, ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(bit)), 1));
        // On subgroups of 32, lane 40 is in the upper half of the wave, outside the subgroup of
        // lanes 0 to 31.
        lane_user = Use(target, ir.ReadLane(ir.LaneId(), ir.Imm32(40u)));
        mask_user = Use(target, ir.GetAttributeU32(IR::Attribute::SubgroupLtMask, 1));
        // A second ballot behind the merge shows that lowering takes place again once control flow
        // is uniform.
        if (after != nullptr) {
            auto in_after = HandProgram::At(after);
            (void)in_after.CompositeExtract(in_after.UnpackUint2x32(in_after.Ballot(bit)), 0);
        }
        Finish();
    }
    // Gives a value a user that stays in the block. A pass that replaces the value changes
    // argument 1 of this instruction, which is where a test finds the result.
    static IR::Inst* Use(IR::Block* at, const Value& value) {
        return &*at->AppendNewInst(Opcode::SetVirtualRegister,
                                   {Value{IR::VirtualReg{0, value.Type()}}, value});
    }
};

Profile Subgroups(u32 size) {
    Profile profile{};
    profile.subgroup_size = size;
    return profile;
}

TEST(LowerWave64Test, ScratchNumbers) {
    // Each wave of 64 lanes needs 8 bytes for its mask: 256 invocations are 4 waves, or 32 bytes,
    // and 48 round up to one wave, or 8 bytes. After 1028 bytes of shared memory the masks start
    // at the next multiple of 8, 1032, so 4 bytes of padding and 8 of mask make 12.
    const struct {
        const char* name;
        RuntimeInfo runtime;
        u32 subgroup_size;
        // Subgroups of 8 need a further 4 bytes: 2 * 8 + 4 = 20 for 128 invocations. Zero stands
        // for no lowering, as when the workgroup has at most 32 invocations or the subgroup
        // already has 64 lanes.
        u32 expected;
    } cases[] = {
        {"1028 bytes, 64 invocations", Compute(1028, 64), 32, 12},
        {"no shared memory, 256 invocations", Compute(0, 256), 32, 32},
        {"48 invocations round up to one wave", Compute(0, 48), 32, 8},
        {"subgroups of 8: one pair per wave and a spare slot", Compute(0, 128), 8, 20},
        {"32 invocations", Compute(0, 8, 4), 32, 0},
        {"subgroups of 64", Compute(0, 256), 64, 0},
        {"8 invocations on subgroups of 8", Compute(0, 8), 8, 0},
    };
    for (const auto& c : cases) {
        WaveProgram p;
        Optimization::LowerWave64BallotPass(p.program, c.runtime, Subgroups(c.subgroup_size));
        EXPECT_EQ(p.info.shared_memory_scratch_size, c.expected) << c.name;
        // One 64-bit load goes with the lowered ballot, so the instruction count must agree with
        // the scratch size.
        EXPECT_EQ(Count(*p.block, Opcode::LoadSharedU64), c.expected == 0 ? 0u : 1u) << c.name;
    }
    WaveProgram vertex;
    // The sizes below would reserve 32 bytes in a compute shader; the hardware stage alone keeps
    // the pass from acting.
    vertex.info.hw_stage = HwStage::Vertex;
    Optimization::LowerWave64BallotPass(vertex.program, Compute(0, 256), Subgroups(32));
    EXPECT_EQ(vertex.info.shared_memory_scratch_size, 0u);
    EXPECT_EQ(Count(*vertex.block, Opcode::Ballot), 1u);
}

TEST(LowerWave64Test, LowerLaneMaskOfTheWave) {
    HandProgram p;
    IR::Block* const block = p.NewBlock();
    auto ir = HandProgram::At(block);
    IR::Inst* const low = WaveProgram::Use(block, ir.GetAttributeU32(IR::Attribute::SubgroupLtMask, 0));
    IR::Inst* const high = WaveProgram::Use(block, ir.GetAttributeU32(IR::Attribute::SubgroupLtMask, 1));
    p.Finish();
    Optimization::LowerWave64BallotPass(p.program, Compute(0, 128), Subgroups(32));
    // Folds the lowered mask arithmetic before the evaluator runs what is left.
    Optimization::ConstantPropagationPass(p.program.post_order_blocks);
    // The mask has one bit for each lane below the current one, and the lane is the index modulo
    // 64. Index 37 gives a full low half and bits 0 to 4 of the high one, 0x1F; 64 is lane 0 of
    // the second wave and gives nothing; 127 is lane 63, so just the top bit is missing.
    const struct {
        u32 index;
        u32 low;
        u32 high;
    } cases[] = {{37, 0xFFFFFFFF, 0x1F}, {64, 0, 0}, {10, 0x3FF, 0}, {127, 0xFFFFFFFF, 0x7FFFFFFF}};
    for (const auto& c : cases) {
        Lane lane;
        // The invocation index is the one attribute supplied, so the lowered mask has to be
        // computed from it.
        lane.attributes[{static_cast<u32>(IR::Attribute::LocalInvocationIndex), 0}] = c.index;
        Evaluator eval{lane};
        eval.RunBlock(*block);
        EXPECT_EQ(eval.Get(low->Arg(1)), c.low) << c.index;
        EXPECT_EQ(eval.Get(high->Arg(1)), c.high) << c.index;
    }
    // Two waves of 8 bytes. The space is reserved although this program has neither a ballot nor a
    // lane read.
    EXPECT_EQ(p.info.shared_memory_scratch_size, 16u);
}

TEST(LowerWave64Test, RewritesBallotsAndLaneReadsOnlyInUniformBlocks) {
    WaveProgram p{true};
    // Capturing has to start before the pass runs, since that is when the warnings are written.
    testing::internal::CaptureStderr();
    Optimization::LowerWave64BallotPass(p.program, Compute(0, 128), Subgroups(32));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Ballot instruction in non uniform control flow"), std::string::npos);
    EXPECT_NE(log.find("ReadLane instruction in non uniform control flow"), std::string::npos);
    const IR::Block* const body = p.program.blocks[1];
    const IR::Block* const after = p.program.blocks[2];
    // Inside the If both operations stay as they were, since not every invocation would take part
    // in an exchange through shared memory.
    EXPECT_EQ(Count(*body, Opcode::Ballot), 1u);
    EXPECT_EQ(Count(*body, Opcode::ReadLane), 1u);
    // The mask is rewritten anyway: only the invocation index is read.
    EXPECT_EQ(Count(*body, Opcode::GetAttributeU32), 1u);
    // After the EndIf the ballot goes through shared memory.
    EXPECT_EQ(Count(*after, Opcode::LoadSharedU64), 1u);
    EXPECT_EQ(Count(*after, Opcode::Barrier), 2u);
}

TEST(LowerWave64Test, NarrowSubgroupsBuildMasksWithAtomics) {
    WaveProgram p;
    Optimization::LowerWave64BallotPass(p.program, Compute(0, 64), Subgroups(8));
    // Eight subgroups of 8 make up one wave, so a subgroup knows just 8 of the 64 mask bits. The
    // subgroups therefore combine their parts in shared memory with atomics, and the whole mask is
    // then loaded at once.
    EXPECT_EQ(Count(*p.block, Opcode::SharedAtomicAnd32), 1u);
    EXPECT_EQ(Count(*p.block, Opcode::SharedAtomicOr32), 1u);
    EXPECT_EQ(Count(*p.block, Opcode::LoadSharedU64), 1u);
    EXPECT_EQ(Count(*p.block, Opcode::WriteSharedU32), 1u);
    EXPECT_EQ(Count(*p.block, Opcode::LoadSharedU32), 1u);
    EXPECT_EQ(Count(*p.block, Opcode::Barrier), 5u);
    // Lane 40 sits in the sixth subgroup, out of reach for a lane read made in any of the other
    // seven, so this read has to be replaced too.
    EXPECT_EQ(Count(*p.block, Opcode::ReadLane), 0u);
}

} // namespace
} // namespace Shader::Test
