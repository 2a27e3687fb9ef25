/*
 * Builds IR instructions: a method picks the opcode that fits its operands and passes both to the
 * Inst helper in the order the opcode expects. ByInt and ByFloat choose between 32-bit and 64-bit
 * opcodes by operand type, and CheckSameType refuses mixed operands before that choice. Other
 * methods choose by signedness, bit size, dword count or number format. A combination without an
 * opcode stops through UNREACHABLE_MSG or ThrowInvalidType. Some methods are built from others,
 * such as Condition, which reads the state registers and derives one U1 from them.
 */
#include "shader_recompiler/ir/ir_emitter.h"

#include <bit>

#include "common/assert.h"

namespace Shader::IR {

namespace {

// Chooses the opcode of a two-width family by an operand's type; any other
// type stops, naming the emitter method that asked.
Opcode ByWidth(Type type, Type narrow, Opcode narrow_op, Type wide, Opcode wide_op,
               std::source_location location) {
    if (type == narrow) {
        return narrow_op;
    }
    if (type == wide) {
        return wide_op;
    }
    // Nothing is returned after this call, so it must not come back.
    ThrowInvalidType(type, location);
}

// The default argument is evaluated at the call site, so it names the emitter method that asked
// and not this helper. It has to be handed on explicitly: taken afresh inside ByWidth it would
// point here.
Opcode ByInt(Type type, Opcode op32, Opcode op64,
             std::source_location location = std::source_location::current()) {
    return ByWidth(type, Type::U32, op32, Type::U64, op64, location);
}

// F16 matches neither width and stops, so half floats must be converted to F32 with FPConvert
// before arithmetic.
Opcode ByFloat(Type type, Opcode op32, Opcode op64,
               std::source_location location = std::source_location::current()) {
    return ByWidth(type, Type::F32, op32, Type::F64, op64, location);
}

// The opcode is chosen from the first operand alone, so a differing second one has to be caught
// here. Types are compared exactly: U32 against F32 fails although both have 32 bits.
void CheckSameType(const Value& a, const Value& b) {
    if (a.Type() != b.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", a.Type(), b.Type());
    }
}

void CheckSameType(const Value& a, const Value& b, const Value& c) {
    if (a.Type() != b.Type() || a.Type() != c.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", a.Type(), b.Type(), c.Type());
    }
}

void CheckSameType(const Value& a, const Value& b, const Value& c, const Value& d) {
    if (a.Type() != b.Type() || a.Type() != c.Type() || a.Type() != d.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", a.Type(), b.Type(), c.Type(),
                        d.Type());
    }
}

} // namespace

// Ends a type choice that has no opcode. Callers such as CompositeConstruct have no return
// statement after it and depend on it not coming back.
void ThrowInvalidType(Type type, std::source_location location) {
    UNREACHABLE_MSG("Invalid type = {}, functionName = {}, line = {}", type,
                    location.function_name(), location.line());
}

// Immediates.

U1 IREmitter::Imm1(bool value) const {
    // Immediates are plain values: no instruction is emitted for them.
    return U1{Value{value}};
}

U32 IREmitter::Imm32(u32 value) const {
    return U32{Value{value}};
}

U32 IREmitter::Imm32(s32 value) const {
    // The bit pattern is kept, so -1 becomes 0xFFFFFFFF. Integer values carry no sign in their
    // type; signed and unsigned behaviour is chosen later by the opcode.
    return U32{Value{static_cast<u32>(value)}};
}

F32 IREmitter::Imm32(f32 value) const {
    // The C++ argument type decides the IR type: Imm32(1.0f) is an F32, while Imm32(1u) is a U32
    // that CheckSameType would refuse beside it.
    return F32{Value{value}};
}

U64 IREmitter::Imm64(u64 value) const {
    return U64{Value{value}};
}

F64 IREmitter::Imm64(f64 value) const {
    return F64{Value{value}};
}

// Control markers and program state.

U1 IREmitter::ConditionRef(const U1& value) {
    // Gives the condition an instruction of its own, for places that must refer to an instruction
    // even where the value itself is an immediate.
    return Inst<U1>(Opcode::ConditionRef, value);
}

void IREmitter::Prologue() {
    Inst(Opcode::Prologue);
}

void IREmitter::Epilogue() {
    Inst(Opcode::Epilogue);
}

void IREmitter::Discard(const U1& cond) {
    // The condition is an operand, so a conditional discard needs no branch and the block goes on
    // after it.
    Inst(Opcode::DiscardCond, cond);
}

void IREmitter::Barrier() {
    Inst(Opcode::Barrier);
}

U32 IREmitter::GetUserData(ScalarReg reg) {
    // Max is a count and not a register, hence the strict comparison. The scalar and vector
    // register accessors below make the same check.
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(ScalarReg::Max));
    // Has an opcode of its own, so this read stays distinct from one made through GetScalarReg.
    return Inst<U32>(Opcode::GetUserData, reg);
}

template <>
U32 IREmitter::GetScalarReg(ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(ScalarReg::Max));
    return Inst<U32>(Opcode::GetScalarRegister, reg);
}

template <>
F32 IREmitter::GetScalarReg(ScalarReg reg) {
    // A float read is the U32 read followed by a bit cast. Register instructions thus deal in U32
    // alone, and the range check is made by the inner call.
    return BitCast<F32>(GetScalarReg<U32>(reg));
}

template <>
U32 IREmitter::GetVectorReg(VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(VectorReg::Max));
    return Inst<U32>(Opcode::GetVectorRegister, reg);
}

template <>
F32 IREmitter::GetVectorReg(VectorReg reg) {
    // Same two steps as the scalar version; the bits are reinterpreted and not converted.
    return BitCast<F32>(GetVectorReg<U32>(reg));
}

void IREmitter::SetScalarReg(ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(ScalarReg::Max));
    // Registers are written as U32, so a float is cast first: 1.0f is stored as 0x3F800000. The
    // explicit Value on both sides gives the conditional one common type.
    const Value stored = value.Type() == Type::F32 ? Value{BitCast<U32>(F32{value})} : Value{value};
    Inst(Opcode::SetScalarRegister, reg, stored);
}

void IREmitter::SetVectorReg(VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(VectorReg::Max));
    // Matches the U32 reads of GetVectorReg: a float stored here and read back as F32 makes the
    // round trip through its bits unchanged.
    const Value stored = value.Type() == Type::F32 ? Value{BitCast<U32>(F32{value})} : Value{value};
    Inst(Opcode::SetVectorRegister, reg, stored);
}

// Returned as an untyped Value because nothing here converts it: unlike scalar and vector
// registers, a virtual register is not reduced to U32, and SetVirtualReg passes on whatever type
// it is given.
Value IREmitter::GetVirtualReg(VirtualReg reg) {
    return Inst(Opcode::GetVirtualRegister, reg);
}

void IREmitter::SetVirtualReg(VirtualReg reg, const Value& value) {
    Inst(Opcode::SetVirtualRegister, reg, value);
}

U1 IREmitter::GetGotoVariable(u32 id) {
    // The id is an immediate operand, so a read and a write concern the same variable when their
    // ids are equal.
    return Inst<U1>(Opcode::GetGotoVariable, Imm32(id));
}

void IREmitter::SetGotoVariable(u32 id, const U1& value) {
    Inst(Opcode::SetGotoVariable, Imm32(id), value);
}

U1 IREmitter::GetScc() {
    // SCC and EXEC are single U1 values as seen by this invocation, not masks over the wave. VCC
    // is different: it is kept as two U32 halves.
    return Inst<U1>(Opcode::GetScc);
}

U1 IREmitter::GetExec() {
    return Inst<U1>(Opcode::GetExec);
}

U32 IREmitter::GetVccLo() {
    return Inst<U32>(Opcode::GetVccLo);
}

U32 IREmitter::GetVccHi() {
    return Inst<U32>(Opcode::GetVccHi);
}

U32 IREmitter::GetM0() {
    return Inst<U32>(Opcode::GetM0);
}

void IREmitter::SetScc(const U1& value) {
    Inst(Opcode::SetScc, value);
}

void IREmitter::SetExec(const U1& value) {
    Inst(Opcode::SetExec, value);
}

void IREmitter::SetVccLo(const U32& value) {
    // Writes the low half alone. Storing a whole 64-bit mask takes SetVccHi as well, or the upper
    // lanes keep their old bits.
    Inst(Opcode::SetVccLo, value);
}

void IREmitter::SetVccHi(const U32& value) {
    Inst(Opcode::SetVccHi, value);
}

void IREmitter::SetM0(const U32& value) {
    Inst(Opcode::SetM0, value);
}

U32 IREmitter::GetPcLo(const U32& pc) {
    return Inst<U32>(Opcode::GetPcLo, pc);
}

// VCC conditions test this invocation's own bit of the 64-bit VCC mask.
U1 IREmitter::Condition(IR::Condition cond) {
    switch (cond) {
    case IR::Condition::False:
        return Imm1(false);
    case IR::Condition::True:
        return Imm1(true);
    case IR::Condition::Scc0:
        // There is one SCC getter, giving the set state, so the "0" form is its negation. EXEC
        // below works the same way.
        return LogicalNot(GetScc());
    case IR::Condition::Scc1:
        return GetScc();
    case IR::Condition::Vccz:
    // Both forms test one bit and differ in the final negation. For lane 5 with a low half of
    // 0x20, bit 5 is set: Vccnz gives true and Vccz gives false.
    case IR::Condition::Vccnz: {
        const U32 lo = GetVccLo();
        const U32 hi = GetVccHi();
        // The order of the halves matters: the first component becomes the low 32 bits. Lane 40 is
        // therefore decided by bit 8 of the high half.
        const U1 bit = InverseBallot(PackUint2x32(CompositeConstruct(lo, hi)));
        return cond == IR::Condition::Vccz ? LogicalNot(bit) : bit;
    }
    case IR::Condition::Execz:
        return LogicalNot(GetExec());
    case IR::Condition::Execnz:
        return GetExec();
    }
    // Every enumerator returns above; this is for a value outside the enum.
    UNREACHABLE();
}

// Attributes and tessellation patches.

F32 IREmitter::GetAttribute(Attribute attribute, u32 comp, u32 index) {
    // Component and index are C++ numbers turned into immediates, so they are fixed when the
    // instruction is built. An index computed by the shader cannot go through here.
    return Inst<F32>(Opcode::GetAttribute, attribute, Imm32(comp), Imm32(index));
}

U1 IREmitter::GetAttributeU1(Attribute attribute, u32 comp) {
    return Inst<U1>(Opcode::GetAttributeU1, attribute, Imm32(comp));
}

U32 IREmitter::GetAttributeU32(Attribute attribute, u32 comp) {
    // The attribute must stay argument 0: ReadsInvocationId looks there for LocalInvocationId to
    // tell whether a condition varies between invocations.
    return Inst<U32>(Opcode::GetAttributeU32, attribute, Imm32(comp));
}

void IREmitter::SetAttribute(Attribute attribute, const F32& value, u32 comp) {
    // The value comes before the component, so the component is argument 2 here but argument 1 in
    // the reads.
    Inst(Opcode::SetAttribute, attribute, value, Imm32(comp));
}

F32 IREmitter::GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                       const U32& comp_index) {
    // The indices are IR values, unlike those of GetAttribute, so the shader may compute them at
    // run time.
    return Inst<F32>(Opcode::GetTessGenericAttribute, vertex_index, attr_index, comp_index);
}

void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& attr_index,
                                       const U32& comp_index) {
    // Takes no vertex index, unlike the two reads around it, and has the stored value as argument
    // 0.
    Inst(Opcode::SetTcsGenericAttribute, value, attr_index, comp_index);
}

F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                            const U32& comp_index) {
    return Inst<F32>(Opcode::ReadTcsGenericOuputAttribute, vertex_index, attr_index, comp_index);
}

F32 IREmitter::GetPatch(Patch patch) {
    // A Patch value stands for one F32 by itself, so there is no component operand.
    return Inst<F32>(Opcode::GetPatch, patch);
}

void IREmitter::SetPatch(Patch patch, const F32& value) {
    Inst(Opcode::SetPatch, patch, value);
}

// Shared memory.

// Sign extension of a narrow load is the caller's; is_signed changes nothing here.
Value IREmitter::LoadShared(int bit_size, bool /*is_signed*/, const U32& offset, bool is_gds) {
    // The result is an untyped Value because its type follows the bit size. Sizes without an
    // opcode, 8 among them, stop.
    switch (bit_size) {
    case 64:
        return Inst(Opcode::LoadSharedU64, Flags{is_gds}, offset);
    case 32:
        return Inst(Opcode::LoadSharedU32, Flags{is_gds}, offset);
    case 16:
        return Inst(Opcode::LoadSharedU16, Flags{is_gds}, offset);
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

void IREmitter::WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds) {
    // The opcode follows the number and not the type of `value`, so the caller must pass a value
    // of exactly that width.
    switch (bit_size) {
    case 64:
        Inst(Opcode::WriteSharedU64, Flags{is_gds}, offset, value);
        break;
    case 32:
        Inst(Opcode::WriteSharedU32, Flags{is_gds}, offset, value);
        break;
    case 16:
        Inst(Opcode::WriteSharedU16, Flags{is_gds}, offset, value);
        break;
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

U32U64 IREmitter::SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds) {
    // The width comes from the data's type. Which memory is meant travels in the flags, so one
    // opcode per width serves both settings of is_gds.
    const Opcode op = ByInt(data.Type(), Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicIAdd64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByInt(data.Type(), Opcode::SharedAtomicISub32, Opcode::SharedAtomicISub64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    // Signedness changes which value is smaller: 0xFFFFFFFF is -1 when signed and wins against 1,
    // but loses as the largest unsigned number. Addition and subtraction need no such choice,
    // since their bits come out the same either way.
    const Opcode op =
        is_signed ? ByInt(data.Type(), Opcode::SharedAtomicSMin32, Opcode::SharedAtomicSMin64)
                  : ByInt(data.Type(), Opcode::SharedAtomicUMin32, Opcode::SharedAtomicUMin64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    // The mirror case of the minimum: between 0xFFFFFFFF and 1, the signed maximum is 1 and the
    // unsigned one 0xFFFFFFFF.
    const Opcode op =
        is_signed ? ByInt(data.Type(), Opcode::SharedAtomicSMax32, Opcode::SharedAtomicSMax64)
                  : ByInt(data.Type(), Opcode::SharedAtomicUMax32, Opcode::SharedAtomicUMax64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByInt(data.Type(), Opcode::SharedAtomicAnd32, Opcode::SharedAtomicAnd64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByInt(data.Type(), Opcode::SharedAtomicOr32, Opcode::SharedAtomicOr64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByInt(data.Type(), Opcode::SharedAtomicXor32, Opcode::SharedAtomicXor64);
    return Inst<U32U64>(op, Flags{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicCmpSwap(const U32& address, const U32U64& value,
                                      const U32U64& cmp_value, bool is_gds) {
    const Opcode op =
        ByInt(value.Type(), Opcode::SharedAtomicCmpSwap32, Opcode::SharedAtomicCmpSwap64);
    // The new value goes before the one compared against, and swapping them would still build. The
    // width is taken from `value` alone, so `cmp_value` must have the same type.
    return Inst<U32U64>(op, Flags{is_gds}, address, value, cmp_value);
}

template <>
U32 IREmitter::SharedAtomicInc(const U32& address, const U32& wrap, bool is_gds) {
    // The width is fixed by the template argument, so no run-time choice of opcode is needed.
    return Inst<U32>(Opcode::SharedAtomicInc32, Flags{is_gds}, address, wrap);
}

template <>
U64 IREmitter::SharedAtomicInc(const U32& address, const U64& wrap, bool is_gds) {
    return Inst<U64>(Opcode::SharedAtomicInc64, Flags{is_gds}, address, wrap);
}

template <>
U32 IREmitter::SharedAtomicDec(const U32& address, const U32& wrap, bool is_gds) {
    return Inst<U32>(Opcode::SharedAtomicDec32, Flags{is_gds}, address, wrap);
}

template <>
U64 IREmitter::SharedAtomicDec(const U32& address, const U64& wrap, bool is_gds) {
    return Inst<U64>(Opcode::SharedAtomicDec64, Flags{is_gds}, address, wrap);
}

// Constant and buffer memory.

U32 IREmitter::ReadConst(const Value& base, const U32& offset) {
    // No flags are given here, although DumpBlock prints the flags of this opcode.
    return Inst<U32>(Opcode::ReadConst, base, offset);
}

U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info) {
    // The buffer info travels as flags and not as an operand. DumpBlock reads it back as a
    // BufferInstInfo, so this must stay the type stored.
    return Inst<U32>(Opcode::ReadConstBuffer, Flags{info}, handle, index);
}

U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info) {
    // The result is a U8, which ByInt refuses. It has to be widened with UConvert or SConvert
    // before it can enter integer arithmetic.
    return Inst<U8>(Opcode::LoadBufferU8, Flags{info}, handle, address);
}

U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst<U16>(Opcode::LoadBufferU16, Flags{info}, handle, address);
}

Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    // One dword gives a scalar and two to four give a vector. A caller that takes elements out
    // must treat the single dword apart, because CompositeExtract refuses scalars.
    switch (num_dwords) {
    case 1:
        return Inst(Opcode::LoadBufferU32, Flags{info}, handle, address);
    case 2:
        return Inst(Opcode::LoadBufferU32x2, Flags{info}, handle, address);
    case 3:
        return Inst(Opcode::LoadBufferU32x3, Flags{info}, handle, address);
    case 4:
        return Inst(Opcode::LoadBufferU32x4, Flags{info}, handle, address);
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info) {
    // Gives one U64, whereas LoadBufferU32 with two dwords gives a pair of U32.
    return Inst<U64>(Opcode::LoadBufferU64, Flags{info}, handle, address);
}

Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    // Parallel to LoadBufferU32. The caller picks the method by the element type it wants, which
    // saves a bit cast per element afterwards.
    switch (num_dwords) {
    case 1:
        return Inst(Opcode::LoadBufferF32, Flags{info}, handle, address);
    case 2:
        return Inst(Opcode::LoadBufferF32x2, Flags{info}, handle, address);
    case 3:
        return Inst(Opcode::LoadBufferF32x3, Flags{info}, handle, address);
    case 4:
        return Inst(Opcode::LoadBufferF32x4, Flags{info}, handle, address);
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

Value IREmitter::LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst(Opcode::LoadBufferFormatF32, Flags{info}, handle, address);
}

void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                              BufferInstInfo info) {
    // Data follows handle and address, so these two sit at arguments 0 and 1 in buffer loads,
    // stores and atomics alike. Code that handles them together can rely on the positions.
    Inst(Opcode::StoreBufferU8, Flags{info}, handle, address, data);
}

void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                               BufferInstInfo info) {
    Inst(Opcode::StoreBufferU16, Flags{info}, handle, address, data);
}

void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    // `data` must match the count: a U32 for one dword, a vector of that many elements otherwise.
    // The switch looks at the count alone.
    switch (num_dwords) {
    case 1:
        Inst(Opcode::StoreBufferU32, Flags{info}, handle, address, data);
        break;
    case 2:
        Inst(Opcode::StoreBufferU32x2, Flags{info}, handle, address, data);
        break;
    case 3:
        Inst(Opcode::StoreBufferU32x3, Flags{info}, handle, address, data);
        break;
    case 4:
        Inst(Opcode::StoreBufferU32x4, Flags{info}, handle, address, data);
        break;
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                               BufferInstInfo info) {
    Inst(Opcode::StoreBufferU64, Flags{info}, handle, address, data);
}

void IREmitter::StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    // Same rule as the U32 stores, with F32 elements.
    switch (num_dwords) {
    case 1:
        Inst(Opcode::StoreBufferF32, Flags{info}, handle, address, data);
        break;
    case 2:
        Inst(Opcode::StoreBufferF32x2, Flags{info}, handle, address, data);
        break;
    case 3:
        Inst(Opcode::StoreBufferF32x3, Flags{info}, handle, address, data);
        break;
    case 4:
        Inst(Opcode::StoreBufferF32x4, Flags{info}, handle, address, data);
        break;
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

void IREmitter::StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                                  BufferInstInfo info) {
    Inst(Opcode::StoreBufferFormatF32, Flags{info}, handle, address, data);
}

// Buffer atomics.

Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    // Addition, minimum and maximum have 64-bit forms and choose by the type of the value; the
    // other buffer atomics below have one fixed 32-bit opcode.
    const Opcode op = ByInt(value.Type(), Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicIAdd64);
    return Inst(op, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    // The opcode is fixed without a look at the value's type, so the caller must pass 32-bit data.
    return Inst(Opcode::BufferAtomicISub32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    // With stored 0xFFFFFFFF and a new value of 1, the signed form keeps the stored -1 and the
    // unsigned form stores 1.
    const Opcode op =
        is_signed ? ByInt(value.Type(), Opcode::BufferAtomicSMin32, Opcode::BufferAtomicSMin64)
                  : ByInt(value.Type(), Opcode::BufferAtomicUMin32, Opcode::BufferAtomicUMin64);
    return Inst(op, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    const Opcode op =
        is_signed ? ByInt(value.Type(), Opcode::BufferAtomicSMax32, Opcode::BufferAtomicSMax64)
                  : ByInt(value.Type(), Opcode::BufferAtomicUMax32, Opcode::BufferAtomicUMax64);
    return Inst(op, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    // Floats need their own opcode, as their bits do not order like integers. -1.0 is 0xBF800000
    // and -2.0 is 0xC0000000: a signed integer minimum would pick -1.0.
    return Inst(Opcode::BufferAtomicFMin32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicFMax32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicInc(const Value& handle, const Value& address, const Value& wrap,
                                 BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicInc32, Flags{info}, handle, address, wrap);
}

Value IREmitter::BufferAtomicDec(const Value& handle, const Value& address, const Value& wrap,
                                 BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicDec32, Flags{info}, handle, address, wrap);
}

Value IREmitter::BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicAnd32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicOr(const Value& handle, const Value& address, const Value& value,
                                BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicOr32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicXor32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicSwap32, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicCmpSwap(const Value& handle, const Value& address,
                                     const Value& vdata, const Value& cmp_value,
                                     BufferInstInfo info) {
    // The new value stands before the compared one, as in SharedAtomicCmpSwap.
    return Inst(Opcode::BufferAtomicCmpSwap32, Flags{info}, handle, address, vdata, cmp_value);
}

Value IREmitter::BufferAtomicFCmpSwap(const Value& handle, const Value& address,
                                      const Value& vdata, const Value& cmp_value,
                                      BufferInstInfo info) {
    // Kept apart from the integer form because equal floats can differ in bits: 0.0 is 0x00000000
    // and -0.0 is 0x80000000.
    return Inst(Opcode::BufferAtomicFCmpSwap32, Flags{info}, handle, address, vdata, cmp_value);
}

U32 IREmitter::DataAppend(const U32& gds_dw_offset) {
    // EXEC is read by its own instruction and passed as an operand, which ties the append to the
    // mask in force at this point. A later SetExec does not change what this instruction sees.
    const U1 exec = GetExec();
    return Inst<U32>(Opcode::DataAppend, gds_dw_offset, exec);
}

U32 IREmitter::DataConsume(const U32& gds_dw_offset) {
    // The mask is captured here as in DataAppend, so the two treat inactive invocations on the
    // same footing.
    const U1 exec = GetExec();
    return Inst<U32>(Opcode::DataConsume, gds_dw_offset, exec);
}

// Floating-point arithmetic.

F32F64 IREmitter::FPAdd(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Inst<F32F64>(ByFloat(a.Type(), Opcode::FPAdd32, Opcode::FPAdd64), a, b);
}

F32F64 IREmitter::FPSub(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    // There is a 32-bit opcode only. An F64 difference can be built from FPAdd and FPNeg, which
    // both have 64-bit forms.
    if (a.Type() != Type::F32) {
        ThrowInvalidType(a.Type());
    }
    return Inst<F32F64>(Opcode::FPSub32, a, b);
}

F32F64 IREmitter::FPMul(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Inst<F32F64>(ByFloat(a.Type(), Opcode::FPMul32, Opcode::FPMul64), a, b);
}

F32F64 IREmitter::FPDiv(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Inst<F32F64>(ByFloat(a.Type(), Opcode::FPDiv32, Opcode::FPDiv64), a, b);
}

F32F64 IREmitter::FPFma(const F32F64& a, const F32F64& b, const F32F64& c) {
    CheckSameType(a, b, c);
    // A fused multiply-add rounds once, while FPMul followed by FPAdd rounds twice. The two ways
    // can differ in the last bit, so one is no drop-in for the other.
    return Inst<F32F64>(ByFloat(a.Type(), Opcode::FPFma32, Opcode::FPFma64), a, b, c);
}

F32F64 IREmitter::FPMax(const F32F64& lhs, const F32F64& rhs) {
    CheckSameType(lhs, rhs);
    return Inst<F32F64>(ByFloat(lhs.Type(), Opcode::FPMax32, Opcode::FPMax64), lhs, rhs);
}

F32F64 IREmitter::FPMin(const F32F64& lhs, const F32F64& rhs) {
    CheckSameType(lhs, rhs);
    return Inst<F32F64>(ByFloat(lhs.Type(), Opcode::FPMin32, Opcode::FPMin64), lhs, rhs);
}

F32F64 IREmitter::FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    // The three-operand forms have 32-bit opcodes alone and make no type check here: the operands
    // must be F32.
    return Inst<F32F64>(Opcode::FPMinTri32, a, b, c);
}

F32F64 IREmitter::FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32F64>(Opcode::FPMaxTri32, a, b, c);
}

F32F64 IREmitter::FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    // Gives the middle operand by value, whatever the order they are passed in: 1, 5 and 3 give 3.
    return Inst<F32F64>(Opcode::FPMedTri32, a, b, c);
}

F32F64 IREmitter::FPAbs(const F32F64& value) {
    return Inst<F32F64>(ByFloat(value.Type(), Opcode::FPAbs32, Opcode::FPAbs64), value);
}

F32F64 IREmitter::FPNeg(const F32F64& value) {
    return Inst<F32F64>(ByFloat(value.Type(), Opcode::FPNeg32, Opcode::FPNeg64), value);
}

F32F64 IREmitter::FPRecip(const F32F64& value) {
    return Inst<F32F64>(ByFloat(value.Type(), Opcode::FPRecip32, Opcode::FPRecip64), value);
}

F32F64 IREmitter::FPRecipSqrt(const F32F64& value) {
    return Inst<F32F64>(ByFloat(value.Type(), Opcode::FPRecipSqrt32, Opcode::FPRecipSqrt64),
                        value);
}

F32F64 IREmitter::FPSaturate(const F32F64& value) {
    // The bounds 0 and 1 are implied by the opcode: 1.5 becomes 1.0. Other bounds need FPClamp.
    return Inst<F32F64>(ByFloat(value.Type(), Opcode::FPSaturate32, Opcode::FPSaturate64), value);
}

F32F64 IREmitter::FPClamp(const F32F64& value, const F32F64& min_value,
                          const F32F64& max_value) {
    // Value and bounds must share one type. The bounds are not compared with each other, so the
    // caller has to give the lower one first.
    CheckSameType(value, min_value, max_value);
    return Inst<F32F64>(ByFloat(value.Type(), Opcode::FPClamp32, Opcode::FPClamp64), value,
                        min_value, max_value);
}

F32F64 IREmitter::FPRoundEven(const F32F64& value) {
    // Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
    return Inst<F32F64>(ByFloat(value.Type(), Opcode::FPRoundEven32, Opcode::FPRoundEven64),
                        value);
}

F32F64 IREmitter::FPFloor(const F32F64& value) {
    return Inst<F32F64>(ByFloat(value.Type(), Opcode::FPFloor32, Opcode::FPFloor64), value);
}

F32F64 IREmitter::FPCeil(const F32F64& value) {
    return Inst<F32F64>(ByFloat(value.Type(), Opcode::FPCeil32, Opcode::FPCeil64), value);
}

F32F64 IREmitter::FPTrunc(const F32F64& value) {
    // Rounds toward zero, so it parts from FPFloor below zero: -1.5 truncates to -1 but floors to
    // -2.
    return Inst<F32F64>(ByFloat(value.Type(), Opcode::FPTrunc32, Opcode::FPTrunc64), value);
}

F32F64 IREmitter::FPFract(const F32F64& value) {
    return Inst<F32F64>(ByFloat(value.Type(), Opcode::FPFract32, Opcode::FPFract64), value);
}

F32F64 IREmitter::FPFrexpSig(const F32F64& value) {
    // Goes with FPFrexpExp: together they split a value into a fraction from 0.5 up to 1 and a
    // power of two. 8.0 is 0.5 times 2 to the 4th, so this yields 0.5 and the other 4.
    return Inst<F32F64>(ByFloat(value.Type(), Opcode::FPFrexpSig32, Opcode::FPFrexpSig64),
                        value);
}

U32 IREmitter::FPFrexpExp(const F32F64& value) {
    // The result is a U32 for both input widths. A negative exponent is held in two's complement:
    // 0.25 is 0.5 times 2 to the -1, which reads 0xFFFFFFFF.
    return Inst<U32>(ByFloat(value.Type(), Opcode::FPFrexpExp32, Opcode::FPFrexpExp64), value);
}

F32 IREmitter::FPSqrt(const F32& value) {
    // This and the functions down to FPLdexp take F32 by signature, so no width is chosen. An F64
    // has to go through FPConvert first.
    return Inst<F32>(Opcode::FPSqrt, value);
}

F32 IREmitter::FPSin(const F32& value) {
    // The operand is passed on as it is; any scaling of the angle is left to the caller.
    return Inst<F32>(Opcode::FPSin, value);
}

F32 IREmitter::FPCos(const F32& value) {
    return Inst<F32>(Opcode::FPCos, value);
}

F32 IREmitter::FPExp2(const F32& value) {
    return Inst<F32>(Opcode::FPExp2, value);
}

F32 IREmitter::FPLog2(const F32& value) {
    return Inst<F32>(Opcode::FPLog2, value);
}

F32 IREmitter::FPPow(const F32& x, const F32& y) {
    return Inst<F32>(Opcode::FPPow, x, y);
}

F32 IREmitter::FPLdexp(const F32& value, const U32& exp) {
    // Scales by a power of two: 1.5 with an exponent of 3 gives 12.
    return Inst<F32>(Opcode::FPLdexp, value, exp);
}

// Floating-point tests. Each relation has four opcodes: ordered or
// unordered, each for F32 and F64.

#define FP_COMPARE(method, family)                                                                 \
    U1 IREmitter::method(const F32F64& lhs, const F32F64& rhs, bool ordered) {                     \
        CheckSameType(lhs, rhs);                                                                   \
        const Opcode op = ordered ? ByFloat(lhs.Type(), Opcode::FPOrd##family##32,                 \
                                            Opcode::FPOrd##family##64)                             \
                                  : ByFloat(lhs.Type(), Opcode::FPUnord##family##32,               \
                                            Opcode::FPUnord##family##64);                          \
        return Inst<U1>(op, lhs, rhs);                                                             \
    }
// `ordered` matters when an operand is NaN: ordered relations are then false and unordered ones
// true. Negating a test must therefore flip it as well: the opposite of an ordered "less than" is
// an unordered "greater than or equal".
FP_COMPARE(FPEqual, Equal)
FP_COMPARE(FPNotEqual, NotEqual)
FP_COMPARE(FPLessThan, LessThan)
FP_COMPARE(FPGreaterThan, GreaterThan)
FP_COMPARE(FPLessThanEqual, LessThanEqual)
FP_COMPARE(FPGreaterThanEqual, GreaterThanEqual)
#undef FP_COMPARE

U1 IREmitter::FPIsNan(const F32F64& value) {
    return Inst<U1>(ByFloat(value.Type(), Opcode::FPIsNan32, Opcode::FPIsNan64), value);
}

U1 IREmitter::FPIsInf(const F32F64& value) {
    return Inst<U1>(ByFloat(value.Type(), Opcode::FPIsInf32, Opcode::FPIsInf64), value);
}

U1 IREmitter::FPCmpClass32(const F32& value, const U32& op) {
    // `op` is a mask of FloatClassFunc bits, so several classes can be tested at once: 3 is
    // SignalingNan | QuietNan and asks for either NaN. The mask is an IR value and need not be an
    // immediate.
    return Inst<U1>(Opcode::FPCmpClass32, value, op);
}

// Integer arithmetic and bit operations.

U32U64 IREmitter::IAdd(const U32U64& a, const U32U64& b) {
    // A U32 cannot be added to a U64 directly; widen it with UConvert first.
    CheckSameType(a, b);
    return Inst<U32U64>(ByInt(a.Type(), Opcode::IAdd32, Opcode::IAdd64), a, b);
}

U32U64 IREmitter::ISub(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(ByInt(a.Type(), Opcode::ISub32, Opcode::ISub64), a, b);
}

U32U64 IREmitter::IMul(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    // Keeps the low half of the product, for which signedness makes no difference. 0x10000 times
    // 0x10000 gives 0 in 32 bits; the lost 1 comes from IMulHi.
    return Inst<U32U64>(ByInt(a.Type(), Opcode::IMul32, Opcode::IMul64), a, b);
}

U32 IREmitter::IMulHi(const U32& a, const U32& b, bool is_signed) {
    // The high half does depend on the sign. 0xFFFFFFFF squared is -1 times -1 when signed, with a
    // high half of 0; unsigned, the high half is 0xFFFFFFFE.
    return Inst<U32>(is_signed ? Opcode::SMulHi : Opcode::UMulHi, a, b);
}

U32 IREmitter::IDiv(const U32& a, const U32& b, bool is_signed) {
    // 0xFFFFFFFE divided by 2 is 0xFFFFFFFF when signed (-2 / 2 = -1) and 0x7FFFFFFF when
    // unsigned. The divisor is passed on unchecked, so handling a possible zero is the caller's
    // part.
    return Inst<U32>(is_signed ? Opcode::SDiv32 : Opcode::UDiv32, a, b);
}

U32 IREmitter::IMod(const U32& a, const U32& b, bool is_signed) {
    // Use the same signedness as the matching IDiv, or quotient and remainder will not belong
    // together.
    return Inst<U32>(is_signed ? Opcode::SMod32 : Opcode::UMod32, a, b);
}

U32U64 IREmitter::INeg(const U32U64& value) {
    return Inst<U32U64>(ByInt(value.Type(), Opcode::INeg32, Opcode::INeg64), value);
}

U32 IREmitter::IAbs(const U32& value) {
    return Inst<U32>(Opcode::IAbs32, value);
}

// A shift by an immediate zero is the base itself.
#define SHIFT(method)                                                                              \
    U32U64 IREmitter::method(const U32U64& base, const U32& shift) {                               \
        if (shift.IsImmediate() && shift.U32() == 0) {                                             \
            return base;                                                                           \
        }                                                                                          \
        return Inst<U32U64>(ByInt(base.Type(), Opcode::method##32, Opcode::method##64), base,      \
                            shift);                                                                \
    }
// The count is a U32 even for a U64 base, so the two types are not compared. Counts are passed on
// unreduced: a caller that wants 33 to act as 1 must mask it first. The two right shifts differ in
// the bits they fill in: 0x80000000 by 4 gives 0x08000000 logically and 0xF8000000 arithmetically.
SHIFT(ShiftLeftLogical)
SHIFT(ShiftRightLogical)
SHIFT(ShiftRightArithmetic)
#undef SHIFT

U32U64 IREmitter::BitwiseAnd(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(ByInt(a.Type(), Opcode::BitwiseAnd32, Opcode::BitwiseAnd64), a, b);
}

U32U64 IREmitter::BitwiseOr(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(ByInt(a.Type(), Opcode::BitwiseOr32, Opcode::BitwiseOr64), a, b);
}

U32U64 IREmitter::BitwiseXor(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(ByInt(a.Type(), Opcode::BitwiseXor32, Opcode::BitwiseXor64), a, b);
}

U32U64 IREmitter::BitwiseNot(const U32U64& value) {
    // Inverts each bit of a number. For a U1 condition use LogicalNot.
    return Inst<U32U64>(ByInt(value.Type(), Opcode::BitwiseNot32, Opcode::BitwiseNot64), value);
}

U32U64 IREmitter::BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                                 const U32& count) {
    // Base and insert must agree in width, while offset and count are U32 for both widths.
    // Inserting 0x5 into 0xFFFF at offset 4 with count 4 gives 0xFF5F.
    CheckSameType(base, insert);
    return Inst<U32U64>(ByInt(base.Type(), Opcode::BitFieldInsert32, Opcode::BitFieldInsert64),
                        base, insert, offset, count);
}

U32 IREmitter::BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                               bool is_signed) {
    // The signed form copies the field's top bit upward: 4 bits at offset 4 of 0xF0 give 0xF
    // unsigned and 0xFFFFFFFF signed.
    return Inst<U32>(is_signed ? Opcode::BitFieldSExtract : Opcode::BitFieldUExtract, base,
                     offset, count);
}

U32 IREmitter::BitReverse(const U32& value) {
    return Inst<U32>(Opcode::BitReverse32, value);
}

U32 IREmitter::BitCount(const U32U64& value) {
    // The count is a U32 for a 64-bit operand too, so it can be added to other counts without a
    // conversion.
    return Inst<U32>(ByInt(value.Type(), Opcode::BitCount32, Opcode::BitCount64), value);
}

U32 IREmitter::MaskedBitCount(const U32& value, const U32& addend, bool hi) {
    // `hi` becomes an immediate third operand, so one opcode covers both settings.
    return Inst<U32>(Opcode::MaskedBitCount32, value, addend, Imm1(hi));
}

U32 IREmitter::FindSMsb(const U32& value) {
    // Signed and unsigned searches differ for negative numbers, where the signed one looks for the
    // highest zero bit: 0xFFFFFFF0 gives 3 here and 31 in FindUMsb.
    return Inst<U32>(Opcode::FindSMsb32, value);
}

U32 IREmitter::FindUMsb(const U32U64& value) {
    return Inst<U32>(ByInt(value.Type(), Opcode::FindUMsb32, Opcode::FindUMsb64), value);
}

U32 IREmitter::FindILsb(const U32U64& value) {
    return Inst<U32>(ByInt(value.Type(), Opcode::FindILsb32, Opcode::FindILsb64), value);
}

U32 IREmitter::SMin(const U32& a, const U32& b) {
    // Same instruction as IMin with is_signed true; the short form suits callers whose signedness
    // is fixed.
    return Inst<U32>(Opcode::SMin32, a, b);
}

U32 IREmitter::UMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMin32, a, b);
}

U32 IREmitter::IMin(const U32& a, const U32& b, bool is_signed) {
    // Signedness decides the order: of 0xFFFFFFFF and 1, the signed minimum is 0xFFFFFFFF and the
    // unsigned one is 1.
    return Inst<U32>(is_signed ? Opcode::SMin32 : Opcode::UMin32, a, b);
}

U32 IREmitter::UMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMax32, a, b);
}

U32 IREmitter::IMax(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMax32 : Opcode::UMax32, a, b);
}

U32 IREmitter::IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMinTri32 : Opcode::UMinTri32, a, b, c);
}

U32 IREmitter::IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMaxTri32 : Opcode::UMaxTri32, a, b, c);
}

U32 IREmitter::IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    // The middle value depends on the sign as well: of 0xFFFFFFFF, 1 and 5 it is 1 when signed,
    // since -1 is lowest, and 5 when unsigned.
    return Inst<U32>(is_signed ? Opcode::SMedTri32 : Opcode::UMedTri32, a, b, c);
}

U32 IREmitter::SClamp(const U32& value, const U32& min, const U32& max) {
    // Compares as signed, so the bounds may be negative numbers in two's complement. The lower
    // bound goes first.
    return Inst<U32>(Opcode::SClamp32, value, min, max);
}

// Integer comparisons.

#define INT_COMPARE(method, family)                                                                \
    U1 IREmitter::method(const U32U64& lhs, const U32U64& rhs, bool is_signed) {                   \
        CheckSameType(lhs, rhs);                                                                   \
        const Opcode op =                                                                          \
            is_signed                                                                              \
                ? ByInt(lhs.Type(), Opcode::S##family##32, Opcode::S##family##64)                  \
                : ByInt(lhs.Type(), Opcode::U##family##32, Opcode::U##family##64);                 \
        return Inst<U1>(op, lhs, rhs);                                                             \
    }
// The order relations need is_signed: 0xFFFFFFFF is less than 1 when signed and greater when
// unsigned. The operands' shared type then picks the width.
INT_COMPARE(ILessThan, LessThan)
INT_COMPARE(ILessThanEqual, LessThanEqual)
INT_COMPARE(IGreaterThan, GreaterThan)
INT_COMPARE(IGreaterThanEqual, GreaterThanEqual)
#undef INT_COMPARE

U1 IREmitter::IEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckSameType(lhs, rhs);
    // Equality compares bits, so there is no signedness to choose.
    return Inst<U1>(ByInt(lhs.Type(), Opcode::IEqual32, Opcode::IEqual64), lhs, rhs);
}

U1 IREmitter::INotEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(ByInt(lhs.Type(), Opcode::INotEqual32, Opcode::INotEqual64), lhs, rhs);
}

// Logic.

U1 IREmitter::LogicalOr(const U1& a, const U1& b) {
    // Both operands are values computed beforehand: nothing is short-circuited, so a side effect
    // in the second cannot be skipped this way.
    return Inst<U1>(Opcode::LogicalOr, a, b);
}

U1 IREmitter::LogicalAnd(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalAnd, a, b);
}

U1 IREmitter::LogicalXor(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalXor, a, b);
}

U1 IREmitter::LogicalNot(const U1& value) {
    return Inst<U1>(Opcode::LogicalNot, value);
}

// Conversions.

U32U64 IREmitter::ConvertFToS(size_t bitsize, const F32F64& value) {
    // Only 32-bit results have opcodes. The size is still a parameter, so asking for another width
    // stops here and does not yield a value of the wrong type.
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    return Inst<U32U64>(ByFloat(value.Type(), Opcode::ConvertS32F32, Opcode::ConvertS32F64),
                        value);
}

U32U64 IREmitter::ConvertFToU(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    // The unsigned conversion takes F32 alone, whereas ConvertFToS accepts F64 too.
    if (value.Type() != Type::F32) {
        ThrowInvalidType(value.Type());
    }
    return Inst<U32U64>(Opcode::ConvertU32F32, value);
}

U32U64 IREmitter::ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value) {
    // The sign also decides which sources are accepted: an F64 converts with is_signed true and
    // stops with false.
    return is_signed ? ConvertFToS(bitsize, value) : ConvertFToU(bitsize, value);
}

F32F64 IREmitter::ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    // The sizes come from the caller and are not held against the value's own type, so src_bitsize
    // must state its true width. The source's sign shows in the result: 0xFFFFFFFF gives -1.0 here
    // and 4294967295.0 through ConvertUToF to F64.
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Inst<F32F64>(Opcode::ConvertF64S32, value);
    }
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Inst<F32F64>(Opcode::ConvertF32S32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

F32F64 IREmitter::ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Inst<F32F64>(Opcode::ConvertF64U32, value);
    }
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Inst<F32F64>(Opcode::ConvertF32U32, value);
    }
    // A 16-bit source is accepted in the unsigned direction alone. A signed 16-bit number goes
    // through SConvert to 32 bits and then ConvertSToF.
    if (dest_bitsize == 32 && src_bitsize == 16) {
        return Inst<F32F64>(Opcode::ConvertF32U16, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

U8U16U32U64 IREmitter::UConvert(size_t result_bitsize, const U8U16U32U64& value) {
    // U32 is the hub: it converts to U8, U16 and U64, and from U8 and U16. U8 to U64 takes two
    // steps, U64 to U32 goes through UnpackUint2x32, and converting a type to itself stops, so
    // callers must skip that case.
    const Type type = value.Type();
    if (result_bitsize == 8 && type == Type::U32) {
        return Inst<U8U16U32U64>(Opcode::ConvertU8U32, value);
    }
    if (result_bitsize == 16 && type == Type::U32) {
        return Inst<U8U16U32U64>(Opcode::ConvertU16U32, value);
    }
    if (result_bitsize == 32 && type == Type::U16) {
        return Inst<U8U16U32U64>(Opcode::ConvertU32U16, value);
    }
    if (result_bitsize == 32 && type == Type::U8) {
        return Inst<U8U16U32U64>(Opcode::ConvertU32U8, value);
    }
    if (result_bitsize == 64 && type == Type::U32) {
        return Inst<U8U16U32U64>(Opcode::ConvertU64U32, value);
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

U8U16U32U64 IREmitter::SConvert(size_t result_bitsize, const U8U16U32U64& value) {
    // Widens to 32 bits while keeping the sign: a U8 of 0x80 becomes 0xFFFFFF80, where UConvert
    // gives 0x80. This is the step to take after a narrow load that is meant as signed.
    const Type type = value.Type();
    if (result_bitsize == 32 && type == Type::U16) {
        return Inst<U8U16U32U64>(Opcode::ConvertS32S16, value);
    }
    if (result_bitsize == 32 && type == Type::U8) {
        return Inst<U8U16U32U64>(Opcode::ConvertS32S8, value);
    }
    UNREACHABLE_MSG("Signed Conversion from {} to {} bits", type, result_bitsize);
}

F16F32F64 IREmitter::FPConvert(size_t result_bitsize, const F16F32F64& value) {
    // F32 is the hub here: F16 and F64 convert to and from it but not to each other directly. A
    // conversion to the same type stops.
    const Type type = value.Type();
    if (result_bitsize == 16 && type == Type::F32) {
        return Inst<F16F32F64>(Opcode::ConvertF16F32, value);
    }
    if (result_bitsize == 32 && type == Type::F64) {
        return Inst<F16F32F64>(Opcode::ConvertF32F64, value);
    }
    if (result_bitsize == 32 && type == Type::F16) {
        return Inst<F16F32F64>(Opcode::ConvertF32F16, value);
    }
    if (result_bitsize == 64 && type == Type::F32) {
        return Inst<F16F32F64>(Opcode::ConvertF64F32, value);
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// Images: fixed opcodes, operands in argument order, the whole
// TextureInstInfo as flags.

Value IREmitter::ImageHandle(const Value& tsharp_low, const Value& tsharp_high) {
    return Inst(Opcode::ImageHandle, tsharp_low, tsharp_high);
}

Value IREmitter::ImageSampleRaw(const Value& image_handle, const Value& sampler_handle,
                                const Value& address1, const Value& address2,
                                const Value& address3, const Value& address4,
                                TextureInstInfo info) {
    // Takes image and sampler as separate handles and the address as four loose values, where the
    // other sampling methods take one handle and ready coordinates.
    return Inst(Opcode::ImageSampleRaw, Flags{info}, image_handle, sampler_handle, address1,
                address2, address3, address4);
}

Value IREmitter::ImageSampleImplicitLod(const Value& handle, const Value& coords, const F32& bias,
                                        const Value& offset, TextureInstInfo info) {
    // Argument 2 is the bias here and the level of detail in the explicit form, so code that
    // handles both opcodes must look at the opcode before reading it.
    return Inst(Opcode::ImageSampleImplicitLod, Flags{info}, handle, coords, bias, offset);
}

Value IREmitter::ImageSampleExplicitLod(const Value& handle, const Value& coords, const F32& lod,
                                        const Value& offset, TextureInstInfo info) {
    return Inst(Opcode::ImageSampleExplicitLod, Flags{info}, handle, coords, lod, offset);
}

Value IREmitter::ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& bias,
                                            const Value& offset, TextureInstInfo info) {
    // The reference value takes argument 2 and moves bias and offset one place back compared with
    // ImageSampleImplicitLod.
    return Inst(Opcode::ImageSampleDrefImplicitLod, Flags{info}, handle, coords, dref, bias,
                offset);
}

Value IREmitter::ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& lod, const Value& offset,
                                            TextureInstInfo info) {
    return Inst(Opcode::ImageSampleDrefExplicitLod, Flags{info}, handle, coords, dref, lod,
                offset);
}

Value IREmitter::ImageGather(const Value& handle, const Value& coords, const Value& offset,
                             TextureInstInfo info) {
    return Inst(Opcode::ImageGather, Flags{info}, handle, coords, offset);
}

Value IREmitter::ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                                 const F32& dref, TextureInstInfo info) {
    // The reference comes last, after the offset, unlike in the sampling methods. The first three
    // arguments thus match ImageGather.
    return Inst(Opcode::ImageGatherDref, Flags{info}, handle, coords, offset, dref);
}

Value IREmitter::ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips,
                                     TextureInstInfo info) {
    // Whether mip levels are left out is an operand and not part of the flags.
    return Inst(Opcode::ImageQueryDimensions, Flags{info}, handle, lod, skip_mips);
}

Value IREmitter::ImageQueryLod(const Value& handle, const Value& coords, TextureInstInfo info) {
    return Inst(Opcode::ImageQueryLod, Flags{info}, handle, coords);
}

Value IREmitter::ImageGradient(const Value& handle, const Value& coords,
                               const Value& derivatives_dx, const Value& derivatives_dy,
                               const Value& offset, const F32& lod_clamp, TextureInstInfo info) {
    // The two derivatives take the place of a bias or level and come before the offset, so the
    // offset is argument 4 here.
    return Inst(Opcode::ImageGradient, Flags{info}, handle, coords, derivatives_dx,
                derivatives_dy, offset, lod_clamp);
}

Value IREmitter::ImageRead(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, TextureInstInfo info) {
    // Level and multisampling are both passed in each case and keep their argument positions
    // whether or not the image makes use of them.
    return Inst(Opcode::ImageRead, Flags{info}, handle, coords, lod, multisampling);
}

void IREmitter::ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, const Value& color, TextureInstInfo info) {
    // The color is appended after the four arguments shared with ImageRead, so those have equal
    // positions in both.
    Inst(Opcode::ImageWrite, Flags{info}, handle, coords, lod, multisampling, color);
}

F32 IREmitter::CubeFaceIndex(const Value& cube_coords) {
    // The face number is an F32; integer use needs ConvertFToU.
    return Inst<F32>(Opcode::CubeFaceIndex, cube_coords);
}

#define IMAGE_ATOMIC(method, opcode)                                                               \
    Value IREmitter::method(const Value& handle, const Value& coords, const Value& value,          \
                            TextureInstInfo info) {                                                \
        return Inst(Opcode::opcode, Flags{info}, handle, coords, value);                           \
    }
// The opcodes are fixed 32-bit forms picked without a type check, so the data must be 32 bits
// wide. Each row writes out method and opcode, since the names differ by the width suffix.
IMAGE_ATOMIC(ImageAtomicIAdd, ImageAtomicIAdd32)
IMAGE_ATOMIC(ImageAtomicUMin, ImageAtomicUMin32)
IMAGE_ATOMIC(ImageAtomicUMax, ImageAtomicUMax32)
IMAGE_ATOMIC(ImageAtomicFMin, ImageAtomicFMin32)
IMAGE_ATOMIC(ImageAtomicFMax, ImageAtomicFMax32)
IMAGE_ATOMIC(ImageAtomicInc, ImageAtomicInc32)
IMAGE_ATOMIC(ImageAtomicDec, ImageAtomicDec32)
IMAGE_ATOMIC(ImageAtomicAnd, ImageAtomicAnd32)
IMAGE_ATOMIC(ImageAtomicOr, ImageAtomicOr32)
IMAGE_ATOMIC(ImageAtomicXor, ImageAtomicXor32)
IMAGE_ATOMIC(ImageAtomicExchange, ImageAtomicExchange32)
#undef IMAGE_ATOMIC

Value IREmitter::ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    // The unsigned case emits the same opcode as ImageAtomicUMin, so later code sees no difference
    // between the two.
    return Inst(is_signed ? Opcode::ImageAtomicSMin32 : Opcode::ImageAtomicUMin32, Flags{info},
                handle, coords, value);
}

Value IREmitter::ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    return Inst(is_signed ? Opcode::ImageAtomicSMax32 : Opcode::ImageAtomicUMax32, Flags{info},
                handle, coords, value);
}

Value IREmitter::ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                                    const Value& cmp_value, TextureInstInfo info) {
    // New value before compared value, the order shared with the buffer and shared-memory
    // versions.
    return Inst(Opcode::ImageAtomicCmpSwap32, Flags{info}, handle, coords, value, cmp_value);
}

// Lanes and waves.

U32 IREmitter::LaneId() {
    // ReadsInvocationId looks for this opcode when asked to count the lane number, so
    // lane-dependent conditions are recognised through it.
    return Inst<U32>(Opcode::LaneId);
}

U32 IREmitter::QuadBroadcast(const U32& value, const U32& index) {
    return Inst<U32>(Opcode::QuadBroadcast, value, index);
}

U32 IREmitter::Shuffle(const U32& value, const U32& index) {
    // `index` names the lane to read from, and it may differ from lane to lane.
    return Inst<U32>(Opcode::Shuffle, value, index);
}

U32 IREmitter::ShuffleXor(const U32& value, const U32& mask) {
    // The source lane is this lane's number XOR the mask: with a mask of 1, lane 5 reads lane 4
    // and lane 4 reads lane 5.
    return Inst<U32>(Opcode::ShuffleXor, value, mask);
}

U32 IREmitter::ReadFirstLane(const U32& value) {
    return Inst<U32>(Opcode::ReadFirstLane, value);
}

U32 IREmitter::ReadLane(const U32& value, const U32& lane) {
    return Inst<U32>(Opcode::ReadLane, value, lane);
}

U32 IREmitter::WriteLane(const U32& value, const U32& write_value, const U32& lane) {
    // Nothing is changed in place: the result is a new value, `write_value` in the named lane and
    // `value` in the others. The caller has to store it for the write to show.
    return Inst<U32>(Opcode::WriteLane, value, write_value, lane);
}

U64 IREmitter::Ballot(const U1& bit) {
    // Gathers one bit per lane into a 64-bit mask: true in lanes 0 and 2 gives 0x5. InverseBallot
    // goes the other way and hands a lane its own bit.
    return Inst<U64>(Opcode::Ballot, bit);
}

U32 IREmitter::BallotFindLsb(const U64& mask) {
    // Gives the lowest set lane of a mask: 0x14 has bits 2 and 4 set and yields 2.
    return Inst<U32>(Opcode::BallotFindLsb, mask);
}

U1 IREmitter::InverseBallot(const U64& mask) {
    return Inst<U1>(Opcode::InverseBallot, mask);
}

void IREmitter::EmitVertex() {
    // Carries no operands: the vertex is made of the outputs set before it, so the attribute
    // writes must come first.
    Inst(Opcode::EmitVertex);
}

void IREmitter::EmitPrimitive() {
    Inst(Opcode::EmitPrimitive);
}

U64 IREmitter::Memtime() {
    return Inst<U64>(Opcode::Memtime);
}

// Selection and bit casts.

Value IREmitter::Select(const U1& condition, const Value& true_value, const Value& false_value) {
    CheckSameType(true_value, false_value);
    // The condition picks between two values that are both computed beforehand. U1, U32, U64 and
    // F32 are covered; other types, vectors among them, stop and must be selected piece by piece.
    switch (true_value.Type()) {
    case Type::U1:
        return Inst(Opcode::SelectU1, condition, true_value, false_value);
    case Type::U32:
        return Inst(Opcode::SelectU32, condition, true_value, false_value);
    case Type::U64:
        return Inst(Opcode::SelectU64, condition, true_value, false_value);
    case Type::F32:
        return Inst(Opcode::SelectF32, condition, true_value, false_value);
    default:
        UNREACHABLE_MSG("Invalid type {}", true_value.Type());
    }
}

template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value) {
    // Reinterprets bits without changing them: 1.0 becomes 0x3F800000, where ConvertFToU would
    // give 1. Casts exist here between U32 and F32 and between U16 and F16; a double goes through
    // PackDouble2x32 and its inverse.
    return Inst<U32>(Opcode::BitCastU32F32, value);
}

template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value) {
    return Inst<F32>(Opcode::BitCastF32U32, value);
}

template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value) {
    // Lets a half float enter integer code: FPConvert to 16 bits, this cast, then UConvert to 32.
    return Inst<U16>(Opcode::BitCastU16F16, value);
}

template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value) {
    return Inst<F16>(Opcode::BitCastF16U16, value);
}

// Composites.

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    CheckSameType(e1, e2);
    // This overload also joins two two-element vectors; those with three and four operands take
    // scalars alone. U64 and F64 elements have no opcode and stop.
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x2, e1, e2);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x2, e1, e2);
    case Type::U32x2:
        return Inst(Opcode::CompositeConstructU32x2x2, e1, e2);
    case Type::F32x2:
        return Inst(Opcode::CompositeConstructF32x2x2, e1, e2);
    default:
        ThrowInvalidType(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    CheckSameType(e1, e2, e3);
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x3, e1, e2, e3);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x3, e1, e2, e3);
    default:
        ThrowInvalidType(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                    const Value& e4) {
    CheckSameType(e1, e2, e3, e4);
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x4, e1, e2, e3, e4);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x4, e1, e2, e3, e4);
    default:
        ThrowInvalidType(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(std::span<const Value> elements) {
    // For callers that know the count at run time. A single element stops as well, since a lone
    // scalar is no composite; use the value itself then.
    switch (elements.size()) {
    case 2:
        return CompositeConstruct(elements[0], elements[1]);
    case 3:
        return CompositeConstruct(elements[0], elements[1], elements[2]);
    case 4:
        return CompositeConstruct(elements[0], elements[1], elements[2], elements[3]);
    default:
        UNREACHABLE_MSG("Composite construct with {} elements, only 2-4 are supported",
                        elements.size());
    }
}

Value IREmitter::CompositeExtract(const Value& vector, size_t element) {
    const auto extract = [&](Opcode opcode, size_t limit) {
        // The limit is the vector's length, so element 3 of a U32x3 stops (3 >= 3) while the
        // instruction is being built.
        if (element >= limit) {
            UNREACHABLE_MSG("Out of bounds element {}", element);
        }
        // The index becomes an immediate, so an element chosen by the shader at run time cannot be
        // read this way.
        return Inst(opcode, vector, Imm32(static_cast<u32>(element)));
    };
    switch (vector.Type()) {
    case Type::U32x2:
        return extract(Opcode::CompositeExtractU32x2, 2);
    case Type::U32x3:
        return extract(Opcode::CompositeExtractU32x3, 3);
    case Type::U32x4:
        return extract(Opcode::CompositeExtractU32x4, 4);
    case Type::F32x2:
        return extract(Opcode::CompositeExtractF32x2, 2);
    case Type::F32x3:
        return extract(Opcode::CompositeExtractF32x3, 3);
    case Type::F32x4:
        return extract(Opcode::CompositeExtractF32x4, 4);
    default:
        // Scalars end here as well, so a caller with a one-element result must use it directly.
        ThrowInvalidType(vector.Type());
    }
}

Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                  size_t comp1, size_t comp2, size_t comp3) {
    CheckSameType(vector1, vector2);
    // Components index the eight lanes of both vectors together.
    if (comp0 >= 8 || comp1 >= 8 || comp2 >= 8 || comp3 >= 8) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", comp0, comp1, comp2,
                        comp3);
    }
    const auto shuffle = [&](Opcode opcode) {
        return Inst(opcode, vector1, vector2, Imm32(static_cast<u32>(comp0)),
                    Imm32(static_cast<u32>(comp1)), Imm32(static_cast<u32>(comp2)),
                    Imm32(static_cast<u32>(comp3)));
    };
    switch (vector1.Type()) {
    case Type::U32x4:
        return shuffle(Opcode::CompositeShuffleU32x4);
    case Type::F32x4:
        return shuffle(Opcode::CompositeShuffleF32x4);
    default:
        ThrowInvalidType(vector1.Type());
    }
}

// Packing.

U64 IREmitter::PackUint2x32(const Value& vector) {
    // Element 0 becomes the low half: the pair 1, 2 gives 0x0000000200000001.
    return Inst<U64>(Opcode::PackUint2x32, vector);
}

Value IREmitter::UnpackUint2x32(const U64& value) {
    // Element 0 of the result is the low half. Extracting it is also the way to narrow a U64, for
    // which UConvert has no case.
    return Inst(Opcode::UnpackUint2x32, value);
}

F64 IREmitter::PackDouble2x32(const Value& vector) {
    // Builds a double from its two raw words, low word first: 0 and 0x3FF00000 give 1.0. Registers
    // hold 32 bits each, so a double kept in a register pair is put together this way.
    return Inst<F64>(Opcode::PackDouble2x32, vector);
}

Value IREmitter::UnpackDouble2x32(const F64& value) {
    // Splits a double back into its words, with the low one as element 0, ready to be stored in
    // two registers.
    return Inst(Opcode::UnpackDouble2x32, value);
}

U32 IREmitter::Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector) {
    // The format decides how a component becomes 16 bits: 1.0 turns into 0xFFFF as Unorm, 0x7FFF
    // as Snorm and 0x3C00 as Float. The first component lands in the low half. Formats without a
    // case stop.
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst<U32>(Opcode::PackUnorm2x16, vector);
    case AmdGpu::NumberFormat::Snorm:
        return Inst<U32>(Opcode::PackSnorm2x16, vector);
    case AmdGpu::NumberFormat::Uint:
        return Inst<U32>(Opcode::PackUint2x16, vector);
    case AmdGpu::NumberFormat::Sint:
        return Inst<U32>(Opcode::PackSint2x16, vector);
    case AmdGpu::NumberFormat::Float:
        return Inst<U32>(Opcode::PackHalf2x16, vector);
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", number_format);
    }
}

Value IREmitter::Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value) {
    // The format must be the one used for packing, as the U32 does not record it. The element type
    // of the result depends on it too, hence the untyped Value.
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst(Opcode::UnpackUnorm2x16, value);
    case AmdGpu::NumberFormat::Snorm:
        return Inst(Opcode::UnpackSnorm2x16, value);
    case AmdGpu::NumberFormat::Uint:
        return Inst(Opcode::UnpackUint2x16, value);
    case AmdGpu::NumberFormat::Sint:
        return Inst(Opcode::UnpackSint2x16, value);
    case AmdGpu::NumberFormat::Float:
        return Inst(Opcode::UnpackHalf2x16, value);
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", number_format);
    }
}

U32 IREmitter::Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector) {
    // As Pack2x16 with four bytes, first component lowest: 1, 0, 0, 1 as Unorm gives 0xFF0000FF.
    // Float has no case here and stops.
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst<U32>(Opcode::PackUnorm4x8, vector);
    case AmdGpu::NumberFormat::Snorm:
        return Inst<U32>(Opcode::PackSnorm4x8, vector);
    case AmdGpu::NumberFormat::Uint:
        return Inst<U32>(Opcode::PackUint4x8, vector);
    case AmdGpu::NumberFormat::Sint:
        return Inst<U32>(Opcode::PackSint4x8, vector);
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", number_format);
    }
}

Value IREmitter::Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value) {
    // Accepts the same four formats as Pack4x8, so whatever that method packs can be unpacked
    // again.
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst(Opcode::UnpackUnorm4x8, value);
    case AmdGpu::NumberFormat::Snorm:
        return Inst(Opcode::UnpackSnorm4x8, value);
    case AmdGpu::NumberFormat::Uint:
        return Inst(Opcode::UnpackUint4x8, value);
    case AmdGpu::NumberFormat::Sint:
        return Inst(Opcode::UnpackSint4x8, value);
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", number_format);
    }
}

U32 IREmitter::Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector) {
    // The three fields fill the word exactly (10 + 11 + 11 = 32) and hold unsigned floats, which
    // leaves no room for a sign. No other number format has an opcode for this layout.
    if (number_format != AmdGpu::NumberFormat::Float) {
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", number_format);
    }
    return Inst<U32>(Opcode::PackUfloat10_11_11, vector);
}

Value IREmitter::Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value) {
    // The same restriction as in packing, so the two directions accept the same format.
    if (number_format != AmdGpu::NumberFormat::Float) {
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", number_format);
    }
    return Inst(Opcode::UnpackUfloat10_11_11, value);
}

U32 IREmitter::Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector) {
    // Three 10-bit fields and one of 2 bits share the word, so the fourth component is much
    // coarser. As Unorm, 1.0 is 1023 in a wide field and 3 in the narrow one; as Snorm it is 511
    // and 1.
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst<U32>(Opcode::PackUnorm2_10_10_10, vector);
    case AmdGpu::NumberFormat::Snorm:
        return Inst<U32>(Opcode::PackSnorm2_10_10_10, vector);
    case AmdGpu::NumberFormat::Uint:
        return Inst<U32>(Opcode::PackUint2_10_10_10, vector);
    case AmdGpu::NumberFormat::Sint:
        return Inst<U32>(Opcode::PackSint2_10_10_10, vector);
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}", number_format);
    }
}

Value IREmitter::Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value) {
    // Covers the formats that Pack2_10_10_10 accepts; Float stops in both directions.
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst(Opcode::UnpackUnorm2_10_10_10, value);
    case AmdGpu::NumberFormat::Snorm:
        return Inst(Opcode::UnpackSnorm2_10_10_10, value);
    case AmdGpu::NumberFormat::Uint:
        return Inst(Opcode::UnpackUint2_10_10_10, value);
    case AmdGpu::NumberFormat::Sint:
        return Inst(Opcode::UnpackSint2_10_10_10, value);
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}", number_format);
    }
}

} // namespace Shader::IR
