// Atomics on shared memory, storage buffers and storage images, all relaxed
// at device scope: ordering is the barriers' business. Float minimum and
// maximum without device support split on the value's sign into integer
// atomics, whose order matches the float order on each side.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

using PointerType = EmitContext::PointerType;
using PointerSize = EmitContext::PointerSize;

// Scope Device and semantics None, the pair every atomic here carries.
std::pair<Id, Id> AtomicArgs(EmitContext& ctx) {
    // SPIR-V atomics take scope and semantics as ids of constants, not as literals, so both are
    // built here. Semantics None has the value 0, which lets the shared zero constant stand in for
    // it.
    return {ctx.Constant(ctx.U32[1], static_cast<u32>(spv::Scope::Device)), ctx.u32_zero_value};
}

using AtomicOp = Id (Sirit::Module::*)(Id, Id, Id, Id, Id);

// The GPU's increment wraps to 0 once the old value reaches `wrap`, its
// decrement to `wrap` from 0 and from any value above it; SPIR-V's
// increment and decrement know no bound, so both run as a compare-exchange
// loop. `type` is a 32- or 64-bit integer type; the old value is returned.
Id WrappingIncDec(EmitContext& ctx, Id type, bool is_64, Id pointer, Id wrap, bool is_inc) {
    const auto [scope, semantics] = AtomicArgs(ctx);
    // The literal's C++ type must match the width of `type`: a 64-bit constant takes two words in
    // the module, a 32-bit one a single word.
    const Id zero = is_64 ? ctx.Constant(type, u64{0}) : ctx.Constant(type, 0U);
    const Id one = is_64 ? ctx.Constant(type, u64{1}) : ctx.Constant(type, 1U);
    // A function-local variable carries the expected value from one round of the loop to the next,
    // and out to the merge block, so no phi is needed.
    const Id expected =
        ctx.AddLocalVariable(ctx.TypePointer(spv::StorageClass::Function, type));
    // This first load is only a guess at what memory holds. The compare-exchange confirms it, so a
    // change by another invocation in between costs one more round, not a lost update.
    ctx.OpStore(expected, ctx.OpAtomicLoad(type, pointer, scope, semantics));
    const Id header = ctx.OpLabel();
    const Id body = ctx.OpLabel();
    const Id continue_label = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpBranch(header);
    ctx.OpenLabel(header);
    // The merge instruction must come directly before the header's branch, and the loop may return
    // to the header only through the continue block. That is why the continue block exists
    // although it does nothing else.
    ctx.OpLoopMerge(merge, continue_label, spv::LoopControlMask::MaskNone);
    ctx.OpBranch(body);
    ctx.OpenLabel(body);
    const Id old = ctx.OpLoad(type, expected);
    // With wrap 5, an increment takes 4 to 5, 5 to 0 and 9 to 0; a decrement takes 3 to 2, 0 to 5
    // and 9 to 5. The comparisons are unsigned whatever the signedness of `type`, so S32 texels
    // wrap at the same bit patterns. Both select operands are computed, but the underflow of 0 - 1
    // is never the one chosen.
    const Id next =
        is_inc ? ctx.OpSelect(type, ctx.OpUGreaterThanEqual(ctx.U1[1], old, wrap), zero,
                              ctx.OpIAdd(type, old, one))
               : ctx.OpSelect(type,
                              ctx.OpLogicalOr(ctx.U1[1], ctx.OpIEqual(ctx.U1[1], old, zero),
                                              ctx.OpUGreaterThan(ctx.U1[1], old, wrap)),
                              wrap, ctx.OpISub(type, old, one));
    // The new value comes before the comparator in SPIR-V's operand order. The two semantics are
    // for the equal and the unequal outcome.
    const Id found =
        ctx.OpAtomicCompareExchange(type, pointer, scope, semantics, semantics, next, old);
    // The store comes before the test because both outcomes need it: after a failure `found` is
    // the next round's guess, after a success it equals `old` and is the result loaded in the
    // merge block.
    ctx.OpStore(expected, found);
    ctx.OpBranchConditional(ctx.OpIEqual(ctx.U1[1], found, old), merge, continue_label);
    ctx.OpenLabel(continue_label);
    ctx.OpBranch(header);
    ctx.OpenLabel(merge);
    return ctx.OpLoad(type, expected);
}

// The atomic runs only on an element inside the shared array; outside it
// the result is 0 and memory is untouched, as the guest's range check does.
template <typename Body>
Id SharedAtomic(EmitContext& ctx, u32 width, Id offset, Body&& body) {
    // `width` is in bytes: 8 selects the 64-bit type and its zero, any other value the 32-bit
    // pair. Type and zero have to agree, as both feed the same selection result.
    const Id type = width == 8 ? ctx.U64 : ctx.U32[1];
    const Id zero = width == 8 ? ctx.u64_zero_value : ctx.u32_zero_value;
    const EmitContext::SharedElement element = ctx.SharedMemoryElement(width, offset);
    // `body` is a callback that emits instructions, not a finished id. An atomic emitted before
    // this call would sit outside the range check and run unconditionally.
    return ctx.Selection(
        element.in_range, [&] { return body(type, element.pointer); }, {}, type, zero);
}

// `op` is a pointer to one of the module's five-operand atomic emitters, so one function serves
// every plain read-modify-write. The id it returns is the value memory held before the operation.
Id SharedAtomicValue(EmitContext& ctx, u32 width, Id offset, Id value, AtomicOp op) {
    return SharedAtomic(ctx, width, offset, [&](Id type, Id pointer) {
        const auto [scope, semantics] = AtomicArgs(ctx);
        return (ctx.*op)(type, pointer, scope, semantics, value);
    });
}

Id SharedAtomicIncDec(EmitContext& ctx, u32 width, Id offset, Id wrap, bool is_inc) {
    return SharedAtomic(ctx, width, offset, [&](Id type, Id pointer) {
        // The width test here must match the one in SharedAtomic, since WrappingIncDec builds its
        // constants from this flag and its other values from `type`.
        return WrappingIncDec(ctx, type, width == 8, pointer, wrap, is_inc);
    });
}

Id SharedAtomicCmpSwap(EmitContext& ctx, u32 width, Id offset, Id value, Id cmp_value) {
    return SharedAtomic(ctx, width, offset, [&](Id type, Id pointer) {
        const auto [scope, semantics] = AtomicArgs(ctx);
        // `value` is stored only if memory equals `cmp_value`; swapping the two operands would
        // still give a valid module with the wrong behaviour. The old value is returned in either
        // case.
        return ctx.OpAtomicCompareExchange(type, pointer, scope, semantics, semantics, value,
                                           cmp_value);
    });
}

// Forms the pointer to one element of a storage buffer. `address` counts elements of `size`, not
// bytes, and `alias` picks the view whose element type the atomic works on, so the two must
// describe the same width.
Id BufferPointer(EmitContext& ctx, u32 handle, Id address, PointerType alias, PointerSize size) {
    const EmitContext::BufferDefinition& buffer = ctx.buffers[handle];
    const Id offset = buffer.Offset(size);
    // A buffer without an offset for this element size has an invalid id there, and the address is
    // then used as it is, which saves an addition.
    const Id index = Sirit::ValidId(offset) ? ctx.OpIAdd(ctx.U32[1], address, offset) : address;
    const EmitContext::BufferSpv& view = buffer[alias];
    ASSERT_MSG(Sirit::ValidId(view.id), "Buffer {} has no view for this atomic", handle);
    // The first index selects the only addressed member of the buffer's block, member 0; the
    // second selects the element in that member's array.
    return ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero_value, index);
}

Id BufferAtomicU32(EmitContext& ctx, u32 handle, Id address, Id value, AtomicOp op,
                   bool is_float = false) {
    // `is_float` switches the view here and the result type below together, because an atomic's
    // result type must be the type its pointer points to.
    const Id pointer = BufferPointer(
        ctx, handle, address, is_float ? PointerType::F32 : PointerType::U32, PointerSize::B32);
    const auto [scope, semantics] = AtomicArgs(ctx);
    return (ctx.*op)(is_float ? ctx.F32[1] : ctx.U32[1], pointer, scope, semantics, value);
}

Id BufferAtomicU64(EmitContext& ctx, u32 handle, Id address, Id value, AtomicOp op) {
    // The address counts 8-byte elements here: index 3 is byte 24, where the 32-bit form would
    // reach byte 12, before the buffer's own offset.
    const Id pointer = BufferPointer(ctx, handle, address, PointerType::U64, PointerSize::B64);
    const auto [scope, semantics] = AtomicArgs(ctx);
    return (ctx.*op)(ctx.U64, pointer, scope, semantics, value);
}

Id BufferAtomicU32IncDec(EmitContext& ctx, u32 handle, Id address, Id wrap, bool is_inc) {
    const Id pointer = BufferPointer(ctx, handle, address, PointerType::U32, PointerSize::B32);
    return WrappingIncDec(ctx, ctx.U32[1], false, pointer, wrap, is_inc);
}

Id BufferAtomicU32CmpSwap(EmitContext& ctx, u32 handle, Id address, Id value, Id cmp_value) {
    const Id pointer = BufferPointer(ctx, handle, address, PointerType::U32, PointerSize::B32);
    const auto [scope, semantics] = AtomicArgs(ctx);
    return ctx.OpAtomicCompareExchange(ctx.U32[1], pointer, scope, semantics, semantics, value,
                                       cmp_value);
}

// Looks up an image by the low 16 bits of the handle: 0x00020005 gives index 5. The upper bits are
// ignored here, and an index past the bound images stops at the assertion.
const EmitContext::TextureDefinition& AtomicImage(EmitContext& ctx, u32 handle) {
    const u32 index = handle & 0xFFFF;
    ASSERT_MSG(index < ctx.images.size(), "Image binding {} out of range", index);
    return ctx.images[index];
}

// The texel pointer of an atomic; a signed image's texels are S32, so its
// operands and result travel as bit patterns.
Id ImageAtomic(EmitContext& ctx, u32 handle, Id coords, Id value, AtomicOp op,
               bool is_float = false) {
    const EmitContext::TextureDefinition& texture = AtomicImage(ctx, handle);
    // Signedness is recognised by address, not by content: the definition must point at this
    // context's own S32 array for the test to hold.
    const bool is_signed = texture.data_types == &ctx.S32;
    const auto [scope, semantics] = AtomicArgs(ctx);
    if (is_float) {
        // A texel pointer names an image, a coordinate and a sample. The sample is the constant 0,
        // which SPIR-V requires for an image that is not multisampled. The same holds for the two
        // other paths below.
        const Id pointer =
            ctx.OpImageTexelPointer(ctx.image_f32, texture.id, coords, ctx.u32_zero_value);
        return (ctx.*op)(ctx.F32[1], pointer, scope, semantics, value);
    }
    if (is_signed) {
        const Id pointer_type = ctx.TypePointer(spv::StorageClass::Image, ctx.S32[1]);
        const Id pointer =
            ctx.OpImageTexelPointer(pointer_type, texture.id, coords, ctx.u32_zero_value);
        // Casting to S32 changes no bits, and the opcode alone decides how they compare: an
        // unsigned minimum on an S32 texel still orders 0xFFFFFFFF above 1. The result is cast
        // back because callers expect U32.
        const Id old =
            (ctx.*op)(ctx.S32[1], pointer, scope, semantics, ctx.OpBitcast(ctx.S32[1], value));
        return ctx.OpBitcast(ctx.U32[1], old);
    }
    const Id pointer =
        ctx.OpImageTexelPointer(ctx.image_u32, texture.id, coords, ctx.u32_zero_value);
    return (ctx.*op)(ctx.U32[1], pointer, scope, semantics, value);
}

// Float minimum or maximum through integer atomics. Non-negative floats
// order as signed integers; negative ones in reverse as unsigned integers,
// all of them below the non-negative ones read as signed. Only the atomic
// the value's sign picks may touch memory, so each sits in its own arm.
Id SignSplitMinMax(EmitContext& ctx, Id value, bool is_max,
                   const std::function<Id(Id bits, AtomicOp op)>& atomic) {
    const Id bits = ctx.OpBitcast(ctx.U32[1], value);
    // The sign is taken from bit 31 and not from a float comparison with zero, so -0.0
    // (0x80000000) goes to the negative arm, where its bit pattern belongs in the integer order.
    const Id sign =
        ctx.OpBitFieldUExtract(ctx.U32[1], bits, ctx.Constant(ctx.U32[1], 31U), ctx.u32_one_value);
    const Id negative = ctx.OpINotEqual(ctx.U1[1], sign, ctx.u32_zero_value);
    // For a maximum with -2.0 (0xC0000000), the unsigned minimum keeps 1.0 (0x3F800000) in memory
    // but replaces -3.0 (0xC0400000) by -2.0. For a minimum with the same value, the unsigned
    // maximum replaces 1.0 and keeps -3.0.
    const AtomicOp on_negative =
        is_max ? &Sirit::Module::OpAtomicUMin : &Sirit::Module::OpAtomicUMax;
    // With 1.0 as the value, a stored -3.0 is a negative signed integer: the signed maximum
    // replaces it and the signed minimum keeps it.
    const AtomicOp on_positive =
        is_max ? &Sirit::Module::OpAtomicSMax : &Sirit::Module::OpAtomicSMin;
    const Id old = ctx.Selection(
        negative, [&] { return atomic(bits, on_negative); },
        [&] { return atomic(bits, on_positive); }, ctx.U32[1]);
    return ctx.OpBitcast(ctx.F32[1], old);
}

Id BufferFloatMinMax(EmitContext& ctx, u32 handle, Id address, Id value, bool is_max) {
    // The native path needs the buffer's F32 view, the fallback its U32 view, which BufferPointer
    // asserts. Which views have to exist thus depends on this profile flag.
    if (ctx.profile.supports_buffer_fp32_atomic_min_max) {
        return BufferAtomicU32(ctx, handle, address, value,
                               is_max ? &Sirit::Module::OpAtomicFMax : &Sirit::Module::OpAtomicFMin,
                               true);
    }
    // The callback serves both arms, once with each opcode, and forms the buffer pointer anew each
    // time, so neither arm uses an id defined in the other.
    return SignSplitMinMax(ctx, value, is_max, [&](Id bits, AtomicOp op) {
        return BufferAtomicU32(ctx, handle, address, bits, op);
    });
}

Id ImageFloatMinMax(EmitContext& ctx, u32 handle, Id coords, Id value, bool is_max) {
    if (ctx.profile.supports_image_fp32_atomic_min_max) {
        return ImageAtomic(ctx, handle, coords, value,
                           is_max ? &Sirit::Module::OpAtomicFMax : &Sirit::Module::OpAtomicFMin,
                           true);
    }
    // `is_float` stays false here, so ImageAtomic treats the bits as U32 or S32 according to the
    // image, and its result comes back as U32, the type the selection expects.
    return SignSplitMinMax(ctx, value, is_max, [&](Id bits, AtomicOp op) {
        return ImageAtomic(ctx, handle, coords, bits, op);
    });
}

} // namespace

// Defines a 32-bit and a 64-bit emitter per operation, passing the element width in bytes. The
// operation name is pasted into the function name, so it must match the declared emitter exactly.
#define ZOV_SHARED_ATOMIC(name, op)                                                                \
    Id EmitSharedAtomic##name##32(EmitContext & ctx, Id offset, Id value) {                        \
        return SharedAtomicValue(ctx, 4, offset, value, &Sirit::Module::op);                       \
    }                                                                                              \
    Id EmitSharedAtomic##name##64(EmitContext & ctx, Id offset, Id value) {                        \
        return SharedAtomicValue(ctx, 8, offset, value, &Sirit::Module::op);                       \
    }
ZOV_SHARED_ATOMIC(IAdd, OpAtomicIAdd)
ZOV_SHARED_ATOMIC(ISub, OpAtomicISub)
ZOV_SHARED_ATOMIC(SMin, OpAtomicSMin)
ZOV_SHARED_ATOMIC(UMin, OpAtomicUMin)
ZOV_SHARED_ATOMIC(SMax, OpAtomicSMax)
ZOV_SHARED_ATOMIC(UMax, OpAtomicUMax)
ZOV_SHARED_ATOMIC(And, OpAtomicAnd)
ZOV_SHARED_ATOMIC(Or, OpAtomicOr)
ZOV_SHARED_ATOMIC(Xor, OpAtomicXor)
#undef ZOV_SHARED_ATOMIC

Id EmitSharedAtomicInc32(EmitContext& ctx, Id offset, Id wrap) {
    return SharedAtomicIncDec(ctx, 4, offset, wrap, true);
}

Id EmitSharedAtomicInc64(EmitContext& ctx, Id offset, Id wrap) {
    return SharedAtomicIncDec(ctx, 8, offset, wrap, true);
}

Id EmitSharedAtomicDec32(EmitContext& ctx, Id offset, Id wrap) {
    return SharedAtomicIncDec(ctx, 4, offset, wrap, false);
}

Id EmitSharedAtomicDec64(EmitContext& ctx, Id offset, Id wrap) {
    return SharedAtomicIncDec(ctx, 8, offset, wrap, false);
}

// Unlike SPIR-V's instruction, the emitters take no scope or semantics; those are added by
// SharedAtomicCmpSwap. An offset outside shared memory yields 0, which a shader cannot tell from a
// stored 0.
Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id offset, Id value, Id cmp_value) {
    return SharedAtomicCmpSwap(ctx, 4, offset, value, cmp_value);
}

Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id offset, Id value, Id cmp_value) {
    return SharedAtomicCmpSwap(ctx, 8, offset, value, cmp_value);
}

// The two widths have separate macros, unlike the shared ones, because not every buffer operation
// comes in both: subtraction, the bitwise operations and the exchange are defined for 32 bits
// only.
#define ZOV_BUFFER_ATOMIC32(name, op)                                                              \
    Id EmitBufferAtomic##name##32(EmitContext & ctx, IR::Inst*, u32 handle, Id address,            \
                                  Id value) {                                                      \
        return BufferAtomicU32(ctx, handle, address, value, &Sirit::Module::op);                   \
    }
#define ZOV_BUFFER_ATOMIC64(name, op)                                                              \
    Id EmitBufferAtomic##name##64(EmitContext & ctx, IR::Inst*, u32 handle, Id address,            \
                                  Id value) {                                                      \
        return BufferAtomicU64(ctx, handle, address, value, &Sirit::Module::op);                   \
    }
ZOV_BUFFER_ATOMIC32(IAdd, OpAtomicIAdd)
ZOV_BUFFER_ATOMIC64(IAdd, OpAtomicIAdd)
ZOV_BUFFER_ATOMIC32(ISub, OpAtomicISub)
ZOV_BUFFER_ATOMIC32(SMin, OpAtomicSMin)
ZOV_BUFFER_ATOMIC64(SMin, OpAtomicSMin)
ZOV_BUFFER_ATOMIC32(UMin, OpAtomicUMin)
ZOV_BUFFER_ATOMIC64(UMin, OpAtomicUMin)
ZOV_BUFFER_ATOMIC32(SMax, OpAtomicSMax)
ZOV_BUFFER_ATOMIC64(SMax, OpAtomicSMax)
ZOV_BUFFER_ATOMIC32(UMax, OpAtomicUMax)
ZOV_BUFFER_ATOMIC64(UMax, OpAtomicUMax)
ZOV_BUFFER_ATOMIC32(And, OpAtomicAnd)
ZOV_BUFFER_ATOMIC32(Or, OpAtomicOr)
ZOV_BUFFER_ATOMIC32(Xor, OpAtomicXor)
ZOV_BUFFER_ATOMIC32(Swap, OpAtomicExchange)
#undef ZOV_BUFFER_ATOMIC32
#undef ZOV_BUFFER_ATOMIC64

Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id wrap) {
    return BufferAtomicU32IncDec(ctx, handle, address, wrap, true);
}

Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id wrap) {
    return BufferAtomicU32IncDec(ctx, handle, address, wrap, false);
}

Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value,
                             Id cmp_value) {
    return BufferAtomicU32CmpSwap(ctx, handle, address, value, cmp_value);
}

// Compared as bit patterns: +0.0 and -0.0 differ, equal NaN bits match.
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value,
                              Id cmp_value) {
    // The casts to U32 make the comparison an integer one, since SPIR-V's compare-exchange takes
    // no float operands. The old bits are cast back to F32 for the caller.
    const Id old = BufferAtomicU32CmpSwap(ctx, handle, address, ctx.OpBitcast(ctx.U32[1], value),
                                          ctx.OpBitcast(ctx.U32[1], cmp_value));
    return ctx.OpBitcast(ctx.F32[1], old);
}

Id EmitBufferAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferFloatMinMax(ctx, handle, address, value, false);
}

Id EmitBufferAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferFloatMinMax(ctx, handle, address, value, true);
}

// Images get 32-bit emitters only. The same emitter serves signed and unsigned images, because
// ImageAtomic picks the texel type from the image and not from the operation.
#define ZOV_IMAGE_ATOMIC(name, op)                                                                 \
    Id EmitImageAtomic##name##32(EmitContext & ctx, IR::Inst*, u32 handle, Id coords, Id value) {  \
        return ImageAtomic(ctx, handle, coords, value, &Sirit::Module::op);                        \
    }
ZOV_IMAGE_ATOMIC(IAdd, OpAtomicIAdd)
ZOV_IMAGE_ATOMIC(SMin, OpAtomicSMin)
ZOV_IMAGE_ATOMIC(UMin, OpAtomicUMin)
ZOV_IMAGE_ATOMIC(SMax, OpAtomicSMax)
ZOV_IMAGE_ATOMIC(UMax, OpAtomicUMax)
ZOV_IMAGE_ATOMIC(And, OpAtomicAnd)
ZOV_IMAGE_ATOMIC(Or, OpAtomicOr)
ZOV_IMAGE_ATOMIC(Xor, OpAtomicXor)
ZOV_IMAGE_ATOMIC(Exchange, OpAtomicExchange)
#undef ZOV_IMAGE_ATOMIC

Id EmitImageAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, false);
}

Id EmitImageAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, true);
}

namespace {

// The texel pointer of a compare-exchange style atomic, in the image's
// texel type, and that type; operands and results travel as bit patterns.
struct TexelPointer {
    Id pointer;
    // This is both the type the pointer points to and the atomic's result type, which must be the
    // same.
    Id type;
    bool is_signed;

    // Call this on every operand before the atomic and AsResult on what it returns; a missing cast
    // on a signed image mixes S32 and U32 in one instruction. On an unsigned image both pass the
    // id through.
    Id AsTexel(EmitContext& ctx, Id value) const {
        return is_signed ? ctx.OpBitcast(type, value) : value;
    }
    Id AsResult(EmitContext& ctx, Id value) const {
        return is_signed ? ctx.OpBitcast(ctx.U32[1], value) : value;
    }
};

// Makes the choice of texel type once, for the atomics that need more than the single operand
// ImageAtomic passes. Pointer and type are derived from the same flag, so they cannot disagree.
TexelPointer ImageTexelPointer(EmitContext& ctx, u32 handle, Id coords) {
    const EmitContext::TextureDefinition& texture = AtomicImage(ctx, handle);
    const bool is_signed = texture.data_types == &ctx.S32;
    const Id type = is_signed ? ctx.S32[1] : ctx.U32[1];
    const Id pointer = ctx.OpImageTexelPointer(ctx.TypePointer(spv::StorageClass::Image, type),
                                               texture.id, coords, ctx.u32_zero_value);
    return {pointer, type, is_signed};
}

Id ImageIncDec(EmitContext& ctx, u32 handle, Id coords, Id wrap, bool is_inc) {
    const TexelPointer texel = ImageTexelPointer(ctx, handle, coords);
    // The bound is cast before the loop is emitted and the old value after it. `is_64` is false
    // because the texels here are 32-bit in either signedness.
    return texel.AsResult(ctx, WrappingIncDec(ctx, texel.type, false, texel.pointer,
                                              texel.AsTexel(ctx, wrap), is_inc));
}

} // namespace

Id EmitImageAtomicInc32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id wrap) {
    return ImageIncDec(ctx, handle, coords, wrap, true);
}

Id EmitImageAtomicDec32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id wrap) {
    return ImageIncDec(ctx, handle, coords, wrap, false);
}

Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value,
                            Id cmp_value) {
    const TexelPointer texel = ImageTexelPointer(ctx, handle, coords);
    const auto [scope, semantics] = AtomicArgs(ctx);
    // Equality of the bits does not depend on signedness, so casting both operands to the texel
    // type leaves the outcome of the comparison unchanged.
    const Id old =
        ctx.OpAtomicCompareExchange(texel.type, texel.pointer, scope, semantics, semantics,
                                    texel.AsTexel(ctx, value), texel.AsTexel(ctx, cmp_value));
    return texel.AsResult(ctx, old);
}

} // namespace Shader::Backend::SPIRV
