// When the workgroup's shared memory exceeds the device's, or mixes widths
// the device cannot alias, every shared access goes to a storage buffer in
// which each workgroup owns a slice of the shared-memory size.

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"
#include "shader_recompiler/ir/passes/shared_memory_access.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

using IR::Opcode;

// Doubles as the test for a shared access: Void means the opcode is not one, and both the type
// collection and the rewrite rely on that. Loads and stores are matched by name, atomics by their
// place in the opcode enumeration.
IR::Type SharedElementType(Opcode op) {
    switch (op) {
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        return IR::Type::U16;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
        return IR::Type::U32;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        return IR::Type::U64;
    default:
        break;
    }
    // Needs the enumeration to keep the shared atomics in one unbroken run between these two; a
    // foreign opcode placed among them would be taken for a shared access.
    if (op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64) {
        // The 32-bit and 64-bit forms alternate.
        const auto index = static_cast<u32>(op) - static_cast<u32>(Opcode::SharedAtomicIAdd32);
        return index % 2 == 0 ? IR::Type::U32 : IR::Type::U64;
    }
    return IR::Type::Void;
}

namespace {

// Whether the block may hold a shared-memory access: both walks pass over
// those that cannot.
bool MayAccessShared(const IR::Block& block) {
    // Built from SharedElementType on the first call and then kept, so the filter follows whatever
    // that function recognises.
    static const IR::OpcodeCensus accesses = IR::OpcodeCensus::Where(
        [](Opcode op) { return SharedElementType(op) != IR::Type::Void; });
    // A needless yes costs only a walk, as each instruction is tested again there. A wrong no
    // would leave an access behind, so the block's census has to cover the opcodes it holds.
    return block.census.HoldsAnyOf(accesses);
}

IR::Type CalculateSharedMemoryTypes(const IR::Program& program) {
    IR::Type types = IR::Type::Void;
    for (const IR::Block* const block : program.blocks) {
        if (!MayAccessShared(*block)) {
            continue;
        }
        for (const IR::Inst& inst : *block) {
            IR::PrefetchAhead(inst);
            // Types are bit flags, so a 16-bit load and a 32-bit atomic add up to U16 | U32.
            types |= SharedElementType(inst.GetOpcode());
        }
    }
    return types;
}

bool HoldsSeveralTypes(IR::Type types) {
    const u32 bits = static_cast<u32>(types);
    // Clearing the lowest set bit leaves something only if a second one is set: 0b0110 & 0b0101 is
    // 0b0100, but 0b0100 & 0b0011 is 0. Zero bits also give 0.
    return (bits & (bits - 1)) != 0;
}

} // namespace

// Emits the buffer counterpart at the emitter's position and leaves inst for the caller to retire.
// Loads and atomics return the value that takes over the uses, stores an empty one.
IR::Value EmitSharedAsBufferAccess(IR::IREmitter& ir, const IR::Inst& inst,
                                   const IR::Value& handle, const IR::Value& address) {
    const IR::BufferInstInfo info{};
    // Argument 0, the offset, is already part of address. Loads have no argument 1, hence the
    // count test before reading it.
    const IR::Value data = inst.NumArgs() > 1 ? inst.Arg(1) : IR::Value{};
    switch (inst.GetOpcode()) {
    case Opcode::LoadSharedU16:
        return ir.LoadBufferU16(handle, address, info);
    case Opcode::LoadSharedU32:
        return ir.LoadBufferU32(1, handle, address, info);
    case Opcode::LoadSharedU64:
        return ir.LoadBufferU64(handle, address, info);
    case Opcode::WriteSharedU16:
        ir.StoreBufferU16(handle, address, IR::U16{data}, info);
        return {};
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, handle, address, data, info);
        return {};
    case Opcode::WriteSharedU64:
        ir.StoreBufferU64(handle, address, IR::U64{data}, info);
        return {};
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicIAdd64:
        return ir.BufferAtomicIAdd(handle, address, data, info);
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicSMin64:
        // The flag selects signed comparison: between 0xFFFFFFFF and 1, the signed minimum is
        // 0xFFFFFFFF (that is, -1) and the unsigned one is 1.
        return ir.BufferAtomicIMin(handle, address, data, true, info);
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicUMin64:
        return ir.BufferAtomicIMin(handle, address, data, false, info);
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicSMax64:
        return ir.BufferAtomicIMax(handle, address, data, true, info);
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicUMax64:
        return ir.BufferAtomicIMax(handle, address, data, false, info);
    // From here on only 32-bit opcodes are listed; a 64-bit one of these kinds ends in the default
    // case.
    case Opcode::SharedAtomicISub32:
        return ir.BufferAtomicISub(handle, address, data, info);
    case Opcode::SharedAtomicInc32:
        return ir.BufferAtomicInc(handle, address, data, info);
    case Opcode::SharedAtomicDec32:
        return ir.BufferAtomicDec(handle, address, data, info);
    case Opcode::SharedAtomicAnd32:
        return ir.BufferAtomicAnd(handle, address, data, info);
    case Opcode::SharedAtomicOr32:
        return ir.BufferAtomicOr(handle, address, data, info);
    case Opcode::SharedAtomicXor32:
        return ir.BufferAtomicXor(handle, address, data, info);
    case Opcode::SharedAtomicCmpSwap32:
        return ir.BufferAtomicCmpSwap(handle, address, data, inst.Arg(2), info);
    default:
        // Buffer atomics of these kinds exist in 32 bits only; handing them
        // 64-bit data would be invalid code.
        UNREACHABLE_MSG("{} has no storage-buffer form", inst.GetOpcode());
    }
}

void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile) {
    if (program.info.hw_stage != HwStage::Compute) {
        return;
    }
    const IR::Type types = CalculateSharedMemoryTypes(program);
    const u32 shared_memory_size = runtime_info.hw.cs.shared_memory_size;
    // A size equal to the device limit still fits. Below the limit, only mixed widths without
    // explicit layout support force the move. The choice holds for the whole program, so two
    // accesses to the same shared memory cannot end up in different places.
    if (types == IR::Type::Void ||
        !(profile.max_shared_memory_size < shared_memory_size ||
          (!profile.supports_workgroup_explicit_memory_layout && HoldsSeveralTypes(types)))) {
        return;
    }
    BufferResource buffer{};
    // One resource carries the widths of all accesses, and it is marked as written even if the
    // shader only loads.
    buffer.used_types = types;
    buffer.buffer_type = BufferType::SharedMemory;
    buffer.is_written = true;
    const u32 binding = AppendResource(program.info.buffers, buffer);
    for (IR::Block* const block : program.blocks) {
        if (!MayAccessShared(*block)) {
            continue;
        }
        // Replacements are inserted in front of the iterator, so the walk does not meet them.
        for (auto it = block->begin(); it != block->end(); ++it) {
            IR::Inst& inst = *it;
            if (SharedElementType(inst.GetOpcode()) == IR::Type::Void) {
                continue;
            }
            IR::IREmitter ir{*block, it};
            const IR::U32 workgroup = ir.GetAttributeU32(IR::Attribute::WorkgroupIndex);
            // With a shared-memory size of 0x1000, offset 0x20 in workgroup 3 becomes 0x3020,
            // while workgroup 2 owns 0x2000 to 0x2FFF. Slices stay apart as long as offsets are
            // below the size.
            const IR::U32 address{ir.IAdd(
                IR::U32{inst.Arg(0)}, IR::U32{ir.IMul(workgroup, ir.Imm32(shared_memory_size))})};
            const IR::Value result = EmitSharedAsBufferAccess(ir, inst, ir.Imm32(binding), address);
            // An empty result means a store, which has no uses. For the others the uses must move
            // to the new value as the old instruction goes.
            if (result.IsEmpty()) {
                inst.Invalidate();
            } else {
                inst.ReplaceUsesWithAndRemove(result);
            }
        }
    }
}

} // namespace Shader::Optimization
