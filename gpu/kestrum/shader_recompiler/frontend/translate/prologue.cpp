// The registers a stage starts with: the hardware preloads user data and
// system values into SGPRs and VGPRs; the IR has to load them explicitly,
// ahead of the program's first instruction. Also the inlined fetch
// subroutine call of vertex shaders.

#include <algorithm>
#include <span>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

// Cannot clash with a real result, as UdRegFromShOffset returns registers below 16.
constexpr u8 NoRegister = 0xFF;

// The user-data SGPR for a stage-relative SH register offset (0: none).
u8 UdRegFromShOffset(u16 offset, HwStage stage) {
    if (offset == 0) {
        return NoRegister;
    }
    // Each stage has its own first user-data offset, which is subtracted to get the SGPR number:
    // for a vertex stage 0x4E - 0x4C gives register 2. Stages not listed keep a base of 0.
    u32 base = 0;
    switch (stage) {
    case HwStage::Vertex:
        base = 0x4C;
        break;
    case HwStage::Export:
        base = 0xCC;
        break;
    case HwStage::Local:
        base = 0x14C;
        break;
    default:
        break;
    }
    // The subtraction is unsigned, so an offset below the base wraps to a huge number and the
    // single comparison below catches both ends of the range.
    const u32 reg = static_cast<u32>(offset) - base;
    ASSERT_MSG(reg < 16, "Out of bounds indirect SGPR copy");
    return static_cast<u8>(reg);
}

} // namespace

// Emits the loads that set up the starting registers, placed before whatever first_block already
// holds. User data fills SGPRs from S0 up, and dst_sreg then carries on as the next free one for
// the stage's system values. The stage helpers are called after the user data, so they may
// overwrite it.
void Translator::EmitPrologue(IR::Block* first_block) {
    // Replaces the translator's own emitter, so the helpers called from here insert at the same
    // point. It still points there on return.
    ir = IR::IREmitter{*first_block, first_block->begin()};
    ir.Prologue();
    // Every invocation starts out active.
    ir.SetExec(ir.Imm1(true));
    auto dst_sreg = IR::ScalarReg::S0;
    for (u32 i = 0; i < runtime_info.props.num_user_data; ++i) {
        ir.SetScalarReg(dst_sreg, ir.GetUserData(dst_sreg));
        dst_sreg = dst_sreg + 1;
    }
    switch (info.sw_stage) {
    case SwStage::Fragment:
        return EmitFragmentPrologue();
    case SwStage::TessellationControl:
        ir.SetVectorReg(IR::VectorReg::V0, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        ir.SetVectorReg(IR::VectorReg::V1,
                        ir.GetAttributeU32(IR::Attribute::PackedHullInvocationInfo));
        // The optional register shifts the one after it: with 8 user-data registers the
        // tessellation factor base lands in S9 when off-chip LDS is enabled and in S8 when it is
        // not.
        if (runtime_info.sw.tcs.offchip_lds_enable) {
            ir.SetScalarReg(dst_sreg, ir.GetAttributeU32(IR::Attribute::OffChipLdsBase));
            dst_sreg = dst_sreg + 1;
        }
        ir.SetScalarReg(dst_sreg, ir.GetAttributeU32(IR::Attribute::TessFactorsBufferBase));
        return;
    case SwStage::TessellationEval:
        ir.SetVectorReg(IR::VectorReg::V0,
                        ir.GetAttribute(IR::Attribute::TessellationEvaluationPointU));
        ir.SetVectorReg(IR::VectorReg::V1,
                        ir.GetAttribute(IR::Attribute::TessellationEvaluationPointV));
        ir.SetVectorReg(IR::VectorReg::V2, ir.Imm32(0u));
        ir.SetVectorReg(IR::VectorReg::V3, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        return;
    case SwStage::Vertex:
        return EmitVertexPrologue();
    case SwStage::Geometry:
        return EmitGeometryPrologue();
    case SwStage::Compute: {
        for (u32 c = 0; c < 3; ++c) {
            ir.SetVectorReg(IR::VectorReg::V0 + static_cast<int>(c),
                            ir.GetAttributeU32(IR::Attribute::LocalInvocationId, c));
        }
        for (u32 axis = 0; axis < 3; ++axis) {
            // A disabled axis takes no register, so the IDs are packed. With 4 user-data registers
            // and just x and z enabled, x goes to S4 and z to S5.
            if (runtime_info.hw.cs.tgid_enable[axis]) {
                ir.SetScalarReg(dst_sreg, ir.GetAttributeU32(IR::Attribute::WorkgroupId, axis));
                dst_sreg = dst_sreg + 1;
            }
        }
        return;
    }
    default:
        UNREACHABLE_MSG("Unknown shader stage");
    }
}

// Fills the input VGPRs in a fixed order starting at V0. Addr_flags decides which inputs occupy
// registers and so where later ones land; en_flags decides whether one of the inputs after the
// barycentrics gets its real value or a fallback. The order of the statements is the register
// layout, so moving one shifts the inputs after it.
void Translator::EmitFragmentPrologue() {
    const auto& fs = runtime_info.hw.fs;
    auto dst_vreg = IR::VectorReg::V0;
    // Hands out the next free VGPR. Calling it without using the result reserves a register.
    const auto next = [&] {
        const IR::VectorReg reg = dst_vreg;
        dst_vreg = dst_vreg + 1;
        return reg;
    };
    if (runtime_info.hw_stage == HwStage::Fragment) {
        const bool has_barycentrics = profile.supports_amd_shader_explicit_vertex_parameter ||
                                      profile.supports_fragment_shader_barycentric;
        for (const BarycentricInput& input : kBarycentricInputs) {
            if (!input.IsSet(fs.addr_flags)) {
                continue;
            }
            for (u32 i = 0; i < input.num_regs; ++i) {
                // The register is claimed even when the host cannot supply barycentrics. Skipping
                // it would move the later inputs: with a two-register input ahead of pos_x, pos_x
                // must be in V2.
                const IR::VectorReg reg = next();
                if (has_barycentrics) {
                    ir.SetVectorReg(reg, ir.GetAttribute(input.attribute, i));
                }
            }
        }
    }
    // This input has no value to load but still occupies its register.
    if (fs.addr_flags.line_stipple_tex_ena) {
        next();
    }
    // Each remaining input takes one register; its value needs the enable.
    const auto input = [&](bool present, bool enabled, auto&& value, const IR::U32F32& fallback) {
        if (!present) {
            return;
        }
        const IR::VectorReg reg = next();
        ir.SetVectorReg(reg, enabled ? IR::U32F32{value()} : fallback);
    };
    const IR::F32 zero_f = ir.Imm32(0.0f);
    const IR::U32 zero_u = ir.Imm32(0u);
    for (u32 c = 0; c < 3; ++c) {
        const u32 bit = 8 + c; // pos_x_float_ena, pos_y_float_ena, pos_z_float_ena
        input((fs.addr_flags.raw >> bit) & 1, (fs.en_flags.raw >> bit) & 1,
              [&] { return ir.GetAttribute(IR::Attribute::FragCoord, c); }, zero_f);
    }
    // Vulkan's FragCoord.w holds 1/w, so its reciprocal gives w: 0.25 becomes 4.0.
    input(fs.addr_flags.pos_w_float_ena, fs.en_flags.pos_w_float_ena,
          [&] { return IR::F32{ir.FPRecip(ir.GetAttribute(IR::Attribute::FragCoord, 3))}; },
          zero_f);
    // The shader expects either an integer 1 or 0, or a float 1.0 or -1.0, depending on
    // front_face_all_bits. A disabled input reads as zero bits in both cases.
    input(fs.addr_flags.front_face_ena, fs.en_flags.front_face_ena, [&] {
            const IR::U1 front = ir.GetAttributeU1(IR::Attribute::IsFrontFace);
            return fs.front_face_all_bits
                       ? IR::U32F32{ir.Select(front, ir.Imm32(1u), ir.Imm32(0u))}
                       : IR::U32F32{ir.Select(front, ir.Imm32(1.0f), ir.Imm32(-1.0f))};
        },
          zero_u);
    input(fs.addr_flags.ancillary_ena, fs.en_flags.ancillary_ena,
          [&] { return ir.GetAttributeU32(IR::Attribute::PackedAncillary); }, zero_u);
    input(fs.addr_flags.sample_coverage_ena, fs.en_flags.sample_coverage_ena, [&] {
            // A count of 0 is treated as 1, and 16 is the cap. With 4 samples the mask is ANDed
            // with 0xF, which drops bits beyond the sample count; with a single sample the mask is
            // simply 1. Helper invocations report no coverage.
            const u32 samples = fs.num_samples == 0 ? 1 : std::min<u32>(fs.num_samples, 16);
            const IR::U32 mask =
                samples == 1 ? ir.Imm32(1u)
                             : IR::U32{ir.BitwiseAnd(ir.GetAttributeU32(IR::Attribute::SampleMask),
                                                     ir.Imm32((1u << samples) - 1))};
            return IR::U32{ir.Select(ir.GetAttributeU1(IR::Attribute::IsHelperInvocation),
                                     ir.Imm32(0u), mask)};
        },
          zero_u);
}

// Sets up the draw offsets in their SGPRs, if the shader has them, then the vertex index in V0 and
// as many instance inputs as num_input_vgprs asks for. The SGPR writes replace the user data that
// EmitPrologue loaded into the same registers.
void Translator::EmitVertexPrologue() {
    const auto& vs = runtime_info.sw.vs;
    const u8 vertex_sgpr = UdRegFromShOffset(vs.vertex_sgpr_offset, info.hw_stage);
    const u8 instance_sgpr = UdRegFromShOffset(vs.instance_sgpr_offset, info.hw_stage);
    if (vertex_sgpr != NoRegister) {
        ir.SetScalarReg(static_cast<IR::ScalarReg>(vertex_sgpr),
                        ir.GetAttributeU32(IR::Attribute::BaseVertex));
    }
    if (instance_sgpr != NoRegister) {
        ir.SetScalarReg(static_cast<IR::ScalarReg>(instance_sgpr),
                        ir.GetAttributeU32(IR::Attribute::BaseInstance));
    }
    IR::U32 vertex = ir.GetAttributeU32(IR::Attribute::VertexId);
    // A shader with a base-vertex SGPR gets an index without the base, which it can add itself:
    // VertexId 103 with base 100 puts 3 in V0. If the fetch shader applies the offset, the index
    // stays at 103, and the assertion checks that both name the same SGPR.
    if (vertex_sgpr != NoRegister) {
        if (fetch_data && fetch_data->vertex_offset_sgpr != -1) {
            ASSERT_MSG(fetch_data->vertex_offset_sgpr == vertex_sgpr,
                       "Fetch shader in indirect draw uses wrong base vertex");
        } else {
            vertex = IR::U32{ir.ISub(vertex, ir.GetAttributeU32(IR::Attribute::BaseVertex))};
        }
    }
    ir.SetVectorReg(IR::VectorReg::V0, vertex);
    const u32 num_input_vgprs = runtime_info.props.num_input_vgprs;
    auto dst_vreg = IR::VectorReg::V1;
    // Integer division by the step rate, so instance 7 with rate 3 gives 2. A rate of 0 gives 0
    // and avoids dividing by zero.
    const auto instance_over = [&](u32 step_rate) {
        return step_rate != 0
                   ? ir.IDiv(ir.GetAttributeU32(IR::Attribute::InstanceId), ir.Imm32(step_rate))
                   : ir.Imm32(0u);
    };
    // The two branches fill V1 and V2 differently, but with three or more input VGPRs both leave
    // dst_vreg at V3 for the instance index.
    if (info.hw_stage == HwStage::Local) {
        if (num_input_vgprs != 0) {
            ir.SetVectorReg(IR::VectorReg::V1, ir.Imm32(0u));
            dst_vreg = num_input_vgprs == 1 ? IR::VectorReg::V2 : IR::VectorReg::V3;
        }
    } else {
        if (num_input_vgprs != 0) {
            ir.SetVectorReg(IR::VectorReg::V1, instance_over(vs.step_rate_0));
            dst_vreg = IR::VectorReg::V2;
        }
        if (num_input_vgprs >= 2) {
            ir.SetVectorReg(dst_vreg, instance_over(vs.step_rate_1));
            dst_vreg = dst_vreg + 1;
        }
    }
    if (num_input_vgprs >= 3) {
        IR::U32 instance = ir.GetAttributeU32(IR::Attribute::InstanceId);
        // The same rule as for the vertex index: the base is subtracted unless the fetch shader
        // uses the instance offset itself.
        if (instance_sgpr != NoRegister) {
            if (fetch_data && fetch_data->instance_offset_sgpr != -1) {
                ASSERT_MSG(fetch_data->instance_offset_sgpr == instance_sgpr,
                           "Fetch shader in indirect draw uses wrong base instance");
            } else {
                instance = IR::U32{
                    ir.ISub(instance, ir.GetAttributeU32(IR::Attribute::BaseInstance))};
            }
        }
        ir.SetVectorReg(dst_vreg, instance);
    }
}

// Sets the vertex offsets by input primitive and puts the primitive ID in V2. Vertex 0 is in V0
// and vertex 1 in V1, and the numbering resumes at V3 for vertex 2 because V2 is taken. For a
// triangle that gives V0 = 0, V1 = 1 and V3 = 2.
void Translator::EmitGeometryPrologue() {
    using AmdGpu::PrimitiveType;
    using enum IR::VectorReg;
    // The vertex-offset registers get the vertex's index in the primitive.
    struct Write {
        IR::VectorReg reg;
        u32 value;
    };
    static constexpr Write kAdjTriangle[] = {{V6, 5}, {V5, 4}, {V4, 3}, {V3, 2}, {V1, 1}};
    static constexpr Write kAdjLine[] = {{V4, 3}, {V3, 2}, {V1, 1}};
    static constexpr Write kTriangle[] = {{V3, 2}, {V1, 1}};
    static constexpr Write kLine[] = {{V1, 1}};
    std::span<const Write> writes;
    switch (runtime_info.hw.gs.in_primitive) {
    case PrimitiveType::AdjTriangleList:
    case PrimitiveType::AdjTriangleStrip:
        writes = kAdjTriangle;
        break;
    case PrimitiveType::AdjLineList:
    case PrimitiveType::AdjLineStrip:
        writes = kAdjLine;
        break;
    case PrimitiveType::TriangleList:
    case PrimitiveType::TriangleStrip:
    case PrimitiveType::RectList:
        writes = kTriangle;
        break;
    case PrimitiveType::LineList:
    case PrimitiveType::LineStrip:
        writes = kLine;
        break;
    // Other primitives leave the span empty, so just V0 and V2 are written.
    default:
        break;
    }
    for (const Write& write : writes) {
        ir.SetVectorReg(write.reg, ir.Imm32(write.value));
    }
    ir.SetVectorReg(V0, ir.Imm32(0u));
    ir.SetVectorReg(V2, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
}

// Replaces the call to the fetch subroutine with direct loads of the vertex attributes. Each
// attribute is read as four components, converted to its number format, swizzled as its buffer
// descriptor says and written to consecutive VGPRs. The descriptor is read during translation, so
// format and swizzle are fixed in the emitted IR.
void Translator::EmitFetch(const GcnInst& inst) {
    info.has_fetch_shader = true;
    // Must be set before ParseFetchShader, which is handed info and nothing else to find the
    // subroutine by.
    info.fetch_shader_sgpr_base = inst.src[0].code;
    fetch_data = ParseFetchShader(info);
    ASSERT(fetch_data.has_value());
    for (const VertexAttribute& attrib : fetch_data->attributes) {
        const IR::Attribute attr = IR::Attribute::Param0 + attrib.semantic;
        const AmdGpu::Buffer sharp = attrib.GetSharp(info);
        IR::Value value = ir.CompositeConstruct(
            ir.GetAttribute(attr, 0), ir.GetAttribute(attr, 1), ir.GetAttribute(attr, 2),
            ir.GetAttribute(attr, 3));
        value = IR::ApplyReadNumberConversionVec4(
            ir, value,
            AmdGpu::MapNumberConversion(static_cast<AmdGpu::NumberFormat>(sharp.num_format),
                                        static_cast<AmdGpu::DataFormat>(sharp.data_format)));
        std::array<u32, 4> swizzle{sharp.dst_sel_x, sharp.dst_sel_y, sharp.dst_sel_z,
                                   sharp.dst_sel_w};
        const auto format = static_cast<AmdGpu::DataFormat>(sharp.data_format);
        constexpr u32 Red = static_cast<u32>(AmdGpu::CompSwizzle::Red);
        constexpr u32 Alpha = static_cast<u32>(AmdGpu::CompSwizzle::Alpha);
        switch (format) {
        case AmdGpu::DataFormat::Format8:
        case AmdGpu::DataFormat::Format16:
        case AmdGpu::DataFormat::Format32:
            for (u32& sel : swizzle) {
                // These formats have a single component, so a selector that asks for alpha is
                // pointed at red.
                sel = sel == Alpha ? Red : sel;
            }
            break;
        case AmdGpu::DataFormat::Format11_11_10:
            // Exchanges the selectors of the first and third outputs: 4, 5, 6, 7 becomes 6, 5, 4,
            // 7.
            std::swap(swizzle[0], swizzle[2]);
            break;
        case AmdGpu::DataFormat::Format10_10_10_2:
            // Reverses all four selectors: 4, 5, 6, 7 becomes 7, 6, 5, 4.
            std::reverse(swizzle.begin(), swizzle.end());
            break;
        default:
            break;
        }
        // The shuffle indexes both vectors as one list: 0 to 3 address the constants and 4 to 7
        // the attribute. Selector 0 thus yields 0.0 and selector 1 yields 1.0; the last two
        // constants are padding that makes the attribute start at 4.
        const IR::Value constants =
            ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
        value = ir.CompositeShuffle(constants, value, swizzle[0], swizzle[1], swizzle[2],
                                    swizzle[3]);
        const auto dest = static_cast<IR::VectorReg>(attrib.dest_vgpr);
        for (u32 c = 0; c < 4; ++c) {
            ir.SetVectorReg(dest + static_cast<int>(c), IR::F32{ir.CompositeExtract(value, c)});
        }
    }
}

} // namespace Shader::Gcn
