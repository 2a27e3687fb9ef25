// The last draw's pipeline, reused while nothing its key was made of
// changed: the registers (through their checksum), each stage's program and
// flat user-data buffer, and the fetch subroutine's words and the V#s it
// loads, which lie behind user-data pointers outside the flat buffer.

#include <algorithm>
#include <cstring>

#include "runtime_guest_pointer.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_program.h"
#include "video_core/renderer_vulkan/vk_stage_runtime_info.h"

namespace Vulkan {

namespace {

// VGT_SHADER_STAGES_EN of a draw of a vertex and a pixel stage only.
constexpr u32 StagesVsPs = 0;

// Serves both guarded functions. CompareFetch only reads last, while ReadFetch fills it; same
// means "unchanged" for the first and "read to the end" for the second.
struct FetchRead {
    const Shader::Info* vs;
    PipelineCache::LastDraw* last;
    bool same;
};

// Under the recovery point: the fetch words and V#s are guest memory.
[[gnu::noinline]] void CompareFetch(void* context) {
    auto& read = *static_cast<FetchRead*>(context);
    const PipelineCache::LastDraw& last = *read.last;
    const std::vector<u32>& words = last.fetch_words;
    const u32* code = Shader::Gcn::GetFetchShaderCode(*read.vs, read.vs->fetch_shader_sgpr_base);
    // The address is compared first, so identical words at another address count as a change. The
    // range is checked again because memory readable when the memo was made may no longer be.
    read.same = code == last.fetch_code &&
                Shader::Gcn::IsGuestRangeReadable(reinterpret_cast<VAddr>(code),
                                                  words.size() * 4) &&
                std::memcmp(code, words.data(), words.size() * 4) == 0;
    for (size_t i = 0; read.same && i < last.attributes.size(); ++i) {
        const AmdGpu::Buffer sharp = last.attributes[i].GetSharp(*read.vs);
        read.same = std::memcmp(&sharp, &last.vsharps[i], sizeof(sharp)) == 0;
    }
}

// Takes the number of words and V#s from the vectors' sizes, so RememberLastDraw must size them
// first. That also spares growing them here, where a fault would abandon the work midway.
[[gnu::noinline]] void ReadFetch(void* context) {
    auto& read = *static_cast<FetchRead*>(context);
    PipelineCache::LastDraw& last = *read.last;
    const u32* code = Shader::Gcn::GetFetchShaderCode(*read.vs, read.vs->fetch_shader_sgpr_base);
    std::vector<u32>& words = last.fetch_words;
    if (!Shader::Gcn::IsGuestRangeReadable(reinterpret_cast<VAddr>(code), words.size() * 4)) {
        return;
    }
    last.fetch_code = code;
    std::copy_n(code, words.size(), words.begin());
    for (size_t i = 0; i < last.attributes.size(); ++i) {
        last.vsharps[i] = last.attributes[i].GetSharp(*read.vs);
    }
    // Set only after the last read, so an unreadable range or a read cut short leaves it false.
    read.same = true;
}

} // namespace

const GraphicsPipeline* PipelineCache::TryLastDraw(DrawIndirectParams params) {
    const LastDraw& last = last_draw;
    // The null test comes first and also covers a missing liverpool: RememberLastDraw refuses to
    // build a memo without one. A changed count of unusable shaders, say 3 then 4, sends the draw
    // through the full key again.
    if (last.pipeline == nullptr || liverpool->gfx_reg_checksum != last.reg_checksum ||
        params.vertex_sgpr_offset != last.params.vertex_sgpr_offset ||
        params.instance_sgpr_offset != last.params.instance_sgpr_offset ||
        unusable_shaders.size() != last.unusable) {
        return nullptr;
    }
    for (const LastDraw::Stage& stage : last.stages) {
        const AmdGpu::ShaderProgram& record = ProgramForStage(*sel.regs, stage.hw);
        const VAddr address = ProgramAddress(record.address_lo, record.address_hi);
        if (address != stage.address || BinaryInfoOf(address).shader_hash != stage.hash) {
            return nullptr;
        }
        Shader::Info& info = stage.program->info;
        // Written before the refresh, which works from this info. The vertex info is also the one
        // last.vs points to, so this loop must finish before CompareFetch follows its user data.
        info.pgm_base = address;
        info.user_data = record.user_data;
        if (!RefreshFlatGuarded(info) || info.flattened_ud_buf != stage.flat) {
            return nullptr;
        }
    }
    if (last.vs != nullptr) {
        FetchRead read{last.vs, &last_draw, false};
        if (!runtime_guest_guarded(&CompareFetch, &read) || !read.same) {
            return nullptr;
        }
    }
    return last.pipeline;
}

// Records what TryLastDraw will compare, but leaves setting the pipeline to GetGraphicsPipeline.
// Returning false halfway may leave mixed fields, which does no harm while last_draw.pipeline is
// null.
bool PipelineCache::RememberLastDraw(DrawIndirectParams params) {
    LastDraw& last = last_draw;
    // Tessellation constants and a geometry stage's copy shader are read
    // from memory the memo does not compare.
    if (liverpool == nullptr || sel.regs->stage_enable != StagesVsPs) {
        return false;
    }
    last.stages.clear();
    const std::pair<Shader::HwStage, Shader::SwStage> stages[] = {
        {Shader::HwStage::Fragment, Shader::SwStage::Fragment},
        {Shader::HwStage::Vertex, Shader::SwStage::Vertex}};
    for (const auto& [hw, sw] : stages) {
        const Shader::Info* info = sel.infos[static_cast<size_t>(sw)];
        // An absent stage is left out rather than refused: a draw with no fragment info records
        // the vertex stage alone.
        if (info == nullptr) {
            continue;
        }
        // The memo keeps a bare pointer to the program, so the info must be the one inside the
        // program cache's own entry; a mere copy with the same hash is refused.
        const auto it = program_cache.find(info->pgm_hash);
        if (it == program_cache.end() || &it->second->info != info) {
            return false;
        }
        LastDraw::Stage& stage = last.stages.emplace_back();
        stage.program = it->second.get();
        stage.hw = hw;
        stage.address = info->pgm_base;
        stage.hash = info->pgm_hash;
        stage.flat.assign(info->flattened_ud_buf.begin(), info->flattened_ud_buf.end());
    }
    // Null makes TryLastDraw skip the fetch comparison. It is reset here so that no earlier draw's
    // vertex info lingers, and set again only once ReadFetch has succeeded.
    last.vs = nullptr;
    const Shader::Info* vs = sel.infos[static_cast<size_t>(Shader::SwStage::Vertex)];
    if (vs != nullptr && vs->has_fetch_shader) {
        // A subroutine that did not parse may parse once rewritten.
        if (!sel.fetch_shader) {
            return false;
        }
        last.attributes.assign(sel.fetch_shader->attributes.begin(),
                               sel.fetch_shader->attributes.end());
        last.vsharps.resize(last.attributes.size());
        // The size is in bytes and the vector holds 32-bit words: 64 bytes become 16 entries.
        last.fetch_words.resize(sel.fetch_shader->size / 4);
        FetchRead read{vs, &last, false};
        if (!runtime_guest_guarded(&ReadFetch, &read) || !read.same) {
            return false;
        }
        last.vs = vs;
    }
    last.reg_checksum = liverpool->gfx_reg_checksum;
    last.params = params;
    last.unusable = unusable_shaders.size();
    return true;
}

} // namespace Vulkan
