// The host passes attributes between stages directly: the ring and LDS
// accesses with which the guest's export, local and geometry stages hand
// over their vertices become attribute reads and writes.

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/operand_helper.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Walks the program's blocks once for the current hardware stage and replaces each matching memory
// access where it stands: attribute instructions are emitted at its position, then the access is
// invalidated. The export and geometry paths recognise a ring access by both coherence flags being
// set on the buffer instruction, while the local path goes by the shared-write opcode alone. Slots
// come from byte offsets, four dword components to an attribute. Geometry writes are instead
// looked up in the copy shader's attribute map, so program.info.gs_copy_data has to be filled
// before the pass runs.
bool IsRingAccess(const IR::Inst& inst) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    return flags.system_coherent && flags.globally_coherent;
}

// The vertex and attribute of a ring read are chosen while the shader is translated, so an address
// known only at run time cannot be mapped and fails the assertion.
u32 ImmediateAddressComponent(const IR::Inst& inst, u32 n) {
    const IR::Value value = IR::GetBufferAddressComponent(&inst, n);
    ASSERT_MSG(value.IsImmediate(), "Geometry ring read with a non-constant address component {}",
               n);
    return value.U32();
}

// The first 16 bytes of a vertex are the position and each further 16 bytes one parameter. Offset
// 36 gives 36 / 16 - 1 = 1, so Param0 + 1, and (36 >> 2) & 3 = 1, its second component.
void EliminateExportRing(IR::Program& program, const HwExportRuntimeInfo& es) {
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            if (it->GetOpcode() != Opcode::StoreBufferU32 || !IsRingAccess(*it)) {
                continue;
            }
            const u32 offset = it->Flags<IR::BufferInstInfo>().inst_offset;
            // vertex_data_size counts dwords while the instruction offset counts bytes, hence the
            // factor of 4.
            ASSERT(offset < 4 * es.vertex_data_size);
            IR::IREmitter ir{*block, it};
            // Attributes carry floats, so the dword is reinterpreted and not converted; its bits
            // stay as the guest stored them.
            const IR::F32 data = ir.BitCast<IR::F32, IR::U32>(IR::U32{it->Arg(2)});
            const IR::Attribute attribute =
                offset < 16 ? IR::Attribute::Position0
                            : IR::Attribute::Param0 + static_cast<int>(offset / 16 - 1);
            ir.SetAttribute(attribute, data, (offset >> 2) & 3);
            it->Invalidate();
        }
    }
}

// Takes each 32-bit or 64-bit shared write as a vertex output at a constant address. No position
// slot is set apart here: address 0 is already Param0, and address 20 is component 1 of Param0 +
// 1.
void EliminateLocalLds(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            const Opcode opcode = it->GetOpcode();
            if (opcode != Opcode::WriteSharedU32 && opcode != Opcode::WriteSharedU64) {
                continue;
            }
            ASSERT(it->Arg(0).IsImmediate());
            const u32 address = it->Arg(0).U32();
            IR::IREmitter ir{*block, it};
            const auto store = [&](u32 byte_address, const IR::U32& dword) {
                ir.SetAttribute(IR::Attribute::Param0 + static_cast<int>(byte_address >> 4),
                                ir.BitCast<IR::F32, IR::U32>(dword), (byte_address >> 2) & 3);
            };
            if (opcode == Opcode::WriteSharedU32) {
                store(address, IR::U32{it->Arg(1)});
            } else {
                // The two halves are placed separately because a pair may straddle two attributes:
                // at address 12 the first dword is component 3 of Param0 and the second, at 16,
                // component 0 of Param0 + 1.
                const IR::Value pair = ir.UnpackUint2x32(IR::U64{it->Arg(1)});
                store(address, IR::U32{ir.CompositeExtract(pair, 0)});
                store(address + 4, IR::U32{ir.CompositeExtract(pair, 1)});
            }
            it->Invalidate();
        }
    }
}

// Ring loads are the stage's input vertices and ring stores its output, and the two use different
// address layouts.
void EliminateGeometryRings(IR::Program& program, const HwGeometryRuntimeInfo& gs) {
    const CopyShaderData& copy = program.info.gs_copy_data;
    u32 dwords_per_vertex = gs.out_vertex_data_size;
    // The larger count wins, because a vertex size that is too small would make the modulo below
    // fold different components onto one key. A zero num_comps leaves the declared size in force.
    if (copy.num_comps != 0 && copy.num_comps > dwords_per_vertex) {
        LOG_WARNING("Render.Vulkan",
                    "VERT_ITEMSIZE {} is different than actual number of dwords per vertex {}",
                    gs.out_vertex_data_size, copy.num_comps);
        dwords_per_vertex = copy.num_comps;
    }
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            const Opcode opcode = it->GetOpcode();
            if ((opcode != Opcode::LoadBufferU32 && opcode != Opcode::StoreBufferU32) ||
                !IsRingAccess(*it)) {
                continue;
            }
            IR::IREmitter ir{*block, it};
            if (opcode == Opcode::LoadBufferU32) {
                const bool index_enable = it->Flags<IR::BufferInstInfo>().index_enable;
                // The vertex offset sits in a different address component depending on
                // index_enable. It counts in steps of 4, so a value of 8 selects vertex 2.
                const u32 vertex_id = ImmediateAddressComponent(*it, index_enable ? 0 : 1) >> 2;
                const u32 soffset = ImmediateAddressComponent(*it, 2);
                // Components lie 0x100 bytes apart and attributes 0x400, with the position first.
                // An soffset of 0x900 gives component 9 & 3 = 1 and attribute Param0 + (2 - 1).
                const u32 component = (soffset >> 8) & 3;
                const IR::Attribute attribute =
                    soffset < 0x400 ? IR::Attribute::Position0
                                    : IR::Attribute::Param0 + static_cast<int>((soffset >> 10) - 1);
                const IR::F32 value = ir.GetAttribute(attribute, component, vertex_id);
                // Users of the load expect an integer, so they get the value cast back. They must
                // be redirected before the load is invalidated.
                it->ReplaceUsesWith(ir.BitCast<IR::U32, IR::F32>(value));
                it->Invalidate();
                continue;
            }
            const u32 offset = it->Flags<IR::BufferInstInfo>().inst_offset;
            const IR::F32 data = ir.BitCast<IR::F32, IR::U32>(IR::U32{it->Arg(2)});
            ASSERT_MSG(copy.output_vertices != 0, "Geometry ring write without a copy shader");
            // Each component's values for successive vertices lie together, so this remainder is
            // the vertex part of the offset and is dropped. With 4 output vertices, offset 36
            // leaves 36 % 16 = 4 and the component starts at 32.
            const u32 comp_ofs = offset % (4 * copy.output_vertices);
            const u32 output_size = 4 * gs.output_vertices * dwords_per_vertex;
            ASSERT_MSG(output_size != 0, "Geometry ring write without output vertices");
            // Offsets a whole output size apart share a key. With 4 vertices of 8 dwords the size
            // is 128, so component starts 32 and 160 both give 32, looked up as 16 * 32 = 512.
            const u32 vc_read_ofs = (offset - comp_ofs) % output_size;
            const auto mapped = copy.attr_map.find(16 * vc_read_ofs);
            ASSERT(mapped != copy.attr_map.end());
            const auto [attribute, component] = mapped->second;
            // Positions go through ExportPosition, which also receives the geometry runtime info;
            // other attributes are stored directly.
            if (IR::IsPosition(attribute)) {
                IR::ExportPosition(ir, gs, false, attribute, component, data);
            } else {
                ir.SetAttribute(attribute, data, component);
            }
            it->Invalidate();
        }
    }
}

} // namespace

// Stages other than these three pass through unchanged. The export and geometry cases read the
// runtime info of their own stage, which must describe this program.
void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info) {
    switch (program.info.hw_stage) {
    case HwStage::Export:
        EliminateExportRing(program, runtime_info.hw.es);
        break;
    case HwStage::Local:
        EliminateLocalLds(program);
        break;
    case HwStage::Geometry:
        EliminateGeometryRings(program, runtime_info.hw.gs);
        break;
    default:
        break;
    }
}

} // namespace Shader::Optimization
