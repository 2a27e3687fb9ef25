/*
 * Turns a guest shader and the GPU state around it into a Vulkan shader module, and keeps the
 * modules for reuse. GetProgram derives the stage's runtime info, then looks the program up for a
 * worker or, on the processing thread, finds or compiles it. The guest hash picks the program, and
 * a specialization built from the current descriptors picks one of its permutations. Binding
 * counters run on from stage to stage, so a draw has to request its stages in a fixed order. New
 * programs and permutations are added under programs_mutex, because workers look them up
 * meanwhile.
 */
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "common/assert.h"
#include "common/hash.h"
#include "runtime_guest_pointer.h"
#include "window.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/specialization.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline_cache_blob.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_stage_runtime_info.h"

namespace Vulkan {

namespace {

// Each count is a total for a whole pool, shared by the sets allocated from it. With 1024 sets a
// pool, 8192 storage buffers average eight a set and 512 uniform buffers one for every two sets.
constexpr std::array<vk::DescriptorPoolSize, 5> DescriptorHeapSizes{{
    {vk::DescriptorType::eUniformBuffer, 512},
    {vk::DescriptorType::eStorageBuffer, 8192},
    {vk::DescriptorType::eSampledImage, 8192},
    {vk::DescriptorType::eStorageImage, 1024},
    {vk::DescriptorType::eSampler, 1024},
}};

constexpr u32 DescriptorSetsPerPool = 1024;
// Trades memory for short probe runs in the open-addressing maps: 512 entries need at least 1024
// buckets.
constexpr float MaxLoadFactor = 0.5f;

constexpr u32 DriverNvidiaProprietary = 4;
constexpr u32 DriverMesaTurnip = 28;

// An interpolation override: set, only a first character '1' counts.
bool EnvOverride(const char* name, bool fallback) {
    const char* value = std::getenv(name);
    return value == nullptr ? fallback : value[0] == '1';
}

// How many bytes behind code are guest memory, up to what the binary-info
// search may read.
u64 ReadableCodeBytes(const u32* code) {
    // The extra record size lets a record that begins 0x10000 bytes into the code still be read
    // whole.
    constexpr u64 SearchBytes = 0x10000 + sizeof(AmdGpu::BinaryInfo);
    return AmdGpu::GuestMemory::ReadableBytes(reinterpret_cast<VAddr>(code), SearchBytes);
}

} // namespace

Shader::Profile PipelineCache::MakeProfile(const Instance& instance, u32 sparse_page_shift) {
    const auto& vk12 = instance.GetVk12Properties();
    const auto driver = static_cast<u32>(instance.GetDriverID());
    const bool barycentrics = instance.IsFragmentShaderBarycentricSupported();
    // Independence for 32-bit floats alone counts as well as full independence; just eNone gives
    // false.
    const auto independent = [](vk::ShaderFloatControlsIndependence value) {
        return value != vk::ShaderFloatControlsIndependence::eNone;
    };
    // Designated initializers must follow the declaration order of Shader::Profile. The defaults
    // of the two interpolation workarounds exclude each other, one needing barycentrics and the
    // other their absence, but each environment variable overrides its own flag separately. Buffer
    // offsets are needed once the storage alignment exceeds 4: 16 sets the flag, 4 does not.
    return Shader::Profile{
        .max_viewport_width = instance.GetMaxViewportWidth(),
        .max_viewport_height = instance.GetMaxViewportHeight(),
        .max_shared_memory_size = instance.MaxComputeSharedMemorySize(),
        .supported_spirv = 0x10600,
        .subgroup_size = instance.SubgroupSize(),
        .sparse_page_shift = sparse_page_shift,
        .support_int8 = instance.IsShaderInt8Supported(),
        .support_int16 = instance.IsShaderInt16Supported(),
        .support_int64 = instance.IsShaderInt64Supported(),
        .support_float16 = instance.IsShaderFloat16Supported(),
        .support_float64 = instance.IsShaderFloat64Supported(),
        .supports_denorm_behavior_independence = independent(vk12.denormBehaviorIndependence),
        .supports_rounding_mode_independence = independent(vk12.roundingModeIndependence),
        .support_fp16_denorm_preserve = vk12.shaderDenormPreserveFloat16 != 0,
        .support_fp16_denorm_flush = vk12.shaderDenormFlushToZeroFloat16 != 0,
        .support_fp16_round_to_zero = vk12.shaderRoundingModeRTZFloat16 != 0,
        .support_fp32_denorm_preserve = vk12.shaderDenormPreserveFloat32 != 0,
        .support_fp32_denorm_flush = vk12.shaderDenormFlushToZeroFloat32 != 0,
        .support_fp32_round_to_zero = vk12.shaderRoundingModeRTZFloat32 != 0,
        .support_fp64_denorm_preserve = vk12.shaderDenormPreserveFloat64 != 0,
        .support_fp64_denorm_flush = vk12.shaderDenormFlushToZeroFloat64 != 0,
        .support_fp64_round_to_zero = vk12.shaderRoundingModeRTZFloat64 != 0,
        .support_fp16_signed_zero_inf_nan_preserve =
            vk12.shaderSignedZeroInfNanPreserveFloat16 != 0,
        .support_fp32_signed_zero_inf_nan_preserve =
            vk12.shaderSignedZeroInfNanPreserveFloat32 != 0,
        .support_fp64_signed_zero_inf_nan_preserve =
            vk12.shaderSignedZeroInfNanPreserveFloat64 != 0,
        .supports_image_load_store_lod = instance.IsImageLoadStoreLodSupported(),
        .supports_native_cube_calc = instance.IsAmdGcnShaderSupported(),
        .supports_trinary_minmax = instance.IsAmdShaderTrinaryMinMaxSupported(),
        .supports_buffer_fp32_atomic_min_max = instance.IsShaderAtomicFloatBuffer32MinMaxSupported(),
        .supports_image_fp32_atomic_min_max = instance.IsShaderAtomicFloatImage32MinMaxSupported(),
        .supports_buffer_int64_atomics = instance.IsBufferInt64AtomicsSupported(),
        .supports_shared_int64_atomics = instance.IsSharedInt64AtomicsSupported(),
        .supports_workgroup_explicit_memory_layout =
            instance.IsWorkgroupMemoryExplicitLayoutSupported(),
        .supports_amd_shader_explicit_vertex_parameter =
            instance.IsAmdShaderExplicitVertexParameterSupported(),
        .supports_fragment_shader_barycentric = barycentrics,
        .supports_shader_subgroup_clock = instance.IsShaderSubgroupClockSupported(),
        .has_broken_spirv_clamp = false,
        .lower_left_origin_mode = false,
        .needs_manual_interpolation = EnvOverride(
            "ZOV_MANUAL_INTERP", barycentrics && driver == DriverNvidiaProprietary),
        .needs_integer_interpolation_fix = EnvOverride(
            "ZOV_INTERP_INT_FIX", !barycentrics && driver == DriverNvidiaProprietary),
        .needs_lds_barriers = driver == DriverNvidiaProprietary || driver == DriverMesaTurnip,
        .needs_buffer_offsets = instance.StorageMinAlignment() > 4,
        .needs_unorm_fixup = driver == DriverMesaTurnip,
        .needs_clip_distance_emulation = driver == DriverNvidiaProprietary,
        .supports_shader_stencil_export = instance.IsShaderStencilExportSupported(),
    };
}

// The heap, profile and key capabilities are built from the instance and scheduler members, so the
// class must go on declaring those two first.
PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             AmdGpu::Liverpool* liverpool_, u32 sparse_page_shift)
    : instance{instance_}, scheduler{scheduler_}, liverpool{liverpool_},
      desc_heap{instance, scheduler.GetWorkSemaphore(), DescriptorHeapSizes,
                DescriptorSetsPerPool},
      profile{MakeProfile(instance, sparse_page_shift)}, key_caps{KeyCaps::Of(instance)} {
    // Without a Liverpool the selection has no registers, and RefreshGraphicsKey must not be given
    // it, since it dereferences them at once.
    sel.regs = liverpool != nullptr ? &liverpool->regs : nullptr;
    // The translator reads fetch subroutines where the guest's user data
    // points: only through pages that can be read.
    Shader::Gcn::SetGuestRangeCheck([](VAddr address, u64 size) {
        return runtime_guest_accessible(address, size, GuestAccess::Read);
    });
    program_cache.max_load_factor(MaxLoadFactor);
    compute_pipelines.max_load_factor(MaxLoadFactor);
    graphics_pipelines.max_load_factor(MaxLoadFactor);
    // The driver cache has to exist before WarmUp, which builds pipelines from the disk records.
    pipeline_cache = DriverCache::CreateNativeCache(instance.GetDevice(),
                                                    DriverCache::Identity::Of(instance));
    WarmUp();
    // Joining the registry after the warm-up keeps a half-loaded cache out of SaveAllForShutdown.
    Register();
    static std::once_flag shutdown_save;
    // One hook serves every cache, as the function it installs goes through all live ones; later
    // constructions leave it alone.
    std::call_once(shutdown_save, [] { Frontend::SetShutdownSave(&SaveAllForShutdown); });
}

// Pipelines before the programs whose modules they were made of; every
// module before the device that made them.
PipelineCache::~PipelineCache() {
    // Leaving the registry also saves, so it comes first, while the driver cache and the programs
    // still exist.
    Unregister();
    sel.fetch_shader.reset();
    graphics_pipelines.clear();
    compute_pipelines.clear();
    DestroyPrograms();
    pipeline_cache.reset();
}

// Fills the slot of the logical stage in place and returns a reference to it. The next call for
// the same logical stage on this selection overwrites what the reference shows.
const Shader::RuntimeInfo& PipelineCache::BuildRuntimeInfo(PipelineSelection& selection,
                                                           Shader::HwStage hw, Shader::SwStage sw) {
    Shader::RuntimeInfo& info = selection.runtime_infos[static_cast<size_t>(sw)];
    // hull_info is null until the hull stage of this draw is bound. Stages that depend on it must
    // therefore be bound after the hull stage, as the tessellation cases of RefreshGraphicsStages
    // do.
    const RuntimeInfoFacts facts{
        .profile = &profile,
        .depth_clip_control = instance.IsDepthClipControlSupported(),
        .early_z = IsEarlyZAllowed(),
        .hull_info =
            selection.infos[static_cast<size_t>(Shader::SwStage::TessellationControl)],
    };
    // Compute registers come from the Liverpool and not from the selection, so a compute stage
    // needs a non-null liverpool.
    const AmdGpu::ComputeProgram* compute =
        hw == Shader::HwStage::Compute ? &liverpool->GetCsRegs() : nullptr;
    FillRuntimeInfo(info, hw, sw, selection, compute, facts);
    // With a geometry stage on, the hardware vertex slot holds the copy shader. It is handed over
    // here as part of the geometry stage's runtime info, and the geometry cases of
    // RefreshGraphicsStages do not bind HwStage::Vertex themselves.
    if (hw == Shader::HwStage::Geometry) {
        SetCopyShader(info.hw.gs, *selection.regs);
    }
    return info;
}

// The search is limited to the readable bytes behind the code, so a program near the end of mapped
// memory does not make it run into an unmapped page.
const AmdGpu::BinaryInfo& PipelineCache::BinaryInfoOf(VAddr code) {
    const auto* words = reinterpret_cast<const u32*>(code);
    return AmdGpu::SearchBinaryInfo(words, ReadableCodeBytes(words));
}

void PipelineCache::SetCopyShader(Shader::HwGeometryRuntimeInfo& gs, const AmdGpu::Regs& regs) {
    const AmdGpu::ShaderProgram& vs = regs.vs_program;
    const VAddr address = ProgramAddress(vs.address_lo, vs.address_hi);
    const auto* code = reinterpret_cast<const u32*>(address);
    const AmdGpu::BinaryInfo& binary = BinaryInfoOf(address);
    // The record gives the length in bytes while the span counts words: 256 bytes make 64 words.
    gs.vs_copy = {code, binary.length / sizeof(u32)};
    gs.vs_copy_hash = binary.shader_hash;
    DumpShader(gs.vs_copy, gs.vs_copy_hash, Shader::HwStage::Vertex, 0, "copy.bin");
}

ProgramResult PipelineCache::GetProgram(PipelineSelection& selection, Shader::HwStage hw,
                                        Shader::SwStage sw, const Shader::ShaderParams& params,
                                        Shader::Backend::Bindings& bindings) {
    // The selection keeps it until the next stage of this draw is bound.
    const Shader::RuntimeInfo& runtime_info = BuildRuntimeInfo(selection, hw, sw);
    // Workers leave before unusable_shaders and the compile path. Those sets have no lock and
    // belong to the processing thread.
    if (selection.worker != nullptr) {
        return GetWorkerProgram(program_cache, programs_mutex, *selection.worker, hw, params,
                                runtime_info, profile, bindings);
    }
    if (unusable_shaders.contains(params.hash)) {
        return {};
    }
    // The exception can come out of a translation deep in the compile path. A program that throws
    // while CompileProgram translates it has not entered the map yet, so no partial entry stays
    // behind.
    try {
        return GetProcessingProgram(hw, sw, params, runtime_info, bindings);
    } catch (const Shader::ResourceListFull&) {
        // Remembering the hash makes later draws return early instead of translating and throwing
        // again. The empty result has a null module, which BindStage turns into Failed.
        unusable_shaders.insert(params.hash);
        LOG_ERROR("Render.Vulkan", "Shader {} {:#x} needs more resources than a stage holds",
                  hw, params.hash);
        return {};
    }
}

// Finds the permutation that fits the current descriptors or compiles one. All permutations of a
// program share program.info, so the returned pointer shows the state of the latest request and
// not a snapshot of this one.
ProgramResult PipelineCache::GetProcessingProgram(Shader::HwStage hw, Shader::SwStage sw,
                                                  const Shader::ShaderParams& params,
                                                  const Shader::RuntimeInfo& runtime_info,
                                                  Shader::Backend::Bindings& bindings) {
    // No lock is needed to read here, because this same thread is the one that adds programs.
    const auto it = program_cache.find(params.hash);
    if (it == program_cache.end()) {
        return CompileProgram(hw, sw, params, runtime_info, bindings);
    }
    Program& program = *it.value();
    // CompileProgram sets the template itself, so this serves a program that entered the map
    // without one. The copy is taken before the lines below put this draw's address and user data
    // into info, and it is made outside the lock to keep workers waiting only for the pointer
    // move.
    if (!program.info_template) {
        auto copy = std::make_unique<Shader::Info>(program.info);
        std::scoped_lock lock{programs_mutex};
        program.info_template = std::move(copy);
    }
    // The same code can be used again at another address and with other user data. Both must be
    // current before the specialization reads descriptors through them.
    program.info.pgm_base = params.Base();
    program.info.user_data = params.user_data;
    Shader::StageSpecialization spec;
    // This leaves bindings at the start of the stage. A hit advances them with AddBindings below,
    // a miss through CompileModule; doing neither would make the next stage reuse this one's
    // numbers.
    if (!FillStageUnbound(program.info, runtime_info, profile, bindings, spec)) {
        ReportFault(hw, params.hash);
        return {};
    }
    const auto matches = [&spec](const Program::Module& module) { return module.spec == spec; };
    size_t perm_idx = program.modules.size();
    // Consecutive draws often repeat a state, so the last match is tried before the linear search.
    if (program.last_used < program.modules.size() && matches(program.modules[program.last_used])) {
        perm_idx = program.last_used;
    } else {
        // When nothing matches, the index equals the module count, which is also the position the
        // new permutation takes. With three modules a miss gives 3, and both the hash and the
        // compile below use that 3. Modules must keep their positions, since pipeline keys hold
        // hashes made from them.
        perm_idx = static_cast<size_t>(std::ranges::find_if(program.modules, matches) -
                                       program.modules.begin());
    }
    const u64 perm_hash = Common::HashCombine(params.hash, perm_idx);
    if (perm_idx < program.modules.size()) {
        program.last_used = perm_idx;
        program.info.AddBindings(bindings);
        return {&program.info, program.modules[perm_idx].module,
                std::move(spec.fetch_shader_data), perm_hash};
    }
    // A state the program was not compiled for: a new permutation from a fresh
    // translation; the program keeps the Info of its first one.
    Shader::Info fresh{hw, sw, params};
    // CompileModule may change its runtime info, so it gets a copy and the selection's own stays
    // as the registers gave it.
    Shader::RuntimeInfo compile_info = runtime_info;
    u64 spirv_hash = 0;
    const vk::ShaderModule module =
        CompileModule(fresh, compile_info, params.code, perm_idx, bindings, spirv_hash);
    RegisterShaderMeta(program.info, spec.fetch_shader_data, spec, perm_hash, perm_idx,
                       spirv_hash);
    ProgramResult result{&program.info, module, spec.fetch_shader_data, perm_hash};
    // The lock covers the append alone, so workers can go on looking up during the long compile.
    // The result was built earlier because the append moves spec away.
    std::scoped_lock lock{programs_mutex};
    program.AddPermut(module, std::move(spec));
    return result;
}

// Compiles the first permutation of an unknown program. The module comes before the specialization
// here, because the translation is what fills program->info with the resources a specialization
// describes.
ProgramResult PipelineCache::CompileProgram(Shader::HwStage hw, Shader::SwStage sw,
                                            const Shader::ShaderParams& params,
                                            const Shader::RuntimeInfo& runtime_info,
                                            Shader::Backend::Bindings& bindings) {
    auto program = std::make_unique<Program>(hw, sw, params);
    // CompileModule advances bindings, but the specialization must describe the stage from where
    // it began. Later lookups compare against one made at that point, so using the advanced value
    // would make them miss.
    const Shader::Backend::Bindings start = bindings;
    Shader::RuntimeInfo compile_info = runtime_info;
    u64 spirv_hash = 0;
    const vk::ShaderModule module =
        CompileModule(program->info, compile_info, params.code, 0, bindings, spirv_hash);
    Shader::StageSpecialization spec;
    // On a fault the module has no owner yet and is destroyed by hand. The program is dropped
    // without entering the map, so a later draw compiles it afresh.
    if (!FillStageUnbound(program->info, runtime_info, profile, start, spec)) {
        instance.GetDevice().destroyShaderModule(module);
        ReportFault(hw, params.hash);
        return {};
    }
    const u64 perm_hash = Common::HashCombine(params.hash, 0);
    RegisterShaderMeta(program->info, spec.fetch_shader_data, spec, perm_hash, 0, spirv_hash);
    ProgramResult result{&program->info, module, spec.fetch_shader_data, perm_hash};
    program->AddPermut(module, std::move(spec));
    program->info_template = std::make_unique<Shader::Info>(program->info);
    std::scoped_lock lock{programs_mutex};
    // Publishing comes last, so a worker finds either no program or one with its module and
    // template in place. The map holds a pointer, so result.info stays valid after the move and
    // when the table grows.
    program_cache.emplace(params.hash, std::move(program));
    return result;
}

void PipelineCache::ReportFault(Shader::HwStage hw, u64 hash) {
    // The insertion succeeds once per hash, which keeps a shader that faults on every draw from
    // flooding the log.
    if (fault_reported.insert(hash).second) {
        LOG_ERROR("Render.Vulkan",
                  "Shader {} {:#x}: its descriptors fault in guest memory; the stage is skipped",
                  hw, hash);
    }
}

} // namespace Vulkan
