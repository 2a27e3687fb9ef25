// What the last pass records of a finished program, and the buffers its
// constant reads bring.

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "ir_builder.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"

namespace Shader::Test {
namespace {

using IR::Attribute;
using IR::Patch;

// Builds small IR programs by hand, runs the info-collecting pass over each one and checks what
// the program's Info record holds afterwards. Collect finishes a program and runs the pass with a
// default Profile, so a test has to emit its instructions before calling it. The first test feeds
// it a table of emitters, each paired with a check. ConstantReads feeds it one or two constant
// reads for the tests of the buffer list. The direct memory access test does its work in a child
// process and reports through the exit code.
void Collect(HandProgram& p) {
    p.Finish();
    Optimization::CollectShaderInfoPass(p.program, Profile{});
}

// Each case gets a program of its own, so a flag set by one emitter cannot satisfy the check of
// another.
TEST(ShaderInfoTest, EachFamilySetsItsRecord) {
    struct Case {
        const char* name;
        std::function<void(IR::IREmitter&)> emit;
        std::function<bool(const Info&)> check;
    };
    const Case cases[] = {
        {"inner tessellation level",
         [](IR::IREmitter& ir) {
             ir.SetPatch(Patch::TessellationLodInteriorV, ir.Imm32(1.0f));
         },
         [](const Info& i) {
             // The inner and outer levels have separate flags, so the check also requires the
             // other one to stay clear.
             return i.stores_tess_level_inner && !i.stores_tess_level_outer;
         }},
        {"outer tessellation level",
         [](IR::IREmitter& ir) {
             ir.SetPatch(Patch::TessellationLodBottom, ir.Imm32(1.0f));
         },
         [](const Info& i) {
             // A tessellation level goes through SetPatch as well, yet it must not count as a
             // generic patch in uses_patches.
             return i.stores_tess_level_outer && i.uses_patches == 0;
         }},
        {"generic patches",
         [](IR::IREmitter& ir) {
             ir.SetPatch(IR::PatchComponent(3), ir.Imm32(1.0f));
             (void)ir.GetPatch(IR::PatchComponent(4));
         },
         [](const Info& i) {
             // Four components make one patch: component 3 belongs to patch 0 and component 4 to
             // patch 1, which sets bits 0 and 1, or 0x3. One is written and the other read, so
             // both directions count.
             return i.uses_patches == 0x3 && !i.stores_tess_level_inner;
         }},
        {"integer attribute",
         [](IR::IREmitter& ir) {
             (void)ir.GetAttributeU32(Attribute::PrimitiveId, 0);
         },
         [](const Info& i) {
             return i.loads.Get(Attribute::PrimitiveId, 0) &&
                    i.loads.NumComponents(Attribute::PrimitiveId) == 1;
         }},
        {"attribute store",
         [](IR::IREmitter& ir) {
             ir.SetAttribute(Attribute::Param5, ir.Imm32(0.0f), 2);
         },
         [](const Info& i) {
             // The store is recorded for component 2 and must not show up as a load.
             return i.stores.Get(Attribute::Param5, 2) && !i.loads.GetAny(Attribute::Param5);
         }},
        {"user data",
         [](IR::IREmitter& ir) {
             (void)ir.GetUserData(IR::ScalarReg::S13);
         },
         [](const Info& i) {
             // The bit position is the register number, so S13 alone gives 1 << 13, or 0x2000.
             return i.ud_mask.mask == 1u << 13;
         }},
        {"64-bit shared atomic",
         [](IR::IREmitter& ir) {
             (void)ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm64(u64{1}), false);
         },
         [](const Info& i) {
             return i.shared_types == IR::Type::U64 && i.uses_shared_int64_atomics;
         }},
        {"ballot",
         [](IR::IREmitter& ir) {
             (void)ir.Ballot(ir.Imm1(true));
         },
         [](const Info& i) {
             // A ballot also sets the lane id flag; the read lane case below expects that flag to
             // stay clear.
             return i.uses_group_ballot && i.uses_lane_id;
         }},
        {"read lane",
         [](IR::IREmitter& ir) {
             (void)ir.ReadFirstLane(ir.Imm32(1u));
         },
         [](const Info& i) {
             return i.uses_group_ballot && !i.uses_lane_id;
         }},
        {"exclusive or and discard",
         [](IR::IREmitter& ir) {
             (void)ir.BitwiseXor(ir.Imm32(1u), ir.Imm32(2u));
             ir.Discard(ir.Imm1(true));
         },
         [](const Info& i) {
             return i.has_bitwise_xor && i.has_discard;
         }},
        {"nothing shared",
         [](IR::IREmitter& ir) {
             (void)ir.LaneId();
         },
         [](const Info& i) {
             return i.shared_types == IR::Type::Void && i.uses_lane_id && i.buffers.empty();
         }},
    };
    for (const Case& c : cases) {
        HandProgram p;
        auto ir = HandProgram::At(p.NewBlock());
        c.emit(ir);
        Collect(p);
        // The check sees just the record, so the case name is what tells a failure apart.
        EXPECT_TRUE(c.check(p.info)) << c.name;
    }
}

// One read with a flat-buffer slot and, when asked, one without.
void ConstantReads(HandProgram& p, bool slotless) {
    auto ir = HandProgram::At(p.NewBlock());
    const IR::Value base = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u));
    IR::Inst* const flattened = ir.ReadConst(base, ir.Imm32(4u)).Inst();
    // The flags of a ReadConst carry its flat-buffer slot. They must be set before Collect,
    // because the pass tells a flattened read from a slot-less one by them. The second read keeps
    // its initial flags.
    flattened->SetFlags<u64>(16);
    if (slotless) {
        (void)ir.ReadConst(base, ir.Imm32(8u));
    }
    Collect(p);
}

TEST(ShaderInfoTest, ConstantReadsBindTheFlatBuffer) {
    for (const bool slotless : {false, true}) {
        HandProgram p;
        ConstantReads(p, slotless);
        // An assertion rather than an expectation, because the lines below index the first buffer.
        ASSERT_EQ(p.info.buffers.size(), 1u);
        EXPECT_EQ(p.info.buffers[0].buffer_type, BufferType::Flatbuf);
        EXPECT_EQ(p.info.buffers[0].used_types, IR::Type::U32);
        EXPECT_TRUE(p.info.has_readconst);
        // Without direct memory access the slot-less read leaves no trace.
        EXPECT_FALSE(p.info.uses_dma);
        EXPECT_EQ(p.info.readconst_types, Info::ReadConstType::None);
    }
}

TEST(ShaderInfoTest, DirectMemoryAccessBindsPageTableAndFaultBuffer) {
    // In this style gtest starts the test binary anew for the child, so nothing the parent has
    // already read and kept can reach it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The setting is read once per process: the check runs in a child.
    const auto check = [] {
        // Has to come before the first pass run in the child, which would otherwise keep the
        // setting as off.
        setenv("ZOV_DIRECT_MEMORY_ACCESS", "1", 1);
        HandProgram p;
        // The expected message prints this hash in lower-case hexadecimal.
        p.info.pgm_hash = 0xABC;
        ConstantReads(p, true);
        const auto& b = p.info.buffers;
        // The size comparison comes first and short-circuits, so a shorter list is never indexed.
        // The order of the three buffers is part of the check.
        const bool ok = b.size() == 3 && b[0].buffer_type == BufferType::Flatbuf &&
                        b[1].buffer_type == BufferType::BdaPagetable &&
                        b[1].used_types == IR::Type::U64 && b[1].is_written &&
                        b[2].buffer_type == BufferType::FaultBuffer &&
                        b[2].used_types == IR::Type::U32 && b[2].is_written && p.info.uses_dma &&
                        p.info.readconst_types == 3;
        // The parent sees the exit code and the stderr text of the child, so the whole check is
        // folded into one status.
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(check(), testing::ExitedWithCode(0), "Enabling DMA for shader 0xabc");
}

} // namespace
} // namespace Shader::Test
