/*
 * Turns typed calls into IR instructions inside one block. A method that creates an instruction
 * names an opcode, passes its operands to Inst, and Emit converts them to Value, inserts the
 * instruction and wraps a pointer to it in the result type. That result then serves as an operand
 * of later calls, which is how a translated expression grows into a graph. The shared state is a
 * cursor made of a block and a position in it, which has to be valid before the first instruction
 * is created. Operand wrappers such as U32 or F32F64 let the C++ compiler reject many type errors,
 * while plain Value parameters leave the matching of types to run time.
 */
#pragma once

// The one builder of IR instructions: the front end's translators and every
// pass that inserts code create instructions through it. Each method picks
// the opcode its operand types, bit size, signedness or count select and
// places the new instruction before the insertion point. It checks what is
// cheap to check and stops on a violation; it does no folding (except that a
// shift by an immediate zero returns its base).

#include <cstring>
#include <source_location>
#include <span>
#include <type_traits>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/patch.h"
#include "shader_recompiler/ir/value.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// The stop of a type-dispatching method given an operand type it has no
// opcode for; names the method and its source line.
[[noreturn]] void ThrowInvalidType(Type type,
                                   std::source_location location = std::source_location::current());

// Copying an emitter copies the cursor and not the block, so two emitters can work on different
// places of the same block. Parameters of IR types (U32, F32, U1, Value) are operands that the
// running shader may compute, while plain C++ parameters (bool, int, size_t, enums) are settled
// when the instruction is built and cannot depend on shader data.
class IREmitter {
public:
    // Without a block: aim it before emitting.
    IREmitter() = default;
    // Appends at the end of the block.
    explicit IREmitter(Block& block_) : block{&block_}, insertion_point{block_.end()} {}
    // Inserts before the given position.
    explicit IREmitter(Block& block_, Block::iterator insertion_point_)
        : block{&block_}, insertion_point{insertion_point_} {}

    // Not owned: the block must outlive the emitter's use of it. Emit dereferences this pointer
    // without a null check, so a default-constructed emitter needs both this field and
    // insertion_point set first.
    Block* block = nullptr;
    // Must be a position in `block`; when the emitter moves to another block, change both fields
    // together. Emit never moves it, so code that removes the instruction it refers to has to pick
    // a new position before emitting again.
    Block::iterator insertion_point;

    // Immediates (no instruction).
    [[nodiscard]] U1 Imm1(bool value) const;
    // The argument's C++ type picks the overload and so the IR type: Imm32(1u) takes the u32 one,
    // Imm32(1) the s32 one and Imm32(1.0f) gives an F32. Both integer overloads return U32, since
    // signedness is a matter of the operation and not of the value. A double such as 1.0 is
    // ambiguous and does not compile.
    [[nodiscard]] U32 Imm32(u32 value) const;
    [[nodiscard]] U32 Imm32(s32 value) const;
    [[nodiscard]] F32 Imm32(f32 value) const;
    // An int literal converts equally well to u64 and f64, so Imm64(1) does not compile; cast the
    // argument to the type that is meant.
    [[nodiscard]] U64 Imm64(u64 value) const;
    [[nodiscard]] F64 Imm64(f64 value) const;

    // Control markers and program state.
    U1 ConditionRef(const U1& value);
    void Prologue();
    void Epilogue();
    void Discard(const U1& cond);
    void Barrier();

    [[nodiscard]] U32 GetUserData(ScalarReg reg);
    // T appears only in the return type and cannot be deduced: a plain call yields U32, and a
    // float read has to be written GetScalarReg<F32>(reg). The setters need no such choice because
    // U32F32 accepts either type.
    template <typename T = U32>
    [[nodiscard]] T GetScalarReg(ScalarReg reg);
    template <typename T = U32>
    [[nodiscard]] T GetVectorReg(VectorReg reg);
    void SetScalarReg(ScalarReg reg, const U32F32& value);
    void SetVectorReg(VectorReg reg, const U32F32& value);
    // Virtual registers carry an untyped Value, so nothing in the signatures ties the type read to
    // the type written; the code that uses a register has to keep them the same.
    [[nodiscard]] Value GetVirtualReg(VirtualReg reg);
    void SetVirtualReg(VirtualReg reg, const Value& value);
    [[nodiscard]] U1 GetGotoVariable(u32 id);
    void SetGotoVariable(u32 id, const U1& value);

    [[nodiscard]] U1 GetScc();
    // EXEC and SCC are handled as a single U1, while the VCC halves and M0 are full 32-bit words.
    // Moving a condition between the two groups therefore takes an explicit conversion, such as a
    // Select between two immediates or an INotEqual with zero.
    [[nodiscard]] U1 GetExec();
    [[nodiscard]] U32 GetVccLo();
    [[nodiscard]] U32 GetVccHi();
    [[nodiscard]] U32 GetM0();
    void SetScc(const U1& value);
    void SetExec(const U1& value);
    void SetVccLo(const U32& value);
    void SetVccHi(const U32& value);
    void SetM0(const U32& value);
    [[nodiscard]] U32 GetPcLo(const U32& pc);

    // The current invocation's value of a block's branch condition.
    [[nodiscard]] U1 Condition(IR::Condition cond);

    // Attributes and tessellation patches.
    [[nodiscard]] F32 GetAttribute(Attribute attribute, u32 comp = 0, u32 index = 0);
    [[nodiscard]] U1 GetAttributeU1(Attribute attribute, u32 comp = 0);
    [[nodiscard]] U32 GetAttributeU32(Attribute attribute, u32 comp = 0);
    // The value comes before the component here, so a call that writes component 2 must pass the
    // value second and the 2 last.
    void SetAttribute(Attribute attribute, const F32& value, u32 comp = 0);
    // Vertex, attribute and component are IR operands here, so the shader can index them
    // dynamically; in GetAttribute the same kind of choice is fixed when the instruction is built.
    [[nodiscard]] F32 GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                              const U32& comp_index);
    void SetTcsGenericAttribute(const F32& value, const U32& attr_index, const U32& comp_index);
    [[nodiscard]] F32 ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                                   const U32& comp_index);
    [[nodiscard]] F32 GetPatch(Patch patch);
    void SetPatch(Patch patch, const F32& value);

    // Shared memory (LDS, or GDS when is_gds).
    [[nodiscard]] Value LoadShared(int bit_size, bool is_signed, const U32& offset, bool is_gds);
    // `value` is an untyped Value, so the compiler cannot check it against bit_size; the caller
    // keeps the two in agreement.
    void WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds);
    // The width of `data` decides between the 32-bit and 64-bit form, and the address is 32 bits
    // either way. These results are not [[nodiscard]], because an atomic is often wanted only for
    // its effect on memory.
    U32U64 SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds);
    U32U64 SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds);
    U32U64 SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed, bool is_gds);
    U32U64 SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed, bool is_gds);
    U32U64 SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds);
    U32U64 SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds);
    U32U64 SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds);
    // The new value comes before the value compared against. Both have the same type, so swapping
    // them still compiles.
    U32U64 SharedAtomicCmpSwap(const U32& address, const U32U64& value, const U32U64& cmp_value,
                               bool is_gds);
    // Increment wraps to 0 once the old value reaches `wrap`; decrement
    // wraps to `wrap` from 0 and from any value above it.
    template <typename T = U32>
    T SharedAtomicInc(const U32& address, const T& wrap, bool is_gds);
    // With wrap 5, an old value of 3 becomes 2, 0 becomes 5 and 9 also becomes 5; the increment
    // turns 4 into 5, and both 5 and 9 into 0. T is deduced from `wrap`, so passing a U64 selects
    // the 64-bit form without naming it. Only U32 and U64 are specialised.
    template <typename T = U32>
    T SharedAtomicDec(const U32& address, const T& wrap, bool is_gds);

    // Constant and buffer memory.
    [[nodiscard]] U32 ReadConst(const Value& base, const U32& offset);
    [[nodiscard]] U32 ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info);
    [[nodiscard]] U8 LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] U16 LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info);
    // The result is a plain Value because num_dwords, known only at run time of the recompiler,
    // decides its shape; the C++ return type cannot express it.
    [[nodiscard]] Value LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    [[nodiscard]] U64 LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] Value LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    [[nodiscard]] Value LoadBufferFormat(const Value& handle, const Value& address,
                                         BufferInstInfo info);
    void StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                       BufferInstInfo info);
    void StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                        BufferInstInfo info);
    // `data` has to hold as many components as num_dwords says; neither the signature nor the
    // compiler links the two.
    void StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                        BufferInstInfo info);
    void StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                           BufferInstInfo info);

    // Buffer atomics: the result has the data's type.
    Value BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    // U32 carries no sign, so is_signed decides how the bits are ordered. Between 0xFFFFFFFF and
    // 1, the signed minimum is 0xFFFFFFFF (that is, -1) and the unsigned minimum is 1.
    Value BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                           bool is_signed, BufferInstInfo info);
    Value BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                           bool is_signed, BufferInstInfo info);
    Value BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicInc(const Value& handle, const Value& address, const Value& wrap,
                          BufferInstInfo info);
    Value BufferAtomicDec(const Value& handle, const Value& address, const Value& wrap,
                          BufferInstInfo info);
    Value BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                          BufferInstInfo info);
    Value BufferAtomicOr(const Value& handle, const Value& address, const Value& value,
                         BufferInstInfo info);
    Value BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                          BufferInstInfo info);
    Value BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    // `vdata` is the value to store and `cmp_value` the one memory is compared with. Both are
    // plain Values, so a swapped pair compiles.
    Value BufferAtomicCmpSwap(const Value& handle, const Value& address, const Value& vdata,
                              const Value& cmp_value, BufferInstInfo info);
    Value BufferAtomicFCmpSwap(const Value& handle, const Value& address, const Value& vdata,
                               const Value& cmp_value, BufferInstInfo info);

    // GDS counters: the current EXEC bit goes with the request.
    [[nodiscard]] U32 DataAppend(const U32& gds_dw_offset);
    [[nodiscard]] U32 DataConsume(const U32& gds_dw_offset);

    // Floating-point arithmetic.
    [[nodiscard]] F32F64 FPAdd(const F32F64& a, const F32F64& b);
    // F32F64 means that each operand is either type, not that they agree: an F32 paired with an
    // F64 gets past the C++ compiler. Callers must bring both sides to one width first, for
    // instance with FPConvert.
    [[nodiscard]] F32F64 FPSub(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMul(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPDiv(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPFma(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPMax(const F32F64& lhs, const F32F64& rhs);
    [[nodiscard]] F32F64 FPMin(const F32F64& lhs, const F32F64& rhs);
    [[nodiscard]] F32F64 FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPAbs(const F32F64& value);
    [[nodiscard]] F32F64 FPNeg(const F32F64& value);
    [[nodiscard]] F32F64 FPRecip(const F32F64& value);
    [[nodiscard]] F32F64 FPRecipSqrt(const F32F64& value);
    [[nodiscard]] F32F64 FPSaturate(const F32F64& value);
    [[nodiscard]] F32F64 FPClamp(const F32F64& value, const F32F64& min_value,
                                 const F32F64& max_value);
    [[nodiscard]] F32F64 FPRoundEven(const F32F64& value);
    [[nodiscard]] F32F64 FPFloor(const F32F64& value);
    [[nodiscard]] F32F64 FPCeil(const F32F64& value);
    [[nodiscard]] F32F64 FPTrunc(const F32F64& value);
    [[nodiscard]] F32F64 FPFract(const F32F64& value);
    [[nodiscard]] F32F64 FPFrexpSig(const F32F64& value);
    // Goes with FPFrexpSig: value = significand * 2^exponent, with a finite nonzero significand's
    // magnitude in [0.5, 1). For 8.0 the pair is 0.5 and 4. The exponent is a U32 for F64 input
    // too, and a negative one is held in two's complement, so compare it as signed.
    [[nodiscard]] U32 FPFrexpExp(const F32F64& value);
    // From here to FPLdexp only F32 is accepted; an F64 has to be narrowed by the caller, who
    // thereby accepts the loss of precision.
    [[nodiscard]] F32 FPSqrt(const F32& value);
    [[nodiscard]] F32 FPSin(const F32& value);
    [[nodiscard]] F32 FPCos(const F32& value);
    [[nodiscard]] F32 FPExp2(const F32& value);
    [[nodiscard]] F32 FPLog2(const F32& value);
    [[nodiscard]] F32 FPPow(const F32& x, const F32& y);
    [[nodiscard]] F32 FPLdexp(const F32& value, const U32& exp);

    // Floating-point tests; `ordered` false makes a NaN operand compare true.
    [[nodiscard]] U1 FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    // With the default `ordered`, comparing NaN with anything gives false, even NaN with itself.
    // That differs from != in C++, so pass false where a NaN must count as different.
    [[nodiscard]] U1 FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    // When negating a comparison, flip `ordered` as well. The opposite of an ordered FPLessThan is
    // FPGreaterThanEqual with ordered false: for NaN and 1.0 the first is false and the second
    // true, whereas both ordered forms would be false.
    [[nodiscard]] U1 FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs,
                                        bool ordered = true);
    [[nodiscard]] U1 FPIsNan(const F32F64& value);
    [[nodiscard]] U1 FPIsInf(const F32F64& value);
    [[nodiscard]] U1 FPCmpClass32(const F32& value, const U32& op);

    // Integer arithmetic and bit operations.
    [[nodiscard]] U32U64 IAdd(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 ISub(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 IMul(const U32U64& a, const U32U64& b);
    // Gives the upper 32 bits of the 64-bit product, which depend on the sign. 0xFFFFFFFF times 2
    // is 0x1FFFFFFFE unsigned, so the result is 1; read as -1 times 2 it is -2, whose upper half
    // is 0xFFFFFFFF. IMul needs no such flag, because the low half is the same either way.
    [[nodiscard]] U32 IMulHi(const U32& a, const U32& b, bool is_signed = false);
    // Unsigned unless told otherwise, so a signed translation must pass true. 0xFFFFFFF8 divided
    // by 2 is 0x7FFFFFFC unsigned, but 0xFFFFFFFC (-8 / 2 = -4) signed.
    [[nodiscard]] U32 IDiv(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IMod(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32U64 INeg(const U32U64& value);
    [[nodiscard]] U32 IAbs(const U32& value);
    // The shift amount is a U32 even when the base is 64 bits wide. Because an immediate zero
    // hands back the base itself, the result may be an older instruction or an immediate; do not
    // assume that a new instruction exists or change the result in place, as that would also
    // change the other uses of the base.
    [[nodiscard]] U32U64 ShiftLeftLogical(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightLogical(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightArithmetic(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 BitwiseAnd(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseOr(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseXor(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseNot(const U32U64& value);
    // Replaces `count` bits of `base`, starting at bit `offset`, with the low bits of `insert`.
    // Base 0xFF00, insert 0x5, offset 4 and count 4 give 0xFF50. The offset precedes the count
    // here and in BitFieldExtract.
    [[nodiscard]] U32U64 BitFieldInsert(const U32U64& base, const U32U64& insert,
                                        const U32& offset, const U32& count);
    // is_signed copies the field's top bit upwards. Taking 4 bits at offset 4 from 0xF0 gives 0xF
    // unsigned and 0xFFFFFFFF signed.
    [[nodiscard]] U32 BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                                      bool is_signed = false);
    [[nodiscard]] U32 BitReverse(const U32& value);
    // The count is at most 64, so the result is a U32 even for a U64 operand; widen it before
    // using it in 64-bit arithmetic.
    [[nodiscard]] U32 BitCount(const U32U64& value);
    [[nodiscard]] U32 MaskedBitCount(const U32& value, const U32& addend, bool hi);
    [[nodiscard]] U32 FindSMsb(const U32& value);
    [[nodiscard]] U32 FindUMsb(const U32U64& value);
    [[nodiscard]] U32 FindILsb(const U32U64& value);
    [[nodiscard]] U32 SMin(const U32& a, const U32& b);
    [[nodiscard]] U32 UMin(const U32& a, const U32& b);
    [[nodiscard]] U32 IMin(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 UMax(const U32& a, const U32& b);
    // Also the way to a signed maximum, with is_signed true; the fixed-sign shortcuts here are
    // SMin, UMin and UMax.
    [[nodiscard]] U32 IMax(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SClamp(const U32& value, const U32& min, const U32& max);

    // Integer comparisons.
    [[nodiscard]] U1 ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    // Equality needs no sign flag, since equal bits are equal under both readings. The ordering
    // tests demand one and give it no default, so that choice is made at each call: 0xFFFFFFFF is
    // less than 0 signed but not unsigned.
    [[nodiscard]] U1 IEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 INotEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);

    // Logic.
    [[nodiscard]] U1 LogicalOr(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalAnd(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalXor(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalNot(const U1& value);

    // Conversions.
    [[nodiscard]] U32U64 ConvertFToS(size_t bitsize, const F32F64& value);
    [[nodiscard]] U32U64 ConvertFToU(size_t bitsize, const F32F64& value);
    [[nodiscard]] U32U64 ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value);
    // The destination width comes first: a 32-bit integer to F64 is ConvertSToF(64, 32, value).
    // Both widths are size_t, so the reverse order compiles. Signed and unsigned forms part ways
    // at the top bit: to F64, 0xFFFFFFFF becomes -1.0 here and 4294967295.0 in ConvertUToF.
    [[nodiscard]] F32F64 ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    [[nodiscard]] F32F64 ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    [[nodiscard]] U8U16U32U64 UConvert(size_t result_bitsize, const U8U16U32U64& value);
    // Widening copies the sign bit where UConvert fills with zeros: the U8 0x80 becomes 0xFFFFFF80
    // here and 0x00000080 there. The result type covers four widths, so the caller must treat it
    // as the width asked for in result_bitsize.
    [[nodiscard]] U8U16U32U64 SConvert(size_t result_bitsize, const U8U16U32U64& value);
    [[nodiscard]] F16F32F64 FPConvert(size_t result_bitsize, const F16F32F64& value);

    // Images.
    [[nodiscard]] Value ImageHandle(const Value& tsharp_low, const Value& tsharp_high);
    // Takes image and sampler as two handles and the address as four undivided values, whereas the
    // sample methods below take one handle and separate coordinates, bias or LOD, and offset.
    [[nodiscard]] Value ImageSampleRaw(const Value& image_handle, const Value& sampler_handle,
                                       const Value& address1, const Value& address2,
                                       const Value& address3, const Value& address4,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageSampleImplicitLod(const Value& handle, const Value& coords,
                                               const F32& bias, const Value& offset,
                                               TextureInstInfo info);
    [[nodiscard]] Value ImageSampleExplicitLod(const Value& handle, const Value& coords,
                                               const F32& lod, const Value& offset,
                                               TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                                   const F32& dref, const F32& bias,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                                   const F32& dref, const F32& lod,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageGather(const Value& handle, const Value& coords, const Value& offset,
                                    TextureInstInfo info);
    // The reference value follows the offset here, but precedes it in the ImageSampleDref methods;
    // watch the order when turning one call into the other.
    [[nodiscard]] Value ImageGatherDref(const Value& handle, const Value& coords,
                                        const Value& offset, const F32& dref,
                                        TextureInstInfo info);
    [[nodiscard]] Value ImageQueryDimension(const Value& handle, const U32& lod,
                                            const U1& skip_mips, TextureInstInfo info);
    [[nodiscard]] Value ImageQueryLod(const Value& handle, const Value& coords,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageGradient(const Value& handle, const Value& coords,
                                      const Value& derivatives_dx, const Value& derivatives_dy,
                                      const Value& offset, const F32& lod_clamp,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageRead(const Value& handle, const Value& coords, const U32& lod,
                                  const U32& multisampling, TextureInstInfo info);
    void ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                    const U32& multisampling, const Value& color, TextureInstInfo info);
    [[nodiscard]] F32 CubeFaceIndex(const Value& cube_coords);

    Value ImageAtomicIAdd(const Value& handle, const Value& coords, const Value& value,
                          TextureInstInfo info);
    Value ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                          bool is_signed, TextureInstInfo info);
    Value ImageAtomicUMin(const Value& handle, const Value& coords, const Value& value,
                          TextureInstInfo info);
    Value ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                          bool is_signed, TextureInstInfo info);
    Value ImageAtomicUMax(const Value& handle, const Value& coords, const Value& value,
                          TextureInstInfo info);
    Value ImageAtomicFMin(const Value& handle, const Value& coords, const Value& value,
                          TextureInstInfo info);
    Value ImageAtomicFMax(const Value& handle, const Value& coords, const Value& value,
                          TextureInstInfo info);
    Value ImageAtomicInc(const Value& handle, const Value& coords, const Value& value,
                         TextureInstInfo info);
    Value ImageAtomicDec(const Value& handle, const Value& coords, const Value& value,
                         TextureInstInfo info);
    Value ImageAtomicAnd(const Value& handle, const Value& coords, const Value& value,
                         TextureInstInfo info);
    Value ImageAtomicOr(const Value& handle, const Value& coords, const Value& value,
                        TextureInstInfo info);
    Value ImageAtomicXor(const Value& handle, const Value& coords, const Value& value,
                         TextureInstInfo info);
    Value ImageAtomicExchange(const Value& handle, const Value& coords, const Value& value,
                              TextureInstInfo info);
    // As with the buffer form, the value to store comes first and the comparison value second.
    Value ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                             const Value& cmp_value, TextureInstInfo info);

    // Lanes and waves.
    [[nodiscard]] U32 LaneId();
    [[nodiscard]] U32 QuadBroadcast(const U32& value, const U32& index);
    [[nodiscard]] U32 Shuffle(const U32& value, const U32& index);
    [[nodiscard]] U32 ShuffleXor(const U32& value, const U32& mask);
    [[nodiscard]] U32 ReadFirstLane(const U32& value);
    [[nodiscard]] U32 ReadLane(const U32& value, const U32& lane);
    // IR values are not modified in place: the result is a new value that holds write_value in the
    // chosen lane and `value` in the others. Later code has to use the result, or the write has no
    // effect.
    [[nodiscard]] U32 WriteLane(const U32& value, const U32& write_value, const U32& lane);
    // Collects one bit per lane, hence U64 whatever the wave size. A lane that is not active
    // contributes 0.
    [[nodiscard]] U64 Ballot(const U1& bit);
    // Gives the lowest lane set in the mask: for binary 1100 it is 2.
    [[nodiscard]] U32 BallotFindLsb(const U64& mask);
    // The way back from a mask to a per-lane condition: each lane reads its own bit, so
    // InverseBallot(Ballot(x)) equals x in every active lane.
    [[nodiscard]] U1 InverseBallot(const U64& mask);

    // Special operations.
    void EmitVertex();
    void EmitPrimitive();
    [[nodiscard]] U64 Memtime();

    // Selection and bit casts.
    [[nodiscard]] Value Select(const U1& condition, const Value& true_value,
                               const Value& false_value);
    // Keeps the bits and changes only the type: 1.0f becomes 0x3F800000, where ConvertFToU would
    // give 1. Dest must be written out and Source is deduced, as in BitCast<U32>(value). Pairs
    // without a specialisation compile but fail to link.
    template <typename Dest, typename Source>
    [[nodiscard]] Dest BitCast(const Source& value);

    // Composites.
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                           const Value& e4);
    [[nodiscard]] Value CompositeConstruct(std::span<const Value> elements);
    // The element is a plain number fixed at build time and must lie below the vector's component
    // count; a lane or index computed by the shader cannot be used here.
    [[nodiscard]] Value CompositeExtract(const Value& vector, size_t element);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                         size_t comp1, size_t comp2, size_t comp3);

    // Packing.
    [[nodiscard]] U64 PackUint2x32(const Value& vector);
    // Component 0 is the low half: 0x0000000200000001 unpacks to (1, 2).
    [[nodiscard]] Value UnpackUint2x32(const U64& value);
    // Reinterprets two words as one double and converts nothing; the first component is the low
    // word, so (0, 0x3FF00000) gives 1.0.
    [[nodiscard]] F64 PackDouble2x32(const Value& vector);
    [[nodiscard]] Value UnpackDouble2x32(const F64& value);
    // The packed word keeps no trace of its number format, so unpacking must name the format used
    // for packing. The layouts in this group all fill exactly 32 bits (2x16, 4x8, 10+11+11,
    // 2+10+10+10), which is why each packs into one U32; the vector must have as many components
    // as the layout has fields.
    [[nodiscard]] U32 Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value);

private:
    // An info record whose low 32 bits become the new instruction's flags.
    template <typename T>
    struct Flags {
        // Copied byte by byte with memcpy, so it has to be a trivially copyable type, such as a
        // bit-field union or an enum.
        T proxy;
    };

    // Leaves the flags at 0. When the second argument is a Flags, the overload below wins because
    // it is the more specialised template, so the record is never mistaken for an operand.
    template <typename T = Value, typename... Args>
    T Inst(Opcode op, const Args&... args) {
        return Emit<T>(op, 0, args...);
    }

    template <typename T = Value, typename FlagType, typename... Args>
    T Inst(Opcode op, Flags<FlagType> flags, const Args&... args) {
        // Zeroed first because a record smaller than 8 bytes overwrites only part of it; otherwise
        // the flags would contain indeterminate bits and equal records could yield different
        // flags.
        u64 raw = 0;
        // Keeps the memcpy from writing past `raw`. It allows up to 8 bytes while the cast below
        // keeps 32 bits, so on a little-endian host the fields an instruction needs must sit in
        // the record's first 4 bytes.
        static_assert(sizeof(FlagType) <= sizeof(raw));
        std::memcpy(&raw, &flags.proxy, sizeof(FlagType));
        return Emit<T>(op, static_cast<u32>(raw), args...);
    }

    // Both Inst overloads end here. T is chosen by the caller and not derived from the opcode, so
    // it must agree with the type that `op` produces.
    template <typename T, typename... Args>
    T Emit(Opcode op, u32 flags, const Args&... args) {
        // Immediates and instruction results alike become Values here, in argument order, which is
        // the operand order of the instruction. A call without operands yields an empty array.
        const std::array<Value, sizeof...(Args)> operands{Value{args}...};
        // Since insertion_point stays put, calls come out in program order: emitting A and then B
        // before X leaves A, B, X. An operand created through this cursor thus precedes its user.
        const auto it = block->PrependNewInst(insertion_point, op, operands, flags);
        // The result points at the instruction inside the block rather than copying it, so it is
        // usable only while that instruction exists.
        return T{Value{&*it}};
    }
};

// The instantiations that exist.
template <>
U32 IREmitter::GetScalarReg(ScalarReg reg);
// The primary templates have no body, so these declarations tell every including source file that
// a specialisation is defined elsewhere. They must be seen before first use. Supporting another
// type takes both a declaration here and a definition.
template <>
F32 IREmitter::GetScalarReg(ScalarReg reg);
template <>
U32 IREmitter::GetVectorReg(VectorReg reg);
template <>
F32 IREmitter::GetVectorReg(VectorReg reg);
template <>
U32 IREmitter::SharedAtomicInc(const U32& address, const U32& wrap, bool is_gds);
template <>
U64 IREmitter::SharedAtomicInc(const U32& address, const U64& wrap, bool is_gds);
template <>
U32 IREmitter::SharedAtomicDec(const U32& address, const U32& wrap, bool is_gds);
template <>
U64 IREmitter::SharedAtomicDec(const U32& address, const U64& wrap, bool is_gds);
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value);
// Each direction is its own specialisation; having U32 from F32 does not provide F32 from U32.
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value);
// Source and destination have equal widths in each pair, so no bits are added or lost.
template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value);
template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value);

} // namespace Shader::IR
