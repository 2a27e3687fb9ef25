#pragma once

// The IR passes the translation driver runs. Each rewrites the program in
// place and keeps nothing between calls but what it stores in the program.

#include <bitset>
#include <span>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {
struct Profile;
struct RuntimeInfo;
} // namespace Shader

namespace Shader::Optimization {

// Register slots (scalar and vector registers, then the flags) by slot number.
using RegSlots = std::bitset<static_cast<size_t>(IR::RegType::IntrusiveEnd)>;

// SSA construction and its inverse around the structurizer. A construction
// takes every register read out of the program. The first leaves the writes
// for phi lowering, which returns the register slots it reads. The final
// one, after which nothing reads a register, takes the writes out as well,
// recording only those of the slots the program reads (`read_slots`).
void SsaRewritePass(IR::Program& program);
RegSlots LowerPhisToRegsPass(IR::Program& program);
void FinalSsaRewritePass(IR::Program& program, const RegSlots& read_slots);
void SsaRepairPass(IR::Program& program);

// Folding, in one sweep over the blocks from last to first.
void ConstantPropagationPass(IR::BlockList& blocks);
void ConstantPropagation(IR::Block& block, IR::Inst& inst);

void PhiSimplificationPass(IR::Program& program);
void DeadCodeEliminationPass(IR::Program& program);

// Merges identical bit casts, 64-bit unpacks and ballots within the block.
void RunLocalCSE(IR::Block& block);
// The same among instructions of one block listed in block order; any
// others on the list are left alone.
void RunLocalCSE(std::span<IR::Inst* const> insts);

void InverseBallotEliminationPass(IR::Program& program);
void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile);
void LowerFp64ToFp32(IR::Program& program);
void LowerHardwareIntrinsics(IR::Program& program);
void ReadLaneEliminationPass(IR::Program& program);

void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile);
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile);
void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile);

// Tessellation stages: the guest's LDS hand-overs, addressed through its
// tessellation constants, become control-point attributes, patch values and
// tessellation levels.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info);
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);
void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info);

// Ring and LDS hand-overs between the guest's export, local and geometry
// stages become attribute accesses; a geometry stage reads the copy shader
// the caller parsed into its info.
void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info);

// Host pipeline adaptations: clip distances tested in the fragment shader
// (adds one fragment input), user clip planes in the vertex shader (adds
// their buffer), interpolated integers scaled before truncation.
void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info);
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info);
void InterpolatedIntegerPass(IR::Program& program);

// Gives every constant read through the shader resource table a slot in the
// flat user-data buffer and generates the walker that fills them.
void FlattenExtendedUserdataPass(IR::Program& program);

// The last pass: what the program uses, and the buffers its constant reads
// need.
void CollectShaderInfoPass(IR::Program& program, const Profile& profile);

} // namespace Shader::Optimization
