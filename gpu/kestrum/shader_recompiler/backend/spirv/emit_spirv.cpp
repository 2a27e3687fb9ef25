// The emission driver: builds the context, walks the structured control
// flow into the function "main", declares the entry point, capabilities and
// floating-point controls, patches the phis and assembles the words.

#include "shader_recompiler/backend/spirv/emit_spirv.h"

#include <atomic>
#include <bit>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Attribute;

// Logs a warning the first time each call site is reached in the process.
#define ZOV_WARN_ONCE(...)                                                                         \
    do {                                                                                           \
        static std::atomic_flag warned;                                                            \
        if (!warned.test_and_set()) {                                                              \
            LOG_WARNING("Render.Vulkan", __VA_ARGS__);                                             \
        }                                                                                          \
    } while (0)

std::string_view NameOf(AmdGpu::TessellationType type) {
    switch (type) {
    case AmdGpu::TessellationType::Isoline:
        return "Isoline";
    case AmdGpu::TessellationType::Triangle:
        return "Triangle";
    case AmdGpu::TessellationType::Quad:
        return "Quad";
    }
    // Reached by a value outside the enumerators, such as a raw number cast to the enum. The
    // switch has no default, so a compiler can point out an enumerator added later without a name.
    return "";
}

std::string_view NameOf(AmdGpu::TessellationPartitioning partitioning) {
    switch (partitioning) {
    case AmdGpu::TessellationPartitioning::Integer:
        return "Integer";
    case AmdGpu::TessellationPartitioning::Pow2:
        return "Pow2";
    case AmdGpu::TessellationPartitioning::FracOdd:
        return "FracOdd";
    case AmdGpu::TessellationPartitioning::FracEven:
        return "FracEven";
    }
    return "";
}

// SetupRoundingMode uses this to name a rounding direction it cannot declare, such as PlusInf, in
// its warnings.
std::string_view NameOf(AmdGpu::FpRoundMode mode) {
    switch (mode) {
    case AmdGpu::FpRoundMode::NearestEven:
        return "NearestEven";
    case AmdGpu::FpRoundMode::PlusInf:
        return "PlusInf";
    case AmdGpu::FpRoundMode::MinInf:
        return "MinInf";
    case AmdGpu::FpRoundMode::ToZero:
        return "ToZero";
    }
    return "";
}

// Treats a type value as a set of bits, with Void as the empty set. With set = U16 | U32, asking
// for U16 leaves a non-zero result, while asking for U64 leaves Void and gives false.
bool HasType(IR::Type set, IR::Type type) {
    return (set & type) != IR::Type::Void;
}

// A module may declare an integer width only when the device has it: stop
// a program that needs a missing one before anything is emitted.
void CheckIntegerWidths(const IR::Program& program, const Profile& profile) {
    const Info& info = program.info;
    // Shared memory and buffers are declared with these types, so they count as used even if no
    // instruction below yields or takes them.
    IR::Type used = info.shared_types;
    for (const BufferResource& buffer : info.buffers) {
        used |= buffer.used_types;
    }
    // DMA access counts as a use of 64-bit integers whatever the instructions show.
    if (info.uses_dma) {
        used |= IR::Type::U64;
    }
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : block->Instructions()) {
            const IR::Opcode op = inst.GetOpcode();
            // A phi's result type depends on the instance, so it is read from the instruction,
            // while other opcodes have a fixed type in the opcode table.
            used |= op == IR::Opcode::Phi ? inst.Type() : IR::TypeOf(op);
            // Operands are counted as well as results: an operation that takes a U16 and returns a
            // U32 needs 16-bit integers although its result does not show it.
            for (size_t arg = 0; arg < IR::NumArgsOf(op); ++arg) {
                used |= IR::ArgTypeOf(op, arg);
            }
        }
    }
    // Each check reads as "supported or not needed", so a missing width stops only the programs
    // that use it.
    ASSERT_MSG(profile.support_int8 || !HasType(used, IR::Type::U8),
               "Shader requires 8-bit integers, which the device does not support");
    ASSERT_MSG(profile.support_int16 || !HasType(used, IR::Type::U16),
               "Shader requires 16-bit integers, which the device does not support");
    ASSERT_MSG(profile.support_int64 || !HasType(used, IR::Type::U64),
               "Shader requires 64-bit integers, which the device does not support");
}

// Walks the syntax list once and writes each block's label, instructions and terminator.
// current_block is the block still open at the end of the instruction stream, or null once a
// terminator has closed it. SPIR-V wants exactly one terminator per block, so each new node type
// has to leave current_block correct.
Id DefineMain(EmitContext& ctx, const IR::Program& program) {
    const Id function_type = ctx.TypeFunction(ctx.void_id);
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone, function_type);
    // Label ids are handed out for all blocks before any code is written, because forward
    // branches, merge operands and phis refer to blocks that come later in the list.
    for (IR::Block* block : program.blocks) {
        block->definition = ctx.OpLabel().value;
    }
    IR::Block* current_block = nullptr;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            IR::Block* const block = node.data.block;
            // Two blocks in a row mean fall-through, which SPIR-V lacks, so the open block gets an
            // explicit branch. After an If, Break or similar node the pointer is null and no
            // second terminator is written.
            if (current_block != nullptr) {
                ctx.OpBranch(Id{block->definition});
            }
            ctx.OpenLabel(Id{block->definition});
            for (IR::Inst& inst : block->Instructions()) {
                EmitInst(ctx, &inst);
            }
            // Emitting one instruction may open further labels, so the block can end under another
            // label than it began with. PatchPhiNodes needs the last one, and it must be recorded
            // here, before the next block changes last_label.
            ctx.first_to_last_label_map[block->definition] = ctx.last_label;
            current_block = block;
            continue;
        }
        switch (node.type) {
        case IR::AbstractSyntaxNode::Type::If:
            // A merge instruction must stand directly before the branch that ends its block, so
            // nothing may be emitted between these two calls. A false condition goes straight to
            // the merge block, as this node has no else arm.
            ctx.OpSelectionMerge(Id{node.data.if_node.merge->definition},
                                 spv::SelectionControlMask::MaskNone);
            ctx.OpBranchConditional(ctx.Def(node.data.if_node.cond),
                                    Id{node.data.if_node.body->definition},
                                    Id{node.data.if_node.merge->definition});
            break;
        case IR::AbstractSyntaxNode::Type::EndIf:
            // Null when the body already ended in its own terminator, for example a Return; a
            // branch here would then follow a closed block.
            if (current_block != nullptr) {
                ctx.OpBranch(Id{node.data.end_if.merge->definition});
            }
            break;
        case IR::AbstractSyntaxNode::Type::Loop:
            // Ends the loop header: it names the merge and continue blocks and jumps into the
            // body. The back edge is written later, by the Repeat node.
            ctx.OpLoopMerge(Id{node.data.loop.merge->definition},
                            Id{node.data.loop.continue_block->definition},
                            spv::LoopControlMask::MaskNone);
            ctx.OpBranch(Id{node.data.loop.body->definition});
            break;
        case IR::AbstractSyntaxNode::Type::Repeat:
            // The loop's back edge: a true condition runs the loop again from its header, a false
            // one leaves through the merge block.
            ctx.OpBranchConditional(ctx.Def(node.data.repeat.cond),
                                    Id{node.data.repeat.loop_header->definition},
                                    Id{node.data.repeat.merge->definition});
            break;
        case IR::AbstractSyntaxNode::Type::Break:
            // A true condition leaves the loop; otherwise control goes on in the skip block.
            ctx.OpBranchConditional(ctx.Def(node.data.break_node.cond),
                                    Id{node.data.break_node.merge->definition},
                                    Id{node.data.break_node.skip->definition});
            break;
        case IR::AbstractSyntaxNode::Type::Return:
            ctx.OpReturn();
            break;
        case IR::AbstractSyntaxNode::Type::Unreachable:
            ctx.OpUnreachable();
            break;
        case IR::AbstractSyntaxNode::Type::Block:
            break;
        }
        // Each node other than a block has closed the open block, or found it closed already, so
        // the next block must not add a branch of its own.
        current_block = nullptr;
    }
    ctx.OpFunctionEnd();
    return main;
}

// A geometry shader sees one assembled primitive at a time, so lists and strips share a mode: two
// vertices for lines, three for triangles, four and six for the forms with adjacency. A rectangle
// list also arrives as three vertices and is declared as triangles. Types not listed stop the
// program.
spv::ExecutionMode InputPrimitive(AmdGpu::PrimitiveType type) {
    switch (type) {
    case AmdGpu::PrimitiveType::PointList:
        return spv::ExecutionMode::InputPoints;
    case AmdGpu::PrimitiveType::LineList:
    case AmdGpu::PrimitiveType::LineStrip:
        return spv::ExecutionMode::InputLines;
    case AmdGpu::PrimitiveType::TriangleList:
    case AmdGpu::PrimitiveType::TriangleStrip:
    case AmdGpu::PrimitiveType::RectList:
        return spv::ExecutionMode::Triangles;
    case AmdGpu::PrimitiveType::AdjLineList:
        return spv::ExecutionMode::InputLinesAdjacency;
    case AmdGpu::PrimitiveType::AdjTriangleList:
        return spv::ExecutionMode::InputTrianglesAdjacency;
    default:
        UNREACHABLE_MSG("Unknown input primitive type {}", static_cast<u32>(type));
    }
}

// The output mode only has strips, besides points; a separate triangle is a strip of three
// vertices.
spv::ExecutionMode OutputPrimitive(AmdGpu::GsOutputPrimitiveType type) {
    switch (type) {
    case AmdGpu::GsOutputPrimitiveType::PointList:
        return spv::ExecutionMode::OutputPoints;
    case AmdGpu::GsOutputPrimitiveType::LineStrip:
        return spv::ExecutionMode::OutputLineStrip;
    case AmdGpu::GsOutputPrimitiveType::TriangleStrip:
        return spv::ExecutionMode::OutputTriangleStrip;
    }
    UNREACHABLE_MSG("Unknown output primitive type {}", static_cast<u32>(type));
}

// Chooses the execution model from the software stage and adds the modes that stage requires. It
// runs after DefineMain because it needs the function's id and passes on the interface variables
// held by the context.
void DefineEntryPoint(const Info& info, EmitContext& ctx, Id main) {
    const RuntimeInfo& runtime_info = ctx.runtime_info;
    spv::ExecutionModel model{};
    switch (info.sw_stage) {
    case SwStage::Compute: {
        const auto& size = runtime_info.hw.cs.workgroup_size;
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, size[0], size[1], size[2]);
        model = spv::ExecutionModel::GLCompute;
        break;
    }
    case SwStage::Vertex:
        model = spv::ExecutionModel::Vertex;
        break;
    case SwStage::TessellationControl:
        model = spv::ExecutionModel::TessellationControl;
        ctx.AddCapability(spv::Capability::Tessellation);
        // Here OutputVertices is the number of control points in the output patch, whereas for a
        // geometry shader the same mode is the maximum number of vertices emitted.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices,
                             runtime_info.sw.tcs.NumOutputControlPoints());
        break;
    case SwStage::TessellationEval: {
        model = spv::ExecutionModel::TessellationEvaluation;
        const auto& tes = runtime_info.sw.tes;
        switch (tes.tess_type) {
        case AmdGpu::TessellationType::Isoline:
            ctx.AddExecutionMode(main, spv::ExecutionMode::Isolines);
            break;
        case AmdGpu::TessellationType::Triangle:
            ctx.AddExecutionMode(main, spv::ExecutionMode::Triangles);
            break;
        case AmdGpu::TessellationType::Quad:
            ctx.AddExecutionMode(main, spv::ExecutionMode::Quads);
            break;
        default:
            UNREACHABLE_MSG("Tessellation primitive {}", NameOf(tes.tess_type));
        }
        switch (tes.tess_partitioning) {
        case AmdGpu::TessellationPartitioning::Integer:
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            break;
        case AmdGpu::TessellationPartitioning::Pow2:
            LOG_WARNING("Render.Vulkan", "Tessellation partitioning Pow2 has no Vulkan "
                                         "equivalent, falling back to SpacingEqual");
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            break;
        case AmdGpu::TessellationPartitioning::FracOdd:
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingFractionalOdd);
            break;
        case AmdGpu::TessellationPartitioning::FracEven:
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingFractionalEven);
            break;
        default:
            UNREACHABLE_MSG("Tessellation spacing {}", NameOf(tes.tess_partitioning));
        }
        // Any topology other than counter-clockwise triangles, including non-triangle ones, gets
        // clockwise order.
        ctx.AddExecutionMode(main, tes.tess_topology == AmdGpu::TessellationTopology::TriangleCcw
                                       ? spv::ExecutionMode::VertexOrderCcw
                                       : spv::ExecutionMode::VertexOrderCw);
        break;
    }
    case SwStage::Fragment: {
        model = spv::ExecutionModel::Fragment;
        // A fragment entry point must declare exactly one origin mode, so one of the two is chosen
        // on each path.
        ctx.AddExecutionMode(main, ctx.profile.lower_left_origin_mode
                                       ? spv::ExecutionMode::OriginLowerLeft
                                       : spv::ExecutionMode::OriginUpperLeft);
        // Demotion turns the invocation into a helper instead of ending it, so its neighbours in
        // the quad can still take derivatives.
        if (info.has_discard) {
            ctx.AddCapability(spv::Capability::DemoteToHelperInvocation);
        }
        const bool stores_depth = info.stores.GetAny(Attribute::Depth);
        // SPIR-V demands this mode when the shader writes its depth; stores_depth is also used
        // below to rule out early tests.
        if (stores_depth) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::DepthReplacing);
        }
        const auto& fs = runtime_info.hw.fs;
        // Early tests run before the shader, so a depth or stencil reference written by the shader
        // would come too late to count. The guest's request is therefore honoured only if the
        // shader writes neither, and not while clip distances are emulated.
        if (fs.depth_before_shader && !fs.clip_distance_emulation && !stores_depth &&
            !info.stores.GetAny(Attribute::StencilRef)) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::EarlyFragmentTests);
        }
        break;
    }
    case SwStage::Geometry: {
        model = spv::ExecutionModel::Geometry;
        const auto& gs = runtime_info.hw.gs;
        ctx.AddExecutionMode(main, InputPrimitive(gs.in_primitive));
        // Only the first entry of out_primitive decides the mode, since an entry point can declare
        // a single output primitive.
        ctx.AddExecutionMode(main, OutputPrimitive(gs.out_primitive[0]));
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, gs.output_vertices);
        ctx.AddExecutionMode(main, spv::ExecutionMode::Invocations, gs.num_invocations);
        break;
    }
    default:
        UNREACHABLE_MSG("Stage {}", static_cast<u32>(info.hw_stage));
    }
    // The span covers the interface variables gathered so far; one added to the context after this
    // call would be absent from the entry point.
    ctx.AddEntryPoint(model, main, "main", std::span<const Id>(ctx.interfaces.data(), ctx.interfaces.size()));
}

// Derives capabilities from what the program uses and what the device offers. A missing feature is
// handled in three ways: some are left undeclared without a message, such as stencil export, the
// shader clock gives a warning, and 64-bit atomics stop the program. A new capability needs the
// same choice, because a module declaring one the device lacks is not valid for it.
void SetupCapabilities(const Info& info, const Profile& profile, const RuntimeInfo& runtime_info,
                       EmitContext& ctx) {
    // Declared for every module, whatever images the program uses.
    ctx.AddCapability(spv::Capability::Image1D);
    ctx.AddCapability(spv::Capability::Sampled1D);
    ctx.AddCapability(spv::Capability::ImageQuery);
    // Only the widths the device has (the context declared no other).
    if (profile.support_int8) {
        ctx.AddCapability(spv::Capability::Int8);
        ctx.AddCapability(spv::Capability::StorageBuffer8BitAccess);
    }
    if (profile.support_int16) {
        ctx.AddCapability(spv::Capability::Int16);
        ctx.AddCapability(spv::Capability::StorageBuffer16BitAccess);
    }
    if (profile.support_int64) {
        ctx.AddCapability(spv::Capability::Int64);
    }
    // Unlike the integer widths above, the wider and narrower floats are declared by use alone;
    // the profile is not asked here.
    if (info.uses_fp16) {
        ctx.AddCapability(spv::Capability::Float16);
    }
    if (info.uses_fp64) {
        ctx.AddCapability(spv::Capability::Float64);
    }
    if (info.has_storage_images) {
        ctx.AddCapability(spv::Capability::StorageImageExtendedFormats);
        // These let storage images be declared with an unknown format and still be read and
        // written.
        ctx.AddCapability(spv::Capability::StorageImageReadWithoutFormat);
        ctx.AddCapability(spv::Capability::StorageImageWriteWithoutFormat);
        if (profile.supports_image_load_store_lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(spv::Capability::ImageReadWriteLodAMD);
        }
    }
    if (info.has_image_gather) {
        ctx.AddCapability(spv::Capability::ImageGatherExtended);
    }
    if (info.has_image_query) {
        ctx.AddCapability(spv::Capability::ImageQuery);
    }
    // One capability serves both images and buffers, but each use is paired with its own device
    // support. A program using only the buffer form on a device that supports only the image form
    // does not get it.
    if ((info.uses_image_atomic_float_min_max && profile.supports_image_fp32_atomic_min_max) ||
        (info.uses_buffer_atomic_float_min_max && profile.supports_buffer_fp32_atomic_min_max)) {
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        ctx.AddCapability(spv::Capability::AtomicFloat32MinMaxEXT);
    }
    if (info.uses_lane_id) {
        ctx.AddCapability(spv::Capability::GroupNonUniform);
    }
    if (info.uses_group_quad) {
        ctx.AddCapability(spv::Capability::GroupNonUniformQuad);
    }
    if (info.uses_group_shuffle) {
        ctx.AddCapability(spv::Capability::GroupNonUniformShuffle);
    }
    // The subgroup mask built-in belongs to the ballot capability, so loading it is enough even
    // when no ballot operation is used.
    if (info.uses_group_ballot || info.loads.Get(Attribute::SubgroupLtMask, 0)) {
        ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
    }
    if (info.uses_shader_clock) {
        if (profile.supports_shader_subgroup_clock) {
            ctx.AddExtension("SPV_KHR_shader_clock");
            ctx.AddCapability(spv::Capability::ShaderClockKHR);
        } else {
            LOG_WARNING("Render.Recompiler",
                        "Shader requires support for ShaderClockKHR capability that your Vulkan "
                        "instance does not advertise. Results may vary");
        }
    }
    if (info.sw_stage == SwStage::Geometry) {
        ctx.AddCapability(spv::Capability::Geometry);
    }
    if (info.sw_stage == SwStage::Vertex) {
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(spv::Capability::DrawParameters);
    }
    if (info.hw_stage == HwStage::Fragment) {
        const bool amd = profile.supports_amd_shader_explicit_vertex_parameter;
        const bool khr = profile.supports_fragment_shader_barycentric;
        // If the device has both extensions, the AMD one wins and the KHR one is not declared; the
        // sample-rate condition below repeats that preference.
        if (amd) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (khr) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(spv::Capability::FragmentBarycentricKHR);
            ctx.AddCapability(spv::Capability::InterpolationFunction);
        }
        // Any one of three reasons asks for sample-rate shading: reading the sample index, either
        // bit of the 0x11 mask being set in the address flags, or reading the per-sample
        // barycentrics. The last counts only on the KHR path.
        if (info.loads.Get(Attribute::SampleIndex, 0) ||
            (runtime_info.hw.fs.addr_flags.raw & 0x11) != 0 ||
            (!amd && khr && info.loads.Get(Attribute::BaryCoordSmoothSample, 0))) {
            ctx.AddCapability(spv::Capability::SampleRateShading);
        }
        // SPIR-V ties the layer built-in to the Geometry capability, so a fragment shader that
        // reads it declares Geometry although it is no geometry shader.
        if (info.loads.GetAny(Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::Capability::Geometry);
        }
        if (info.stores.Get(Attribute::StencilRef, 0) && profile.supports_shader_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(spv::Capability::StencilExportEXT);
        }
    }
    if (info.sw_stage == SwStage::TessellationControl ||
        info.sw_stage == SwStage::TessellationEval) {
        ctx.AddCapability(spv::Capability::Tessellation);
    }
    // Before the geometry stage, writing the layer or viewport needs a capability of its own. A
    // geometry shader can write the layer under Geometry, declared above, and so only needs
    // MultiViewport for the viewport.
    if (info.sw_stage == SwStage::TessellationControl ||
        info.sw_stage == SwStage::TessellationEval || info.sw_stage == SwStage::Vertex) {
        if (info.stores.GetAny(Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::Capability::ShaderLayer);
        }
        if (info.stores.GetAny(Attribute::ViewportIndex)) {
            ctx.AddCapability(spv::Capability::ShaderViewportIndex);
        }
    } else if (info.sw_stage == SwStage::Geometry &&
               info.stores.GetAny(Attribute::ViewportIndex)) {
        ctx.AddCapability(spv::Capability::MultiViewport);
    }
    // Both stages are tested first, so hw.vs is read only when a vertex program also runs on the
    // hardware vertex stage.
    const bool vertex_motion = info.sw_stage == SwStage::Vertex &&
                               info.hw_stage == HwStage::Vertex &&
                               runtime_info.hw.vs.motion_vectors;
    if (info.uses_dma || vertex_motion) {
        ctx.AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
    }
    // Counts the types used on shared memory. Two bits set, say U16 and U32, give 2 and ask for
    // the explicit layout, which lets differently typed blocks overlay the same memory. A single
    // type gives 1 and needs no overlay.
    if (std::popcount(static_cast<u32>(info.shared_types)) > 1 &&
        profile.supports_workgroup_explicit_memory_layout) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    if (info.uses_buffer_int64_atomics) {
        ASSERT_MSG(profile.supports_buffer_int64_atomics,
                   "Shader requires support for atomic Int64 buffer operations that your "
                   "Vulkan instance does not advertise");
    }
    if (info.uses_shared_int64_atomics) {
        ASSERT_MSG(profile.supports_shared_int64_atomics,
                   "Shader requires support for atomic Int64 shared memory operations that your "
                   "Vulkan instance does not advertise");
    }
    // One capability covers buffer and shared atomics; the assertions above have already stopped a
    // program the device cannot run.
    if (info.uses_buffer_int64_atomics || info.uses_shared_int64_atomics) {
        ctx.AddCapability(spv::Capability::Int64Atomics);
    }
}

// The capability and the mode must be declared together. The width is the float size in bits that
// the mode applies to, and callers check the profile for that width first.
void DenormFlush(EmitContext& ctx, Id main, u32 width) {
    ctx.AddCapability(spv::Capability::DenormFlushToZero);
    ctx.AddExecutionMode(main, spv::ExecutionMode::DenormFlushToZero, width);
}

void DenormPreserve(EmitContext& ctx, Id main, u32 width) {
    ctx.AddCapability(spv::Capability::DenormPreserve);
    ctx.AddExecutionMode(main, spv::ExecutionMode::DenormPreserve, width);
}

// Follows the same pairing as the denorm helpers, so callers must have checked that the device can
// round this width towards zero.
void RoundToZero(EmitContext& ctx, Id main, u32 width) {
    ctx.AddCapability(spv::Capability::RoundingModeRTZ);
    ctx.AddExecutionMode(main, spv::ExecutionMode::RoundingModeRTZ, width);
}

// Handles 32-bit floats first, then the one mode that 16-bit and 64-bit floats share. Unsupported
// requests only warn, leaving the device's default behaviour in place.
void SetupDenormFlushMode(EmitContext& ctx, const Profile& profile,
                          const RuntimeInfo& runtime_info, Id main) {
    const auto mode32 = runtime_info.props.fp_denorm_mode32;
    if (mode32 == AmdGpu::FpDenormMode::InOutFlush) {
        if (profile.support_fp32_denorm_flush) {
            DenormFlush(ctx, main, 32);
        } else {
            ZOV_WARN_ONCE("Float32 denorm flushing is not supported by the GPU");
        }
    } else {
        LOG_WARNING("Render.Vulkan", "Unknown FP denorm mode {}", static_cast<u32>(mode32));
    }
    // The shared mode matters only to programs with 16-bit or 64-bit floats, so others finish here
    // without needless warnings.
    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    const auto mode16_64 = runtime_info.props.fp_denorm_mode16_64;
    // Equal modes need no independence. If they differ on a device that cannot separate them, the
    // 32-bit choice made above stays and the other widths get no mode: flush for 32 with allow for
    // 16/64 ends with flush for 32 alone.
    if (mode16_64 != mode32 && !profile.supports_denorm_behavior_independence) {
        ZOV_WARN_ONCE("Float32 and Float16/64 denorm modes are different but the GPU does not "
                      "support that");
        return;
    }
    switch (mode16_64) {
    case AmdGpu::FpDenormMode::InOutAllow:
        // Support is tested per width, so one width can be declared while the other only warns.
        if (profile.support_fp16_denorm_preserve) {
            DenormPreserve(ctx, main, 16);
        } else {
            ZOV_WARN_ONCE("Float16 denorm preserving is not supported by the GPU");
        }
        if (profile.support_fp64_denorm_preserve) {
            DenormPreserve(ctx, main, 64);
        } else {
            ZOV_WARN_ONCE("Float64 denorm preserving is not supported by the GPU");
        }
        break;
    case AmdGpu::FpDenormMode::InOutFlush:
        if (profile.support_fp16_denorm_flush) {
            DenormFlush(ctx, main, 16);
        } else {
            ZOV_WARN_ONCE("Float16 denorm flushing is not supported by the GPU");
        }
        if (profile.support_fp64_denorm_flush) {
            DenormFlush(ctx, main, 64);
        } else {
            ZOV_WARN_ONCE("Float64 denorm flushing is not supported by the GPU");
        }
        break;
    default:
        LOG_WARNING("Render.Vulkan", "Unknown Float16/64 denorm mode {}",
                    static_cast<u32>(mode16_64));
        break;
    }
}

// Only rounding towards zero is ever declared. Nearest-even adds nothing to the module, and the
// two directed modes are logged and then left at the default.
void SetupRoundingMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                       Id main) {
    const auto mode32 = runtime_info.props.fp_round_mode32;
    if (mode32 == AmdGpu::FpRoundMode::ToZero) {
        if (profile.support_fp32_round_to_zero) {
            RoundToZero(ctx, main, 32);
        } else {
            ZOV_WARN_ONCE("Float32 rounding to zero is not supported by the GPU");
        }
    } else if (mode32 != AmdGpu::FpRoundMode::NearestEven) {
        LOG_WARNING("Render.Vulkan", "Unimplemented FP rounding mode {}", NameOf(mode32));
    }
    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    const auto mode16_64 = runtime_info.props.fp_round_mode16_64;
    // As with denorms, differing modes need device support: nearest-even for 32 and towards zero
    // for 16/64 on a device without it leaves every width undeclared.
    if (mode16_64 != mode32 && !profile.supports_rounding_mode_independence) {
        ZOV_WARN_ONCE("Float32 and Float16/64 rounding modes are different but the GPU does not "
                      "support that");
        return;
    }
    if (mode16_64 == AmdGpu::FpRoundMode::NearestEven) {
        return;
    }
    if (mode16_64 != AmdGpu::FpRoundMode::ToZero) {
        LOG_WARNING("Render.Vulkan", "Unknown Float16/64 rounding mode {}", NameOf(mode16_64));
        return;
    }
    if (ctx.info.uses_fp16) {
        if (profile.support_fp16_round_to_zero) {
            RoundToZero(ctx, main, 16);
        } else {
            ZOV_WARN_ONCE("Float16 rounding to zero is not supported by the GPU");
        }
    }
    if (ctx.info.uses_fp64) {
        if (profile.support_fp64_round_to_zero) {
            RoundToZero(ctx, main, 64);
        } else {
            ZOV_WARN_ONCE("Float64 rounding to zero is not supported by the GPU");
        }
    }
}

// The capability is declared once if any width is supported, while the mode is added per width.
// The 32-bit mode is requested for every program, the other two only when the program uses those
// floats.
void SetupInfNanPreserveMode(EmitContext& ctx, const Profile& profile, Id main) {
    if (profile.support_fp16_signed_zero_inf_nan_preserve ||
        profile.support_fp32_signed_zero_inf_nan_preserve ||
        profile.support_fp64_signed_zero_inf_nan_preserve) {
        ctx.AddCapability(spv::Capability::SignedZeroInfNanPreserve);
    }
    if (profile.support_fp32_signed_zero_inf_nan_preserve) {
        ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, 32U);
    } else {
        ZOV_WARN_ONCE("Float32 signed zero/inf/nan preserve mode is not supported by the GPU");
    }
    if (ctx.info.uses_fp16) {
        if (profile.support_fp16_signed_zero_inf_nan_preserve) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, 16U);
        } else {
            ZOV_WARN_ONCE("Float16 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
    if (ctx.info.uses_fp64) {
        if (profile.support_fp64_signed_zero_inf_nan_preserve) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, 64U);
        } else {
            ZOV_WARN_ONCE("Float64 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
}

void SetupFloatMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                    Id main) {
    // The denorm, rounding and signed-zero modes added by the three calls below all come from this
    // extension.
    ctx.AddExtension("SPV_KHR_float_controls");
    SetupDenormFlushMode(ctx, profile, runtime_info, main);
    SetupRoundingMode(ctx, profile, runtime_info, main);
    SetupInfNanPreserveMode(ctx, profile, main);
}

// Supplies the operands of the phis that EmitPhi deferred. It must run after DefineMain, when all
// values and last labels are known, since a loop phi may name a value defined further down. It
// also relies on program.blocks listing the phis in the order they were emitted, because the
// deferred phis are matched by position alone.
void PatchPhiNodes(const IR::Program& program, EmitContext& ctx) {
    auto block_it = program.blocks.begin();
    IR::Block::const_iterator inst_it = (*block_it)->Instructions().begin();
    bool started = false;
    ctx.PatchDeferredPhi([&](size_t index, Id parent) {
        // Index 0 marks the start of another phi. With phis p and q of two operands each, the
        // indices run 0, 1, 0, 1: the first 0 finds p and the second moves on to q.
        if (index == 0) {
            // Step to the next phi: they stand at the head of their blocks.
            if (started) {
                ++inst_it;
            }
            started = true;
            // The end test comes first so that an empty block is not dereferenced. The first
            // instruction that is not a phi sends the search to the next block, and running out of
            // blocks means the two orders disagree.
            while (inst_it == (*block_it)->Instructions().end() ||
                   inst_it->GetOpcode() != IR::Opcode::Phi) {
                ++block_it;
                ASSERT(block_it != program.blocks.end());
                inst_it = (*block_it)->Instructions().begin();
            }
        }
        // The parent recorded by EmitPhi is the label its block began with, but a phi must name
        // the label the branch really came from. Using find with an assertion catches a block that
        // was never emitted, where operator[] would quietly add an empty entry.
        const auto last = ctx.first_to_last_label_map.find(parent.value);
        ASSERT(last != ctx.first_to_last_label_map.end());
        return std::make_pair(ctx.Def(inst_it->Arg(index)), last->second);
    });
}

} // namespace

// The order matters: integer widths are checked before a context exists, main is built before the
// entry point and float modes that refer to it, and phis are patched last, just before the words
// are assembled.
std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           const IR::Program& program, Bindings& binding) {
    CheckIntegerWidths(program, profile);
    EmitContext ctx{profile, runtime_info, program.info, binding};
    const Id main = DefineMain(ctx, program);
    DefineEntryPoint(program.info, ctx, main);
    SetupCapabilities(program.info, profile, runtime_info, ctx);
    SetupFloatMode(ctx, profile, runtime_info, main);
    PatchPhiNodes(program, ctx);
    // Reserves one push-constant slot per bit set in the mask, so a mask of 0b1011 moves the
    // counter on by 3. The context was built before this, with the counter still at this shader's
    // first slot.
    binding.user_data += std::popcount(program.info.ud_mask.mask);
    return ctx.Assemble();
}

// Emits a phi with its type and parent blocks but without final operands, which PatchPhiNodes
// fills in later. The parents are given by their first labels, because a parent reached by a back
// edge has not been emitted yet and its last label is unknown.
Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    const size_t num_args = inst->NumArgs();
    boost::container::small_vector<Id, 32> blocks;
    blocks.reserve(num_args);
    for (size_t index = 0; index < num_args; ++index) {
        blocks.push_back(Id{inst->PhiBlock(index)->definition});
    }
    Id result_type;
    // The result type must be known now even though the operands are not. A phi of a type outside
    // this list stops the program, so a new phi type needs a case here.
    switch (inst->Type()) {
    case IR::Type::U1:
        result_type = ctx.U1[1];
        break;
    case IR::Type::U32:
        result_type = ctx.U32[1];
        break;
    case IR::Type::U64:
        result_type = ctx.U64;
        break;
    case IR::Type::F32:
        result_type = ctx.F32[1];
        break;
    case IR::Type::U32x2:
        result_type = ctx.U32[2];
        break;
    case IR::Type::U32x3:
        result_type = ctx.U32[3];
        break;
    case IR::Type::U32x4:
        result_type = ctx.U32[4];
        break;
    default:
        UNREACHABLE_MSG("Phi node type {}", inst->Type());
    }
    return ctx.DeferredOpPhi(result_type, std::span<const Id>(blocks.data(), blocks.size()));
}

// The reference has no operation of its own: its id is simply that of the value it wraps.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value) {
    return ctx.Def(value);
}

// Forwards its operand in the same way, so the low half of the program counter must already be
// present as a value.
Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value) {
    return ctx.Def(value);
}

} // namespace Shader::Backend::SPIRV
