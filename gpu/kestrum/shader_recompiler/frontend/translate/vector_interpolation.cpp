/*
 * Translates the attribute interpolation instructions of fragment shaders into IR. P1 and P2 work
 * as a pair: either the host interpolates and P2 alone reads the finished value, or P1 leaves a
 * partial sum in its destination register and P2 completes it. The host profile picks the path,
 * while runtime_info tells whether an input is flat or takes a constant. P2 and MOV also record in
 * info.fs_interpolation, by input number, how the input is to be interpolated.
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

// The constants of default-valued inputs, by default_value and component.
constexpr std::array<std::array<f32, 4>, 4> DefaultValTable{{
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
}};

// Turns a barycentric attribute into the qualifiers for an input: perspective mode first, sampling
// position second. The pull model counts as plain smooth. Attributes not listed, such as the
// RenderTarget0 that V_INTERP_P2_F32 passes for an unknown register, end in the unreachable
// branch.
Info::Interpolation GetInterpolation(IR::Attribute attribute) {
    switch (attribute) {
    case IR::Attribute::BaryCoordNoPersp:
        return {Qualifier::NoPerspective, Qualifier::None};
    case IR::Attribute::BaryCoordNoPerspCentroid:
        return {Qualifier::NoPerspective, Qualifier::Centroid};
    case IR::Attribute::BaryCoordNoPerspSample:
        return {Qualifier::NoPerspective, Qualifier::Sample};
    case IR::Attribute::BaryCoordSmooth:
        return {Qualifier::Smooth, Qualifier::None};
    case IR::Attribute::BaryCoordSmoothCentroid:
        return {Qualifier::Smooth, Qualifier::Centroid};
    case IR::Attribute::BaryCoordSmoothSample:
        return {Qualifier::Smooth, Qualifier::Sample};
    case IR::Attribute::BaryCoordPullModel:
        return {Qualifier::Smooth, Qualifier::None};
    default:
        UNREACHABLE_MSG("Unhandled barycentric attribute {}", attribute);
    }
}

namespace {

// Operand codes of V_INTERP_MOV_F32: the differences of vertices 1 and 2 from vertex 0, or vertex
// 0 itself.
enum class InterpSelector : u32 {
    P10 = 0,
    P20 = 1,
    P0 = 2,
};

// The attribute slot of the instruction and its index among the 32
// fragment inputs; a number past Param31 stops at the register arithmetic.
std::pair<IR::Attribute, u32> InterpolatedAttribute(const GcnInst& inst) {
    const u32 number = inst.control.vintrp.attr;
    const IR::Attribute attribute = IR::Attribute::Param0 + static_cast<int>(number);
    return {attribute, number};
}

} // namespace

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32:
        return V_INTERP_P1_F32(inst);
    case Opcode::V_INTERP_P2_F32:
        return V_INTERP_P2_F32(inst);
    case Opcode::V_INTERP_MOV_F32:
        return V_INTERP_MOV_F32(inst);
    default:
        LogMissingOpcode(inst);
    }
}

// Computes the first half of p0 + (p1 - p0) * i + (p2 - p0) * j. Nothing is emitted when the host
// interpolates, because P2 then overwrites its destination without reading it.
void Translator::V_INTERP_P1_F32(const GcnInst& inst) {
    if (!profile.needs_manual_interpolation) {
        return;
    }
    const auto [attribute, number] = InterpolatedAttribute(inst);
    const auto& input = runtime_info.hw.fs.inputs[number];
    // P2 writes the constant for such an input, so no partial sum is needed.
    if (input.is_default && !input.is_flat) {
        return;
    }
    const u32 comp = inst.control.vintrp.chan;
    const IR::F32 p0 = ir.GetAttribute(attribute, comp, 0);
    const IR::F32 p1 = ir.GetAttribute(attribute, comp, 1);
    const IR::F32 i = GetSrc<IR::F32>(inst.src[0]);
    // With p0 = 2, p1 = 6 and i = 0.25 this leaves 4 * 0.25 + 2 = 3.
    SetDst(inst.dst[0], IR::F32{ir.FPFma(ir.FPSub(p1, p0), i, p0)});
}

void Translator::V_INTERP_P2_F32(const GcnInst& inst) {
    const auto [attribute, number] = InterpolatedAttribute(inst);
    const auto& input = runtime_info.hw.fs.inputs[number];
    const u32 comp = inst.control.vintrp.chan;
    if (input.is_default && !input.is_flat) {
        // The mask keeps the row within the table's four; default_value 1 gives 0.0 for comp 0 and
        // 1.0 for comp 3.
        SetDst(inst.dst[0], ir.Imm32(DefaultValTable[input.default_value & 3][comp]));
        return;
    }
    ASSERT(!input.is_flat);
    if (profile.needs_manual_interpolation) {
        const IR::F32 p0 = ir.GetAttribute(attribute, comp, 0);
        const IR::F32 p2 = ir.GetAttribute(attribute, comp, 2);
        const IR::F32 j = GetSrc<IR::F32>(inst.src[0]);
        // The destination is an input too: it must still hold the sum left by P1. With partial =
        // 3, p0 = 2, p2 = 10 and j = 0.5 the result is 8 * 0.5 + 3 = 7.
        const IR::F32 partial = GetSrc<IR::F32>(inst.dst[0]);
        SetDst(inst.dst[0], IR::F32{ir.FPFma(ir.FPSub(p2, p0), j, partial)});
        info.fs_interpolation[number].primary = Qualifier::PerVertex;
        return;
    }
    // Registers past the table hold no barycentric input either.
    const u32 reg = inst.src[0].code;
    // The register number tells which barycentric was meant; its value is not read, since the host
    // does the interpolation.
    const IR::Attribute barycentric =
        reg < vgpr_to_interp.size() ? vgpr_to_interp[reg] : IR::Attribute::RenderTarget0;
    info.fs_interpolation[number] = GetInterpolation(barycentric);
    SetDst(inst.dst[0], ir.GetAttribute(attribute, comp, 0));
}

void Translator::V_INTERP_MOV_F32(const GcnInst& inst) {
    const auto [attribute, number] = InterpolatedAttribute(inst);
    const auto& input = runtime_info.hw.fs.inputs[number];
    const u32 comp = inst.control.vintrp.chan;
    const u32 selector = inst.src[0].code;
    ASSERT_MSG(selector <= static_cast<u32>(InterpSelector::P0),
               "Invalid V_INTERP_MOV_F32 selector {}", selector);
    const bool per_vertex_host = profile.supports_amd_shader_explicit_vertex_parameter ||
                                 profile.supports_fragment_shader_barycentric;
    const bool is_p0 = selector == static_cast<u32>(InterpSelector::P0);
    if (!is_p0 && !input.is_flat) {
        ASSERT(per_vertex_host);
    }
    if (!per_vertex_host) {
        info.fs_interpolation[number].primary = Qualifier::Flat;
        SetDst(inst.dst[0], ir.GetAttribute(attribute, comp, 0));
        return;
    }
    info.fs_interpolation[number].primary = Qualifier::PerVertex;
    // P10 (0) selects vertex 1 and P20 (1) selects vertex 2.
    const u32 vertex = is_p0 ? 0 : selector + 1;
    IR::F32 value = ir.GetAttribute(attribute, comp, vertex);
    // An input that is both default and flat yields the vertex's own value instead of the
    // difference.
    if (!is_p0 && !(input.is_default && input.is_flat)) {
        value = IR::F32{ir.FPSub(value, ir.GetAttribute(attribute, comp, 0))};
    }
    SetDst(inst.dst[0], value);
}

} // namespace Shader::Gcn
