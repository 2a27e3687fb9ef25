// The evaluator's shared memory, buffers and cross-lane operations, and the
// arithmetic of interpolation and number conversion.

#include <bit>
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "ir_eval.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Test {

namespace {

using IR::Opcode;

// Evaluates the IR opcodes that touch shared memory, buffers and other lanes, along with a set of
// float and conversion opcodes. Operands come from Get as u64 slots, and the helpers here
// reinterpret the low 32 bits as an integer or float, so 32-bit results are stored zero-extended.
// EvalMemory reads and writes the seeded Lane directly, which means memory and the append counter
// keep their changes from one instruction to the next. An unseeded buffer, a missing read_lane or
// an access past the end throws instead of yielding a value. An opcode not handled here gives an
// empty optional.
u32 U(u64 bits) {
    return static_cast<u32>(bits);
}
f32 Float(u64 bits) {
    return std::bit_cast<f32>(static_cast<u32>(bits));
}
u64 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

// A float to integer conversion as the back end emits it: clamped to the
// integer range, NaN 0.
template <typename T>
T Saturate(f32 value) {
    // NaN is tested first because it fails both range comparisons below and would reach the final
    // cast, which is undefined for it.
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= static_cast<f32>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    // The integer maximum is not representable as f32 and rounds up: for u32 the limit becomes
    // 4294967296.0, for s32 2147483648.0. With >= a value equal to that limit is caught here,
    // since casting it would overflow T. The next f32 below, 4294967040 for u32, still fits.
    if (value >= static_cast<f32>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(value);
}

// Reads a T at any byte address. memcpy is used because the address need not be aligned for T. The
// last valid address is size - sizeof(T), so a u32 in a 16-byte buffer can start at 12 but not at
// 13.
template <typename T>
T Load(const std::vector<u8>& memory, u64 address) {
    if (address + sizeof(T) > memory.size()) {
        throw std::runtime_error(fmt::format("read past memory at {:#x}", address));
    }
    T value;
    std::memcpy(&value, memory.data() + address, sizeof(T));
    return value;
}

// Counterpart of Load with the same bound. The check comes before the copy, so a write that throws
// leaves the memory as it was.
template <typename T>
void Store(std::vector<u8>& memory, u64 address, T value) {
    if (address + sizeof(T) > memory.size()) {
        throw std::runtime_error(fmt::format("write past memory at {:#x}", address));
    }
    std::memcpy(memory.data() + address, &value, sizeof(T));
}

// Bytes moved by a memory opcode. EvalMemory divides this by 4 to count the words of a buffer
// access: LoadBufferU32x3 gives 12, so three words. The single-word opcodes fall to the default,
// so a new opcode of another size needs its own case.
size_t Width(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return 1;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        return 2;
    case Opcode::LoadBufferU32x2:
    case Opcode::LoadBufferF32x2:
    case Opcode::StoreBufferU32x2:
    case Opcode::StoreBufferF32x2:
        return 8;
    case Opcode::LoadBufferU32x3:
    case Opcode::LoadBufferF32x3:
    case Opcode::StoreBufferU32x3:
    case Opcode::StoreBufferF32x3:
        return 12;
    case Opcode::LoadBufferU32x4:
    case Opcode::LoadBufferF32x4:
    case Opcode::StoreBufferU32x4:
    case Opcode::StoreBufferF32x4:
        return 16;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        return 8;
    default:
        return 4;
    }
}

// Signed and unsigned 32- and 64-bit read-modify-write steps.
u64 Modify(Opcode op, u64 old_value, u64 data, bool wide) {
    // Both branches convert to s64, so a narrow value is sign-extended from bit 31. With wide
    // false, 0xFFFFFFFF compares as -1 and a signed minimum against 1 keeps it; with wide true the
    // same bits are 4294967295 and the minimum is 1.
    const auto s = [&](u64 v) { return wide ? static_cast<s64>(v) : static_cast<s32>(v); };
    switch (op) {
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicIAdd64:
    case Opcode::BufferAtomicIAdd32:
        // A 32-bit sum may carry into bit 32 here. The caller cuts the result to a word before
        // storing it, which gives the wrap: 0xFFFFFFFF + 1 is stored as 0.
        return old_value + data;
    case Opcode::SharedAtomicISub32:
        return old_value - data;
    case Opcode::SharedAtomicSMin32:
    case Opcode::BufferAtomicSMin32:
    case Opcode::BufferAtomicSMin64:
        return s(old_value) < s(data) ? old_value : data;
    case Opcode::SharedAtomicUMin32:
    case Opcode::BufferAtomicUMin32:
    case Opcode::BufferAtomicUMin64:
        // Compares all 64 bits, so narrow operands have to arrive zero-extended.
        return std::min(old_value, data);
    case Opcode::SharedAtomicSMax32:
    case Opcode::BufferAtomicSMax32:
    case Opcode::BufferAtomicSMax64:
        return s(old_value) > s(data) ? old_value : data;
    case Opcode::SharedAtomicUMax32:
    case Opcode::BufferAtomicUMax32:
    case Opcode::BufferAtomicUMax64:
        return std::max(old_value, data);
    case Opcode::SharedAtomicAnd32:
    case Opcode::BufferAtomicAnd32:
        return old_value & data;
    case Opcode::SharedAtomicOr32:
    case Opcode::BufferAtomicOr32:
        return old_value | data;
    case Opcode::SharedAtomicXor32:
    case Opcode::BufferAtomicXor32:
        return old_value ^ data;
    // The increment wraps to 0 at the data, the decrement to the data from
    // 0 and from above it.
    case Opcode::SharedAtomicInc32:
    case Opcode::BufferAtomicInc32:
        return old_value >= data ? 0 : old_value + 1;
    case Opcode::SharedAtomicDec32:
    case Opcode::BufferAtomicDec32:
        return old_value == 0 || old_value > data ? data : old_value - 1;
    case Opcode::BufferAtomicSwap32:
        return data;
    default:
        throw std::runtime_error(fmt::format("no atomic step for {}", op));
    }
}

// Selects the 64-bit path for buffer atomics. The answer sets the load size, the store size and
// the sign bit used by Modify, so those three cannot disagree.
bool IsWide(Opcode op) {
    switch (op) {
    case Opcode::SharedAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return true;
    default:
        return false;
    }
}

} // namespace

// Tries one instruction and returns its result vector. Opcodes that only write return a zero Vec,
// which is different from nullopt: the first means done, the second means the opcode is not one of
// these.
std::optional<Evaluator::Vec> Evaluator::EvalMemory(const IR::Inst& inst) {
    const auto a = [&](size_t i, size_t element = 0) { return Get(inst.Arg(i), element); };
    const Opcode op = inst.GetOpcode();
    // Before resource patching a buffer is its V# and the address the
    // (index, voffset, soffset) triple; after it, a slot and a byte address.
    const auto buffer = [&]() -> std::vector<u8>& {
        // Returned by reference so that stores land in the lane's own copy. The key is the low
        // word of the first operand, either the first V# word or the slot, so a test has to seed
        // the form that its IR uses.
        const auto it = lane.buffers.find(U(a(0)));
        if (it == lane.buffers.end()) {
            throw std::runtime_error(fmt::format("buffer {:#x} not seeded", a(0)));
        }
        return it->second;
    };
    const auto buffer_address = [&]() -> u64 {
        const IR::BufferInstInfo info{.raw = inst.Flags<u64>()};
        // The operand type tells the two forms apart: anything but a U32x3 is already a byte
        // address.
        if (inst.Arg(1).Type() != IR::Type::U32x3) {
            return U(a(1)) + info.inst_offset;
        }
        // The stride sits in bits 16 to 29 of the second V# word. A word of 0x00100000 gives a
        // stride of 16; index 3, voffset 4, soffset 8 and no instruction offset then address byte
        // 3 * 16 + 4 + 8 = 60. The index is widened before the multiplication so that the product
        // cannot wrap at 32 bits.
        const u32 stride = (U(a(0, 1)) >> 16) & 0x3FFF;
        return u64{U(a(1, 0))} * stride + U(a(1, 1)) + U(a(1, 2)) + info.inst_offset;
    };
    const auto shuffle = [&](u32 source_lane) {
        // Calling an empty std::function would throw bad_function_call; this check names the
        // missing seed instead.
        if (!lane.read_lane) {
            throw std::runtime_error("cross-lane read without read_lane");
        }
        return Vec{lane.read_lane(U(a(0)), source_lane)};
    };
    switch (op) {
    case Opcode::LoadSharedU16:
        return Vec{Load<u16>(lane.shared, U(a(0)))};
    case Opcode::LoadSharedU32:
        return Vec{Load<u32>(lane.shared, U(a(0)))};
    case Opcode::LoadSharedU64:
        return Vec{Load<u64>(lane.shared, U(a(0)))};
    case Opcode::WriteSharedU16:
        Store<u16>(lane.shared, U(a(0)), static_cast<u16>(a(1)));
        return Vec{};
    case Opcode::WriteSharedU32:
        Store<u32>(lane.shared, U(a(0)), U(a(1)));
        return Vec{};
    case Opcode::WriteSharedU64:
        Store<u64>(lane.shared, U(a(0)), a(1));
        return Vec{};
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicISub32:
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicAnd32:
    case Opcode::SharedAtomicOr32:
    case Opcode::SharedAtomicXor32:
    case Opcode::SharedAtomicInc32:
    case Opcode::SharedAtomicDec32: {
        // Every atomic returns the value from before the step, so the load must precede the store.
        const u32 old_value = Load<u32>(lane.shared, U(a(0)));
        const u64 data = inst.NumArgs() > 1 ? U(a(1)) : 0;
        Store<u32>(lane.shared, U(a(0)), U(Modify(op, old_value, data, false)));
        return Vec{old_value};
    }
    case Opcode::SharedAtomicIAdd64: {
        const u64 old_value = Load<u64>(lane.shared, U(a(0)));
        Store<u64>(lane.shared, U(a(0)), old_value + a(1));
        return Vec{old_value};
    }
    // Argument 1 is the new value and argument 2 the one to compare with. On a mismatch memory
    // stays untouched, and the old value is returned either way, which lets the shader tell
    // whether the swap took place.
    case Opcode::SharedAtomicCmpSwap32: {
        const u32 old_value = Load<u32>(lane.shared, U(a(0)));
        if (old_value == U(a(2))) {
            Store<u32>(lane.shared, U(a(0)), U(a(1)));
        }
        return Vec{old_value};
    }
    case Opcode::SharedAtomicCmpSwap64: {
        const u64 old_value = Load<u64>(lane.shared, U(a(0)));
        if (old_value == a(2)) {
            Store<u64>(lane.shared, U(a(0)), a(1));
        }
        return Vec{old_value};
    }
    case Opcode::LoadBufferU8:
        return Vec{Load<u8>(buffer(), buffer_address())};
    case Opcode::LoadBufferU16:
        return Vec{Load<u16>(buffer(), buffer_address())};
    case Opcode::LoadBufferU32:
    case Opcode::LoadBufferF32:
    case Opcode::LoadBufferU32x2:
    case Opcode::LoadBufferF32x2:
    case Opcode::LoadBufferU32x3:
    case Opcode::LoadBufferF32x3:
    case Opcode::LoadBufferU32x4:
    case Opcode::LoadBufferF32x4: {
        Vec result{};
        const u64 address = buffer_address();
        // Each word is bounds-checked by its own Load. Elements past the width stay 0 in the
        // result.
        for (size_t i = 0; i < Width(op) / 4; ++i) {
            result[i] = Load<u32>(buffer(), address + 4 * i);
        }
        return result;
    }
    case Opcode::StoreBufferU8:
        Store<u8>(buffer(), buffer_address(), static_cast<u8>(a(2)));
        return Vec{};
    case Opcode::StoreBufferU16:
        Store<u16>(buffer(), buffer_address(), static_cast<u16>(a(2)));
        return Vec{};
    case Opcode::StoreBufferU32:
    case Opcode::StoreBufferF32:
    case Opcode::StoreBufferU32x2:
    case Opcode::StoreBufferF32x2:
    case Opcode::StoreBufferU32x3:
    case Opcode::StoreBufferF32x3:
    case Opcode::StoreBufferU32x4:
    case Opcode::StoreBufferF32x4: {
        const u64 address = buffer_address();
        // Words are checked one at a time, so a store that runs off the end throws with its
        // earlier words already written.
        for (size_t i = 0; i < Width(op) / 4; ++i) {
            Store<u32>(buffer(), address + 4 * i, U(a(2, i)));
        }
        return Vec{};
    }
    case Opcode::BufferAtomicIAdd32:
    case Opcode::BufferAtomicSMin32:
    case Opcode::BufferAtomicUMin32:
    case Opcode::BufferAtomicSMax32:
    case Opcode::BufferAtomicUMax32:
    case Opcode::BufferAtomicAnd32:
    case Opcode::BufferAtomicOr32:
    case Opcode::BufferAtomicXor32:
    case Opcode::BufferAtomicSwap32:
    case Opcode::BufferAtomicInc32:
    case Opcode::BufferAtomicDec32:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64: {
        const u64 address = buffer_address();
        const bool wide = IsWide(op);
        // The narrow load is zero-extended, as the unsigned comparisons in Modify need.
        const u64 old_value =
            wide ? Load<u64>(buffer(), address) : u64{Load<u32>(buffer(), address)};
        const u64 data = inst.NumArgs() > 2 ? a(2) : 0;
        const u64 result = Modify(op, old_value, data, wide);
        if (wide) {
            Store<u64>(buffer(), address, result);
        } else {
            Store<u32>(buffer(), address, U(result));
        }
        return Vec{old_value};
    }
    // Same rule as the shared swap, but the address operand moves the arguments up by one: 2 is
    // the new value, 3 the comparand.
    case Opcode::BufferAtomicCmpSwap32: {
        const u64 address = buffer_address();
        const u32 old_value = Load<u32>(buffer(), address);
        if (old_value == U(a(3))) {
            Store<u32>(buffer(), address, U(a(2)));
        }
        return Vec{old_value};
    }
    case Opcode::ConvertU32U8:
        return Vec{static_cast<u8>(a(0))};
    case Opcode::ConvertU8U32:
        return Vec{a(0) & 0xFF};
    case Opcode::ConvertS32S8:
        // Sign extension stops at 32 bits: 0x80 becomes 0xFFFFFF80. Without the cast to u32 the
        // upper half of the slot would fill with ones too.
        return Vec{static_cast<u32>(static_cast<s32>(static_cast<s8>(a(0))))};
    case Opcode::ConvertS32S16:
        return Vec{static_cast<u32>(static_cast<s32>(static_cast<s16>(a(0))))};
    case Opcode::LaneId:
        return Vec{lane.lane_id};
    case Opcode::QuadBroadcast:
        // Clears the low two bits to find the first lane of the quad, then adds the chosen one:
        // lane 6 with operand 1 reads lane 4 | 1 = 5.
        return shuffle((lane.lane_id & ~3u) | (U(a(1)) & 3));
    case Opcode::Shuffle:
    case Opcode::ReadLane:
        return shuffle(U(a(1)));
    case Opcode::ShuffleXor:
        return shuffle(lane.lane_id ^ U(a(1)));
    case Opcode::ReadFirstLane:
        // Lane 0 is taken as the first lane whatever exec holds.
        return shuffle(0);
    case Opcode::WriteLane:
        // Needs no callback: the lane named by argument 2 takes the new value, while any other
        // lane keeps argument 0.
        return Vec{lane.lane_id == U(a(2)) ? a(1) : a(0)};
    // Arithmetic of manual interpolation and of the number conversions.
    case Opcode::FPAdd32:
        return Vec{Bits(Float(a(0)) + Float(a(1)))};
    case Opcode::FPSub32:
        return Vec{Bits(Float(a(0)) - Float(a(1)))};
    case Opcode::FPDiv32:
        return Vec{Bits(Float(a(0)) / Float(a(1)))};
    case Opcode::FPFma32:
        // std::fma rounds once. A separate multiply and add would round twice and could differ in
        // the last bit.
        return Vec{Bits(std::fma(Float(a(0)), Float(a(1)), Float(a(2))))};
    case Opcode::FPClamp32:
        // The upper bound is applied last, so it wins if the bounds cross. A NaN value passes
        // through, because std::max and std::min return their first argument when the comparison
        // is false.
        return Vec{Bits(std::min(std::max(Float(a(0)), Float(a(1))), Float(a(2))))};
    case Opcode::FPPow:
        return Vec{Bits(std::pow(Float(a(0)), Float(a(1))))};
    case Opcode::FPOrdGreaterThan32:
        // False when either side is NaN, as an ordered comparison requires.
        return Vec{Float(a(0)) > Float(a(1))};
    case Opcode::FPOrdGreaterThanEqual32:
        return Vec{Float(a(0)) >= Float(a(1))};
    case Opcode::ConvertF32U32:
        return Vec{Bits(static_cast<f32>(U(a(0))))};
    case Opcode::ConvertF32S32:
        return Vec{Bits(static_cast<f32>(static_cast<s32>(U(a(0)))))};
    case Opcode::ConvertU32F32:
        return Vec{static_cast<u32>(Saturate<u32>(Float(a(0))))};
    case Opcode::ConvertS32F32:
        return Vec{static_cast<u32>(Saturate<s32>(Float(a(0))))};
    case Opcode::UnpackUnorm4x8: {
        Vec result{};
        for (size_t i = 0; i < 4; ++i) {
            result[i] = Bits(static_cast<f32>((a(0) >> (8 * i)) & 0xFF) / 255.0f);
        }
        return result;
    }
    case Opcode::PackUnorm4x8: {
        u64 packed = 0;
        for (size_t i = 0; i < 4; ++i) {
            const f32 comp = std::clamp(Float(a(0, i)), 0.0f, 1.0f);
            // Component 0 goes to the low byte. 0.5 scales to 127.5, which lround takes to 128, so
            // the byte is 0x80.
            packed |= static_cast<u64>(std::lround(comp * 255.0f)) << (8 * i);
        }
        return Vec{packed};
    }
    case Opcode::DataAppend:
        // Append and consume both return the counter from before the change. Starting at 0, an
        // append returns 0 and a consume after it returns 1, bringing the counter back to 0.
        return Vec{lane.gds_counter++};
    case Opcode::DataConsume:
        return Vec{lane.gds_counter--};
    default:
        return std::nullopt;
    }
}

} // namespace Shader::Test
