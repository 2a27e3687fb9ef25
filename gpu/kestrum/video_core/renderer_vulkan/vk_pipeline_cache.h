#pragma once

// The pipeline cache: turns the GPU state of a draw or dispatch into shader
// modules and pipelines. One processing thread compiles and is the only
// writer of the programs; draw-preparation workers only look programs up.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/vk_program.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {

class Instance;
class Scheduler;

class PipelineCache {
public:
    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool,
                  u32 sparse_page_shift);
    ~PipelineCache();

    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    // The device capabilities that steer shader translation.
    static Shader::Profile MakeProfile(const Instance& instance, u32 sparse_page_shift);

    const Shader::Profile& GetProfile() const {
        return profile;
    }

    // One stage of one draw or dispatch: its Info, module, fetch data and
    // permutation hash; bindings advance past its resources. On a worker
    // (sel.worker set) only existing permutations are found; on the
    // processing thread missing ones are compiled. Empty when the stage
    // cannot be used (on a worker: sel.worker->failed is set).
    ProgramResult GetProgram(PipelineSelection& sel, Shader::HwStage hw, Shader::SwStage sw,
                             const Shader::ShaderParams& params,
                             Shader::Backend::Bindings& bindings);

    // Fills sel.runtime_infos[sw] from the registers.
    const Shader::RuntimeInfo& BuildRuntimeInfo(PipelineSelection& sel, Shader::HwStage hw,
                                                Shader::SwStage sw);

    // Translates, emits and creates one permutation's module; info receives
    // the translation, bindings advance past the emitted resources.
    vk::ShaderModule CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                                   std::span<const u32> code, size_t perm_idx,
                                   Shader::Backend::Bindings& bindings);
    // With ZOV_DUMP_SHADERS on, writes the words to the dump folder.
    void DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage, size_t perm_idx,
                    std::string_view ext);
    static std::string GetShaderName(Shader::HwStage stage, u64 hash,
                                     std::optional<size_t> perm_idx = {});

private:
    ProgramResult GetProcessingProgram(Shader::HwStage hw, Shader::SwStage sw,
                                       const Shader::ShaderParams& params,
                                       const Shader::RuntimeInfo& runtime_info,
                                       Shader::Backend::Bindings& bindings);
    ProgramResult CompileProgram(Shader::HwStage hw, Shader::SwStage sw,
                                 const Shader::ShaderParams& params,
                                 const Shader::RuntimeInfo& runtime_info,
                                 Shader::Backend::Bindings& bindings);
    // The vertex program's copy shader beside a geometry stage.
    void SetCopyShader(Shader::HwGeometryRuntimeInfo& gs, const AmdGpu::Regs& regs);
    // One error line per shader whose descriptors fault even when unbound.
    void ReportFault(Shader::HwStage hw, u64 hash);

    std::mutex native_cache_mutex;
    const Instance& instance;
    Scheduler& scheduler;
    AmdGpu::Liverpool* liverpool;
    DescriptorHeap desc_heap;
    Shader::Profile profile{};
    Shader::Pools pools;
    ProgramMap program_cache;
    std::shared_mutex programs_mutex;
    PipelineSelection sel;
    // Shaders whose resources overflow a stage's lists: never translated again.
    std::unordered_set<u64> unusable_shaders;
    std::unordered_set<u64> fault_reported;
};

} // namespace Vulkan
