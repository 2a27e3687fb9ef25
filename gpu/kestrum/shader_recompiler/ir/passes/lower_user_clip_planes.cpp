// The guest's user clip planes in the vertex shader: one clip distance per
// enabled plane, the final position dotted with the plane's equation from a
// small buffer the host binds.

#include <array>
#include <optional>

#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

// Mask bits from bit 6 up are never looked at by the loop over the planes.
constexpr u32 NumPlanes = 6;

// The row index is bounded by both the declared output count and the array's size, so a count
// larger than the array cannot read past its end.
bool ExportsClipDistances(const HwVertexRuntimeInfo& vs) {
    for (u32 row = 0; row < vs.num_outputs && row < vs.outputs.size(); ++row) {
        for (const Output output : vs.outputs[row]) {
            if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = program.info;
    if (info.hw_stage != HwStage::Vertex) {
        return;
    }
    BufferResource planes{};
    planes.used_types = IR::Type::F32;
    planes.buffer_type = BufferType::ClipPlanes;
    // The buffer is appended before the mask is tested, so a vertex shader gets this binding even
    // with no plane enabled. Its presence therefore does not show that planes are in use.
    const u32 binding = AppendResource(info.buffers, planes);
    const HwVertexRuntimeInfo& vs = runtime_info.hw.vs;
    if (vs.user_clip_plane_mask == 0) {
        return;
    }
    if (ExportsClipDistances(vs)) {
        LOG_WARNING("Render.Vulkan",
                    "Skipping user clip plane lowering: shader {:#x} exports its own clip "
                    "distances",
                    info.pgm_hash);
        return;
    }
    std::array<std::optional<IR::F32>, 4> position;
    IR::Block* last_block = nullptr;
    IR::Block::iterator after_last;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            if (it->GetOpcode() != IR::Opcode::SetAttribute ||
                it->Arg(0).Attribute() != IR::Attribute::Position0) {
                continue;
            }
            const u32 comp = it->Arg(2).U32();
            if (comp < position.size()) {
                // A later write of the same component replaces the earlier one, so each entry ends
                // up with the last value in block order, and the insertion point follows the last
                // of these writes.
                position[comp] = IR::F32{it->Arg(1)};
                last_block = block;
                after_last = std::next(it);
            }
        }
    }
    // A distance needs all four components; if one is never written, the shader is left without
    // clip distances.
    for (const auto& component : position) {
        if (!component) {
            return;
        }
    }
    IR::IREmitter ir{*last_block, after_last};
    const auto& [x, y, z, w] = position;
    for (u32 plane = 0; plane < NumPlanes; ++plane) {
        if (((vs.user_clip_plane_mask >> plane) & 1) == 0) {
            continue;
        }
        // Each equation takes four floats and the address counts floats, so plane 2 starts at
        // element 8.
        const IR::Value equation =
            ir.LoadBufferF32(4, ir.Imm32(binding), ir.Imm32(4 * plane), IR::BufferInstInfo{});
        const auto element = [&](size_t i) {
            return IR::F32{ir.CompositeExtract(equation, i)};
        };
        // The dot product is accumulated one component at a time. Position (1, 2, 3, 1) with
        // equation (0, 1, 0, -1) goes 0, 2, 2, 1; the positive result keeps the vertex on the
        // visible side.
        IR::F32 distance{ir.FPMul(*x, element(0))};
        distance = IR::F32{ir.FPFma(*y, element(1), distance)};
        distance = IR::F32{ir.FPFma(*z, element(2), distance)};
        distance = IR::F32{ir.FPFma(*w, element(3), distance)};
        // Distances keep their plane's number and are not compacted: a mask of 0b101 writes
        // distances 0 and 2 and leaves 1 unwritten.
        ir.SetAttribute(IR::Attribute::ClipDistance, distance, plane);
    }
}

} // namespace Shader::Optimization
