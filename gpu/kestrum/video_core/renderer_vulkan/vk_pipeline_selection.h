#pragma once

// The working state of one pipeline-key computation and of one
// draw-preparation worker. The processing thread owns the cache's own
// selection; each worker owns one selection and one PrepWorker and writes
// only its own copies of shader Infos.

#include <array>
#include <optional>
#include <unordered_map>

#include <boost/container/static_vector.hpp>
#include <vulkan/vulkan_core.h>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

class Program;

// The user-data registers that receive an indirect draw's vertex and
// instance offsets; both zero for a direct draw.
struct DrawIndirectParams {
    u16 vertex_sgpr_offset = 0;
    u32 instance_sgpr_offset = 0;
};

struct PrepWorker {
    struct Stage {
        const Program* program = nullptr;
        u64 hash = 0; // guest program hash
        Shader::HwStage hw_stage = Shader::HwStage::Fragment;
        u64 pgm_base = 0;
        const std::vector<u32>* flat = nullptr; // the worker Info's flat buffer
    };

    // The worker's own Info per program, made from the program's template.
    std::unordered_map<const Program*, Shader::Info> infos;
    boost::container::static_vector<Stage, 6> stages;
    // A stage needs compiling or faulted: the draw goes to the processing thread.
    bool failed = false;
};

struct PipelineSelection {
    static constexpr size_t NumStages = static_cast<size_t>(Shader::SwStage::NumLogicalStages);

    const AmdGpu::Regs* regs = nullptr;
    // Per logical stage (index Shader::SwStage); a dispatch uses index 0.
    std::array<Shader::RuntimeInfo, NumStages> runtime_infos{};
    std::array<const Shader::Info*, NumStages> infos{};
    std::array<VkShaderModule, NumStages> modules{};
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    GraphicsPipelineKey graphics_key;
    bool motion = false;
    DrawIndirectParams draw_indirect_params;
    PrepWorker* worker = nullptr; // null on the processing thread
};

} // namespace Vulkan
