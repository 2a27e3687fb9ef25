// Lane operations of the guest's 64-lane waves as group-non-uniform
// instructions at subgroup scope. A 64-bit lane mask maps to ballot words 0
// and 1; the host's subgroup size is the IR passes' concern.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// The scope operand; declares the instruction's capability too, which the
// driver also derives from the shader's flags.
Id SubgroupScope(EmitContext& ctx, spv::Capability capability) {
    ctx.AddCapability(spv::Capability::GroupNonUniform);
    ctx.AddCapability(capability);
    return ctx.Constant(ctx.U32[1], static_cast<u32>(spv::Scope::Subgroup));
}

// The ballot (low word, high word, 0, 0) of a 64-bit mask.
Id BallotOf(EmitContext& ctx, Id mask) {
    const Id words = ctx.OpBitcast(ctx.U32[2], mask);
    return ctx.OpCompositeConstruct(ctx.U32[4], words, ctx.u32_zero_value, ctx.u32_zero_value);
}

} // namespace

Id EmitQuadBroadcast(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformQuadBroadcast(
        ctx.U32[1], SubgroupScope(ctx, spv::Capability::GroupNonUniformQuad), value, index);
}

Id EmitShuffle(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformShuffle(
        ctx.U32[1], SubgroupScope(ctx, spv::Capability::GroupNonUniformShuffle), value, index);
}

Id EmitShuffleXor(EmitContext& ctx, Id value, Id mask) {
    return ctx.OpGroupNonUniformShuffleXor(
        ctx.U32[1], SubgroupScope(ctx, spv::Capability::GroupNonUniformShuffle), value, mask);
}

Id EmitReadFirstLane(EmitContext& ctx, Id value) {
    return ctx.OpGroupNonUniformBroadcastFirst(
        ctx.U32[1], SubgroupScope(ctx, spv::Capability::GroupNonUniformBallot), value);
}

Id EmitReadLane(EmitContext& ctx, Id value, Id lane) {
    return ctx.OpGroupNonUniformBroadcast(
        ctx.U32[1], SubgroupScope(ctx, spv::Capability::GroupNonUniformBallot), value, lane);
}

// The register with lane `lane` taking the written value.
Id EmitWriteLane(EmitContext& ctx, Id value, Id write_value, Id lane) {
    const Id lane_id = ctx.OpLoad(ctx.U32[1], ctx.SubgroupLocalInvocationId());
    const Id is_lane = ctx.OpIEqual(ctx.U1[1], lane_id, lane);
    return ctx.OpSelect(ctx.U32[1], is_lane, write_value, value);
}

Id EmitBallot(EmitContext& ctx, Id predicate) {
    const Id ballot = ctx.OpGroupNonUniformBallot(
        ctx.U32[4], SubgroupScope(ctx, spv::Capability::GroupNonUniformBallot), predicate);
    const Id words = ctx.OpVectorShuffle(ctx.U32[2], ballot, ballot, 0U, 1U);
    return ctx.OpBitcast(ctx.U64, words);
}

Id EmitBallotFindLsb(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformBallotFindLSB(
        ctx.U32[1], SubgroupScope(ctx, spv::Capability::GroupNonUniformBallot),
        BallotOf(ctx, mask));
}

Id EmitInverseBallot(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformInverseBallot(
        ctx.U1[1], SubgroupScope(ctx, spv::Capability::GroupNonUniformBallot), BallotOf(ctx, mask));
}

Id EmitGroupAny(EmitContext& ctx, Id predicate) {
    return ctx.OpGroupNonUniformAny(
        ctx.U1[1], SubgroupScope(ctx, spv::Capability::GroupNonUniformVote), predicate);
}

} // namespace Shader::Backend::SPIRV
