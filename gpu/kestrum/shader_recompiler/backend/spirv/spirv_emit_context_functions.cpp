// The SPIR-V helper functions the emitters call: page-table translation of
// guest addresses, guest-memory constant reads and the small unsigned floats
// of the 11/11/10 format.

#include <cmath>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// Emits helper functions into the module, each only when the shader information asks for it, and
// keeps their ids in members for later calls. Reading guest memory is layered: a constant read
// builds a 64-bit guest address, hands it to the page translator, and either loads through the
// returned pointer or falls back when that pointer is 0. The translator is therefore defined
// before the two readers, which call it by id. The small-float converters stand alone: they
// compute every case without branching and let a chain of selects pick the result.
void EmitContext::DefineFunctions() {
    if (info.uses_pack_10_11_11) {
        f32_to_uf11 = DefineFloat32ToUfloatM5(6, "f32_to_uf11");
        f32_to_uf10 = DefineFloat32ToUfloatM5(5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        uf11_to_f32 = DefineUfloatM5ToFloat32(6, "uf11_to_f32");
        uf10_to_f32 = DefineUfloatM5ToFloat32(5, "uf10_to_f32");
    }
    if (info.uses_dma) {
        get_bda_pointer = DefineGetBdaPointer();
    }
    if (info.readconst_types & Info::ReadConstType::Immediate) {
        LOG_DEBUG("Render.Recompiler", "Shader {:#x} uses immediate ReadConst", info.pgm_hash);
        read_const = DefineReadConst(false);
    }
    if (info.readconst_types & Info::ReadConstType::Dynamic) {
        LOG_DEBUG("Render.Recompiler", "Shader {:#x} uses dynamic ReadConst", info.pgm_hash);
        read_const_dynamic = DefineReadConst(true);
    }
}

// Returns 0 when the page has no table entry, so a caller has to test the result before loading
// through it, as DefineReadConst does. Such a miss also marks the page in the fault buffer.
Id EmitContext::DefineGetBdaPointer() {
    const Id function_type = TypeFunction(U64, U64);
    const Id function = OpFunction(U64, spv::FunctionControlMask::MaskNone, function_type);
    Name(function, "get_bda_pointer");
    const Id address = OpFunctionParameter(U64);
    OpenLabel();

    // The shader-information pass adds both buffers to every shader that
    // reads guest memory directly.
    ASSERT_MSG(bda_pagetable_index < buffers.size() &&
                   buffers[bda_pagetable_index].buffer_type == BufferType::BdaPagetable &&
                   fault_buffer_index < buffers.size() &&
                   buffers[fault_buffer_index].buffer_type == BufferType::FaultBuffer,
               "Direct memory access without the page table and fault buffer");
    const u32 page_shift = profile.sparse_page_shift;
    // The shift is done in 64 bits and only the page number is narrowed, since it indexes both the
    // table and the fault bits as a 32-bit value. Were the page shift 14, address 0x12345 would
    // give page 4, leaving 0x2345 as the offset within the page.
    const Id page64 = OpShiftRightLogical(U64, address, Constant(U64, u64{page_shift}));
    const Id page = OpUConvert(U32[1], page64);
    const BufferSpv& table = buffers[bda_pagetable_index][PointerType::U64];
    const Id entry =
        OpLoad(U64, OpAccessChain(table.pointer_type, table.id, u32_zero_value, page));

    const Id fault_label = OpLabel();
    const Id resident_label = OpLabel();
    const Id merge_label = OpLabel();
    // The condition comes before the merge: nothing may stand between the
    // merge and its branch.
    const Id not_resident = OpIEqual(U1[1], entry, u64_zero_value);
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(not_resident, fault_label, resident_label);

    OpenLabel(fault_label);
    const BufferSpv& faults = buffers[fault_buffer_index][PointerType::U32];
    // Each page has one bit, 32 to a word: page 70 is bit 6 of word 2.
    const Id word_index = OpShiftRightLogical(U32[1], page, Constant(U32[1], 5U));
    const Id bit = OpShiftLeftLogical(U32[1], u32_one_value,
                                      OpBitwiseAnd(U32[1], page, Constant(U32[1], 31U)));
    const Id word_pointer =
        OpAccessChain(faults.pointer_type, faults.id, u32_zero_value, word_index);
    // The bit is or-ed into the loaded word because that word also holds the marks of 31 other
    // pages.
    OpStore(word_pointer, OpBitwiseOr(U32[1], OpLoad(U32[1], word_pointer), bit));
    OpBranch(merge_label);

    OpenLabel(resident_label);
    const Id page_mask = Constant(U64, (u64{1} << page_shift) - 1);
    // The entry supplies the base of the page, and the address bits below the page shift are added
    // back to it.
    const Id pointer = OpIAdd(U64, entry, OpBitwiseAnd(U64, address, page_mask));
    OpBranch(merge_label);

    OpenLabel(merge_label);
    // Neither arm opens a further block, so the two arm labels are also the blocks that branch
    // here, which is what a phi has to name.
    OpReturnValue(OpPhi(U64, u64_zero_value, fault_label, pointer, resident_label));
    OpFunctionEnd();
    return function;
}

// The two variants differ in signature and in what a non-resident page yields: the dynamic one
// returns 0, the other takes a third argument and reads the flattened copy at that offset. A call
// must pass the arguments of the variant whose id it uses.
Id EmitContext::DefineReadConst(bool dynamic) {
    const Id function_type = dynamic ? TypeFunction(U32[1], U32[2], U32[1])
                                     : TypeFunction(U32[1], U32[2], U32[1], U32[1]);
    const Id function = OpFunction(U32[1], spv::FunctionControlMask::MaskNone, function_type);
    Name(function, dynamic ? "read_const_dynamic" : "read_const");
    const Id base = OpFunctionParameter(U32[2]);
    const Id offset = OpFunctionParameter(U32[1]);
    // SPIR-V wants one parameter instruction per type in the signature, all before the first
    // label, so the dynamic variant must not emit this one.
    const Id flatbuf_offset = dynamic ? Id{} : OpFunctionParameter(U32[1]);
    OpenLabel();

    const Id low = OpUConvert(U64, OpCompositeExtract(U32[1], base, 0U));
    const Id high = OpUConvert(U64, OpCompositeExtract(U32[1], base, 1U));
    // The base arrives as two dwords, low first: (0x1000, 2) becomes 0x200001000.
    const Id base_address =
        OpBitwiseOr(U64, low, OpShiftLeftLogical(U64, high, Constant(U32[1], 32U)));
    // The offset counts dwords, so offset 3 addresses byte 12.
    const Id byte_offset =
        OpUConvert(U64, OpShiftLeftLogical(U32[1], offset, Constant(U32[1], 2U)));
    const Id address = OpIAdd(U64, base_address, byte_offset);
    const Id pointer = OpFunctionCall(U64, get_bda_pointer, address);

    const Id load_label = OpLabel();
    const Id fallback_label = OpLabel();
    const Id merge_label = OpLabel();
    const Id resident = OpINotEqual(U1[1], pointer, u64_zero_value);
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(resident, load_label, fallback_label);

    OpenLabel(load_label);
    const Id typed_pointer = OpConvertUToPtr(physical_pointer_type_u32, pointer);
    // A load through a physical storage pointer has to state its alignment. The offset is a
    // multiple of 4, so the 4 given here relies on the base being one too.
    const Id loaded = OpLoad(U32[1], typed_pointer, spv::MemoryAccessMask::Aligned, 4U);
    OpBranch(merge_label);

    OpenLabel(fallback_label);
    // The flat buffer load is emitted at this point so that its instructions land in the fallback
    // block.
    const Id fallback = dynamic ? u32_zero_value : EmitFlatbufferLoad(flatbuf_offset);
    OpBranch(merge_label);

    OpenLabel(merge_label);
    // If either arm ever gains blocks of its own, the phi must name the last of them instead of
    // the arm's first label.
    OpReturnValue(OpPhi(U32[1], loaded, load_label, fallback, fallback_label));
    OpFunctionEnd();
    return function;
}

// Packs a float into an unsigned format with 5 exponent bits of bias 15 and m mantissa bits. Every
// candidate is computed for every input, so one may be meaningless outside its own case, such as a
// negative converted to unsigned; the selects at the end discard it.
Id EmitContext::DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name) {
    const u32 m = mantissa_bits;
    const Id function_type = TypeFunction(U32[1], F32[1]);
    const Id function = OpFunction(U32[1], spv::FunctionControlMask::MaskNone, function_type);
    Name(function, name);
    const Id value = OpFunctionParameter(F32[1]);
    OpenLabel();

    const auto u32c = [&](u32 v) { return Constant(U32[1], v); };
    const auto s32c = [&](s32 v) { return Constant(S32[1], v); };
    const Id bits = OpBitcast(U32[1], value);
    const Id exponent_field = OpBitFieldUExtract(U32[1], bits, u32c(23), u32c(8));
    // The exponent is made signed so that values below 1 compare correctly: 0.25 gives -2.
    const Id e = OpISub(S32[1], OpBitcast(S32[1], exponent_field), s32c(127));
    const Id sign = OpShiftRightLogical(U32[1], bits, u32c(31));

    // Testing the sign bit alone also catches negative zero and negative infinity.
    const Id is_zero = OpLogicalOr(U1[1], OpIEqual(U1[1], bits, u32_zero_value),
                                   OpIEqual(U1[1], sign, u32_one_value));
    const Id is_nan = OpIsNan(U1[1], value);
    const Id is_inf = OpIsInf(U1[1], value);
    const Id is_denorm = OpSLessThanEqual(U1[1], e, s32c(-15));

    // Denormal: the value in units of the smallest denormal, rounded to even.
    const Id denorm_scale = Constant(F32[1], std::ldexp(1.0f, static_cast<int>(14 + m)));
    // With m = 6 the scale is 2^20, so 2^-16 becomes 16.
    const Id d = OpConvertFToU(U32[1], OpRoundEven(F32[1], OpFMul(F32[1], value, denorm_scale)));
    const Id smallest_normal = u32c(1U << m);
    // A value just under 2^-14 can round up to 1 << m, which is already the encoding of the
    // smallest normal.
    const Id denorm = OpSelect(U32[1], OpINotEqual(U1[1], OpShiftRightLogical(U32[1], d, u32c(m)),
                                                   u32_zero_value),
                               smallest_normal, d);

    // Normal: the mantissa with its leading one, rounded to m bits.
    const Id shift = OpISub(S32[1], s32c(static_cast<s32>(m)), e);
    // With m = 6, 1.5 has e = 0 and scales to 96, that is 64 for the leading one plus a field of
    // 32.
    const Id mantissa =
        OpConvertFToU(U32[1], OpRoundEven(F32[1], OpLdexp(F32[1], value, shift)));
    // Rounding can carry into the next power of two: 1.999 scales to 127.9 and rounds to 128, so
    // the mantissa is halved to 64 and the exponent raised by one, which encodes 2.0.
    const Id overflow = OpUGreaterThanEqual(U1[1], mantissa, u32c(2U << m));
    const Id mantissa_field =
        OpBitwiseAnd(U32[1],
                     OpSelect(U32[1], overflow,
                              OpShiftRightLogical(U32[1], mantissa, u32_one_value), mantissa),
                     u32c((1U << m) - 1));
    const Id biased =
        OpIAdd(S32[1], OpSelect(S32[1], overflow, OpIAdd(S32[1], e, s32c(1)), e), s32c(15));
    // For 1.5 the biased exponent is 15, giving (15 << 6) | 32 = 992.
    const Id normal =
        OpBitFieldInsert(U32[1], mantissa_field, OpBitcast(U32[1], biased), u32c(m), u32c(5));
    // Finite values past the largest normal give the largest normal: a
    // field of 31 would read as infinity or NaN.
    const Id too_large = OpSGreaterThan(U1[1], biased, s32c(30));
    // For m = 6 this is 1983, which stands for 65024; an input of 65500 rounds up to an exponent
    // of 31 and ends here.
    const Id largest = u32c((30U << m) | ((1U << m) - 1));
    const Id clamped = OpSelect(U32[1], too_large, largest, normal);

    const Id nan = u32c((31U << m) + 1);
    const Id inf = u32c(31U << m);
    // Later selects override earlier ones, so their order ranks the cases: negative infinity first
    // becomes infinity and is then turned into 0.
    Id result = OpSelect(U32[1], is_denorm, denorm, clamped);
    result = OpSelect(U32[1], is_inf, inf, result);
    // A NaN stays NaN whatever its sign; other negatives give 0.
    result = OpSelect(U32[1], is_zero, u32_zero_value, result);
    result = OpSelect(U32[1], is_nan, nan, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return function;
}

// The inverse of the packing: denormal, normal and special results are all computed, and the
// exponent field picks one.
Id EmitContext::DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name) {
    const u32 m = mantissa_bits;
    const Id function_type = TypeFunction(F32[1], U32[1]);
    const Id function = OpFunction(F32[1], spv::FunctionControlMask::MaskNone, function_type);
    Name(function, name);
    const Id value = OpFunctionParameter(U32[1]);
    OpenLabel();

    const auto u32c = [&](u32 v) { return Constant(U32[1], v); };
    const Id exponent = OpBitFieldUExtract(U32[1], value, u32c(m), u32c(5));
    const Id mantissa = OpBitFieldUExtract(U32[1], value, u32_zero_value, u32c(m));
    const Id mantissa_f = OpConvertUToF(F32[1], mantissa);

    // The constant is given as float bits: 0x38800000 is 2^-14, and lowering its exponent field by
    // m gives 2^-(14+m). For m = 6 a mantissa of 16 thus becomes 2^-16.
    const Id denorm_factor = Constant(F32[1], 0x38800000U - (m << 23));
    const Id denorm = OpSelect(F32[1], OpINotEqual(U1[1], mantissa, u32_zero_value),
                               OpFMul(F32[1], denorm_factor, mantissa_f), f32_zero_value);
    // A mantissa of 0 leaves the bits of infinity, any other makes them a NaN.
    const Id inf_nan =
        OpBitcast(F32[1], OpBitwiseOr(U32[1], mantissa, u32c(0x7F800000U)));

    // The subtraction wraps for exponents below 15, and the signed comparison that follows reads
    // the wrapped value as negative.
    const Id e = OpISub(U32[1], exponent, u32c(15));
    const Id negative = OpSLessThan(U1[1], e, u32_zero_value);
    const Id one = Constant(F32[1], 1.0f);
    // Exponent 13 gives e = -2 and a scale of 1/4. For either sign of e one of the two shifts has
    // an out-of-range count and an undefined result, which the select leaves unused.
    const Id down = OpFDiv(F32[1], one,
                           OpConvertUToF(F32[1], OpShiftLeftLogical(U32[1], u32_one_value,
                                                                    OpSNegate(U32[1], e))));
    const Id up = OpConvertUToF(F32[1], OpShiftLeftLogical(U32[1], u32_one_value, e));
    const Id scale = OpSelect(F32[1], negative, down, up);
    // For 992 with m = 6 the exponent is 15 and the mantissa 32, so the result is 1 * (1 + 32/64)
    // = 1.5.
    const Id fraction =
        OpFAdd(F32[1], one, OpFDiv(F32[1], mantissa_f, Constant(F32[1], std::ldexp(1.0f, m))));
    const Id normal = OpFMul(F32[1], scale, fraction);

    Id result = OpSelect(F32[1], OpIEqual(U1[1], exponent, u32c(31)), inf_nan, normal);
    result = OpSelect(F32[1], OpIEqual(U1[1], exponent, u32_zero_value), denorm, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return function;
}

} // namespace Shader::Backend::SPIRV
