#pragma once

// The pipeline cache: turns the GPU state of a draw or dispatch into shader
// modules and pipelines. One processing thread compiles and is the only
// writer of the programs; draw-preparation workers only look programs up.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/container/static_vector.hpp>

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
struct BinaryInfo;
} // namespace AmdGpu

namespace Serialization {
class Archive;
}

namespace VideoCore {
struct PreparedDraw;
}

namespace Vulkan {

class Instance;
class Scheduler;
class GraphicsPipeline;
class ComputePipeline;

// How far the disk cache's preload has come.
struct PrecacheProgress {
    u32 total = 0;
    u32 loaded = 0;
    u32 rejected = 0;
    bool complete = false;
};

// Graphics keys are hashed over all their bytes.
struct GraphicsKeyHash {
    size_t operator()(const GraphicsPipelineKey& key) const noexcept {
        return key.Hash();
    }
};
struct ComputeKeyHash {
    size_t operator()(const ComputePipelineKey& key) const noexcept {
        return key.Hash();
    }
};

class PipelineCache {
public:
    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool,
                  u32 sparse_page_shift);
    ~PipelineCache();

    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    static PrecacheProgress GetPrecacheProgress();
    // Saves every live cache, in construction order.
    static void SaveAllForShutdown();

    // The pipeline of the current draw, or null when it cannot be drawn. A
    // prepared draw whose stages still match the registers gives its key;
    // otherwise the last draw's pipeline is reused while nothing its key was
    // made of changed. Every register write must move the register checksum:
    // the command packets do, a direct write must call
    // Liverpool::NoteDirectRegisterWrite.
    const GraphicsPipeline* GetGraphicsPipeline(DrawIndirectParams params,
                                                const VideoCore::PreparedDraw* prepared);
    // The prepared draw whose key gave the last graphics pipeline, or null.
    const VideoCore::PreparedDraw* UsedPrepared() const {
        return used_prepared;
    }
    // How many draws reused the last draw's pipeline without a key refresh.
    u64 LastDrawHits() const {
        return last_draw_hits;
    }
    // On a draw-preparation worker: true when sel.graphics_key is complete.
    bool PrepareGraphicsPipeline(PipelineSelection& sel);
    // The pipeline of the current dispatch.
    const ComputePipeline* GetComputePipeline();

    // The device capabilities that steer shader translation.
    static Shader::Profile MakeProfile(const Instance& instance, u32 sparse_page_shift);

    // The device facts a pipeline key depends on.
    struct KeyCaps {
        bool tessellation = false;
        bool geometry = false;
        bool dynamic_vertex_input = false;
        bool mixed_depth_samples = false; // AMD or NV mixed samples
        bool mixed_any_samples = false;   // AMD mixed attachment samples
        bool vertex_stores = false;       // vertexPipelineStoresAndAtomics
        static KeyCaps Of(const Instance& instance);
    };
    // Tests run the paths of devices that lack a fact.
    void SetKeyCaps(const KeyCaps& caps) {
        key_caps = caps;
        last_draw.pipeline = nullptr;
    }
    void SetObjectMotionEnabled(bool enabled) {
        object_motion_enabled = enabled;
        last_draw.pipeline = nullptr;
    }

    // What the last draw's key was made of besides the registers.
    struct LastDraw {
        struct Stage {
            Program* program = nullptr;
            Shader::HwStage hw{};
            VAddr address = 0;
            u64 hash = 0; // guest program hash
            std::vector<u32> flat;
        };
        const GraphicsPipeline* pipeline = nullptr; // null: nothing to reuse
        u64 reg_checksum = 0;
        DrawIndirectParams params;
        size_t unusable = 0; // unusable_shaders.size()
        boost::container::static_vector<Stage, 2> stages;
        // The vertex stage's fetch subroutine and the V#s it loads; vs null
        // without one.
        const Shader::Info* vs = nullptr;
        const u32* fetch_code = nullptr;
        std::vector<u32> fetch_words;
        std::vector<Shader::Gcn::VertexAttribute> attributes;
        std::vector<AmdGpu::Buffer> vsharps;
    };

    // Fills sel.graphics_key and the stage records of sel from sel.regs;
    // false when the draw cannot be drawn.
    bool RefreshGraphicsKey(PipelineSelection& sel);
    // Binds the stages of the draw and sets the key's stage hashes, target
    // counts and (without dynamic vertex input) vertex formats.
    bool RefreshGraphicsStages(PipelineSelection& sel);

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
                                   Shader::Backend::Bindings& bindings, u64& spirv_hash);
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

    // The pipeline of a prepared draw when every stage still matches.
    const GraphicsPipeline* TryPreparedPipeline(const VideoCore::PreparedDraw& prepared);
    // The last draw's pipeline when nothing its key read changed.
    const GraphicsPipeline* TryLastDraw(DrawIndirectParams params);
    // Keeps what sel's fresh key was made of; false when the draw's key
    // depends on more than the memo compares.
    bool RememberLastDraw(DrawIndirectParams params);
    // The pipeline of sel.graphics_key, compiled when new.
    const GraphicsPipeline* PipelineOfKey();
    // The compute stage of the current queue's dispatch into sel and compute_key.
    const Shader::Info* RefreshComputeKey();
    // The shutdown save: the driver cache file, then (for the last live
    // cache, the store being shared) the disk store closed.
    void Sync(bool close_store);
    // Preloads the disk cache; the Load steps rebuild one record each into sel.
    void WarmUp();
    bool LoadComputePipeline(Serialization::Archive& ar);
    bool LoadGraphicsPipeline(Serialization::Archive& ar, bool old_version);
    // Loads the metadata record of hash, read beforehand, at stage; a record
    // loaded before gives its result again.
    bool LoadStageRecord(size_t stage, u64 hash);
    bool LoadPipelineStage(Serialization::Archive& meta, size_t stage, u64 expected_hash);
    // Empties sel (its register pointer stays) and compute_key.
    void ResetSelection();
    // Destroys each distinct module of the programs, then the programs.
    void DestroyPrograms();
    // Joins and leaves the registry of live caches; leaving saves.
    void Register();
    void Unregister();

    // The binary-info record behind a program's code (fatal when missing).
    static const AmdGpu::BinaryInfo& BinaryInfoOf(VAddr code);

    enum class Bound { Absent, Present, Failed };
    // Hardware stage hw as logical stage sw of the draw.
    Bound BindStage(PipelineSelection& sel, Shader::HwStage hw, Shader::SwStage sw,
                    Shader::Backend::Bindings& bindings);
    // Whether a bound draw with these registers may write object motion.
    bool IsMotionCandidate(const AmdGpu::Regs& regs) const;
    // Whether the vertex stage reads a buffer that looks like skinning data.
    bool SelectMotion(const PipelineSelection& sel) const;

    static inline std::mutex progress_mutex;
    static inline PrecacheProgress precache_progress;

    std::mutex native_cache_mutex;
    const Instance& instance;
    Scheduler& scheduler;
    AmdGpu::Liverpool* liverpool;
    DescriptorHeap desc_heap;
    Shader::Profile profile{};
    Shader::Pools pools;
    ProgramMap program_cache;
    std::shared_mutex programs_mutex;
    vk::UniquePipelineCache pipeline_cache;
    const VideoCore::PreparedDraw* used_prepared = nullptr;
    tsl::robin_map<ComputePipelineKey, std::unique_ptr<ComputePipeline>, ComputeKeyHash>
        compute_pipelines;
    tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>, GraphicsKeyHash>
        graphics_pipelines;
    PipelineSelection sel;
    LastDraw last_draw;
    u64 last_draw_hits = 0;
    // What a stage record loaded gave the selection; a later pipeline
    // naming the same record takes it again without reading it anew.
    struct LoadedStage {
        const Shader::Info* info = nullptr;
        VkShaderModule module = VK_NULL_HANDLE;
        Shader::RuntimeInfo runtime_info{};
        std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    };
    // The records the warm-up reads before it makes any pipeline.
    struct WarmUpScratch {
        Shader::Info info; // a shader metadata record's
        std::unordered_map<std::string, std::vector<u8>> metas;     // by name
        std::unordered_map<std::string, std::vector<u32>> binaries; // SPIR-V, by name
        std::unordered_map<u64, LoadedStage> loaded;                // by record hash
    };
    std::unique_ptr<WarmUpScratch> scratch;
    ComputePipelineKey compute_key{};
    KeyCaps key_caps;
    bool object_motion_enabled = false;
    // Shaders whose resources overflow a stage's lists: never translated again.
    std::unordered_set<u64> unusable_shaders;
    std::unordered_set<u64> fault_reported;
};

} // namespace Vulkan
