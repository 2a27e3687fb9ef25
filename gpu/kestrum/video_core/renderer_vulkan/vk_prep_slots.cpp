// A draw preparation worker's slots filled through the pipeline cache: the
// pipeline key and stages, the guest descriptors they read (under the fault
// recovery point) and the vertex input layout.

#include "video_core/renderer_vulkan/vk_prep_slots.h"

#include <algorithm>
#include <cstring>

#include <boost/container/static_vector.hpp>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "runtime_guest_pointer.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/vk_program.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

namespace {

using VideoCore::PreparedDraw;

// FillSlot turns a draw with this bit away before it asks the cache for anything.
constexpr u32 kHsEnableBit = 1u << 2;

// What one slot reads from guest descriptors, gathered under the fault
// recovery point into fixed storage (a fault leaves nothing to unwind).
struct SlotSharps {
    // images and hashes grow in step, so hashes[i] belongs to images[i]. Each list keeps the order
    // of the matching resource list in the stage's Info.
    struct Stage {
        boost::container::static_vector<AmdGpu::Image, Shader::MaxImages> images;
        boost::container::static_vector<u64, Shader::MaxImages> hashes;
        boost::container::static_vector<AmdGpu::Sampler, Shader::MaxSamplers> samplers;
        boost::container::static_vector<AmdGpu::Buffer, Shader::MaxBuffers> buffers;
    };
    // Only the first num_stages entries belong to the current draw; later ones may still hold what
    // an earlier draw left there.
    std::array<Stage, 6> stages;
    boost::container::static_vector<AmdGpu::Buffer, Rasterizer::MaxVertexBuffers> vertex;
    // The capacity counts 32-bit words, hence the byte limit divided by 4.
    boost::container::static_vector<u32, Shader::Gcn::MaxFetchShaderBytes / 4> fetch_words;
    // Inputs.
    std::array<const Shader::Info*, 6> infos{};
    // These must be set before ReadSlotSharps runs, since its context pointer is all it gets. The
    // pointers are borrowed from the worker and the selection and hold for one fill only.
    u32 num_stages = 0;
    const Shader::Info* vertex_info = nullptr;
    const Shader::Gcn::FetchShaderData* fetch = nullptr;
};

// Runs as the callback of runtime_guest_guarded. A fault can end it at any guest read, so its
// results count only when the guarded call reports success.
[[gnu::noinline]] void ReadSlotSharps(void* context) {
    SlotSharps& sharps = *static_cast<SlotSharps*>(context);
    for (u32 s = 0; s < sharps.num_stages; ++s) {
        const Shader::Info& info = *sharps.infos[s];
        SlotSharps::Stage& stage = sharps.stages[s];
        // The storage is reused from draw to draw, and a read cut short by a fault may have left
        // half-filled lists.
        stage.images.clear();
        stage.hashes.clear();
        stage.samplers.clear();
        stage.buffers.clear();
        for (const Shader::ImageResource& resource : info.images) {
            stage.images.push_back(resource.GetSharp(info));
            // Hashes the copy just stored instead of reading the guest again, so hash and
            // descriptor agree even if the guest rewrites the memory meanwhile.
            stage.hashes.push_back(ImageDescHash(stage.images.back(), resource));
        }
        for (const Shader::SamplerResource& resource : info.samplers) {
            stage.samplers.push_back(resource.GetSharp(info));
        }
        for (const Shader::BufferResource& resource : info.buffers) {
            if (resource.buffer_type == Shader::BufferType::Guest) {
                stage.buffers.push_back(resource.GetSharp(info));
            } else {
                // Not a guest buffer: no descriptor to read.
                AmdGpu::Buffer placeholder{};
                // The placeholder keeps the list in step with info.buffers: with guest, other,
                // guest, the third resource is still found at index 2.
                const u64 words[2] = {1, 0};
                std::memcpy(&placeholder, words, sizeof(words));
                stage.buffers.push_back(placeholder);
            }
        }
    }
    sharps.vertex.clear();
    sharps.fetch_words.clear();
    if (sharps.fetch != nullptr) {
        for (const Shader::Gcn::VertexAttribute& attribute : sharps.fetch->attributes) {
            // Stopping here leaves fewer V#s than attributes; PrepareVertexInputs sees the sizes
            // differ and leaves the layout invalid.
            if (sharps.vertex.size() == sharps.vertex.capacity()) {
                break;
            }
            sharps.vertex.push_back(attribute.GetSharp(*sharps.vertex_info));
        }
        const Shader::Info& vertex = *sharps.vertex_info;
        const u32* code = Shader::Gcn::GetFetchShaderCode(vertex, vertex.fetch_shader_sgpr_base);
        // The size is in bytes, so 64 gives 16 words; a longer subroutine is clipped to the
        // capacity.
        const u32 count = std::min<u32>(sharps.fetch->size / 4, sharps.fetch_words.capacity());
        // A null or unreadable subroutine leaves fetch_words empty, which FillSlot takes as a
        // reason to refuse the draw.
        if (code != nullptr &&
            Shader::Gcn::IsGuestRangeReadable(reinterpret_cast<VAddr>(code), u64{count} * 4)) {
            sharps.fetch_words.assign(code, code + count);
        }
    }
}

// The vertex input layout of the draw from its fetch shader's V#s; valid
// stays false for a format without a Vulkan equivalent.
void PrepareVertexInputs(PreparedVertexInputs& out, const Shader::Gcn::FetchShaderData& fetch,
                         std::span<const AmdGpu::Buffer> sharps, const AmdGpu::Regs& regs,
                         FlatArena& arena) {
    using Rate = Shader::Gcn::VertexAttribute::InstanceIdType;
    using Range = PreparedVertexInputs::Range;
    // One bound serves every list, because an attribute adds at most one entry to each.
    constexpr u32 kMax = Rasterizer::MaxVertexBuffers;
    boost::container::static_vector<vk::VertexInputAttributeDescription2EXT, kMax> attributes;
    boost::container::static_vector<vk::VertexInputBindingDescription2EXT, kMax> bindings;
    boost::container::static_vector<Range, kMax> ranges;
    if (sharps.size() != fetch.attributes.size()) {
        return;
    }
    for (size_t i = 0; i < sharps.size(); ++i) {
        const Shader::Gcn::VertexAttribute& attribute = fetch.attributes[i];
        const AmdGpu::Buffer& sharp = sharps[i];
        // Only a real data format without a translation ends the work; an attribute marked
        // FormatInvalid is kept. Leaving here costs no arena space, as nothing is appended until
        // all attributes have passed.
        const vk::Format format =
            LiverpoolToVK::TrySurfaceFormat(sharp.GetDataFmt(), sharp.GetNumberFmt());
        if (sharp.GetDataFmt() != AmdGpu::DataFormat::FormatInvalid &&
            format == vk::Format::eUndefined) {
            return;
        }
        // The location doubles as the binding number, so each attribute has a binding of its own
        // at offset 0: semantic 3 becomes location 3 in binding 3.
        const u32 location = attribute.semantic;
        const auto rate = static_cast<Rate>(attribute.instance_data);
        // With OverStepRate0 and a step rate register of 4, the attribute advances once every 4
        // instances. Per-vertex bindings get 1, the value Vulkan demands for them.
        const u32 divisor = rate == Rate::OverStepRate1   ? regs.vgt_instance_step_rate_1
                            : rate == Rate::OverStepRate0 ? regs.vgt_instance_step_rate_0
                                                          : 1;
        attributes.push_back({location, location, format, 0});
        bindings.push_back({location, static_cast<u32>(sharp.stride),
                            rate != Rate::None ? vk::VertexInputRate::eInstance
                                               : vk::VertexInputRate::eVertex,
                            divisor});
        const u64 size = sharp.GetSize();
        // A null or empty buffer keeps its attribute and binding but has no range. The range_index
        // loop below skips by the same test, and the two must stay alike.
        if (sharp.base_address != 0 && size != 0) {
            ranges.push_back({sharp.base_address, sharp.base_address + size});
        }
    }
    // Sorted by base, overlapping or touching ranges become neighbours and one pass merges them:
    // [0x1000, 0x1400), [0x1200, 0x1800) and [0x1800, 0x1900) end up as [0x1000, 0x1900), while
    // [0x3000, 0x3100) stays apart.
    std::ranges::sort(ranges, {}, &Range::base);
    size_t merged = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (merged != 0 && ranges[i].base <= ranges[merged - 1].end) {
            // The maximum matters when a range lies inside the one before it: [0x1100, 0x1200)
            // after [0x1000, 0x2000) must not pull the end back.
            ranges[merged - 1].end = std::max(ranges[merged - 1].end, ranges[i].end);
        } else {
            // merged never passes i, so this in-place write cannot overwrite a range that is still
            // to be looked at.
            ranges[merged++] = ranges[i];
        }
    }
    ranges.resize(merged);
    boost::container::static_vector<u8, kMax> range_index;
    for (const AmdGpu::Buffer& sharp : sharps) {
        if (sharp.base_address == 0 || sharp.GetSize() == 0) {
            continue;
        }
        const VAddr base = sharp.base_address;
        // The search finds a range, since each such base started one above and merging only widens
        // them. Indices follow the buffers' order, not the sorted one.
        const auto found = std::ranges::find_if(
            ranges, [base](const Range& range) { return range.base <= base && base < range.end; });
        range_index.push_back(static_cast<u8>(found - ranges.begin()));
    }
    // The lists above live on the stack; the arena copies are what the slot may point to after the
    // return.
    out.attributes = arena.AppendArray(attributes.data(), attributes.size());
    out.bindings = arena.AppendArray(bindings.data(), bindings.size());
    out.buffers = arena.AppendArray(sharps.data(), sharps.size());
    out.range_index = arena.AppendArray(range_index.data(), range_index.size());
    out.ranges = arena.AppendArray(ranges.data(), ranges.size());
    out.count = static_cast<u32>(attributes.size());
    out.num_ranges = static_cast<u32>(ranges.size());
    out.buffers_hash =
        sharps.empty() ? 0 : XXH3_64bits(sharps.data(), sharps.size() * sizeof(AmdGpu::Buffer));
    // Set last, so each early return above leaves the layout marked as unusable.
    out.valid = true;
}

// Every refusal comes before the first write to slot, so false means the slot is as it was. The
// cache fills worker.stages and the selection, the guarded read uses them, and the results are
// then copied into the arena. The slot's state is not set here.
bool FillSlot(PipelineCache& cache, PreparedDraw& slot, u64 checksum,
              PipelineSelection& selection, PrepWorker& worker, SlotSharps& sharps,
              FlatArena& arena) {
    // Selection and worker are reused, so a fetch shader or stages left from the previous draw
    // would pass for this one's.
    selection.draw_indirect_params = {};
    selection.fetch_shader.reset();
    worker.stages.clear();
    worker.failed = false;
    // Tessellation is never prepared.
    if ((selection.regs->stage_enable & kHsEnableBit) != 0 ||
        !cache.PrepareGraphicsPipeline(selection)) {
        return false;
    }
    sharps.num_stages = static_cast<u32>(worker.stages.size());
    for (u32 s = 0; s < sharps.num_stages; ++s) {
        sharps.infos[s] = &worker.infos.at(worker.stages[s].program);
    }
    sharps.vertex_info = selection.infos[static_cast<size_t>(Shader::SwStage::Vertex)];
    // A non-null fetch implies a non-null vertex_info, which ReadSlotSharps dereferences without a
    // test of its own.
    sharps.fetch = sharps.vertex_info != nullptr && selection.fetch_shader.has_value()
                       ? &*selection.fetch_shader
                       : nullptr;
    // A subroutine whose words cannot be kept for the check is not prepared.
    if (!runtime_guest_guarded(&ReadSlotSharps, &sharps) ||
        (sharps.fetch != nullptr && sharps.fetch_words.empty())) {
        return false;
    }
    slot.reg_checksum = checksum;
    slot.key = selection.graphics_key;
    slot.num_stages = sharps.num_stages;
    for (u32 s = 0; s < sharps.num_stages; ++s) {
        const PrepWorker::Stage& in = worker.stages[s];
        const SlotSharps::Stage& read = sharps.stages[s];
        PreparedStage& out = slot.stages[s];
        out.program = in.program;
        out.hash = in.hash;
        out.hw_stage = in.hw_stage;
        out.pgm_base = in.pgm_base;
        // A stage without flat data gets size 0.
        out.flat_size = in.flat != nullptr ? static_cast<u32>(in.flat->size()) : 0;
        out.flat = arena.AppendArray(in.flat != nullptr ? in.flat->data() : nullptr, out.flat_size);
        // The lists in sharps are cleared by the next fill, so the slot needs copies that live as
        // long as its arena.
        out.image_sharps = arena.AppendArray(read.images.data(), read.images.size());
        out.image_hashes = arena.AppendArray(read.hashes.data(), read.hashes.size());
        out.sampler_sharps = arena.AppendArray(read.samplers.data(), read.samplers.size());
        out.buffer_sharps = arena.AppendArray(read.buffers.data(), read.buffers.size());
        out.num_images = static_cast<u32>(read.images.size());
        out.num_samplers = static_cast<u32>(read.samplers.size());
        out.num_buffers = static_cast<u32>(read.buffers.size());
    }
    slot.vertex_sharps = arena.AppendArray(sharps.vertex.data(), sharps.vertex.size());
    slot.num_vertex_sharps = static_cast<u32>(sharps.vertex.size());
    slot.fetch_words = arena.AppendArray(sharps.fetch_words.data(), sharps.fetch_words.size());
    slot.num_fetch_words = static_cast<u32>(sharps.fetch_words.size());
    // Resets valid as well, so a draw without a fetch shader cannot keep the layout of the slot's
    // earlier use.
    slot.vertex = {};
    if (sharps.fetch != nullptr) {
        // A layout that cannot be expressed does not fail the slot: the key and the stages stay
        // usable and only vertex.valid is false.
        PrepareVertexInputs(slot.vertex, *sharps.fetch, {sharps.vertex.data(), sharps.vertex.size()},
                            *selection.regs, arena);
    }
    return true;
}

// Holds the scratch state of one worker between draws. Fill changes it without a lock, so a filler
// may serve only one thread at a time.
class PipelineSlotFiller final : public SlotFiller {
public:
    explicit PipelineSlotFiller(PipelineCache& cache_) : cache{cache_} {
        // The selection points at a member of the same object, so a filler must not be copied or
        // moved.
        selection.worker = &worker;
    }

    // The selection keeps the pointer to regs after the return, but the next Fill replaces it
    // before any use.
    bool Fill(PreparedDraw& slot, u64 checksum, AmdGpu::Regs& regs, FlatArena& arena) override {
        selection.regs = &regs;
        return FillSlot(cache, slot, checksum, selection, worker, *sharps, arena);
    }

private:
    PipelineCache& cache;
    PrepWorker worker;
    PipelineSelection selection;
    // Allocated once and reused by each Fill, so reading descriptors needs no allocation per draw.
    std::unique_ptr<SlotSharps> sharps = std::make_unique<SlotSharps>();
};

} // namespace

// The filler keeps a reference, so the cache must outlive it.
std::unique_ptr<SlotFiller> MakePipelineSlotFiller(PipelineCache& cache) {
    return std::make_unique<PipelineSlotFiller>(cache);
}

} // namespace Vulkan
