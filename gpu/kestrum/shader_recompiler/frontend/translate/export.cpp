/*
 * Translates export instructions, which hand a shader's results to fixed outputs, into IR
 * attribute writes. EmitExport sorts them by target: render targets go to ExportColor, depth to
 * ExportDepth, and the rest are written component by component, with positions taking a path of
 * their own. The color and depth paths first collect up to four components, either from whole
 * registers or from packed 16-bit halves. A component that was not exported stays an empty IR
 * value, and the writers skip it on that sign.
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include <bit>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::NumberFormat;
using AmdGpu::ShaderExportFormat;

// The number format of the two 16-bit halves of a compressed export.
NumberFormat NumberFormatCompressed(ShaderExportFormat export_format) {
    // A compressed export packs two components into each register, so just the 16-bit formats have
    // an answer here. Any other format stops translation.
    switch (export_format) {
    case ShaderExportFormat::ABGR_FP16:
        return NumberFormat::Float;
    case ShaderExportFormat::ABGR_UNORM16:
        return NumberFormat::Unorm;
    case ShaderExportFormat::ABGR_SNORM16:
        return NumberFormat::Snorm;
    case ShaderExportFormat::ABGR_UINT16:
        return NumberFormat::Uint;
    case ShaderExportFormat::ABGR_SINT16:
        return NumberFormat::Sint;
    default:
        UNREACHABLE_MSG("Unimplemented compressed export format {}",
                        static_cast<u32>(export_format));
    }
}

// The components an uncompressed 32-bit format carries.
u32 MaskFromExportFormat(u32 mask, ShaderExportFormat export_format) {
    // Bit i of the mask stands for component i. AR_32 keeps bits 0 and 3, hence the 9: an enable
    // mask of 0xF becomes 0x9, and with GR_32 it becomes 0x3.
    switch (export_format) {
    case ShaderExportFormat::R_32:
        return mask & 1;
    case ShaderExportFormat::GR_32:
        return mask & 3;
    case ShaderExportFormat::AR_32:
        return mask & 9;
    case ShaderExportFormat::ABGR_32:
        return mask;
    default:
        UNREACHABLE_MSG("Unimplemented uncompressed export format {}",
                        static_cast<u32>(export_format));
    }
}

// The correction concerns normalized formats with 8 bits per component, where a tiny excess can
// tip the conversion to the next step.
bool NeedsUnormFixup(const PsColorBuffer& buffer) {
    const NumberFormat nf = buffer.NumFormat();
    const AmdGpu::DataFormat df = buffer.DataFormat();
    return (nf == NumberFormat::Unorm || nf == NumberFormat::Snorm || nf == NumberFormat::Srgb) &&
           (df == AmdGpu::DataFormat::Format8 || df == AmdGpu::DataFormat::Format8_8 ||
            df == AmdGpu::DataFormat::Format8_8_8_8);
}

// One 127,500th: keeps an exported 8-bit value from rounding up a step.
constexpr u32 UnormFixupBits = 0x37039605;

} // namespace

// Reads one full register per set mask bit. The others keep their default empty value, which
// ExportColor and ExportDepth test with IsEmpty, so do not fill them with zero here.
std::array<IR::F32, 4> Translator::ExportComponents(const GcnInst& inst, u32 mask) {
    std::array<IR::F32, 4> comps{};
    for (u32 i = 0; i < 4; ++i) {
        if (((mask >> i) & 1) != 0) {
            comps[i] = ir.GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(inst.src[i].code));
        }
    }
    return comps;
}

// Unpacks up to two registers into four components. Enable bit 0 governs the pair from the first
// source and bit 2 the pair from the second; bits 1 and 3 are not consulted.
std::array<IR::F32, 4> Translator::ExportCompressed(const GcnInst& inst, NumberFormat nf,
                                                     bool is_depth) {
    std::array<IR::F32, 4> comps{};
    const u32 en = inst.control.exp.en;
    if ((en & 1) != 0) {
        const IR::Value halves =
            ir.Unpack2x16(nf, ir.GetVectorReg(static_cast<IR::VectorReg>(inst.src[0].code)));
        comps[0] = IR::F32{ir.CompositeExtract(halves, 0)};
        comps[1] = IR::F32{ir.CompositeExtract(halves, 1)};
    }
    if ((en & 4) != 0) {
        const IR::Value halves =
            ir.Unpack2x16(nf, ir.GetVectorReg(static_cast<IR::VectorReg>(inst.src[1].code)));
        comps[2] = IR::F32{ir.CompositeExtract(halves, 0)};
        // The last half has no depth output to go to, so it stays empty for a depth export.
        if (!is_depth) {
            comps[3] = IR::F32{ir.CompositeExtract(halves, 1)};
        }
    }
    return comps;
}

void Translator::EmitExport(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    // With the valid mask flag set, a fragment whose exec bit is off is discarded. This is emitted
    // before the outputs are written and applies to whichever target follows.
    if (info.hw_stage == HwStage::Fragment && exp.vm != 0) {
        ir.Discard(ir.LogicalNot(ir.GetExec()));
    }
    const u32 target = exp.target;
    const auto attribute = static_cast<IR::Attribute>(target);
    // Color and depth leave before the assertion below because they can unpack compressed data;
    // the remaining targets cannot.
    if (IR::IsMrt(attribute)) {
        return ExportColor(inst, target);
    }
    if (attribute == IR::Attribute::Depth) {
        return ExportDepth(inst);
    }
    ASSERT_MSG(exp.compr == 0, "Compressed exports only supported for render targets");
    const bool tess_emulated_primitive =
        info.sw_stage == SwStage::Vertex && runtime_info.sw.vs.tess_emulated_primitive;
    for (u32 i = 0; i < 4; ++i) {
        if (((exp.en >> i) & 1) == 0) {
            continue;
        }
        const IR::F32 value =
            ir.GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(inst.src[i].code));
        if (IR::IsPosition(attribute)) {
            // Positions go through a helper that also receives the vertex stage state and the
            // emulated primitive flag, while other attributes are stored as they are.
            IR::ExportPosition(ir, runtime_info.hw.vs, tess_emulated_primitive, attribute, i,
                               value);
        } else {
            ir.SetAttribute(attribute, value, i);
        }
    }
}

void Translator::ExportColor(const GcnInst& inst, u32 target) {
    const auto& exp = inst.control.exp;
    // The target is recorded before the early return, so it counts as exported even when no
    // component is written.
    info.mrt_mask |= static_cast<u8>(1u << target);
    const auto& fs = runtime_info.hw.fs;
    // With dual-source blending both sources take target 0's buffer state.
    const PsColorBuffer& buffer =
        fs.color_buffers[target == 1 && fs.dual_source_blending ? 0 : target];
    const auto export_format = static_cast<ShaderExportFormat>(buffer.export_format);
    if (export_format == ShaderExportFormat::Zero || exp.en == 0) {
        return;
    }
    // The compressed path checks the enable bits itself, while the uncompressed path gets a mask
    // already cut down to what the format carries.
    const std::array<IR::F32, 4> comps =
        exp.compr != 0
            ? ExportCompressed(inst, NumberFormatCompressed(export_format), false)
            : ExportComponents(inst, MaskFromExportFormat(exp.en, export_format));
    const bool unorm_fixup = profile.needs_unorm_fixup && NeedsUnormFixup(buffer);
    const auto attribute = static_cast<IR::Attribute>(target);
    for (u32 i = 0; i < 4; ++i) {
        // The swizzle applies on the way out; Zero and One pass i through.
        const auto selector = static_cast<u32>(buffer.swizzle[i]);
        // Selectors from Red upward name a component, so 4 is subtracted: selector 6 reads
        // comps[2]. The output slot i stays the same and only the source changes.
        const u32 source =
            selector >= static_cast<u32>(AmdGpu::CompSwizzle::Red) ? selector - 4 : i;
        // The test is on the source component, since the swizzle may point an output at one that
        // was not exported.
        if (comps[source].IsEmpty()) {
            continue;
        }
        IR::F32 value = IR::ApplyWriteNumberConversion(ir, comps[source], buffer.NumConversion());
        // The subtraction comes after the number conversion, so it acts on the value that will
        // actually be stored.
        if (unorm_fixup) {
            value = IR::F32{ir.FPSub(value, ir.Imm32(std::bit_cast<f32>(UnormFixupBits)))};
        }
        ir.SetAttribute(attribute, value, i);
    }
}

void Translator::ExportDepth(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    if (exp.en == 0) {
        return;
    }
    const auto& fs = runtime_info.hw.fs;
    // The uncompressed mask is narrowed twice, by mrtz_mask and then by the format. Enable bits
    // 0xF with mrtz_mask 0x3 and format R_32 leave only bit 0, the depth.
    const std::array<IR::F32, 4> comps =
        exp.compr != 0
            ? ExportCompressed(inst, NumberFormatCompressed(fs.z_export_format), true)
            : ExportComponents(inst,
                               MaskFromExportFormat(exp.en & fs.mrtz_mask, fs.z_export_format));
    // Component order fixes the meaning: depth, stencil reference, sample mask, and nothing for
    // the fourth. Each target is a scalar, which is why the component index below is 0.
    constexpr std::array targets{IR::Attribute::Depth, IR::Attribute::StencilRef,
                                 IR::Attribute::SampleMask, IR::Attribute::Null};
    for (u32 i = 0; i < 4; ++i) {
        if (!comps[i].IsEmpty()) {
            ir.SetAttribute(targets[i], comps[i], 0);
        }
    }
}

} // namespace Shader::Gcn
