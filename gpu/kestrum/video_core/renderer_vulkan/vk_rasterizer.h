#pragma once

// The object through which the command processor's draws and dispatches
// become Vulkan work. It holds the buffer and texture caches inline and owns
// the per-draw binding state: the push descriptors and push data of a draw,
// its vertex and index buffers, and the dynamic state derived from the
// registers. Records on one thread at a time; registers are read only through
// Regs, CsRegs, CbExtent and DbExtent, so that a posted draw sees the copy its
// packet carries and never the live register file.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/shared_first_mutex.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/page_manager.h"
#include "video_core/rasterizer_interface.h"
#include "video_core/renderer_vulkan/vk_bind_helper.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_rasterizer_gpu_lag.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_signal_queue.h"
#include "video_core/texture_cache/texture_cache.h"

namespace AmdGpu {
class Liverpool;
} // namespace AmdGpu

namespace Core {
class MemoryManager;
}

namespace Shader {
struct Info;
}

namespace VideoCore {
struct PreparedDraw;
}

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;
class GraphicsPipeline;
class ComputePipeline;
class CopyShader;
class ConstantRing;
class PipelineCache;
class DrawPreparation;
class SceneTargets;
class ObjectMotion;
class CameraMotion;
class TemporalUpscaler;
struct GraphicsPipelineKey;
struct DynamicState;
struct PreparedStage;
struct PreparedVertexInputs;
using PreparedDraw = VideoCore::PreparedDraw;

// Hexadecimal hashes separated by any one character, up to the first
// position that is no number.
std::vector<u64> ParseShaderHashList(const char* text);
// The pipeline's pixel shader is one of those ZOV_SKIP_PS lists.
bool SkipByPixelShader(const Pipeline* pipeline);

// The first viewport's transform as the shader's push data sees it; the
// rest of the block zeroed.
Shader::PushData MakeUserData(const AmdGpu::Regs& regs);
// A colour buffer's guest address: its base, with the slice in the low
// byte for a linear general surface.
VAddr ColorAddress(const AmdGpu::ColorBuffer& buffer);
// The image-description cache's hash of a T# as a resource reads it.
u64 ImageDescHash(const AmdGpu::Image& sharp, const Shader::ImageResource& resource);

class Rasterizer final : public VideoCore::RasterizerInterface {
public:
    static constexpr u32 MaxBuffers = 40;
    static constexpr u32 MaxImageInfos = 64;
    static constexpr u32 MaxImageDescCopies = 128;
    static constexpr u32 MaxVertexBuffers = 32;

    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
               AmdGpu::Liverpool* liverpool);
    ~Rasterizer() override;
    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    // The register file of the draw being recorded.
    const AmdGpu::Regs& Regs() const {
        return stage_regs != nullptr ? *stage_regs : *live_regs;
    }
    // The compute program of the dispatch being recorded.
    const AmdGpu::ComputeProgram& CsRegs() const;
    const AmdGpu::CbDbExtent& CbExtent(u32 index) const {
        return stage_regs != nullptr ? pipe_cb_extent[index] : live_cb_extent[index];
    }
    const AmdGpu::CbDbExtent& DbExtent() const {
        return stage_regs != nullptr ? pipe_db_extent : *live_db_extent;
    }

    VideoCore::BufferCache& GetBufferCache() {
        return buffer_cache;
    }
    VideoCore::TextureCache& GetTextureCache() {
        return texture_cache;
    }
    Runtime& GetRuntime() {
        return runtime;
    }
    // Always present: the presenter asks it for display overrides and dumps.
    TemporalUpscaler& GetUpscaler() {
        return *upscaler;
    }
    CameraMotion& GetCameraMotion() {
        return *camera_motion;
    }
    ObjectMotion& GetObjectMotion() {
        return *object_motion;
    }
    SceneTargets& GetSceneTargets() {
        return *scene_targets;
    }

    // Derives the draw's dynamic state from the registers and records what
    // changed since the command buffer last saw it.
    void UpdateDynamicState(const GraphicsPipeline* pipeline, bool is_indexed) const;
    void UpdateDynamicState(const std::array<u32, 8>& write_masks, bool is_indexed) const;

    // The recording thread's register view: set while a posted draw or
    // dispatch is replayed, null elsewhere.
    static thread_local const AmdGpu::Regs* stage_regs;
    static thread_local const AmdGpu::ComputeProgram* stage_cs;

    // What a bound guest buffer is, for the bookkeeping after the draw.
    struct BoundBuffer {
        const VideoCore::Buffer* buffer;
        u64 offset;
        u32 size;
        bool is_written;
    };

    // The vertex and index inputs of the draw being recorded.
    struct DrawInputs {
        const GraphicsPipeline* pipeline = nullptr;
        const PreparedDraw* prepared = nullptr;
        u32 index_offset = 0;
        bool is_indexed = false;
        bool pending = false;
        bool resolved = false;
        // Resolved early, the index range lay outside mapped memory.
        bool dropped = false;
    };

    struct VertexBinds {
        template <typename T>
        using List = boost::container::static_vector<T, MaxVertexBuffers>;
        List<vk::VertexInputAttributeDescription2EXT> attributes;
        List<vk::VertexInputBindingDescription2EXT> bindings;
        List<vk::Buffer> host_buffers;
        List<u64> host_offsets;
        List<u64> host_sizes;
        List<u64> host_strides;
        u32 num_buffers = 0;
    };

    struct IndexBind {
        vk::Buffer handle;
        u64 offset = 0;
        vk::IndexType type = vk::IndexType::eUint16;
    };

    // The elements of a fixed-capacity list.
    template <typename List>
    static std::span<const typename List::value_type> Elements(const List& list) {
        return {list.data(), list.size()};
    }

    // ---- Binding state of the draw being recorded ----------------------
    // (public: the draw path and the tests fill and read them directly)

    boost::container::static_vector<vk::DescriptorImageInfo, MaxImageInfos> image_infos;
    boost::container::static_vector<vk::DescriptorBufferInfo, MaxBuffers> buffer_infos;
    boost::container::static_vector<VideoCore::ImageId, MaxImageInfos> bound_images;
    boost::container::static_vector<BoundBuffer, MaxBuffers> bound_buffers;
    u32 set_write_index = 0;
    Pipeline::DescriptorWrites set_writes;
    Shader::PushData push_data{};
    const PreparedDraw* bind_prepared = nullptr;
    VertexBinds vertex_binds;
    IndexBind index_bind;
    DrawInputs draw_inputs;

    // Vertex input recorded per draw by setVertexInputEXT, else baked into
    // the pipeline with each buffer's stride bound beside it. The device's
    // answer, taken once; a test clears it to record, on a device that has
    // the extension, the path of one that lacks it.
    bool dynamic_vertex_input = false;

    bool fault_process_pending = false;
    bool attachment_feedback_loop = false;
    bool needs_barrier = false;

    // Upscaling inputs of the draw (identity until the upscaler runs).
    bool motion_draw = false;
    u64 motion_geometry = 0;
    bool gbuffer_draw = false;
    std::array<float, 2> draw_jitter{0.0f, 0.0f};
    std::array<float, 2> target_offset{0.0f, 0.0f};
    std::array<float, 2> target_scale{1.0f, 1.0f};

    u64 proxy_samples = 0;
    float sampler_lod_bias = 0.0f;
    bool pipeline_is_compute = false;
    bool scene_debug_frame = false;

    // The register view's extents while a posted draw is replayed.
    std::array<AmdGpu::CbDbExtent, 8> pipe_cb_extent{};
    AmdGpu::CbDbExtent pipe_db_extent{};

    // ---- Resource binding (vk_rasterizer_bind*.cpp) --------------------
    // Fills set_writes, push_data, buffer_infos and image_infos for the
    // pipeline's stages, for Pipeline::BindResources; false when a compute
    // dispatch was carried out here with transfers and must not be recorded.
    bool BindResources(const Pipeline* pipeline);
    // The same over the stages themselves, indexed by Shader::SwStage.
    bool BindStages(const std::array<const Shader::Info*, 6>& stages, bool is_compute);
    // Every buffer resource of one stage, one storage-buffer write each.
    void BindBuffers(const Shader::Info& stage, const PreparedStage* prepared,
                     Shader::Backend::Bindings& bindings, Shader::PushData& push_data,
                     u32& write_index);
    // The stage's prepared descriptors from bind_prepared, or null.
    const PreparedStage* FindPreparedStage(const Shader::Info& stage) const;

    using ImageDesc = VideoCore::TextureCache::ImageDesc;
    using BindingType = VideoCore::TextureCache::BindingType;
    // The registry generation of a memo that holds no lookup.
    static constexpr u64 kInvalidGeneration = ~u64{0};

    // What a T# describes, memoised with the image the texture cache found
    // for it while the registry generation stays.
    struct ImageDescCacheEntry {
        std::array<u64, 4> sharp{};
        u32 flags = 0;
        std::string_view refusal; // why the cache cannot serve it; then no desc
        VideoCore::TextureCache::ImageDesc desc{};
        u64 found_generation = kInvalidGeneration;
        VideoCore::ImageId found_id = VideoCore::kInvalidImageId;
        VideoCore::TextureCache::ImageDesc found_desc{};
        u64 pinned = 0;
        u64 last_use = 0;
        VideoCore::TextureCache::ViewMemo view_memo{};
    };
    struct ImageBinding {
        VideoCore::ImageId id = VideoCore::kInvalidImageId;
        const VideoCore::TextureCache::ImageDesc* desc = nullptr;
    };
    static constexpr u32 kImageDescSets = 2048;
    static constexpr u32 kImageDescOverflow = 64;

    // The stage's images as sampled or storage images, then its samplers.
    void BindTextures(const Shader::Info& stage, const PreparedStage* prepared,
                      Shader::Backend::Bindings& bindings, u32& write_index, bool& barrier,
                      bool on_helper);
    // single_lod: no bound image of the stage has mip levels to filter.
    void BindSamplers(const Shader::Info& stage, const PreparedStage* prepared, bool single_lod,
                      Shader::Backend::Bindings& bindings, u32& write_index);
    static bool SingleLod(std::span<const AmdGpu::Image> sharps);
    ImageDescCacheEntry& CachedImageDescEntry(const AmdGpu::Image& sharp,
                                              const Shader::ImageResource& resource, u64 hash);

    // Two ways per set; on the heap for its size.
    std::vector<ImageDescCacheEntry> image_desc_cache =
        std::vector<ImageDescCacheEntry>(2 * kImageDescSets);
    u64 desc_use_counter = 0;
    u64 bind_epoch = 0;
    boost::container::static_vector<ImageDescCacheEntry, kImageDescOverflow> image_desc_overflow;
    boost::container::static_vector<VideoCore::TextureCache::ImageDesc, MaxImageDescCopies>
        image_desc_storage;
    boost::container::static_vector<ImageBinding, MaxImageInfos> image_bindings;
    boost::container::static_vector<ImageDescCacheEntry*, MaxImageInfos> image_binding_entries;

    // A stage's whole set of sampled images, memoised by the stage and its
    // T# hashes while the registry generation stays.
    static constexpr u32 kTextureSets = 32768;
    static constexpr u32 kTextureSetImages = 16;
    struct TextureSetEntry {
        VideoCore::ImageId id = VideoCore::kInvalidImageId; // invalid: a null binding
        vk::ImageView view{};
        const VideoCore::Image::BackingImage* backing = nullptr;
        VideoCore::SubresourceRange range{};
        bool proxy = false; // the view is the image's scene proxy
    };
    struct TextureSet {
        u64 key = 0; // 0: empty; bit 0 set otherwise
        const Shader::Info* stage = nullptr;
        u64 generation = kInvalidGeneration;
        u64 dropped_views = 0; // the cache's count when the recording began
        u64 scene_generation = 0;
        u32 count = 0;
        std::array<u64, kTextureSetImages> hashes{};
        std::array<TextureSetEntry, kTextureSetImages> entries{};
    };
    // True when the stage was bound from its set; else recording names the
    // set the normal path records into, or null. The T#s and their hashes are
    // the draw's, prepared or read just now; prepared (or null) gives the S#s.
    bool BindTexturesFromSet(const Shader::Info& stage, std::span<const AmdGpu::Image> sharps,
                             std::span<const u64> hashes, const PreparedStage* prepared,
                             Shader::Backend::Bindings& bindings, u32& write_index,
                             bool& barrier, TextureSet*& recording);
    // The recorded set holds the stage's bindings from now on.
    void FinishTextureSet(TextureSet& set, const Shader::Info& stage);
    // Made on first use (tens of MiB).
    std::vector<TextureSet> texture_sets;
    u64 texture_set_hits = 0;
    u64 texture_set_misses = 0;
    // Misses by reason: 0 another key, 1 the registry changed, 2 an image
    // changed, 3 anything else.
    std::array<u64, 4> texture_set_why{};
    // ---- End of resource binding ----------------------------------------

    // ---- Texture-bind helper (vk_rasterizer_bind_helper.cpp) -----------
    // The stages whose textures the helper binds while this thread binds
    // their buffers; each stage's binding numbers and write slots are fixed
    // before the fork.
    struct TextureTask {
        struct Stage {
            const Shader::Info* info = nullptr;
            const PreparedStage* prepared = nullptr;
            Shader::Backend::Bindings bindings{};
            u32 write_index = 0;
        };
        std::array<Stage, 6> stages{};
        u32 count = 0;
        u32 completed = 0;
        bool barrier = false;
    };
    // ZOV_TEXTURE_HELPER begins with '1'.
    static bool TextureHelperWanted();
    // The runtime's image-access hook: waits for the helper's task, except
    // on the helper itself.
    static void JoinBindHelper(void* rasterizer);
    // A graphics draw whose textures the helper may bind.
    bool HelperEligible(const Pipeline* pipeline) const;
    bool HelperEligible(const std::array<const Shader::Info*, 6>& stages, bool is_compute) const;
    // Helper thread: binds stage after stage while each one's images are
    // found and up to date; stops at the first stage that is not.
    static void RunTextureTask(void* rasterizer);
    // Every image of the stage has its lookup memoised in the current
    // registry generation and an image that needs no refresh or rebind, no
    // scene proxy and is not the upscaler's display redirect.
    bool TexturesReadyForHelper(const Shader::Info& stage, const PreparedStage* prepared);
    // ZOV_FRAME_STATS is set.
    static bool FrameStats();

    BindHelper bind_helper{TextureHelperWanted()};
    TextureTask texture_task;
    u64 helper_full = 0;
    u64 helper_partial = 0;
    u64 helper_serial = 0;
    // ---- End of texture-bind helper ---------------------------------------

    // ---- Vertex and index buffers (vk_rasterizer_vertex.cpp) -----------
    // The fetch shader's V#s into vertex_binds, merged into guest ranges.
    void ResolveVertexBuffers(const GraphicsPipeline* pipeline, const PreparedDraw* prepared);
    // The V# half of it: ranges, lookups and per-V# buffers and offsets
    // (inputs: the prepared ranges, or null to merge them here).
    void ResolveVertexSharps(std::span<const AmdGpu::Buffer> sharps,
                             const PreparedVertexInputs* inputs);
    // The guest range of an indexed draw's indices, index_offset indices in.
    struct IndexData {
        VAddr address = 0;
        u64 size = 0;
        u32 index_size = 0; // bytes per index: 2 or 4
    };
    static IndexData IndexDataOf(const AmdGpu::Regs& regs, u32 index_offset);
    // The draw's indices into index_bind; false, with an error line, when
    // none of them lies in mapped memory: the draw is then dropped.
    bool ResolveIndexBuffer(u32 index_offset);
    // Under ZOV_CE_STATS: the V#s a posted draw carried against the prepared
    // ones (one comparison per draw) or those read again now (one per V#);
    // a line every 65536 comparisons.
    struct CeVertexCounts {
        u64 compared = 0;
        u64 differed = 0;
    };
    void CompareVertexSharps(std::span<const AmdGpu::Buffer> posted,
                             std::span<const AmdGpu::Buffer> other, bool prepared);
    CeVertexCounts ce_prepared_vsharps;
    CeVertexCounts ce_read_vsharps;
    // Records the vertex input and the binds; after rendering has begun.
    void EmitVertexBuffers();
    void EmitIndexBuffer();
    // ---- End of vertex and index buffers --------------------------------

    // ---- Render targets (vk_rasterizer_targets.cpp) ---------------------
    using TargetDesc = std::pair<VideoCore::ImageId, VideoCore::TextureCache::ImageDesc>;
    // The last lookup of one slot (0-7 colour, 8 depth) and the table all
    // slots share; an entry counts only while the registry generation it was
    // stored at is current.
    struct LastTarget {
        std::array<u8, 256> key{};
        u32 key_size = 0;
        u64 generation = kInvalidGeneration;
        VideoCore::ImageId image_id = VideoCore::kInvalidImageId;
    };
    struct TargetMemo {
        std::array<u8, 256> key{};
        u32 key_size = 0;
        u64 generation = kInvalidGeneration;
        VideoCore::ImageId image_id = VideoCore::kInvalidImageId;
        VideoCore::TextureCache::ImageDesc desc{};
    };
    // What a rendering state is built from: equal signatures build equal states.
    struct BeginSignature {
        std::array<VideoCore::ImageId, 9> ids{
            VideoCore::kInvalidImageId, VideoCore::kInvalidImageId, VideoCore::kInvalidImageId,
            VideoCore::kInvalidImageId, VideoCore::kInvalidImageId, VideoCore::kInvalidImageId,
            VideoCore::kInvalidImageId, VideoCore::kInvalidImageId, VideoCore::kInvalidImageId};
        std::array<VideoCore::ImageViewInfo, 9> views{};
        u32 mrt_mask = 0;
        u32 num_samples = 0;
        std::array<u8, 8> color_samples{};
        bool motion = false;
        bool scene_started = false;
        bool raster_scaling = false;
        // The upscaler's redirect flags and its UI colour and depth image ids,
        // apart so that the two ids never share bits.
        u64 upscaler_flags = 0;
        u64 ui_color = 0;
        u64 ui_depth = 0;
        u64 generation = 0;
        u32 depth_control = 0;
        bool depth_valid = false;
        bool stencil_valid = false;

        bool operator==(const BeginSignature&) const = default;
    };
    struct BeginMemo {
        bool valid = false;
        BeginSignature signature{};
        RenderState state{};
        u32 scene_size = 0;
        std::array<float, 2> target_scale{1.0f, 1.0f};
        std::array<float, 2> target_offset{0.0f, 0.0f};
    };

    // The draw's colour and depth targets into cb_descs and db_desc.
    void PrepareRenderState(const GraphicsPipeline* pipeline);
    void PrepareRenderTargets(const GraphicsPipelineKey& key);
    // The rendering state of the draw over those targets; the shader hashes
    // name the pass in the scene-debug lines.
    RenderState BeginRendering(const GraphicsPipeline* pipeline);
    RenderState BeginRenderingFor(const GraphicsPipelineKey& key, u64 vs_hash = 0,
                                  u64 ps_hash = 0);
    // A draw dropped after its rendering state was built leaves the fast
    // clears that state took for the next draw over the targets.
    void KeepClearsPending();
    // With the GPU profiler on, a timestamp at each new pass, labelled by
    // its size, shaders and formats.
    void MarkPass(const GraphicsPipeline* pipeline, const RenderState& state);
    BeginSignature MakeBeginSignature(const GraphicsPipelineKey& key) const;
    bool BeginMemoMatches(const GraphicsPipelineKey& key) const;

    static std::array<TargetDesc, 8> NoTargets() {
        std::array<TargetDesc, 8> targets{};
        for (TargetDesc& target : targets) {
            target.first = VideoCore::kInvalidImageId;
        }
        return targets;
    }
    std::array<TargetDesc, 8> cb_descs = NoTargets();
    TargetDesc db_desc{VideoCore::kInvalidImageId, {}};
    std::array<TargetMemo, 64> target_memo{};
    std::array<LastTarget, 9> last_targets{};
    BeginMemo begin_memo{};
    // The (metadata address, slice) pairs whose fast clear the last
    // rendering state took: at most eight colour targets and the depth.
    boost::container::static_vector<std::pair<VAddr, u32>, 9> taken_clears;
    u64 begin_memo_hits = 0;
    u64 begin_memo_misses = 0;
    // With ZovStats on, the memo counters are printed and restarted once in
    // this many calls.
    static constexpr u64 kMemoReportCalls = u64{1} << 18;
    bool scene_started = false;

    // ---- Upscaling hooks (vk_rasterizer_upscaling.cpp) ------------------
    // Camera motion serves the debug overlay or an upscaler.
    bool CameraMotionInUse() const;
    // A draw into a registered display buffer starts a frame for the camera
    // motion, the upscaler and the object motion.
    void NoteFrameStart();
    // Under ZOV_BUFFER_STATS, at each frame start: how many earlier frames
    // the GPU has not finished (vk_rasterizer_gpu_lag.cpp).
    void NoteGpuLag();
    GpuLagStats gpu_lag;
    // The G-buffer pass and the upscaler's colour and scene-colour hooks of
    // the draw whose targets PrepareRenderTargets found.
    void NoteRenderHooks(const GraphicsPipelineKey& key);
    // The upscaler's UI-draw test, before the draw's pass begins.
    void NotifyUiDraw(const GraphicsPipeline* pipeline);
    // A constant block a G-buffer draw binds: the camera's when of its size.
    void NoteCameraConstants(const void* data, u64 size);
    // The upscaler's jitter for a scene draw over the camera-motion depth.
    std::array<float, 2> SceneJitter(bool scene_draw) const;
    // The upscaler's texture LOD bias for the samplers of a G-buffer pass.
    void ApplySceneMipBias(u32 mrt_mask);

    // ---- Object-motion gate (vk_rasterizer_motion.cpp) -------------------
    // The motion_param of the draw being recorded: an object-motion record
    // for a motion-vector draw that moved since the same draw of the last
    // frame, else 0. `vs` is the draw's vertex stage.
    u32 ObjectMotionParam(const Shader::Info& vs, bool is_indexed, u32 index_offset,
                          u32 vertex_offset, u32 first_instance);
    // The hash of the vertex stage's small bone palettes; nothing when it
    // binds a whole skeleton, whose draws always count as moving.
    std::optional<u64> MotionConstantsHash(const Shader::Info& vs) const;
    // The colour mask of the graphics pipeline being bound; 0 for compute.
    u32 bind_mrt_mask = 0;

    // ---- Filter passes and markers (vk_rasterizer_filter.cpp) -----------
    // True for an ordinary draw; other register states run as transfers or
    // are skipped.
    bool FilterDraw();
    static bool IsFilterPass(const AmdGpu::Regs& regs);
    void ScopeMarkerBegin(std::string_view name, bool from_guest) override;
    void ScopeMarkerEnd(bool from_guest) override;
    void ScopedMarkerInsert(std::string_view name);
    // colour is 0xAARRGGBB.
    void ScopedMarkerInsertColor(std::string_view name, u32 colour, bool from_guest) override;
    // ---- Guest memory and DMA (vk_rasterizer_memory.cpp) ---------------
    // Notices arrive on guest threads, the fault handler, the GPU command
    // thread and the recording thread; only the mapped set is shared state.

    // True when the non-empty range lies wholly in the mapped set.
    bool IsMapped(VAddr addr, u64 size) override;
    // The map hook: RegisterMemory (the page manager's half), then MapMemory.
    void MapMemory(VAddr addr, u64 size) override;
    void RegisterMemory(VAddr addr, u64 size);
    // Both caches drop the range before it leaves the set.
    void UnmapMemory(VAddr addr, u64 size) override;
    // A CPU write of the range; false when it is not mapped.
    bool InvalidateMemory(VAddr addr, u64 size, bool assume_locks);
    // False when the range is not mapped.
    bool InvalidateAfterWrite(VAddr addr, u64 size) override;
    // A host service wrote guest data on the game's behalf.
    void NoteAssetWrite(VAddr addr, u64 size) override;
    void OnCpuWrite(VAddr addr, u64 size);
    // The page manager's faults: false when the range is not ours.
    bool OnWriteFault(VAddr addr, bool assume_locks, u64 guest_rip) override;
    bool ReadMemory(VAddr addr, u64 size, bool assume_locks) override;
    // The command processor wrote size bytes from data into guest memory.
    void NoteCommandWrite(VAddr addr, const void* data, u64 size, bool recording_thread);
    void ProcessDownloadImages() override;
    // DMA packets. Guest ranges and GDS offsets are checked: a range outside
    // the mappings or the GDS gives an error line and nothing is written.
    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) override;
    void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) override;
    // Whether the command processor may write the range on the CPU.
    bool DmaMayWriteOnCpu(VAddr dst, u32 num_bytes);
    // 0 for an offset outside the GDS.
    u32 ReadDataFromGds(u32 gds_offset) override;
    void WaitHostCopiesFor(VAddr address, u64 size) override;

    // ---- Submissions (vk_rasterizer_submit.cpp) ------------------------
    // Once per guest submission: downloads, the collectors, the staging pool.
    void OnSubmit() override;
    // Submits everything recorded and waits until the GPU has executed it.
    void Finish() override;

    // ---- Draw and dispatch entries (vk_rasterizer_draw.cpp) -------------
    // The command processor's draws and dispatches. Without a draw pipe each
    // one is recorded at once on the command thread.
    struct IndirectDraw {
        VAddr args;  // guest address of the argument records
        VAddr count; // guest address of a u32 draw count; 0 = none
        u32 stride;
        u32 max_count;
    };
    void Draw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) override;
    void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride, u32 max_count,
                      VAddr count_address, u16 base_vtx_loc, u16 start_inst_loc) override;
    void DispatchDirect() override;
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override;
    // One draw or dispatch into the scheduler; dropped when it cannot bind.
    void DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared,
                    bool is_indexed, u32 index_offset);
    void DrawIndirectRecord(const GraphicsPipeline* pipeline, bool is_indexed,
                            const IndirectDraw& draw);
    void DispatchRecord(const ComputePipeline* pipeline);
    void DispatchIndirectRecord(const ComputePipeline* pipeline, VAddr address, u32 size);
    // A stride the device takes for indirect records of this kind: a
    // multiple of 4, at least the record.
    static bool IndirectStrideValid(bool is_indexed, u32 stride);

    PipelineCache& GetPipelineCache() {
        return *pipeline_cache;
    }
    // The guest frame of the last buffer-cache pre-upload.
    u64 preupload_frame = ~u64{0};
    u64 dump_trigger_draws = 0;

    // ---- The command processor's interface (vk_rasterizer_interface.cpp)
    void OnGpuMap(VAddr address, u64 size) override {
        RegisterMemory(address, size);
    }
    bool IsGpuSideThread() const override;
    void InvalidateBufferMemory(VAddr address, u64 size, bool assume_locks) override;
    void NoteCpuWriteRange(VAddr address, u64 size) override {
        OnCpuWrite(address, size);
    }
    bool InvalidateTextureMemory(VAddr address, u64 size) override;
    void WaitDeferredSignals() override;
    u64 CurrentTick() const override;
    std::shared_ptr<VideoCore::PreparedSubmission> BuildPreparedSubmission(
        std::span<const u32> dcb) override;
    void EnqueuePreparedSubmission(u64 seq,
                                   std::shared_ptr<VideoCore::PreparedSubmission> submission) override;
    bool HostMarkersEnabled() const override {
        return MarkersEnabled(false);
    }
    // Keeps the current submission's slots while posted packets point into them.
    void RetireSubmission() override;
    bool BeginPreparedSubmission(u64 seq, const AmdGpu::Regs& regs, u64 checksum) override;
    const PreparedDraw* NextPreparedDraw() override;
    void EndPreparedSubmission() override;
    DrawPreparation& GetDrawPreparation() {
        return *draw_prep;
    }
    void SignalAfterHostCopies(std::function<void()> signal) override;
    void WaitHostCopies() override;
    bool CpuWriteTracking() const override;
    void NoteLateCommandWrite(VAddr address, const void* data, u64 size) override {
        NoteCommandWrite(address, data, size, false);
    }

    // ---- Pipelining: draw pipe, GPU signals, constant ring, draw
    //      preparation and the copy-shader replacement -------------------
    Scheduler& GetScheduler() {
        return scheduler;
    }
    const Instance& GetInstance() const {
        return instance;
    }
    // The built-in copy pipeline (vk_shader_hle.cpp), made on first use.
    CopyShader& GetCopyShader();
    bool HasCopyShader() const {
        return copy_shader != nullptr;
    }

    // GPU signals (vk_gpu_signals.cpp): actions run on "zov:GpuSignals" once
    // the GPU has reached the tick that was current when they were queued.
    using GpuSignal = SignalQueue::Signal;
    // ZOV_HONEST_LABELS, or guest memory used in place.
    static bool HonestLabelSwitch();
    bool HonestLabels() const override {
        return HonestLabelSwitch();
    }
    bool PipeSignals() const override;
    void SignalAfterGpu(std::function<void()> signal, VAddr label, u64 value) override;
    // Moves the recording thread's signals into the queue.
    void PublishSignals();
    bool SignalsPublished(u64 position) const override;
    bool HasUnsubmittedSignals() const override;
    // The newest queued value for the label.
    bool PublishedSignalValue(VAddr label, u64& value) const override;
    void SubmitForSignals() override;
    // Submits when the GPU is idle or the last flush is old enough.
    void SubmitForSignalsNow();
    void RequestSignalFlush() override;
    // The in-order half of RequestSignalFlush.
    void SignalFlushTask();
    u64 Flush() override;
    bool RunInOrder(VideoCore::OrderedTask task, const void* data, u32 size, u64 toggle,
                    bool reads_guest_memory) override;
    // A command-stream write of guest memory as a GPU buffer update; false
    // when the caller must write guest memory itself.
    bool WriteDataOnGpu(VAddr address, const void* data, u32 size);

    // Draw pipe (vk_rasterizer_draw_pipe.cpp). Draws and dispatches are
    // posted by the command thread as packets and recorded on "zov:DrawRec";
    // every operation that must see earlier draws drains the pipe first.
    using RingBinding = Vulkan::RingBinding;
    static constexpr u32 MaxRingBindings = 40;
    using RingBindings = boost::container::static_vector<RingBinding, MaxRingBindings>;
    // A posted stage's constant-ring copies, while its packet is recorded.
    struct RingStage {
        const Shader::Info* info;
        const RingBinding* bindings;
        u32 count;
    };
    // ZOV_DRAW_PIPE, else at least 8 processors.
    static bool DrawPipeWanted();
    void DrainDrawPipe(u32 reason, u32 source_line, const char* caller) override;
    bool DrawPipePending() const override;
    u64 DrawPipeHead() const override;
    u64 DrawPipeConsumed() const override;
    bool HasDrawPipe() const override {
        return draw_pipe != nullptr;
    }
    bool OnRecordingThread() const override {
        return DrawPipe::OnStageB();
    }
    // The pipe exists, host markers are off, neither DrawPipeline nor a bit
    // of toggle is set, and the caller is the command thread (the one thread
    // whose drains order the pipe).
    bool Posting(u64 toggle) const;
    void PostDraw(const Pipeline* pipeline, const PreparedDraw* prepared, bool is_indexed,
                  u32 index_offset, const AmdGpu::ComputeProgram* cs,
                  const IndirectDraw* indirect);
    static void RunDrawPacket(void* context, const u8* data, u32 size);
    // Copies the stage's small read-only constant buffers and flattened user
    // data into the constant ring; notes what it leaves to record time.
    void CollectRingBindings(const Shader::Info& stage, const PreparedDraw* prepared,
                             bool is_compute, RingBindings& bindings);
    // The ring copy of buffer resource index of the stage being recorded, or null.
    const RingBinding* FindRingBinding(const Shader::Info& stage, u32 index) const;
    // Under ZOV_CE_STATS: a posted stage's user-data pointers and its DMA use.
    static void CheckStageReads(const Shader::Info& stage);
    ConstantRing* GetConstantRing() {
        return constant_ring.get();
    }
    DrawPipe* GetDrawPipe() {
        return draw_pipe.get();
    }
    void NotePendingGpuWrite(VAddr address, u64 size) override;
    void NotePendingRead(VAddr address, u64 size) override;
    void NotePostedMemoryWrite() override;
    // On the command thread before a posted draw or dispatch reads guest
    // memory: the posted memory writes before it have run.
    void WaitForPostedWrites();
    void WaitForPendingReads(VAddr address, u64 size) override;
    void NoteCommandWriteInOrder(VAddr address, const void* data, u64 size) override;
    // A queued packet not yet executed writes the range on the GPU.
    bool PendingWriteOverlaps(VAddr address, u64 size) const;

    std::array<RingStage, 6> ring_stages{};
    u32 num_ring_stages = 0;
    // The V#s of the vertex attributes the packet being recorded carries.
    std::span<const AmdGpu::Buffer> packet_vsharps;
    u64 constram_waits_skipped = 0;
    // Re-walks a posted stage's resource tables from its user data: true,
    // with one line, when they no longer read as the flat words carried at
    // post time. A table that faults now is left unchecked.
    static bool ResourceTablesChanged(const Shader::Info& info, std::span<const u32> user_data,
                                      std::span<const u32> flat);
    // Waited cycles by drain site (function, line) under ZOV_FRAME_STATS;
    // command thread only.
    std::map<const char*, std::map<u32, u64>> drain_sites;
    // ---- End of pipelining (public) -------------------------------------

private:
    // ---- Pipelining (private) -------------------------------------------
    std::unique_ptr<CopyShader> copy_shader;

    // The recording thread's register file, one packet behind the command
    // processor's; on the heap for its size.
    std::unique_ptr<AmdGpu::Regs> pipe_regs;
    bool pipe_synced = false;
    PendingReads pending_reads;
    PendingReads pending_write_table;
    // Every pending-read wait waits for this packet: reads not noted by range.
    u64 untracked_reads_packet = 0;
    // The newest posted packet that writes guest memory (command thread).
    u64 posted_write_packet = 0;
    std::unique_ptr<ConstantRing> constant_ring;
    // Destroyed first of all members (the destructor resets it): its
    // handler records through the rest.
    std::unique_ptr<DrawPipe> draw_pipe;

    // An in-order task packet carrying a copy of size bytes of data.
    void PostTask(VideoCore::OrderedTask task, const void* data, u32 size);
    // Compares the recording thread's register copy with the packet's, and
    // each stage's resource tables re-read with the ones the packet carries.
    void VerifyPacket(const AmdGpu::Regs& expected);
    // The pipe's rates under ZOV_FRAME_STATS.
    void PrintPipeStats();

    // Nothing queued waits for unsubmitted work.
    bool QueueSubmitted() const;
    bool FlushForIdleness();

    // The GPU's progress as the signal queue reads it: the master timeline semaphore.
    class SignalClock final : public SignalQueue::Clock {
    public:
        explicit SignalClock(Rasterizer& rasterizer_) : rasterizer{rasterizer_} {}
        bool WaitFor(u64 tick, std::chrono::nanoseconds timeout) override;
        u64 Reached() override;
        void Stalled(u64 tick) override;

    private:
        Rasterizer& rasterizer;
    };

    std::vector<GpuSignal> local_signals;
    std::atomic<u32> local_signal_count{0};
    std::atomic<u64> signals_published_upto{0};
    std::atomic<bool> signal_flush_requested{false};
    std::atomic<s64> last_flush_ns{0};
    SignalClock signal_clock{*this};
    // Its thread is stopped and joined first of all (the destructor resets it).
    std::optional<SignalQueue> gpu_signals{std::in_place, signal_clock};
    // ---- End of pipelining (private) ------------------------------------

    // ---- Resource binding (vk_rasterizer_bind*.cpp) --------------------
    // The parallel half of BindStages: textures on the helper, buffers and
    // the early vertex and index inputs here.
    void BindStagesInParallel(const std::array<const Shader::Info*, 6>& stages);
    // The helper's rates under ZOV_FRAME_STATS.
    void ReportHelperStats();
    std::chrono::steady_clock::time_point helper_report_time = std::chrono::steady_clock::now();

    // Compute dispatches done with transfers: true when carried out.
    bool IsComputeImageCopy(const Shader::Info& stage);
    bool IsComputeMetaClear(const Shader::Info& stage);
    bool IsComputeImageClear(const Shader::Info& stage);
    void BindGuestBuffer(const Shader::Info& stage, const AmdGpu::Buffer& sharp,
                         const Shader::BufferResource& resource, u32 buffer_index,
                         Shader::PushData& push_data);
    // The guest buffer's lines in an active frame capture.
    void CaptureGuestBuffer(const Shader::Info& stage, const AmdGpu::Buffer& sharp,
                            u32 buffer_index, u64 clamped);
    // The image the upscaler shows in place of the display pass's read of the UI target.
    bool IsDisplayRedirect(VideoCore::ImageId id) const;
    // A copy of data into the stream buffer; its offset.
    u64 CopyToStream(const void* data, u64 size);
    void PushBufferInfo(const Shader::Info& stage, vk::Buffer buffer, u64 offset, u64 range);
    // Prints each sampler configuration the first time a draw uses it.
    static void ReportSamplerUse(const AmdGpu::Sampler& sharp);
    // Raises a mipmapped bilinear sampler to the ZOV_ANISO level.
    void ForceAnisotropy(AmdGpu::Sampler& sharp, bool single_lod) const;
    // ---- End of resource binding ----------------------------------------

    static constexpr u32 kDrainOther = 261;

    void CheckImageDumpTrigger();
    // The bookkeeping after a recorded draw or dispatch.
    void FinishRecord(vk::PipelineStageFlags2 stages);

    template <typename Builder>
    VideoCore::ImageId FindTargetMemoized(VideoCore::TextureCache::ImageDesc& desc,
                                          LastTarget& last,
                                          std::initializer_list<std::span<const u8>> parts,
                                          Builder&& build);
    RenderState BeginRenderingFull(const GraphicsPipelineKey& key, u64 vs_hash, u64 ps_hash);
    void ReportMemoStats();
    // Every target of the pass has a scene proxy of one size: pass_size.
    // With `why`, each target's answer is appended to it.
    bool SceneReducible(const GraphicsPipelineKey& key,
                        std::optional<std::pair<u32, u32>>& pass_size, std::string* why);
    // A pass whose colour or depth the upscaler redirected: its size and
    // transform, or the guest targets back when it cannot be composed.
    void ComposeRedirectedPass(RenderState& state, const RenderAttachment& saved_color,
                               std::pair<u32, u32> guest_extent, bool color_redirected,
                               bool depth_redirected, u32 redirect_width, u32 redirect_height,
                               bool native_ui);
    void WarnStorageTarget(const VideoCore::Image& image);
    void ResolvePass();
    void EliminateFastClear();
    void DepthStencilCopy();
    void TouchForCollector(VideoCore::ImageId id);
    bool MarkersEnabled(bool from_guest) const;
    void UpdateViewportScissorState(DynamicState& state) const;
    void UpdateDepthStencilState(DynamicState& state) const;
    void UpdatePrimitiveState(DynamicState& state, bool is_indexed) const;
    void UpdateRasterizationState(DynamicState& state) const;
    void UpdateColorBlendingState(DynamicState& state,
                                  const std::array<u32, 8>& write_masks) const;
    // Everything the dynamic state is made from besides the device's fixed
    // features, as of the last build: a draw that finds all of it unchanged
    // leaves the state as it is. A build that logged is not kept, so that its
    // message comes with every such draw.
    struct DynamicInputs {
        decltype(AmdGpu::Regs::screen_scissor) screen_scissor;
        decltype(AmdGpu::Regs::window_offset) window_offset;
        decltype(AmdGpu::Regs::window_scissor) window_scissor;
        decltype(AmdGpu::Regs::generic_scissor) generic_scissor;
        decltype(AmdGpu::Regs::viewport_scissors) viewport_scissors;
        decltype(AmdGpu::Regs::viewports) viewports;
        decltype(AmdGpu::Regs::viewport_control) viewport_control;
        decltype(AmdGpu::Regs::clipper_control) clipper_control;
        decltype(AmdGpu::Regs::polygon_control) polygon_control;
        decltype(AmdGpu::Regs::mode_control) mode_control;
        decltype(AmdGpu::Regs::primitive_type) primitive_type;
        decltype(AmdGpu::Regs::depth_control) depth_control;
        decltype(AmdGpu::Regs::depth_buffer) depth_buffer;
        decltype(AmdGpu::Regs::depth_render_control) depth_render_control;
        decltype(AmdGpu::Regs::depth_bounds_min) depth_bounds_min;
        decltype(AmdGpu::Regs::depth_bounds_max) depth_bounds_max;
        decltype(AmdGpu::Regs::poly_offset) poly_offset;
        decltype(AmdGpu::Regs::stencil_control) stencil_control;
        decltype(AmdGpu::Regs::stencil_ref_front) stencil_ref_front;
        decltype(AmdGpu::Regs::stencil_ref_back) stencil_ref_back;
        decltype(AmdGpu::Regs::enable_primitive_restart) enable_primitive_restart;
        decltype(AmdGpu::Regs::primitive_restart_index) primitive_restart_index;
        decltype(AmdGpu::Regs::line_control) line_control;
        decltype(AmdGpu::Regs::blend_constants) blend_constants;
        std::array<u32, 8> write_masks;
        std::array<float, 2> target_scale;
        std::array<float, 2> target_offset;
        std::array<float, 2> draw_jitter;
        bool is_indexed;
        bool feedback_loop;
        bool kept = false;
    };
    // Compares the inputs where they are, or keeps them.
    bool DynamicInputsKept(const std::array<u32, 8>& write_masks, bool is_indexed) const;
    void KeepDynamicInputs(const std::array<u32, 8>& write_masks, bool is_indexed) const;
    mutable DynamicInputs dynamic_inputs{};
    mutable bool dynamic_state_logged = false;
    bool GdsRangeValid(u64 offset, u64 size, const char* what) const;
    bool WriteGuestForDma(VAddr address, const void* data, u64 size, const char* what);
    void FillOnCpu(VAddr address, u32 num_bytes, u32 value);
    void CopyOnCpu(VAddr dst, VAddr src, u32 num_bytes);
    void TraceCopy(VAddr dst, VAddr src, u32 num_bytes);

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    VideoCore::PageManager page_manager;
    VideoCore::BufferCache buffer_cache;
    VideoCore::TextureCache texture_cache;
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory;


    // The command processor's live registers, read outside a replay.
    const AmdGpu::Regs* live_regs;
    const AmdGpu::CbDbExtent* live_cb_extent;
    const AmdGpu::CbDbExtent* live_db_extent;

    // Owned through a pointer so that this header needs none of its types.
    std::unique_ptr<PipelineCache> pipeline_cache;
    // Its workers stop before the pipeline cache they use goes.
    std::unique_ptr<DrawPreparation> draw_prep;
    // The upscaling objects, built in this order; the upscaler, which uses
    // the others, goes first.
    std::unique_ptr<SceneTargets> scene_targets;
    std::unique_ptr<ObjectMotion> object_motion;
    std::unique_ptr<CameraMotion> camera_motion;
    std::unique_ptr<TemporalUpscaler> upscaler;
    // Submissions whose slots packets up to the pipe position still read.
    std::deque<std::pair<u64, std::shared_ptr<const void>>> pipe_keepalive;

    // Guest ranges mapped for the GPU; readers hold it shared (recursively).
    VideoCore::RangeSet mapped_ranges;
    Common::SharedFirstMutex mapped_ranges_mutex;
};

} // namespace Vulkan
