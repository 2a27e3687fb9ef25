// The lookups of the processing thread: a draw's graphics pipeline (through
// a prepared draw's key when it still matches), a dispatch's compute
// pipeline, and the process-wide registry of live caches.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "runtime_guest_pointer.h"
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_compile_stats.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_stage_runtime_info.h"

namespace Vulkan {

namespace {

// VGT_SHADER_STAGES_EN: tessellation is never prepared ahead.
constexpr u32 HsEnable = 2;
// PreparedDraw::state of a draw ready to use.
constexpr u32 PreparedState = 1;

// Every live cache in construction order.
struct CacheRegistry {
    // Held for the whole of Register, Unregister and SaveAllForShutdown, their Sync calls
    // included. Sync must therefore not call back into one of the three: this mutex cannot be
    // locked twice by the same thread.
    std::mutex mutex;
    // Plain pointers, not owned. A cache has to leave through Unregister before it is destroyed,
    // or SaveAllForShutdown would call Sync on a dead object.
    std::vector<PipelineCache*> caches;
};

CacheRegistry& Registry() {
    // Never destroyed: the shutdown save may run while statics go away.
    static auto* const registry = new CacheRegistry;
    return *registry;
}

// A primitive type without a Vulkan topology (a line loop, or a value the
// hardware does not define) is not drawn, with one warning per value: its
// conversion would stop the process. None is dropped quietly, as the draw
// filter drops it.
bool HasTopology(u32 primitive_type) {
    const auto type = static_cast<AmdGpu::PrimitiveType>(primitive_type);
    if (LiverpoolToVK::TryPrimitiveType(type)) {
        return true;
    }
    // One flag for each value from 0 to 62; 63 and everything above share the last one, which
    // keeps the index in range. If 70 and then 200 arrive, both use flag 63 and only 70 is logged.
    static std::array<std::atomic<bool>, 64> warned{};
    // None is tested first, so it neither logs nor sets a flag. The exchange sets the flag and
    // returns its old value in one step, so two threads meeting the same value cannot both log it;
    // relaxed order is enough because the flag publishes no other data.
    if (type != AmdGpu::PrimitiveType::None &&
        !warned[std::min<u32>(primitive_type, 63)].exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING("Render.Vulkan", "Draws of primitive type {} are skipped: it has no topology",
                    primitive_type);
    }
    return false;
}

// Carries the arguments and the result through the single void pointer that runtime_guest_guarded
// hands on.
struct PreparedFetchRead {
    const GraphicsPipeline* pipeline;
    const VideoCore::PreparedDraw* prepared;
    bool same;
};

// Under the recovery point: the fetch subroutine and the V#s lie in guest
// memory.
[[gnu::noinline]] void ComparePreparedFetch(void* context) {
    auto& read = *static_cast<PreparedFetchRead*>(context);
    const VideoCore::PreparedDraw& prepared = *read.prepared;
    const auto& fetch = read.pipeline->GetFetchShader();
    const size_t count = fetch ? fetch->attributes.size() : 0;
    // The shapes are compared before guest memory is read. Equal counts also keep the V# loop
    // below within the entries the prepared draw filled.
    read.same = count == prepared.num_vertex_sharps &&
                fetch.has_value() == (prepared.num_fetch_words != 0);
    // The result is already final here: true when neither side has a fetch subroutine, false when
    // the shapes differ.
    if (!fetch || !read.same) {
        return;
    }
    const Shader::Info& vertex = read.pipeline->GetStage(Shader::SwStage::Vertex);
    const u32* code = Shader::Gcn::GetFetchShaderCode(vertex, vertex.fetch_shader_sgpr_base);
    // Widened before the multiplication so that it cannot wrap at 32 bits; 12 words give 48 bytes.
    const u64 bytes = u64{prepared.num_fetch_words} * 4;
    read.same = code != nullptr &&
                Shader::Gcn::IsGuestRangeReadable(reinterpret_cast<VAddr>(code), bytes) &&
                std::memcmp(code, prepared.fetch_words, bytes) == 0;
    // Stops at the first V# that differs, and does not start at all when the subroutine's words
    // differed.
    for (size_t i = 0; read.same && i < count; ++i) {
        const AmdGpu::Buffer sharp = fetch->attributes[i].GetSharp(vertex);
        read.same = std::memcmp(&sharp, &prepared.vertex_sharps[i], sizeof(sharp)) == 0;
    }
}

} // namespace

void PipelineCache::Register() {
    CacheRegistry& registry = Registry();
    std::scoped_lock lock{registry.mutex};
    registry.caches.push_back(this);
}

void PipelineCache::Unregister() {
    CacheRegistry& registry = Registry();
    std::scoped_lock lock{registry.mutex};
    // Erased before Sync so that empty() tells whether this was the last cache. With A and B
    // registered, A leaving calls Sync(false) and B leaving calls Sync(true).
    std::erase(registry.caches, this);
    // The disk store is shared: the last cache to go closes it.
    Sync(registry.caches.empty());
}

// Returns a copy taken under the lock, so the caller's values belong together even while the
// progress moves on.
PrecacheProgress PipelineCache::GetPrecacheProgress() {
    std::scoped_lock lock{progress_mutex};
    return precache_progress;
}

void PipelineCache::SaveAllForShutdown() {
    CacheRegistry& registry = Registry();
    std::scoped_lock lock{registry.mutex};
    // Only the last index passes true, as closing the shared store earlier would cut off the
    // caches after it: three caches get false, false, true. The lock keeps the list from changing
    // during the loop.
    for (size_t i = 0; i < registry.caches.size(); ++i) {
        registry.caches[i]->Sync(i + 1 == registry.caches.size());
    }
}

// The checks run from cheap to costly: state and checksum, each stage's program and flat buffer,
// the key's lookup, then the fetch subroutine in guest memory. A null result is no error;
// GetGraphicsPipeline goes on to the last draw and then to the full key.
const GraphicsPipeline* PipelineCache::TryPreparedPipeline(const VideoCore::PreparedDraw& prepared) {
    const u64 checksum = liverpool != nullptr ? liverpool->gfx_reg_checksum : 0;
    // The state is loaded first, with acquire order, because the other fields may be read only
    // once it says the draw is ready. The bound on num_stages protects the indexing of stages
    // below.
    if (prepared.state.load(std::memory_order_acquire) != PreparedState ||
        prepared.reg_checksum != checksum || prepared.num_stages > prepared.stages.size()) {
        return nullptr;
    }
    for (u32 i = 0; i < prepared.num_stages; ++i) {
        const PreparedStage& stage = prepared.stages[i];
        if (stage.hw_stage > Shader::HwStage::Local) {
            return nullptr;
        }
        const AmdGpu::ShaderProgram& record = ProgramForStage(*sel.regs, stage.hw_stage);
        const VAddr address = ProgramAddress(record.address_lo, record.address_hi);
        // A zero address is refused before BinaryInfoOf is asked about it.
        if (address == 0 || BinaryInfoOf(address).shader_hash != stage.hash) {
            return nullptr;
        }
        // An equal hash is not enough: the cache must still hold the very program object the
        // preparation used.
        const auto it = program_cache.find(stage.hash);
        if (it == program_cache.end() || it->second.get() != stage.program) {
            return nullptr;
        }
        Shader::Info& info = it.value()->info;
        // Both fields must be current before RefreshFlatGuarded rebuilds the flat buffer from this
        // info. The info belongs to the cached program, so the writes stay even when a later check
        // fails.
        info.pgm_base = address;
        info.user_data = record.user_data;
        // The sizes are compared before the contents, which keeps memcmp inside both buffers.
        // Sizes count 32-bit words, so 16 words compare 64 bytes.
        if (!RefreshFlatGuarded(info) || address != stage.pgm_base ||
            info.flattened_ud_buf.size() != stage.flat_size ||
            (stage.flat_size != 0 &&
             std::memcmp(info.flattened_ud_buf.data(), stage.flat, stage.flat_size * 4) != 0)) {
            return nullptr;
        }
    }
    // A plain find, so a miss leaves no empty entry behind that PipelineOfKey would later take for
    // a finished pipeline.
    const auto it = graphics_pipelines.find(prepared.key);
    if (it == graphics_pipelines.end()) {
        return nullptr;
    }
    // The key and the vertex inputs were worked out from this subroutine
    // and these V#s.
    PreparedFetchRead read{it->second.get(), &prepared, false};
    // The guard's result comes first: a read cut short can leave same at true from the earlier
    // shape check.
    if (!runtime_guest_guarded(&ComparePreparedFetch, &read) || !read.same) {
        return nullptr;
    }
    return it->second.get();
}

const GraphicsPipeline* PipelineCache::GetGraphicsPipeline(DrawIndirectParams params,
                                                           const VideoCore::PreparedDraw* prepared) {
    // Cleared on every call, so afterwards it is set only if the returned pipeline came through
    // that prepared draw.
    used_prepared = nullptr;
    if (!HasTopology(sel.regs->primitive_type)) {
        return nullptr;
    }
    if (prepared != nullptr) {
        if (const GraphicsPipeline* pipeline = TryPreparedPipeline(*prepared)) {
            used_prepared = prepared;
            return pipeline;
        }
    }
    if (const GraphicsPipeline* pipeline = TryLastDraw(params)) {
        ++last_draw_hits;
        return pipeline;
    }
    // Switches the memo off before its fields are rewritten. If the key cannot be built, it stays
    // off and the next TryLastDraw misses at once.
    last_draw.pipeline = nullptr;
    sel.draw_indirect_params = params;
    if (!RefreshGraphicsKey(sel)) {
        return nullptr;
    }
    // Kept before the pipeline's creation takes the fetch record from sel.
    const bool remember = RememberLastDraw(params);
    const GraphicsPipeline* pipeline = PipelineOfKey();
    // Set last, when the rest of the memo is complete, because TryLastDraw takes a non-null
    // pointer as proof that the other fields are valid.
    last_draw.pipeline = remember ? pipeline : nullptr;
    return pipeline;
}

const GraphicsPipeline* PipelineCache::PipelineOfKey() {
    // One lookup both finds and inserts. A new entry holds a null pointer until the creation below
    // fills it.
    auto [it, inserted] = graphics_pipelines.try_emplace(sel.graphics_key);
    if (!inserted) {
        return it->second.get();
    }
    const u64 hash = sel.graphics_key.Hash();
    LOG_INFO("Render.Vulkan", "Compiling graphics pipeline {:#x}", hash);
    const CompileTimer timer;
    GraphicsPipeline::SerializationSupport support;
    std::scoped_lock lock{native_cache_mutex};
    it.value() = std::make_unique<GraphicsPipeline>(
        instance, scheduler, desc_heap, profile, sel.graphics_key, *pipeline_cache, sel.infos,
        sel.runtime_infos, sel.fetch_shader, sel.modules, support, false);
    RegisterPipelineData(sel.graphics_key, hash, support);
    // An optional whose content was moved out still reports a value, so it is emptied explicitly;
    // RememberLastDraw tests it.
    sel.fetch_shader.reset();
    return it->second.get();
}

bool PipelineCache::PrepareGraphicsPipeline(PipelineSelection& selection) {
    if (Bit(selection.regs->stage_enable, HsEnable)) {
        return false;
    }
    // Only the key is worked out, in the caller's selection; no pipeline is looked up or created.
    // The worker's failed flag is read after the refresh so that a failure during it counts.
    return RefreshGraphicsKey(selection) && !selection.worker->failed;
}

// Uses slot 0 of the same sel the draws use and replaces its fetch shader, so sel no longer
// describes the last draw afterwards. GetGraphicsPipeline refreshes sel before PipelineOfKey reads
// it.
const Shader::Info* PipelineCache::RefreshComputeKey() {
    const AmdGpu::ComputeProgram& cs = liverpool->GetCsRegs();
    const VAddr address = ProgramAddress(cs.address_lo, cs.address_hi);
    const AmdGpu::BinaryInfo& binary = BinaryInfoOf(address);
    const Shader::ShaderParams params{
        .user_data = cs.user_data,
        .code = {reinterpret_cast<const u32*>(address), binary.length / sizeof(u32)},
        .hash = binary.shader_hash,
    };
    Shader::Backend::Bindings bindings{};
    ProgramResult result =
        GetProgram(sel, Shader::HwStage::Compute, Shader::SwStage::Compute, params, bindings);
    sel.infos[0] = result.info;
    sel.modules[0] = result.module;
    sel.fetch_shader = std::move(result.fetch_shader);
    compute_key = ComputePipelineKey{result.perm_hash};
    return result.info;
}

const ComputePipeline* PipelineCache::GetComputePipeline() {
    // Has to run first, as it sets both sel.modules[0] and compute_key, which are read below.
    const Shader::Info* info = RefreshComputeKey();
    // A compute shader that cannot be translated has no pipeline.
    if (info == nullptr || sel.modules[0] == VK_NULL_HANDLE) {
        return nullptr;
    }
    // Reached only with a usable module, so a failed translation leaves no null entry in the map.
    auto [it, inserted] = compute_pipelines.try_emplace(compute_key);
    if (!inserted) {
        return it->second.get();
    }
    LOG_INFO("Render.Vulkan", "Compiling compute pipeline {:#x}", compute_key.value);
    const CompileTimer timer;
    ComputePipeline::SerializationSupport support;
    // The same mutex as in PipelineOfKey: both creations work on pipeline_cache and must take
    // turns.
    std::scoped_lock lock{native_cache_mutex};
    it.value() = std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile,
                                                   *pipeline_cache, compute_key, *info,
                                                   sel.modules[0], support, false);
    RegisterPipelineData(compute_key, support);
    return it->second.get();
}

} // namespace Vulkan
