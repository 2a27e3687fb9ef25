// Typed buffer accesses lowered to raw 8-, 16- and 32-bit accesses with the
// unpacking, packing, number conversion and swizzle in the IR, as the host
// has no buffer views for every guest format.

#include "shader_recompiler/ir/passes/lower_buffer_format_to_raw.h"

#include <array>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/prefetch_ahead.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Optimization {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// How one access is laid out in memory, settled by LowerBufferFormatInst before any load or store
// is emitted. The component count is that of the stored format, while a load always hands four
// components to the shader.
struct FormatInfo {
    DataFormat data_format;
    NumberFormat num_format;
    AmdGpu::CompMapping swizzle;
    AmdGpu::NumberConversion num_conversion;
    u32 num_components;
};

constexpr AmdGpu::CompMapping Identity{AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                                       AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};

bool IsBufferFormatLoad(const IR::Inst& inst) {
    return inst.GetOpcode() == IR::Opcode::LoadBufferFormatF32;
}

[[noreturn]] void UnsupportedFormat(DataFormat format) {
    UNREACHABLE_MSG("Unsupported buffer data format: {}", static_cast<u32>(format));
}

// Components of 32 bits are moved as they are, with no unpack or pack step that could apply a
// normalized or scaled format, so only number formats that need none are accepted.
void CheckWideNumberFormat(NumberFormat nf) {
    ASSERT(nf == NumberFormat::Uint || nf == NumberFormat::Sint || nf == NumberFormat::Float);
}

IR::F32 Comp(IR::IREmitter& ir, const IR::Value& vector, size_t i) {
    return IR::F32{ir.CompositeExtract(vector, i)};
}

} // namespace

// The swizzle's numeric values serve directly as shuffle indices, with the constants counted as 0
// to 3 and the vector as 4 to 7; this is why the constants are padded to four entries. A swizzle
// of Red, Green, Zero, One turns (x, y, z, w) into (x, y, 0, 1).
IR::Value ApplySwizzle(IR::IREmitter& ir, const IR::Value& vector, AmdGpu::CompMapping swizzle) {
    // Zero picks 0.0 and One 1.0 from the constant; Red to Alpha pick
    // components 0 to 3 of the vector.
    const IR::Value constants =
        ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    return ir.CompositeShuffle(constants, vector, static_cast<size_t>(swizzle.r),
                               static_cast<size_t>(swizzle.g), static_cast<size_t>(swizzle.b),
                               static_cast<size_t>(swizzle.a));
}

namespace {

// Works from memory outwards: raw load, unpacking, number conversion, then swizzle. The conversion
// has to precede the swizzle because it applies to stored components, not to the constants a
// swizzle can insert.
IR::Value LoadBufferFormat(IR::IREmitter& ir, const IR::Value& handle, const IR::Value& address,
                           IR::BufferInstInfo info, const FormatInfo& format) {
    const NumberFormat nf = format.num_format;
    // The unpacked components, as many as the format has.
    std::array<IR::F32, 4> comps{};
    // Copies the leading components of an unpacked vector into comps, starting at `first`; what
    // the unpack yields beyond `count` is ignored.
    const auto take = [&](const IR::Value& vector, size_t count, size_t first = 0) {
        for (size_t i = 0; i < count; ++i) {
            comps[first + i] = Comp(ir, vector, i);
        }
    };
    switch (format.data_format) {
    case DataFormat::FormatInvalid:
        comps[0] = ir.Imm32(0.0f);
        break;
    // The load is as wide as the element, so neighbouring bytes are not read. Widening to 32 bits
    // only suits the unpack, and of its four components just the first is real.
    case DataFormat::Format8: {
        const IR::U32 raw{ir.UConvert(32, ir.LoadBufferU8(handle, address, info))};
        take(ir.Unpack4x8(nf, raw), 1);
        break;
    }
    case DataFormat::Format16: {
        const IR::U32 raw{ir.UConvert(32, ir.LoadBufferU16(handle, address, info))};
        take(ir.Unpack2x16(nf, raw), 1);
        break;
    }
    case DataFormat::Format8_8: {
        const IR::U32 raw{ir.UConvert(32, ir.LoadBufferU16(handle, address, info))};
        take(ir.Unpack4x8(nf, raw), 2);
        break;
    }
    case DataFormat::Format16_16:
        take(ir.Unpack2x16(nf, IR::U32{ir.LoadBufferU32(1, handle, address, info)}), 2);
        break;
    case DataFormat::Format10_11_11:
        take(ir.Unpack10_11_11(nf, IR::U32{ir.LoadBufferU32(1, handle, address, info)}), 3);
        break;
    case DataFormat::Format2_10_10_10:
        take(ir.Unpack2_10_10_10(nf, IR::U32{ir.LoadBufferU32(1, handle, address, info)}), 4);
        break;
    case DataFormat::Format8_8_8_8:
        take(ir.Unpack4x8(nf, IR::U32{ir.LoadBufferU32(1, handle, address, info)}), 4);
        break;
    case DataFormat::Format16_16_16_16: {
        const IR::Value raw = ir.LoadBufferU32(2, handle, address, info);
        take(ir.Unpack2x16(nf, IR::U32{ir.CompositeExtract(raw, 0)}), 2);
        // The second dword holds components 2 and 3, hence the offset of 2.
        take(ir.Unpack2x16(nf, IR::U32{ir.CompositeExtract(raw, 1)}), 2, 2);
        break;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32: {
        CheckWideNumberFormat(nf);
        const IR::Value value = ir.LoadBufferF32(static_cast<int>(format.num_components), handle,
                                                 address, info);
        // A load of one component gives a scalar, which cannot be taken apart like a vector.
        if (format.num_components == 1) {
            comps[0] = IR::F32{value};
        } else {
            take(value, format.num_components);
        }
        break;
    }
    default:
        UnsupportedFormat(format.data_format);
    }
    std::array<IR::Value, 4> converted;
    // Entries of comps past the format's count were never filled and must not reach the IR, so
    // zeros stand in for them. A Format8_8 load becomes (r, g, 0, 0), and a swizzle of Red, Green,
    // Zero, One then makes it (r, g, 0, 1).
    for (u32 i = 0; i < 4; ++i) {
        converted[i] = i < format.num_components
                           ? IR::ApplyReadNumberConversion(ir, comps[i], format.num_conversion)
                           : ir.Imm32(0.0f);
    }
    return ApplySwizzle(ir, ir.CompositeConstruct(converted), format.swizzle);
}

// Mirrors the load in reverse order: swizzle undone, number conversion, packing, raw store.
void StoreBufferFormat(IR::IREmitter& ir, const IR::Value& handle, const IR::Value& address,
                       const IR::Value& value, IR::BufferInstInfo info, const FormatInfo& format) {
    const NumberFormat nf = format.num_format;
    // The swizzle maps stored components to shader components, so a store needs its inverse. With
    // Blue, Green, Red, Alpha, the shader's third component is the one stored first.
    const IR::Value swizzled = ApplySwizzle(ir, value, format.swizzle.Inverse());
    std::array<IR::Value, 4> comps;
    // Entries past the format's count stay empty, so the cases below must either pad with zero or
    // build a vector of exactly the format's count.
    for (u32 i = 0; i < format.num_components && i < 4; ++i) {
        comps[i] = IR::ApplyWriteNumberConversion(ir, Comp(ir, swizzled, i), format.num_conversion);
    }
    const IR::Value zero = ir.Imm32(0.0f);
    // A single component is passed on as a bare scalar, not as a vector of one. Being a lambda, it
    // emits the vector only in the cases that use it.
    const auto real_value = [&] {
        return format.num_components == 1
                   ? comps[0]
                   : ir.CompositeConstruct(std::span{comps.data(), format.num_components});
    };
    switch (format.data_format) {
    case DataFormat::FormatInvalid:
        return;
    case DataFormat::Format8: {
        // The zeros fill the upper 24 bits of the packed word, which the conversion to 8 bits cuts
        // off again.
        const IR::U32 packed = ir.Pack4x8(nf, ir.CompositeConstruct(comps[0], zero, zero, zero));
        ir.StoreBufferU8(handle, address, IR::U8{ir.UConvert(8, packed)}, info);
        return;
    }
    case DataFormat::Format16: {
        const IR::U32 packed = ir.Pack2x16(nf, ir.CompositeConstruct(comps[0], zero));
        ir.StoreBufferU16(handle, address, IR::U16{ir.UConvert(16, packed)}, info);
        return;
    }
    case DataFormat::Format8_8: {
        const IR::U32 packed =
            ir.Pack4x8(nf, ir.CompositeConstruct(comps[0], comps[1], zero, zero));
        ir.StoreBufferU16(handle, address, IR::U16{ir.UConvert(16, packed)}, info);
        return;
    }
    case DataFormat::Format16_16:
        ir.StoreBufferU32(1, handle, address, ir.Pack2x16(nf, real_value()), info);
        return;
    case DataFormat::Format10_11_11:
        ir.StoreBufferU32(1, handle, address, ir.Pack10_11_11(nf, real_value()), info);
        return;
    case DataFormat::Format2_10_10_10:
        ir.StoreBufferU32(1, handle, address, ir.Pack2_10_10_10(nf, real_value()), info);
        return;
    case DataFormat::Format8_8_8_8:
        ir.StoreBufferU32(1, handle, address, ir.Pack4x8(nf, real_value()), info);
        return;
    case DataFormat::Format16_16_16_16: {
        const IR::U32 low = ir.Pack2x16(nf, ir.CompositeConstruct(comps[0], comps[1]));
        const IR::U32 high = ir.Pack2x16(nf, ir.CompositeConstruct(comps[2], comps[3]));
        // The low dword, with components 0 and 1, goes first, matching the order in which the load
        // takes them apart.
        ir.StoreBufferU32(2, handle, address, ir.CompositeConstruct(low, high), info);
        return;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32:
        CheckWideNumberFormat(nf);
        ir.StoreBufferF32(static_cast<int>(format.num_components), handle, address, real_value(),
                          info);
        return;
    default:
        UnsupportedFormat(format.data_format);
    }
}

// Emits the replacement right before the typed access. The buffer's format is read now and built
// into the code, so the result fits only buffers of that format.
void LowerBufferFormatInst(IR::Block& block, IR::Inst& inst, Info& info) {
    IR::IREmitter ir{block, IR::Block::InstructionList::s_iterator_to(inst)};
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    const u32 slot = inst.Arg(0).U32();
    ASSERT(slot < info.buffers.size());
    const AmdGpu::Buffer buffer = info.buffers[slot].GetSharp(info);

    FormatInfo format{};
    // A format carried by the instruction takes precedence over the buffer's own, and the buffer's
    // swizzle is then not used either.
    if (flags.DataFormat() != DataFormat::FormatInvalid) {
        const DataFormat stored = flags.DataFormat();
        format.data_format = AmdGpu::RemapDataFormat(stored);
        // Needs the data format already remapped by the line above, whereas the swizzle and the
        // number conversion below are derived from the format as stored.
        format.num_format = AmdGpu::RemapNumberFormat(flags.NumberFormat(), format.data_format);
        format.swizzle = AmdGpu::RemapSwizzle(stored, Identity);
        format.num_conversion = AmdGpu::MapNumberConversion(flags.NumberFormat(), stored);
    } else {
        format.data_format = buffer.GetDataFmt();
        format.num_format = buffer.GetNumberFmt();
        format.swizzle = buffer.DstSelect();
        // Takes the raw fields of the sharp, not the getters' results used above, as the
        // conversion is chosen by the original pair of formats.
        format.num_conversion =
            AmdGpu::MapNumberConversion(static_cast<NumberFormat>(buffer.num_format),
                                        static_cast<DataFormat>(buffer.data_format));
    }
    // Counted on the remapped format, since that is the layout the raw accesses use.
    format.num_components = AmdGpu::NumComponents(format.data_format);

    // With no format there is nothing to read or write: a load gives four zeros, without any
    // swizzle, and a store is dropped.
    if (format.data_format == DataFormat::FormatInvalid) {
        LOG_WARNING("Render.Recompiler", "Skipping lowering for null buffer sharp");
        if (IsBufferFormatLoad(inst)) {
            const IR::Value zero = ir.Imm32(0.0f);
            inst.ReplaceUsesWith(ir.CompositeConstruct(zero, zero, zero, zero));
        } else {
            inst.Invalidate();
        }
        return;
    }
    if (IsBufferFormatLoad(inst)) {
        inst.ReplaceUsesWith(LoadBufferFormat(ir, inst.Arg(0), inst.Arg(1), flags, format));
        return;
    }
    StoreBufferFormat(ir, inst.Arg(0), inst.Arg(1), inst.Arg(2), flags, format);
    // A store has no result whose uses could be replaced, so it must be removed explicitly or the
    // typed access would remain beside the raw one.
    inst.Invalidate();
}

} // namespace

void LowerBufferFormatToRaw(IR::Program& program) {
    // Only the typed accesses are lowered; without one nothing changes.
    if (!IR::CensusOf(program).HoldsAnyOf(
            {IR::Opcode::LoadBufferFormatF32, IR::Opcode::StoreBufferFormatF32})) {
        return;
    }
    for (IR::Block* block : program.blocks) {
        // The lowering inserts before the current instruction, so the loop does not visit what it
        // has just added.
        for (IR::Inst& inst : block->Instructions()) {
            IR::PrefetchAhead(inst);
            const IR::Opcode op = inst.GetOpcode();
            if (op == IR::Opcode::LoadBufferFormatF32 || op == IR::Opcode::StoreBufferFormatF32) {
                LowerBufferFormatInst(*block, inst, program.info);
            }
        }
    }
}

} // namespace Shader::Optimization
