// Image instructions, once they hold their slots, get typed operands: the
// raw address registers of a sample are decoded for the image's view type,
// and reads and writes get their coordinates, level and sample apart.

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/passes/lower_buffer_format_to_raw.h"
#include "shader_recompiler/ir/passes/resource_patching.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Optimization {

namespace {

using AmdGpu::ImageType;
using IR::Opcode;

// Operands decoded from the address registers. A field whose flag is off stays empty and goes to
// the emitter that way; explicit_lod tells a forced level 0 or a given level from an implicit one.
struct SampleOperands {
    IR::Value offset;
    IR::F32 bias;
    IR::F32 dref;
    IR::Value dx;
    IR::Value dy;
    IR::Value coords;
    IR::F32 lod;
    IR::F32 lod_clamp;
    bool explicit_lod = false;
};

// The sample's thirteen address registers in order: three 4-vectors, then one.
class AddressRegisters {
public:
    // Arguments 2 to 4 must come from instructions whose own arguments are the components. A
    // missing group is only caught when Get reads from it, so groups beyond the operands in use
    // may be absent.
    explicit AddressRegisters(const IR::Inst& inst)
        : bodies{inst.Arg(2).TryInst(), inst.Arg(3).TryInst(), inst.Arg(4).TryInst()},
          last{inst.Arg(5)} {}

    // Register 5, for example, is component 1 of the second vector, and register 12 is the lone
    // last argument.
    IR::Value Get(u32 index) const {
        if (index < 12) {
            const IR::Inst* const body = bodies[index / 4];
            ASSERT(body != nullptr && index % 4 < body->NumArgs());
            return body->Arg(index % 4);
        }
        if (index == 12) {
            return last;
        }
        UNREACHABLE();
    }
    IR::F32 GetF32(u32 index) const {
        return IR::F32{Get(index)};
    }

private:
    std::array<const IR::Inst*, 3> bodies;
    IR::Value last;
};

// How many coordinates offsets and derivatives have in the view: the array
// layer and the sample take none.
u32 SpatialCoordinates(ImageType view) {
    switch (view) {
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return 1;
    case ImageType::Color2D:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
        return 2;
    case ImageType::Color3D:
        return 3;
    default:
        UNREACHABLE();
    }
}

// Texel offsets: signed 6-bit fields at bits 0, 8 and 16 of one register.
IR::Value DecodeOffsets(IR::IREmitter& ir, const IR::Value& reg, ImageType view) {
    const u32 count = SpatialCoordinates(view);
    IR::U32 packed;
    // A constant can show up in two ways, as the register value itself or as the source of its bit
    // cast. Both end in packed and take the constant path below.
    bool immediate = reg.IsImmediate();
    if (!immediate) {
        const IR::Inst* const cast = reg.TryInst();
        ASSERT(cast->GetOpcode() == Opcode::BitCastF32U32);
        packed = IR::U32{cast->Arg(0)};
        immediate = packed.IsImmediate();
    } else {
        packed = ir.Imm32(reg.U32());
    }
    std::array<IR::Value, 3> fields;
    for (u32 n = 0; n < count; ++n) {
        if (immediate) {
            // The left shift puts the field's sign bit at bit 31 and the arithmetic right shift
            // extends it. For 0x3F02, n = 0 shifts by 26 and gives 2, and n = 1 shifts by 18 and
            // gives -1.
            const s32 field = static_cast<s32>(packed.U32() << (26 - 8 * n)) >> 26;
            fields[n] = ir.Imm32(field);
        } else {
            fields[n] = ir.BitFieldExtract(packed, ir.Imm32(8 * n), ir.Imm32(6u), true);
        }
    }
    switch (count) {
    case 1:
        return fields[0];
    case 2:
        return ir.CompositeConstruct(fields[0], fields[1]);
    default:
        return ir.CompositeConstruct(fields[0], fields[1], fields[2]);
    }
}

// Builds an operand of one to three consecutive registers. A single one stays a scalar, since a
// one-component vector is not constructed.
IR::Value PackedGroup(IR::IREmitter& ir, const AddressRegisters& regs, u32 first, u32 count) {
    if (count == 1) {
        return regs.Get(first);
    }
    if (count == 2) {
        return ir.CompositeConstruct(regs.Get(first), regs.Get(first + 1));
    }
    return ir.CompositeConstruct(regs.Get(first), regs.Get(first + 1), regs.Get(first + 2));
}

// For these views the component after the coordinates is a sample index and not a mip level.
bool IsMsaa(ImageType view) {
    return view == ImageType::Color2DMsaa || view == ImageType::Color2DMsaaArray;
}

// Consumes the address registers strictly in order: offset, bias, depth reference, derivatives,
// coordinates, then level or clamp. Every flag moves r, so a block that is skipped, added or
// reordered shifts all operands behind it. With a bias and a depth reference on a 2D view, the
// bias is register 0, the reference 1 and the coordinates 2 and 3.
void PatchImageSampleArgs(IR::Inst& inst, Info& info, const ImageResource& image_res,
                          const AmdGpu::Image& image) {
    const u32 handle = inst.Arg(0).U32();
    const u32 sampler_slot = handle >> 16;
    ASSERT(sampler_slot < info.samplers.size());
    const AmdGpu::Sampler sampler = info.samplers[sampler_slot].GetSharp(info);
    IR::IREmitter ir = EmitterBefore(inst);
    const auto flags = inst.Flags<IR::TextureInstInfo>();
    const ImageType view = image.GetViewType(image_res.is_array);
    const AddressRegisters regs{inst};
    const IR::Value handle_value = inst.Arg(0);
    u32 r = 0;

    SampleOperands ops;
    if (flags.has_offset) {
        ops.offset = DecodeOffsets(ir, regs.Get(r++), view);
    }
    if (flags.has_bias) {
        ops.bias = regs.GetF32(r++);
    }
    if (flags.is_depth) {
        ops.dref = regs.GetF32(r++);
    }
    if (flags.has_derivatives) {
        const u32 count = SpatialCoordinates(view);
        // All of dx comes before all of dy: on a 2D view dx takes r and r + 1, dy takes r + 2 and
        // r + 3.
        ops.dx = PackedGroup(ir, regs, r, count);
        ops.dy = PackedGroup(ir, regs, r + count, count);
        r += 2 * count;
    }

    const bool is_msaa = static_cast<u32>(view) >= static_cast<u32>(ImageType::Color2DMsaa);
    const bool unnormalized = sampler.force_unnormalized || flags.is_unnormalized;
    IR::Value dimensions;
    // The size is only needed when the given coordinates are not in the form the host operation
    // takes. Multisampled images are read by integer texel, the others are sampled with normalized
    // coordinates. In the two matching cases dimensions stays empty, and get_coord must not touch
    // it.
    if (unnormalized != is_msaa) {
        dimensions = ir.ImageQueryDimension(handle_value, ir.Imm32(0u), ir.Imm1(false), flags);
    }
    // With a width of 256, a normalized 0.5 on a multisampled view becomes texel 128, and an
    // unnormalized 128 on another view becomes 0.5.
    const auto get_coord = [&](u32 index, u32 dim) -> IR::Value {
        const IR::F32 a = regs.GetF32(index);
        const auto size = [&] {
            return IR::F32{ir.ConvertUToF(32, 32, ir.CompositeExtract(dimensions, dim))};
        };
        if (is_msaa) {
            return unnormalized ? IR::Value{ir.ConvertFToU(32, a)}
                                : IR::Value{ir.ConvertFToU(32, ir.FPMul(a, size()))};
        }
        return unnormalized ? IR::Value{ir.FPDiv(a, size())} : IR::Value{a};
    };
    switch (view) {
    case ImageType::Color1D:
        ops.coords = get_coord(r, 0);
        r += 1;
        break;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
    case ImageType::Color2DMsaa:
        ops.coords = ir.CompositeConstruct(get_coord(r, 0), get_coord(r + 1, 1));
        r += 2;
        break;
    case ImageType::Color3D:
        ops.coords =
            ir.CompositeConstruct(get_coord(r, 0), get_coord(r + 1, 1), get_coord(r + 2, 2));
        r += 3;
        break;
    case ImageType::Color2DArray:
        // Cubes take this path too. The third register is a layer or face index, so it bypasses
        // get_coord and its scaling by the image size.
        ops.coords = FixCubeCoords(ir, image, IR::F32{get_coord(r, 0)},
                                   IR::F32{get_coord(r + 1, 1)}, regs.GetF32(r + 2));
        r += 3;
        break;
    default:
        UNREACHABLE();
    }

    // Level and clamp would both be the next register, so an instruction may carry only one of
    // them.
    ASSERT(!(flags.has_lod && flags.has_lod_clamp));
    ops.explicit_lod = flags.has_lod || flags.force_level0;
    if (flags.has_lod) {
        ops.lod = regs.GetF32(r++);
    } else if (flags.force_level0) {
        // A forced level 0 has no register of its own, so r does not move.
        ops.lod = ir.Imm32(0.0f);
    }
    if (flags.has_lod_clamp) {
        ops.lod_clamp = regs.GetF32(r++);
    }

    IR::Value texel;
    // The order of these tests decides the operation. Multisampled images go first because they
    // cannot be filtered: sample 0 is fetched whatever the other flags say. Gathers come next,
    // then explicit derivatives, and the depth-compare and level variants share the rest.
    if (is_msaa) {
        texel = ir.ImageRead(handle_value, ops.coords, {}, ir.Imm32(0u), flags);
    } else if (flags.is_gather && flags.is_depth) {
        texel = ir.ImageGatherDref(handle_value, ops.coords, ops.offset, ops.dref, flags);
    } else if (flags.is_gather) {
        texel = ir.ImageGather(handle_value, ops.coords, ops.offset, flags);
    } else if (flags.has_derivatives) {
        texel = ir.ImageGradient(handle_value, ops.coords, ops.dx, ops.dy, ops.offset,
                                 ops.lod_clamp, flags);
    } else if (flags.is_depth && ops.explicit_lod) {
        texel = ir.ImageSampleDrefExplicitLod(handle_value, ops.coords, ops.dref, ops.lod,
                                              ops.offset, flags);
    } else if (flags.is_depth) {
        texel = ir.ImageSampleDrefImplicitLod(handle_value, ops.coords, ops.dref, ops.bias,
                                              ops.offset, flags);
    } else if (ops.explicit_lod) {
        texel = ir.ImageSampleExplicitLod(handle_value, ops.coords, ops.lod, ops.offset, flags);
    } else {
        texel = ir.ImageSampleImplicitLod(handle_value, ops.coords, ops.bias, ops.offset, flags);
    }
    IR::Value converted = IR::ApplyReadNumberConversionVec4(ir, texel, image.GetNumberConversion());
    // An sRGB format is already decoded to linear when it is read, so a second decode would darken
    // the colour.
    if (sampler.force_degamma && image.GetNumberFmt() != AmdGpu::NumberFormat::Srgb) {
        converted = ApplyForceDegamma(ir, converted);
    }
    // The new instructions were emitted before inst, so they come ahead of each user that now
    // takes their result.
    inst.ReplaceUsesWith(converted);
}

} // namespace

IR::Value FixCubeCoords(IR::IREmitter& ir, const AmdGpu::Image& image, const IR::F32& x,
                        const IR::F32& y, const IR::F32& face) {
    // Plain 2D arrays share the caller's path and keep their coordinates and layer unchanged.
    if (!image.IsCube()) {
        return ir.CompositeConstruct(x, y, face);
    }
    // GCN cube coordinates lie in [1, 2]; cube array element n has faces
    // 8n to 8n + 5, which the 2D-array view holds at layers 6n to 6n + 5.
    const IR::F32 one = ir.Imm32(1.0f);
    const IR::F32 element = IR::F32{ir.FPFloor(ir.FPDiv(face, ir.Imm32(8.0f)))};
    // Computes face - 2 * element. A face value of 11 is element 1, face 3, and gives layer 9,
    // which is 6 * 1 + 3.
    const IR::F32 layer = IR::F32{ir.FPFma(element, ir.Imm32(-2.0f), face)};
    return ir.CompositeConstruct(ir.FPSub(x, one), ir.FPSub(y, one), layer);
}

// Only the three colour components are decoded; alpha is stored linear and passes through.
IR::Value ApplyForceDegamma(IR::IREmitter& ir, const IR::Value& value) {
    const auto component = [&](size_t i) { return IR::F32{ir.CompositeExtract(value, i)}; };
    return ir.CompositeConstruct(IR::ApplyGammaToLinear(ir, component(0)),
                                 IR::ApplyGammaToLinear(ir, component(1)),
                                 IR::ApplyGammaToLinear(ir, component(2)), component(3));
}

// Expects the slot in argument 0 and a complete image table, because whether an image is storage
// and how its levels are bound are read from the merged entry, which other instructions may have
// changed.
void PatchImageArgs(IR::Inst& inst, Info& info) {
    // A size query has no coordinate vector to split; its slot is all it needed.
    if (inst.GetOpcode() == Opcode::ImageQueryDimensions) {
        return;
    }
    // The low half of the handle is the image slot; on a sample the high half carries the sampler
    // slot.
    const u32 image_slot = inst.Arg(0).U32() & 0xFFFF;
    ASSERT(image_slot < info.images.size());
    const ImageResource& image_res = info.images[image_slot];
    const AmdGpu::Image image = image_res.GetSharp(info);
    // A raw sample still holds undecoded address registers and not the coordinate vector expected
    // below.
    if (inst.GetOpcode() == Opcode::ImageSampleRaw) {
        PatchImageSampleArgs(inst, info, image_res, image);
        return;
    }
    IR::IREmitter ir = EmitterBefore(inst);
    auto flags = inst.Flags<IR::TextureInstInfo>();
    const ImageType view = image.GetViewType(image_res.is_array);
    const IR::Inst* const body = inst.Arg(1).TryInst();
    ASSERT(body != nullptr);
    const auto operand = [&](u32 i) {
        // Catches a vector too short for the view, which would otherwise read past the
        // instruction's arguments.
        ASSERT(i < body->NumArgs());
        return body->Arg(i);
    };
    IR::Value coords;
    // The component after the coordinates, which is the mip level or the sample depending on the
    // view. It is fetched whether or not the instruction uses it, so the vector must always have
    // room for it.
    IR::Value arg;
    switch (view) {
    case ImageType::Color1D:
        coords = operand(0);
        arg = operand(1);
        break;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
        coords = ir.CompositeConstruct(operand(0), operand(1));
        arg = operand(2);
        break;
    case ImageType::Color3D:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaaArray:
        coords = ir.CompositeConstruct(operand(0), operand(1), operand(2));
        arg = operand(3);
        break;
    case ImageType::Color2DMsaa:
        coords = ir.CompositeConstruct(operand(0), operand(1));
        arg = operand(2);
        // Here the vector is x, y, level, sample. Multisampled images have a single level, so only
        // a constant 0 is accepted; it is then dropped and the sample comes from component 3
        // instead of 2.
        if (flags.has_lod) {
            if (!arg.IsImmediate() || arg.U32() != 0) {
                UNREACHABLE_MSG(
                    "Encountered a _mip instruction with MSAA image, and mipid is non-zero");
            }
            LOG_WARNING("Render.Recompiler",
                        "Encountered a _mip instruction with MSAA image, and mipid is 0, "
                        "skipping LoD");
            flags.has_lod = 0;
            arg = operand(3);
        }
        break;
    default:
        UNREACHABLE_MSG("Unknown image type {}", static_cast<u32>(view));
    }
    const bool has_ms = IsMsaa(view);
    ASSERT(!(has_ms && flags.has_lod));
    // In ConstantIndex mode the descriptor already binds the one level the instruction names, so
    // passing the level again would select twice. In DynamicIndex mode the level is still needed
    // to pick the view.
    const IR::U32 lod =
        flags.has_lod && image_res.mip_fallback_mode != MipStorageFallbackMode::ConstantIndex
            ? IR::U32{arg}
            : IR::U32{};
    const IR::U32 ms = has_ms ? IR::U32{arg} : IR::U32{};
    // Comes from the merged entry, so a plain read counts as storage when another instruction
    // writes the same image.
    const bool is_storage = image_res.is_written;
    if (inst.GetOpcode() == Opcode::ImageRead) {
        IR::Value texel = ir.ImageRead(inst.Arg(0), coords, lod, ms, flags);
        // Storage image views cannot carry a component swizzle on the host, so the T#'s channel
        // selection is done in the shader.
        if (is_storage) {
            texel = ApplySwizzle(ir, texel, image.DstSelect());
        }
        inst.ReplaceUsesWith(
            IR::ApplyReadNumberConversionVec4(ir, texel, image.GetNumberConversion()));
        return;
    }
    // Operations other than a read, such as writes and atomics, keep their instruction and only
    // have arguments replaced. The old vector was taken apart above, so it can be overwritten now.
    inst.SetArg(1, coords);
    if (inst.GetOpcode() == Opcode::ImageWrite) {
        inst.SetArg(2, lod);
        inst.SetArg(3, ms);
        const IR::Value colour = inst.Arg(4);
        // The inverse selection undoes what a read applies: if reads deliver stored channel z as
        // x, a write has to put x back into z.
        const IR::Value swizzled =
            is_storage ? ApplySwizzle(ir, colour, image.DstSelect().Inverse()) : colour;
        inst.SetArg(4, IR::ApplyWriteNumberConversionVec4(ir, swizzled,
                                                           image.GetNumberConversion()));
    }
}

} // namespace Shader::Optimization
