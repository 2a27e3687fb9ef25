// The graphics pipeline key of a draw from the register file, on the
// processing thread and on the draw-preparation workers alike.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_motion_buffer.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_stage_runtime_info.h"

namespace Vulkan {

namespace {

using AmdGpu::Regs;
using Shader::HwStage;
using Shader::SwStage;

// DB_RENDER_OVERRIDE.
constexpr u32 DisableViewportClamp = 16;
// PA_CL_CLIP_CNTL.
constexpr u32 ClipDisable = 16;
constexpr u32 DxClipSpaceDef = 19;
constexpr u32 ZclipNearDisable = 26;
constexpr u32 ZclipFarDisable = 27;
// PA_SU_SC_MODE_CNTL.
constexpr u32 PolyModeEnable = 3;     // 2 bits
constexpr u32 PolyModeFrontType = 5;  // 3 bits
constexpr u32 ProvokingVtxLast = 19;
// VGT_SHADER_STAGES_EN.
constexpr u32 LsEnable = 0; // 2 bits
constexpr u32 HsEnable = 2;
constexpr u32 EsEnable = 3; // 2 bits
constexpr u32 GsEnable = 5;
constexpr u32 StagesVsPs = 0;
// These are whole register values and are matched exactly. In terms of the fields above, 0x45 has
// LS 1 and HS set with ES and GS clear; 0xAD has LS 1, HS set, ES 1 and GS set; 0xB0 has ES 2 and
// GS set with LS and HS clear.
constexpr u32 StagesTessellation = 0x45;
constexpr u32 StagesTessellationGeometry = 0xAD;
constexpr u32 StagesGeometry = 0xB0;
// VGT_LS_HS_CONFIG.
constexpr u32 HsNumInputCp = 8; // 6 bits
// VGT_GS_MODE.
constexpr u32 GsOnchip = 21; // 2 bits

constexpr u32 PolygonModeFill = 2;
constexpr u32 ColorControlDisable = 0;
// A fetch attribute whose V# lies in the user data itself.
constexpr u32 SgprBaseInUserData = 104;
constexpr u32 MaxVertexAttributes = 32;
constexpr u32 NoticesPerProcess = 5;
constexpr size_t SelectLogLimit = 4096;
constexpr u32 NumColorTargets = 8;
constexpr u32 MotionTarget = 7;

// Stencil alone is enough, so a stencil-only draw still takes its sample count from the depth
// buffer registers.
bool DepthAttachment(const AmdGpu::DepthBuffer& depth) {
    return depth.DepthValid() || depth.StencilValid();
}

bool TargetValid(const AmdGpu::ColorBuffer& target) {
    return target.base_address != 0 && target.info.format != 0;
}

// Each target owns four bits: a mask of 0x0F0 gives 0xF for target 1 and 0 for the others.
u32 TargetMask(const Regs& regs, u32 index) {
    return Bits(regs.color_target_mask, index * 4, 4);
}

// A valid target whose channels are all masked off counts as unbound, so it adds neither a format
// nor a sample count to the key.
bool TargetBound(const Regs& regs, u32 index) {
    return TargetValid(regs.color_buffers[index]) && TargetMask(regs, index) != 0;
}

AmdGpu::PrimitiveType Primitive(const Regs& regs) {
    return static_cast<AmdGpu::PrimitiveType>(Bits(regs.primitive_type, 0, 6));
}

// Moves each component's bit to the channel its swizzle selects; a constant
// component keeps its own position.
u32 ApplyMask(const AmdGpu::CompMapping& swizzle, u32 mask) {
    // If component 0 selects the channel two past Red, mask 0b0001 becomes 0b0100. Two components
    // that select the same channel merge into one bit.
    u32 result = 0;
    for (u32 component = 0; component < 4; ++component) {
        if (!Bit(mask, component)) {
            continue;
        }
        const auto selected = static_cast<u32>(swizzle[component]);
        const bool channel = selected >= static_cast<u32>(AmdGpu::CompSwizzle::Red);
        result |= 1u << (channel ? selected - static_cast<u32>(AmdGpu::CompSwizzle::Red)
                                 : component);
    }
    return result;
}

// Vulkan ignores blend factors for Min and Max. This detects the case where both sides are scaled
// by their own colour, and the key carries it as blend_self_scale so that it can select a
// different fragment permutation.
bool SelfScaleBlend(const AmdGpu::BlendControl& blend, const AmdGpu::ColorBuffer& target) {
    using Factor = AmdGpu::BlendControl::BlendFactor;
    using Func = AmdGpu::BlendControl::BlendFunc;
    return blend.enable && blend.color_src_factor == Factor::SrcColor &&
           blend.color_dst_factor == Factor::DstColor &&
           (blend.color_func == Func::Min || blend.color_func == Func::Max) &&
           !target.info.blend_bypass;
}

bool EnvFirstCharOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// Prints the first sighting of each vertex program and buffer-size mix.
void LogMotionSelect(const Shader::Info& vs, bool motion) {
    // The processing thread and the workers can all get here, so the set they share needs the
    // lock. The sizes are gathered before it is taken.
    static std::mutex log_mutex;
    static std::unordered_set<u64> logged;
    std::string sizes;
    for (const Shader::BufferResource& resource : vs.buffers) {
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer buffer = resource.GetSharp(vs);
        sizes += fmt::format(" {}/{}", buffer.GetSize(), u64{buffer.stride});
    }
    const u64 key = vs.pgm_hash ^ std::hash<std::string>{}(sizes);
    std::scoped_lock lock{log_mutex};
    // The limit is tested before the insertion, so the set stops growing at 4096 entries and new
    // mixes are no longer printed after that.
    if (logged.size() >= SelectLogLimit || !logged.insert(key).second) {
        return;
    }
    std::printf("Motion select: vs %016llx %s, buffers (size/stride):%s\n",
                static_cast<unsigned long long>(vs.pgm_hash), motion ? "ON " : "off",
                sizes.c_str());
    std::fflush(stdout);
}

} // namespace

PipelineCache::KeyCaps PipelineCache::KeyCaps::Of(const Instance& instance) {
    return KeyCaps{
        .tessellation = instance.IsTessellationSupported(),
        .geometry = instance.IsGeometryStageSupported(),
        .dynamic_vertex_input = instance.IsVertexInputDynamicState(),
        .mixed_depth_samples = instance.IsMixedDepthSamplesSupported(),
        .mixed_any_samples = instance.IsMixedAnySamplesSupported(),
        .vertex_stores =
            instance.GetPhysicalDevice().getFeatures().vertexPipelineStoresAndAtomics != 0,
    };
}

// Decides from registers alone, before any stage is bound. Target 7 must be free, since the motion
// output takes it, and at least five of targets 0 to 6 must be bound. The draw must also have a
// single-sampled depth buffer, clipping on, no rectangle list and just the vertex and fragment
// stages.
bool PipelineCache::IsMotionCandidate(const Regs& regs) const {
    u32 bound = 0;
    for (u32 i = 0; i < MotionTarget; ++i) {
        bound += TargetBound(regs, i) ? 1 : 0;
    }
    // The motion epilogue stores from the vertex stage.
    return !TargetValid(regs.color_buffers[MotionTarget]) && object_motion_enabled &&
           key_caps.vertex_stores && bound >= 5 && regs.depth_buffer.DepthValid() &&
           regs.depth_buffer.z_info.num_samples == 0 &&
           !Bit(regs.clipper_control, ClipDisable) &&
           Primitive(regs) != AmdGpu::PrimitiveType::RectList && regs.stage_enable == StagesVsPs;
}

// Needs the vertex Info that RefreshGraphicsStages leaves in the selection, because the buffer
// descriptors are read through it. Without a vertex stage the answer is false.
bool PipelineCache::SelectMotion(const PipelineSelection& selection) const {
    const Shader::Info* vs = selection.infos[static_cast<size_t>(SwStage::Vertex)];
    if (vs == nullptr) {
        return false;
    }
    for (const Shader::BufferResource& resource : vs->buffers) {
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer buffer = resource.GetSharp(*vs);
        // The stride is known to be 16 here, so the record count times 16 is the size in bytes:
        // 100 records give 1600.
        if (buffer.type == 0 && buffer.stride == 16 &&
            Motion::ClassifyBuffer(buffer.num_records * 16) != Motion::BufferRole::Other) {
            return true;
        }
    }
    return false;
}

bool PipelineCache::RefreshGraphicsKey(PipelineSelection& selection) {
    // Both switches are read once per process; changing the environment later has no effect.
    static const bool select_log = EnvFirstCharOne("ZOV_MOTION_SELECT_LOG");
    static const bool all_motion = EnvFirstCharOne("ZOV_OBJECT_MOTION_ALL");

    const Regs& regs = *selection.regs;
    GraphicsPipelineKey& key = selection.graphics_key;
    // The key is hashed over all its bytes, so a field left from the previous draw would give
    // equal states different pipelines. Everything below relies on unset fields being at their
    // defaults.
    key = GraphicsPipelineKey{};

    const AmdGpu::DepthBuffer& depth = regs.depth_buffer;
    key.depth.z_format = depth.DepthValid() ? depth.GetZFormat() : AmdGpu::DepthBuffer::ZFormat::Invalid;
    key.depth.stencil_format = depth.StencilValid() ? AmdGpu::DepthBuffer::StencilFormat::Stencil8
                                                    : AmdGpu::DepthBuffer::StencilFormat::Invalid;
    key.depth.depth_clamp_enable = !Bit(regs.depth_render_override, DisableViewportClamp);

    // Vulkan has one switch for both depth planes, so disabling either the near or the far plane
    // turns depth clipping off.
    key.rasterizer.depth_clip_enable = !Bit(regs.clipper_control, ZclipNearDisable) &&
                                       !Bit(regs.clipper_control, ZclipFarDisable);
    key.rasterizer.clip_space = Bit(regs.clipper_control, DxClipSpaceDef);
    key.rasterizer.provoking_vtx_last = Bit(regs.polygon_control, ProvokingVtxLast);
    key.rasterizer.prim_type = static_cast<AmdGpu::PrimitiveType>(Bits(regs.primitive_type, 0, 5));
    key.rasterizer.polygon_mode = Bits(regs.polygon_control, PolyModeEnable, 2) != 0
                                      ? Bits(regs.polygon_control, PolyModeFrontType, 2)
                                      : PolygonModeFill;

    // The register can hold an old count while tessellation is off; zero keeps that out of the
    // key.
    key.patch_control_points =
        Bit(regs.stage_enable, HsEnable) ? Bits(regs.ls_hs_config, HsNumInputCp, 6) : 0;
    key.logic_op = static_cast<u32>(regs.color_control.rop3);
    const bool has_depth = DepthAttachment(depth);
    // The register holds a power of two: 2 means four samples. Without depth and stencil the count
    // is 1.
    key.depth_samples = static_cast<u8>(has_depth ? 1u << depth.z_info.num_samples : 1u);
    key.num_samples = key.depth_samples;
    key.cb_shader_mask = regs.color_shader_mask;

    // With colour output off the target entries stay at their defaults and the sample count is
    // that of depth. The stages are still bound, the fragment stage included.
    if (regs.color_control.mode == ColorControlDisable) {
        selection.motion = false;
        return RefreshGraphicsStages(selection);
    }

    // Taken now, but used after the first stage pass, since the final choice also needs the vertex
    // shader's buffers.
    const bool candidate = IsMotionCandidate(regs);
    // Target formats go in before the stages are bound, because BuildRuntimeInfo hands the whole
    // selection, key included, to FillRuntimeInfo. What depends on the fragment shader's outputs
    // waits for the loop after the stages.
    for (u32 i = 0; i < NumColorTargets; ++i) {
        if (!TargetBound(regs, i)) {
            continue;
        }
        const AmdGpu::ColorBuffer& target = regs.color_buffers[i];
        const auto format = static_cast<AmdGpu::DataFormat>(target.info.format);
        Shader::PsColorBuffer& color = key.color_buffers[i];
        color.data_format = static_cast<u32>(AmdGpu::RemapDataFormat(format));
        color.num_format =
            static_cast<u32>(AmdGpu::RemapNumberFormat(target.GetFixedNumberFormat(), format));
        color.num_conversion =
            static_cast<u32>(AmdGpu::MapNumberConversion(target.GetFixedNumberFormat(), format));
        color.export_format = Bits(regs.color_export_format, i * 4, 4);
        color.swizzle = target.Swizzle();
        color.blend_self_scale = SelfScaleBlend(regs.blend_control[i], target) ? 1 : 0;
    }

    // The first pass runs with motion off; it produces the vertex Info that SelectMotion examines.
    selection.motion = false;
    if (!RefreshGraphicsStages(selection)) {
        return false;
    }
    if (candidate) {
        selection.motion = SelectMotion(selection);
        const Shader::Info* vs = selection.infos[static_cast<size_t>(SwStage::Vertex)];
        if (select_log && vs != nullptr) {
            LogMotionSelect(*vs, selection.motion);
        }
        // The override skips the buffer test but not the register test, as this is reached for
        // candidates alone.
        selection.motion = selection.motion || all_motion;
        // The stages again, with their motion-vector permutations.
        if (selection.motion && !RefreshGraphicsStages(selection)) {
            return false;
        }
    }

    u32 processed = 0;
    u8 last_samples = 0;
    bool agree = true;
    // The count ends at the highest target the fragment shader writes, so this loop does not visit
    // targets above it.
    for (u32 i = 0; i < key.num_color_attachments; ++i) {
        if (!TargetBound(regs, i)) {
            continue;
        }
        // With mrt_mask 0b101, target 1 may be bound and still not written. Its format is taken
        // out again and it has no say in the sample count.
        if (!Bit(key.mrt_mask, i)) {
            key.color_buffers[i] = {};
            continue;
        }
        const AmdGpu::ColorBuffer& target = regs.color_buffers[i];
        // Factors are copied just for active blending, so leftover values in a disabled blend
        // register do not split pipelines.
        if (regs.blend_control[i].enable && !target.info.blend_bypass) {
            key.blend_controls[i] = regs.blend_control[i];
        }
        key.write_masks[i] = ApplyMask(target.Swizzle(), TargetMask(regs, i));
        // The field is a logarithm: 2 gives four samples.
        const auto samples = static_cast<u8>(1u << target.attrib.num_fragments_log2);
        key.color_samples[i] = samples;
        key.num_samples = std::max(key.num_samples, samples);
        // Comparing each target with the one before is enough to tell whether all agree. The first
        // one processed has nothing to compare with.
        agree = agree && (processed == 0 || samples == last_samples);
        last_samples = samples;
        ++processed;
    }

    // Added after the last stage pass, because RefreshGraphicsStages sets mrt_mask and
    // num_color_attachments anew and would wipe these values. Target 7 forces the attachment count
    // to eight even when targets between are unused.
    if (selection.motion) {
        key.motion_vectors = 1;
        key.mrt_mask |= 1u << MotionTarget;
        key.num_color_attachments = NumColorTargets;
        Shader::PsColorBuffer& motion = key.color_buffers[MotionTarget];
        motion.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
        motion.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
        motion.swizzle = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                          AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
        key.write_masks[MotionTarget] = 0xF;
        key.color_samples[MotionTarget] = 1;
    }

    if (processed != 0) {
        // Counts that agree are kept when there is no depth, when depth has the same count or when
        // the device can mix depth and colour samples. Counts that differ among colour targets
        // need mixed_any_samples.
        const bool keep = agree ? !has_depth || key.depth_samples == last_samples ||
                                      key_caps.mixed_depth_samples
                                : key_caps.mixed_any_samples;
        if (!keep) {
            // Otherwise every target takes the depth count. Depth at four samples with colour at
            // one becomes four throughout; colour targets at one and four without depth become
            // one.
            key.color_samples.fill(key.depth_samples);
            key.num_samples = key.depth_samples;
        }
    }
    return true;
}

// Locates the guest program of a hardware stage, gets its module and records it under the logical
// stage. Absent means that the stage is off or has no address, which some callers accept; Failed
// means that the draw must be skipped.
PipelineCache::Bound PipelineCache::BindStage(PipelineSelection& selection, HwStage hw,
                                              SwStage sw, Shader::Backend::Bindings& bindings) {
    const Regs& regs = *selection.regs;
    const auto index = static_cast<size_t>(sw);
    bool enabled = true;
    switch (hw) {
    case HwStage::Export:
        enabled = Bits(regs.stage_enable, EsEnable, 2) != 0;
        break;
    case HwStage::Geometry:
        enabled = Bit(regs.stage_enable, GsEnable);
        break;
    case HwStage::Hull:
        enabled = Bit(regs.stage_enable, HsEnable);
        break;
    case HwStage::Local:
        enabled = Bits(regs.stage_enable, LsEnable, 2) != 0;
        break;
    // The other stages have no enable bit tested here, so their program address alone decides
    // whether they are present.
    default:
        break;
    }
    const AmdGpu::ShaderProgram& program = ProgramForStage(regs, hw);
    const VAddr address = ProgramAddress(program.address_lo, program.address_hi);
    if (!enabled || address == 0) {
        // Hash 0 marks an unused stage in the key, which separates a depth-only draw from one with
        // a fragment shader.
        selection.graphics_key.stage_hashes[index] = 0;
        selection.infos[index] = nullptr;
        return Bound::Absent;
    }
    const AmdGpu::BinaryInfo& binary = BinaryInfoOf(address);
    const Shader::ShaderParams params{
        .user_data = program.user_data,
        .code = {reinterpret_cast<const u32*>(address), binary.length / sizeof(u32)},
        .hash = binary.shader_hash,
    };
    ProgramResult result = GetProgram(selection, hw, sw, params, bindings);
    selection.infos[index] = result.info;
    selection.modules[index] = result.module;
    selection.graphics_key.stage_hashes[index] = result.perm_hash;
    // Stages without fetch data must not erase what the vertex stage supplied, whatever the order
    // they are bound in.
    if (result.fetch_shader) {
        selection.fetch_shader = std::move(result.fetch_shader);
    }
    // On a worker an unserved lookup is carried by its failed flag; on the
    // processing thread a stage that cannot be translated skips the draw.
    if (selection.worker == nullptr && result.module == VK_NULL_HANDLE) {
        return Bound::Failed;
    }
    return Bound::Present;
}

// Binds the stages in a fixed order with one running set of bindings. That order decides the
// binding numbers of each stage and therefore which permutations match, so changing it changes the
// modules that come out.
bool PipelineCache::RefreshGraphicsStages(PipelineSelection& selection) {
    const Regs& regs = *selection.regs;
    GraphicsPipelineKey& key = selection.graphics_key;
    // This can run twice for one draw, the second time for motion, so the results of the first
    // pass are cleared before anything is bound.
    selection.fetch_shader.reset();
    Shader::Backend::Bindings bindings{};
    selection.infos.fill(nullptr);
    selection.modules.fill(VK_NULL_HANDLE);

    if (BindStage(selection, HwStage::Fragment, SwStage::Fragment, bindings) == Bound::Failed) {
        return false;
    }
    const Shader::Info* fs = selection.infos[static_cast<size_t>(SwStage::Fragment)];
    // A draw without a fragment shader writes no colour target. The attachment count reaches up to
    // the highest written target, gaps included: mask 0b101 gives 3.
    key.mrt_mask = fs != nullptr ? fs->mrt_mask : 0;
    key.num_color_attachments = static_cast<u32>(std::bit_width(key.mrt_mask));

    // Stops at the first stage that is absent or failed, since these modes need each stage they
    // list.
    const auto bind_all = [&](std::initializer_list<std::pair<HwStage, SwStage>> stages) {
        for (const auto& [hw, sw] : stages) {
            if (BindStage(selection, hw, sw, bindings) != Bound::Present) {
                return false;
            }
        }
        return true;
    };
    const auto geometry_usable = [&] {
        if (!key_caps.geometry) {
            LOG_WARNING("Render.Vulkan", "Geometry shader stage unsupported, skipping");
            return false;
        }
        if (Bits(regs.vgt_gs_mode, GsOnchip, 2) != 0 || regs.vgt_strmout_config != 0) {
            LOG_WARNING("Render.Vulkan", "Geometry shader features unsupported, skipping");
            return false;
        }
        return true;
    };
    switch (regs.stage_enable) {
    case StagesVsPs:
        if (BindStage(selection, HwStage::Vertex, SwStage::Vertex, bindings) == Bound::Failed) {
            return false;
        }
        break;
    case StagesTessellation:
        // The hull stage goes first because the runtime info of the following stages takes its
        // Info from the selection. The hardware vertex stage acts as the evaluation shader here,
        // and the local stage is the logical vertex shader.
        if (!key_caps.tessellation ||
            !bind_all({{HwStage::Hull, SwStage::TessellationControl},
                       {HwStage::Vertex, SwStage::TessellationEval},
                       {HwStage::Local, SwStage::Vertex}})) {
            return false;
        }
        break;
    case StagesTessellationGeometry:
        // With geometry also on, the export stage takes the evaluation role, which the hardware
        // vertex stage has in the case above.
        if (!key_caps.tessellation || !geometry_usable() ||
            !bind_all({{HwStage::Hull, SwStage::TessellationControl},
                       {HwStage::Export, SwStage::TessellationEval},
                       {HwStage::Local, SwStage::Vertex},
                       {HwStage::Geometry, SwStage::Geometry}})) {
            return false;
        }
        break;
    case StagesGeometry:
        // Without tessellation the same export stage is the logical vertex shader and feeds the
        // geometry stage.
        if (!geometry_usable() || !bind_all({{HwStage::Export, SwStage::Vertex},
                                             {HwStage::Geometry, SwStage::Geometry}})) {
            return false;
        }
        break;
    default:
        LOG_WARNING("Render.Vulkan", "unimplemented shader stage {}", regs.stage_enable);
        return false;
    }

    const Shader::Info* vs = selection.infos[static_cast<size_t>(SwStage::Vertex)];
    // Without fetch data there are no vertex attributes to check or to put in the key.
    if (vs == nullptr || !selection.fetch_shader) {
        return true;
    }
    static std::atomic<u32> reported{0};
    for (const Shader::Gcn::VertexAttribute& attribute : selection.fetch_shader->attributes) {
        // Attributes with their V# in the user data have no table pointer to test. For the others
        // the test has to precede GetSharp below, and it applies with dynamic vertex input too.
        if (attribute.sgpr_base != SgprBaseInUserData && vs->UdPointerNull(attribute.sgpr_base)) {
            // fetch_add returns the earlier value, so the values 0 to 4 print and later skips are
            // silent. The counter is atomic because workers share it.
            if (reported.fetch_add(1) < NoticesPerProcess) {
                std::printf("GPU: draw skipped: vertex buffer table is null or incomplete\n");
                std::fflush(stdout);
            }
            return false;
        }
    }
    // Vertex formats are then set at draw time, and leaving them out of the key lets draws with
    // different layouts share a pipeline.
    if (key_caps.dynamic_vertex_input) {
        return true;
    }
    u32 index = 0;
    for (const Shader::Gcn::VertexAttribute& attribute : selection.fetch_shader->attributes) {
        // Guards the write into vertex_buffer_formats: index 31 is the last one accepted.
        ASSERT_MSG(index < MaxVertexAttributes,
                   "Vertex attribute binding count exceeded limit: {} >= {}", index,
                   MaxVertexAttributes);
        const AmdGpu::Buffer buffer = attribute.GetSharp(*vs);
        // Formats are stored in the order of the fetch shader's attributes, so the position in the
        // key is the attribute's place in that list.
        key.vertex_buffer_formats[index++] = static_cast<VkFormat>(
            LiverpoolToVK::SurfaceFormat(buffer.GetDataFmt(), buffer.GetNumberFmt()));
    }
    return true;
}

} // namespace Vulkan
