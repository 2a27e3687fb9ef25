// Records what the finished program uses, so that the back end declares only
// those capabilities and interfaces and draws bind only the buffers it needs.

#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Scans the program's instructions, turns each recorded opcode into flags, masks or type bits in
// program.info, and then settles which extra buffers direct memory access needs. The scan only
// ever adds to the info, so neither the order of blocks nor repeated opcodes change the flags. The
// direct-memory step has to follow the scan, because a single read in any block can request it and
// the emulator setting can still withdraw it. Instructions added after this pass are not reflected
// in the info.
void AddBuffer(Info& info, IR::Type used_types, BufferType type, bool is_written) {
    // Fields not assigned below keep their defaults.
    BufferResource buffer{};
    buffer.used_types = used_types;
    buffer.buffer_type = type;
    buffer.is_written = is_written;
    AppendResource(info.buffers, buffer);
}

// Generic patches count in attributes of four components.
u32 PatchAttributeBit(IR::Patch patch) {
    // Component0 + 5 gives 5 >> 2 = 1 and so the mask 2. The patch must not lie before Component0,
    // or the unsigned subtraction wraps and the shift is out of range.
    return 1u << ((static_cast<u32>(patch) - static_cast<u32>(IR::Patch::Component0)) >> 2);
}

// However many constant reads the shader has, has_readconst lets only the first one add the flat
// buffer, which is read-only.
void VisitReadConst(Info& info, const IR::Inst& inst) {
    if (!info.has_readconst) {
        AddBuffer(info, IR::Type::U32, BufferType::Flatbuf, false);
        info.has_readconst = true;
    }
    // No flat-buffer slot: the read goes to guest memory when the shader runs.
    if (static_cast<u32>(inst.Flags<u64>()) == 0) {
        // Only the low 32 bits of the flags are tested. The request for direct memory access is
        // provisional: CollectShaderInfoPass clears both fields again when the setting is off.
        info.readconst_types |= Info::ReadConstType::Immediate | Info::ReadConstType::Dynamic;
        info.uses_dma = true;
    }
}

// Every opcode Visit records, kept with its cases: a block holding none adds
// nothing.
constexpr IR::OpcodeCensus Recorded{
    Opcode::Discard, Opcode::DiscardCond, Opcode::ReadConst, Opcode::GetUserData,
    Opcode::GetAttribute, Opcode::GetAttributeU1, Opcode::GetAttributeU32, Opcode::SetAttribute,
    Opcode::GetPatch, Opcode::SetPatch, Opcode::LoadSharedU16, Opcode::WriteSharedU16,
    Opcode::LoadSharedU32, Opcode::WriteSharedU32, Opcode::SharedAtomicIAdd32,
    Opcode::SharedAtomicISub32, Opcode::SharedAtomicSMin32, Opcode::SharedAtomicUMin32,
    Opcode::SharedAtomicSMax32, Opcode::SharedAtomicUMax32, Opcode::SharedAtomicInc32,
    Opcode::SharedAtomicDec32, Opcode::SharedAtomicAnd32, Opcode::SharedAtomicOr32,
    Opcode::SharedAtomicXor32, Opcode::SharedAtomicCmpSwap32, Opcode::LoadSharedU64,
    Opcode::WriteSharedU64, Opcode::SharedAtomicIAdd64, Opcode::SharedAtomicISub64,
    Opcode::SharedAtomicSMin64, Opcode::SharedAtomicUMin64, Opcode::SharedAtomicSMax64,
    Opcode::SharedAtomicUMax64, Opcode::SharedAtomicInc64, Opcode::SharedAtomicDec64,
    Opcode::SharedAtomicAnd64, Opcode::SharedAtomicOr64, Opcode::SharedAtomicXor64,
    Opcode::SharedAtomicCmpSwap64, Opcode::BufferAtomicIAdd64, Opcode::BufferAtomicSMin64,
    Opcode::BufferAtomicUMin64, Opcode::BufferAtomicSMax64, Opcode::BufferAtomicUMax64,
    Opcode::BufferAtomicFMin32, Opcode::BufferAtomicFMax32, Opcode::BitCastU16F16,
    Opcode::BitCastF16U16, Opcode::ConvertF16F32, Opcode::ConvertF32F16, Opcode::PackDouble2x32,
    Opcode::UnpackDouble2x32, Opcode::PackUfloat10_11_11, Opcode::UnpackUfloat10_11_11,
    Opcode::BitwiseXor32, Opcode::ImageGather, Opcode::ImageGatherDref,
    Opcode::ImageQueryDimensions, Opcode::ImageQueryLod, Opcode::ImageWrite,
    Opcode::ImageAtomicFMax32, Opcode::ImageAtomicFMin32, Opcode::LaneId, Opcode::QuadBroadcast,
    Opcode::Shuffle, Opcode::ShuffleXor, Opcode::ReadFirstLane, Opcode::ReadLane, Opcode::WriteLane,
    Opcode::Ballot, Opcode::BallotFindLsb, Opcode::InverseBallot, Opcode::DataAppend,
    Opcode::DataConsume, Opcode::Memtime};

// An opcode given a case here must also be listed in Recorded; otherwise a block that holds it but
// no other listed opcode is skipped and its use goes unnoticed. Opcodes without a case leave the
// info untouched.
void Visit(Info& info, const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.has_discard = true;
        break;
    case Opcode::ReadConst:
        VisitReadConst(info, inst);
        break;
    case Opcode::GetUserData:
        // One bit stands for each scalar register: register 5 sets 0x20. The register number has
        // to be below 32 for the shift to be valid.
        info.ud_mask.mask |= 1u << static_cast<u32>(inst.Arg(0).ScalarReg());
        break;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32:
        // Loads are recorded per component, not just per attribute.
        info.loads.Set(inst.Arg(0).Attribute(), inst.Arg(1).U32());
        break;
    case Opcode::SetAttribute:
        // The component is argument 2 here, not 1 as for loads, because the stored value comes
        // before it.
        info.stores.Set(inst.Arg(0).Attribute(), inst.Arg(2).U32());
        break;
    case Opcode::GetPatch:
        // Reads of the tessellation levels are not recorded. The test also keeps non-generic
        // patches away from PatchAttributeBit, whose subtraction would wrap for them.
        if (IR::IsGeneric(inst.Arg(0).Patch())) {
            info.uses_patches |= PatchAttributeBit(inst.Arg(0).Patch());
        }
        break;
    case Opcode::SetPatch: {
        const IR::Patch patch = inst.Arg(0).Patch();
        // The comparisons rely on the order of the Patch enumeration: outer levels first, then
        // interior levels, then the generic components. A patch inserted between these groups
        // would be filed under the wrong one.
        if (patch <= IR::Patch::TessellationLodBottom) {
            info.stores_tess_level_outer = true;
        } else if (patch <= IR::Patch::TessellationLodInteriorV) {
            info.stores_tess_level_inner = true;
        } else {
            info.uses_patches |= PatchAttributeBit(patch);
        }
        break;
    }
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        info.shared_types |= IR::Type::U16;
        break;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicISub32:
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicInc32:
    case Opcode::SharedAtomicDec32:
    case Opcode::SharedAtomicAnd32:
    case Opcode::SharedAtomicOr32:
    case Opcode::SharedAtomicXor32:
    case Opcode::SharedAtomicCmpSwap32:
        // Plain accesses and atomics of 32 bits are recorded alike, as an element type; only the
        // 64-bit atomics have a flag of their own.
        info.shared_types |= IR::Type::U32;
        break;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        info.shared_types |= IR::Type::U64;
        break;
    case Opcode::SharedAtomicIAdd64:
    case Opcode::SharedAtomicISub64:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin64:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax64:
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec64:
    case Opcode::SharedAtomicAnd64:
    case Opcode::SharedAtomicOr64:
    case Opcode::SharedAtomicXor64:
    case Opcode::SharedAtomicCmpSwap64:
        info.shared_types |= IR::Type::U64;
        // Set in addition to the type, since plain 64-bit loads and stores need the type but no
        // 64-bit atomics.
        info.uses_shared_int64_atomics = true;
        break;
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        // Kept apart from the shared-memory flag, so a shader with 64-bit atomics on buffers alone
        // does not ask for them on shared memory.
        info.uses_buffer_int64_atomics = true;
        break;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.uses_buffer_atomic_float_min_max = true;
        break;
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        // Casts and conversions are what reveal half floats here, so a value that is merely packed
        // or unpacked counts as a use too.
        info.uses_fp16 = true;
        break;
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
        info.uses_fp64 = true;
        break;
    case Opcode::PackUfloat10_11_11:
        info.uses_pack_10_11_11 = true;
        break;
    case Opcode::UnpackUfloat10_11_11:
        info.uses_unpack_10_11_11 = true;
        break;
    case Opcode::BitwiseXor32:
        info.has_bitwise_xor = true;
        break;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.has_image_gather = true;
        break;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.has_image_query = true;
        break;
    case Opcode::ImageWrite:
        // Set by image writes only; the float minimum and maximum atomics are recorded through
        // their own flag.
        info.has_storage_images = true;
        break;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.uses_image_atomic_float_min_max = true;
        break;
    case Opcode::LaneId:
        info.uses_lane_id = true;
        break;
    case Opcode::QuadBroadcast:
        info.uses_group_quad = true;
        break;
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        info.uses_group_shuffle = true;
        break;
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::WriteLane:
        // Reading or writing a lane is recorded as a use of ballots, without the lane id that the
        // next group adds.
        info.uses_group_ballot = true;
        break;
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        info.uses_group_ballot = true;
        // These operations count as users of the lane id as well, so it is recorded even when the
        // program has no LaneId instruction.
        info.uses_lane_id = true;
        break;
    case Opcode::Memtime:
        info.uses_shader_clock = true;
        break;
    default:
        break;
    }
}

} // namespace

// The scan must be complete before uses_dma is examined, and the buffers for direct memory access
// are added once per run instead of once per read.
void CollectShaderInfoPass(IR::Program& program, const Profile&) {
    Info& info = program.info;
    for (IR::Block* const block : program.post_order_blocks) {
        // The census is a shortcut that saves walking blocks with nothing to record. It has to
        // match the block's contents: an opcode it lacks would be missed here.
        if (!block->census.HoldsAnyOf(Recorded)) {
            continue;
        }
        for (const IR::Inst& inst : block->Instructions()) {
            Visit(info, inst);
        }
    }
    // The setting overrides what the scan found: both fields are reset and no page table or fault
    // buffer is added. The flat buffer and has_readconst stay, since reads with a slot still use
    // them.
    if (!EmulatorSettingsImpl::IsDirectMemoryAccessEnabled()) {
        info.uses_dma = false;
        info.readconst_types = Info::ReadConstType::None;
        return;
    }
    // Both buffers are registered as written. The page table holds 64-bit elements and the fault
    // buffer 32-bit ones.
    if (info.uses_dma) {
        AddBuffer(info, IR::Type::U64, BufferType::BdaPagetable, true);
        AddBuffer(info, IR::Type::U32, BufferType::FaultBuffer, true);
        LOG_ERROR("Render", "Enabling DMA for shader {:#x}", info.pgm_hash);
    }
}

} // namespace Shader::Optimization
