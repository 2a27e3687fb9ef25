// The opcodes that frame a shader: the prologue's context helpers, the
// epilogue (motion-vector history, depth range and clip-space conversion of
// the position), discards, geometry output, debug printing and the clock.

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

// The slot of one motion-history position: four floats.
constexpr u32 HistorySlotBytes = 16;
// The record is read as four words and then three more from byte 16; the eighth word is not read.
constexpr u32 MotionRecordBytes = 32;
// Positions at or below this w are not projected (the float 1e-5).
constexpr u32 MotionMinWBits = 0x3727C5AC;

// `member` is an index into the members of the push block, not a byte offset, and the member must
// be a float; PushU32 is the counterpart for unsigned members.
Id PushF32(EmitContext& ctx, u32 member) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.F32[1]);
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(pointer_type, ctx.push_data_block,
                                                    ctx.Constant(ctx.U32[1], member)));
}

Id PushU32(EmitContext& ctx, u32 member) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.U32[1]);
    return ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(pointer_type, ctx.push_data_block,
                                                    ctx.Constant(ctx.U32[1], member)));
}

// The uniform block holds 64-bit device addresses: member 0 for the draw records, member 1 for the
// stored positions.
Id MotionAddress(EmitContext& ctx, u32 member) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::Uniform, ctx.U64);
    return ctx.OpLoad(ctx.U64, ctx.OpAccessChain(pointer_type, ctx.motion_addresses,
                                                 ctx.Constant(ctx.U32[1], member)));
}

// base + u64(index) * stride
Id AddressOf(EmitContext& ctx, Id base, Id index, u32 stride) {
    // Widened before the multiplication, which would otherwise wrap: index 0x10000000 with a
    // stride of 16 is already 2^32.
    const Id wide = ctx.OpUConvert(ctx.U64, index);
    return ctx.OpIAdd(ctx.U64, base, ctx.OpIMul(ctx.U64, wide, ctx.Constant(ctx.U64, u64{stride})));
}

// The alignment operand is a promise that the address is a multiple of 16. The strides of 32 and
// 16 and the offset of 16 keep it as long as the base addresses do.
Id LoadPhysical(EmitContext& ctx, Id type, Id address) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, type);
    return ctx.OpLoad(type, ctx.OpConvertUToPtr(pointer_type, address),
                      spv::MemoryAccessMask::Aligned, 16U);
}

// Stores this vertex's position for a later draw to read, fetches the one stored earlier, and
// passes both to the fragment stage. It reads the output position, so it has to run before the
// epilogue rewrites that for depth range or clip space.
void EmitVertexMotion(EmitContext& ctx) {
    ASSERT_MSG(Sirit::ValidId(ctx.vertex_index) && Sirit::ValidId(ctx.instance_id),
               "Vertex motion needs the vertex and instance indices");
    const Id pos = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id param = PushU32(ctx, PushMotionParam);
    const Id params = MotionAddress(ctx, 0);
    const Id positions = MotionAddress(ctx, 1);
    const Id record = AddressOf(ctx, params, param, MotionRecordBytes);
    // Words in order: first slot to store to, first slot to load from, vertices per instance,
    // flags. The tail holds the base vertex, the base instance and the number of instances.
    const Id head = LoadPhysical(ctx, ctx.U32[4], record);
    const Id tail =
        LoadPhysical(ctx, ctx.U32[3], ctx.OpIAdd(ctx.U64, record, ctx.Constant(ctx.U64, u64{16})));
    const auto word = [&](Id vector, u32 index) {
        return ctx.OpCompositeExtract(ctx.U32[1], vector, index);
    };
    const Id store_slot = word(head, 0);
    const Id load_slot = word(head, 1);
    const Id vertices = word(head, 2);
    const Id flags = word(head, 3);
    // An index below its base wraps to a huge number and fails the unsigned range test: 5 - 10
    // gives 0xFFFFFFFB.
    const Id vi = ctx.OpISub(ctx.U32[1], ctx.OpLoad(ctx.U32[1], ctx.vertex_index), word(tail, 0));
    const Id ii = ctx.OpISub(ctx.U32[1], ctx.OpLoad(ctx.U32[1], ctx.instance_id), word(tail, 1));
    const Id in_range = ctx.OpLogicalAnd(ctx.U1[1], ctx.OpULessThan(ctx.U1[1], vi, vertices),
                                         ctx.OpULessThan(ctx.U1[1], ii, word(tail, 2)));
    // Instances follow one another: with 100 vertices each, vertex 3 of instance 2 takes place
    // 203.
    const Id linear = ctx.OpIAdd(ctx.U32[1], vi, ctx.OpIMul(ctx.U32[1], ii, vertices));
    const auto flag = [&](u32 bit) {
        const Id set = ctx.OpINotEqual(
            ctx.U1[1], ctx.OpBitwiseAnd(ctx.U32[1], flags, ctx.Constant(ctx.U32[1], bit)),
            ctx.u32_zero_value);
        // The range test is part of both flags, so a vertex outside the recorded draw neither
        // writes nor reads the history.
        return ctx.OpLogicalAnd(ctx.U1[1], in_range, set);
    };
    const Id write = flag(1);
    const Id read = flag(2);

    ctx.Selection(write, [&] {
        const Id slot =
            AddressOf(ctx, positions, ctx.OpIAdd(ctx.U32[1], store_slot, linear), HistorySlotBytes);
        const Id pointer_type =
            ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, ctx.U32[1]);
        const Id scope = ctx.Constant(ctx.U32[1], static_cast<u32>(spv::Scope::Device));
        // A vertex may be shaded more than once, so two invocations can write the same slot;
        // atomic exchanges keep that from being a data race. Each word is atomic, the four
        // together are not, and the old values are dropped.
        for (u32 k = 0; k < 4; ++k) {
            const Id address = ctx.OpIAdd(ctx.U64, slot, ctx.Constant(ctx.U64, u64{4 * k}));
            const Id bits = ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.F32[1], pos, k));
            ctx.OpAtomicExchange(ctx.U32[1], ctx.OpConvertUToPtr(pointer_type, address), scope,
                                 ctx.u32_zero_value, bits);
        }
        return Id{};
    });
    // Without a stored position the current one stands in for it, which makes the motion come out
    // as zero.
    const Id prev = ctx.Selection(
        read,
        [&] {
            const Id slot = AddressOf(ctx, positions, ctx.OpIAdd(ctx.U32[1], load_slot, linear),
                                      HistorySlotBytes);
            return LoadPhysical(ctx, ctx.F32[4], slot);
        },
        {}, ctx.F32[4], pos);
    // z of the previous position says whether one was read.
    const Id read_flag =
        ctx.OpSelect(ctx.F32[1], read, ctx.Constant(ctx.F32[1], 1.0f), ctx.f32_zero_value);
    ctx.OpStore(ctx.motion_out_cur, pos);
    ctx.OpStore(ctx.motion_out_prev, ctx.OpCompositeInsert(ctx.F32[4], read_flag, prev, 2U));
}

// Writes the scaled motion in x and y, the "history was read" flag in z and the fragment's depth
// in w.
void EmitFragmentMotion(EmitContext& ctx) {
    const Id cur = ctx.OpLoad(ctx.F32[4], ctx.motion_in_cur);
    const Id prev = ctx.OpLoad(ctx.F32[4], ctx.motion_in_prev);
    const Id xscale = PushF32(ctx, PushXScale);
    const Id yscale = PushF32(ctx, PushYScale);
    const auto component = [&](Id vector, u32 index) {
        return ctx.OpCompositeExtract(ctx.F32[1], vector, index);
    };
    const Id cur_w = component(cur, 3);
    const Id prev_w = component(prev, 3);
    // Both positions arrive undivided, and the division by w happens here for each fragment. The
    // result points back to where the surface was: 0.25 before and 0.5 now, with a scale of 960,
    // gives -240.
    const auto delta = [&](u32 axis, Id scale) {
        const Id before = ctx.OpFDiv(ctx.F32[1], component(prev, axis), prev_w);
        const Id now = ctx.OpFDiv(ctx.F32[1], component(cur, axis), cur_w);
        return ctx.OpFMul(ctx.F32[1], ctx.OpFSub(ctx.F32[1], before, now), scale);
    };
    const Id dx = delta(0, xscale);
    const Id dy = delta(1, yscale);
    const Id min_w = ctx.Constant(ctx.F32[1], MotionMinWBits);
    // The ordered comparison is false for NaN too. The divisions above are emitted regardless;
    // their results are merely not selected when either w is too small.
    const Id valid = ctx.OpLogicalAnd(ctx.U1[1], ctx.OpFOrdGreaterThan(ctx.U1[1], prev_w, min_w),
                                      ctx.OpFOrdGreaterThan(ctx.U1[1], cur_w, min_w));
    const auto pick = [&](Id value) {
        return ctx.OpSelect(ctx.F32[1], valid, value, ctx.f32_zero_value);
    };
    // Depth bypasses the validity test, so it is written even where the motion is zeroed.
    const Id depth = ctx.OpCompositeExtract(ctx.F32[1], ctx.OpLoad(ctx.F32[4], ctx.frag_coord), 2U);
    ctx.OpStore(ctx.motion_frag_out, ctx.OpCompositeConstruct(ctx.F32[4], pick(dx), pick(dy),
                                                              pick(component(prev, 2)), depth));
}

// Maps z from -w..w to 0..w before the division by w: z = -w gives 0, z = 0 gives w / 2 and z = w
// stays w.
void ConvertDepthMode(EmitContext& ctx) {
    const Id pos = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id z = ctx.OpCompositeExtract(ctx.F32[1], pos, 2U);
    const Id w = ctx.OpCompositeExtract(ctx.F32[1], pos, 3U);
    const Id depth =
        ctx.OpFMul(ctx.F32[1], ctx.OpFAdd(ctx.F32[1], z, w), ctx.Constant(ctx.F32[1], 0.5f));
    ctx.OpStore(ctx.output_position, ctx.OpCompositeInsert(ctx.F32[4], depth, pos, 2U));
}

// Applies the guest's viewport scale and offset to x and y, then expresses the result relative to
// the host's largest viewport. With a half size of 8192, a screen x of 0 becomes -1, 8192 becomes
// 0 and 16384 becomes 1. z and w pass through.
void ConvertPositionToClipSpace(EmitContext& ctx) {
    if (ctx.info.stores.GetAny(IR::Attribute::ViewportIndex)) {
        // The push block carries one viewport transform: the others have none.
        LOG_WARNING("Render.Recompiler",
                    "Clip-space conversion with several viewports uses the first transform");
    }
    const Id pos = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const auto half = [&](u32 max_size) {
        // Half the device limit, capped at 8192: a limit of 32768 still gives 8192.
        return ctx.Constant(ctx.F32[1], static_cast<float>(std::min(max_size / 2, 8192U)));
    };
    const std::array<Id, 2> halves{half(ctx.profile.max_viewport_width),
                                   half(ctx.profile.max_viewport_height)};
    const Id one = ctx.Constant(ctx.F32[1], 1.0f);
    Id result = pos;
    for (u32 axis = 0; axis < 2; ++axis) {
        // Adding the axis requires the y member to follow its x member directly in the push block,
        // for offset and scale alike.
        const Id offset = PushF32(ctx, PushXOffset + axis);
        const Id scale = PushF32(ctx, PushXScale + axis);
        const Id value = ctx.OpCompositeExtract(ctx.F32[1], pos, axis);
        const Id screen = ctx.OpFAdd(ctx.F32[1], ctx.OpFMul(ctx.F32[1], value, scale), offset);
        const Id clip = ctx.OpFSub(ctx.F32[1], ctx.OpFDiv(ctx.F32[1], screen, halves[axis]), one);
        result = ctx.OpCompositeInsert(ctx.F32[4], clip, result, axis);
    }
    ctx.OpStore(ctx.output_position, result);
}

} // namespace

void EmitPrologue(EmitContext& ctx) {
    if (ctx.hw_stage == HwStage::Fragment) {
        ctx.DefineAmdPerVertexAttribs();
    }
    // The workgroup index is derived only for shaders that load it.
    if (ctx.info.loads.Get(IR::Attribute::WorkgroupIndex, 0)) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
}

// Motion comes first, because the two conversions overwrite the position it reads. The conversions
// themselves are independent: one changes only z, the other only x and y. A valid id for a motion
// output is what switches that part on.
void EmitEpilogue(EmitContext& ctx) {
    if (Sirit::ValidId(ctx.motion_out_cur)) {
        EmitVertexMotion(ctx);
    }
    if (Sirit::ValidId(ctx.motion_frag_out)) {
        EmitFragmentMotion(ctx);
    }
    if (ctx.hw_stage == HwStage::Vertex &&
        ctx.runtime_info.hw.vs.emulate_depth_negative_one_to_one) {
        ConvertDepthMode(ctx);
    }
    if (ctx.hw_stage == HwStage::Vertex && ctx.runtime_info.hw.vs.clip_disable) {
        ConvertPositionToClipSpace(ctx);
    }
}

// Demotion does not end the invocation: it continues as a helper, so derivatives in its quad stay
// defined and the code after it still belongs to the same block.
void EmitDiscard(EmitContext& ctx) {
    ctx.OpDemoteToHelperInvocation();
}

// The empty id returned from the branch means that the selection yields no value.
void EmitDiscardCond(EmitContext& ctx, Id condition) {
    ctx.Selection(condition, [&] {
        ctx.OpDemoteToHelperInvocation();
        return Id{};
    });
}

void EmitEmitVertex(EmitContext& ctx) {
    ctx.OpEmitVertex();
}

void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2,
                    Id arg3) {
    const std::array<Id, 4> args{arg0, arg1, arg2, arg3};
    // The opcode has four argument slots; the flags tell how many are in use. With num_args of 2
    // only arg0 and arg1 reach the format.
    const u32 count = std::min<u32>(inst->Flags<IR::DebugPrintFlags>().num_args, 4);
    ctx.OpDebugPrintf(format, std::span<const Id>(args.data(), count));
}

// Without the subgroup clock the time is the constant 1, so the difference of two readings is 0.
Id EmitMemtime(EmitContext& ctx) {
    if (ctx.profile.supports_shader_subgroup_clock) {
        return ctx.OpReadClockKHR(ctx.U64,
                                  ctx.Constant(ctx.U32[1], static_cast<u32>(spv::Scope::Subgroup)));
    }
    return ctx.Constant(ctx.U64, u64{1});
}

} // namespace Shader::Backend::SPIRV
