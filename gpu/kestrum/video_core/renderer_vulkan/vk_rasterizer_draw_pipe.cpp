// The rasterizer's half of the draw pipe: the command thread serialises a
// draw (changed register blocks, per-stage user data and constant-ring
// copies, the vertex V#s) into a packet; the recording thread replays it
// against its own register copy. Also the drains, the pending-read waits
// and the command processor's writes made in draw order.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <x86intrin.h>

#include "common/assert.h"
#include "common/env_readers.h"
#include "runtime_guest_pointer.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_program.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "zov_ce_stats.h"
#include "zov_platform.h"
#include "zov_sections.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// Reason code for drains that have no more specific one, used when counting waits.
constexpr u32 kDrainOther = DrawPipe::kOther;
// Buffers up to 16 KiB are copied into the constant ring when the packet is built; larger ones are
// read from guest memory at record time and tracked as pending reads.
constexpr u64 kRingCopyLimit = 16 << 10;
// Command writes above 1 MiB are not carried in a packet; NoteCommandWriteInOrder notes them
// directly.
constexpr u64 kInOrderLimit = 1 << 20;
constexpr u32 kBlockBytes = AmdGpu::kRegBlockWords * 4;
// Sizes the per-stage scratch lists; RunDrawPacket checks its packets against the same bound.
constexpr u32 kMaxStages = 6;
constexpr u32 kMaxVertexSharps = 40;
constexpr u32 kMaxReports = 32;

// Both structures are copied into packets byte for byte. Their sizes are multiples of 8, so the
// sections behind them stay aligned for the reader, which uses some of them in place.
static_assert(sizeof(Rasterizer::IndirectDraw) == 24);
static_assert(sizeof(AmdGpu::ComputeProgram) == 320);

// Rounds up to the next multiple of 8: 13 becomes 16, while 0 and 16 stay as they are.
constexpr u64 Round8(u64 n) {
    return (n + 7) & ~u64{7};
}

// ZOV_CONSTRAM_PIPE: on unless it begins with '0'.
bool ConstRamPipe() {
    static const bool on = [] {
        const char* text = std::getenv("ZOV_CONSTRAM_PIPE");
        return text == nullptr || text[0] != '0';
    }();
    return on;
}

// ZOV_PIPE_VERIFY: every Nth packet carries the whole register file.
u64 PipeVerifyInterval() {
    // Negative values become 0, which turns the check off. The variable is read once.
    static const u64 interval =
        static_cast<u64>(std::max(Common::EnvNumber("ZOV_PIPE_VERIFY", 0), 0));
    return interval;
}

// The pipeline's stages in packet order.
boost::container::static_vector<const Shader::Info*, kMaxStages> PacketStages(
    const Pipeline& pipeline) {
    boost::container::static_vector<const Shader::Info*, kMaxStages> stages;
    // A compute pipeline yields just its compute stage; a graphics one yields its present stages
    // in enum order, stopping before Compute. PostDraw sizes and writes the records in this same
    // order, so it must not vary between the two.
    const u32 first = pipeline.IsCompute() ? static_cast<u32>(Shader::SwStage::Compute) : 0;
    const u32 last = pipeline.IsCompute() ? first + 1 : static_cast<u32>(Shader::SwStage::Compute);
    for (u32 i = first; i < last; ++i) {
        const auto stage = static_cast<Shader::SwStage>(i);
        if (pipeline.HasStage(stage)) {
            stages.push_back(&pipeline.GetStage(stage));
        }
    }
    return stages;
}

// Appends packet sections into memory reserved from the pipe. It does not check bounds: the size
// passed to Begin must cover everything written, which is why PostDraw adds up all sections first.
class Writer {
public:
    explicit Writer(u8* begin_) : begin{begin_}, at{begin_} {}
    template <typename T>
    void Put(const T& value) {
        Bytes(&value, sizeof(value));
    }
    void Bytes(const void* data, u64 size) {
        // An empty vector may return a null data pointer, and memcpy must not be given one even
        // for zero bytes.
        if (size != 0) {
            std::memcpy(at, data, size);
        }
        at += size;
    }
    // Zero-fills up to a multiple of 8 counted from the packet's start. Reader::Align8 skips by
    // the same count, so both must align at the same places.
    void Align8() {
        const u64 pad = Round8(Written()) - Written();
        std::memset(at, 0, pad);
        at += pad;
    }
    u64 Written() const {
        return static_cast<u64>(at - begin);
    }

private:
    u8* begin;
    u8* at;
};

// Reads a packet's sections; a section past the payload is a broken packet.
class Reader {
public:
    Reader(const u8* begin_, u32 size_) : begin{begin_}, at{begin_}, size{size_} {}
    // Returns a pointer into the packet itself, which is good only until the packet has been
    // consumed. Since each call is checked, the position never passes size and the subtraction
    // cannot wrap.
    const u8* Take(u64 bytes) {
        ASSERT_MSG(bytes <= size - Read(), "Draw pipe packet of {} bytes read past its end",
                   size);
        const u8* data = at;
        at += bytes;
        return data;
    }
    // Copies the value out, so the source needs no particular alignment.
    template <typename T>
    T Get() {
        T value;
        std::memcpy(&value, Take(sizeof(T)), sizeof(T));
        return value;
    }
    void Align8() {
        Take(Round8(Read()) - Read());
    }
    u64 Read() const {
        return static_cast<u64>(at - begin);
    }

private:
    const u8* begin;
    const u8* at;
    u32 size;
};

// The ring copies of each stage of the packet being built.
struct PostScratch {
    // Entry k belongs to stage k in PacketStages order. PostDraw clears each entry it uses,
    // because the scratch is kept between packets.
    std::array<Rasterizer::RingBindings, kMaxStages> bindings;
    boost::container::static_vector<AmdGpu::Buffer, kMaxVertexSharps> vsharps;
    std::vector<u16> blocks;
};

PostScratch& Scratch() {
    // One per thread and reused, so its vectors keep their capacity from one packet to the next.
    static thread_local PostScratch scratch;
    return scratch;
}

// Header of a command write inside a task packet; the written bytes follow it directly.
struct InOrderWrite {
    VAddr address;
    u64 size;
};

// Task function for a posted command write. It runs on the recording thread when the packet's turn
// comes, so the write is noted after the draws posted before it. The header is copied out, and the
// data is read in place behind it.
void RunCommandWrite(VideoCore::RasterizerInterface& rasterizer, const void* data) {
    InOrderWrite write;
    std::memcpy(&write, data, sizeof(write));
    static_cast<Rasterizer&>(rasterizer)
        .NoteCommandWrite(write.address, static_cast<const u8*>(data) + sizeof(write),
                          write.size, true);
}

} // namespace

// ZOV_DRAW_PIPE decides when it is set and not empty: a leading '1' turns the pipe on, anything
// else turns it off. Otherwise the pipe is wanted from 8 available threads up.
bool Rasterizer::DrawPipeWanted() {
    const char* text = std::getenv("ZOV_DRAW_PIPE");
    if (text != nullptr && text[0] != '\0') {
        return text[0] == '1';
    }
    return ZovThreads::Available() >= 8;
}

// Tells whether the calling thread may post right now. Callers add a feature's toggle to the
// pipe's own; 0 adds nothing. A true result also proves that draw_pipe exists, which callers rely
// on when they use it without a test.
bool Rasterizer::Posting(u64 toggle) const {
    return draw_pipe != nullptr && !MarkersEnabled(false) &&
           !ZovToggle::Disabled(ZovToggle::DrawPipeline | toggle) && liverpool->OnCommandThread();
}

// Blocks until the posted packets are consumed. A call from another thread returns at once: the
// recording thread would otherwise wait for itself.
void Rasterizer::DrainDrawPipe(u32 reason, u32 line, const char* caller) {
    if (draw_pipe == nullptr || !liverpool->OnCommandThread()) {
        return;
    }
    const u64 waited = draw_pipe->Drain(reason);
    // Adds up the waited cycles by caller and line, which PrintPipeStats turns into its list of
    // wait sites.
    if (waited != 0 && FrameStats()) {
        drain_sites[caller][line] += waited;
    }
}

bool Rasterizer::DrawPipePending() const {
    return draw_pipe != nullptr && !draw_pipe->Idle();
}

// With no pipe, this and DrawPipeConsumed both give 0, so comparing them shows nothing
// outstanding.
u64 Rasterizer::DrawPipeHead() const {
    return draw_pipe != nullptr ? draw_pipe->Head() : 0;
}

u64 Rasterizer::DrawPipeConsumed() const {
    return draw_pipe != nullptr ? draw_pipe->Consumed() : 0;
}

// Files the range under the number of the packet now being built, so it must be called before that
// packet is committed. WaitForPendingReads looks the range up before guest memory is overwritten.
void Rasterizer::NotePendingRead(VAddr address, u64 size) {
    if (draw_pipe != nullptr && size != 0 && liverpool->OnCommandThread()) {
        pending_reads.Note(address, size, draw_pipe->NextPacket());
    }
}

// The counterpart for ranges that a posted shader will write. CollectRingBindings consults it
// before copying guest memory that such a packet may still change.
void Rasterizer::NotePendingGpuWrite(VAddr address, u64 size) {
    if (draw_pipe != nullptr && size != 0) {
        pending_write_table.Note(address, size, draw_pipe->NextPacket());
    }
}

void Rasterizer::NotePostedMemoryWrite() {
    if (draw_pipe != nullptr) {
        // Takes the number of packets posted so far, so a later WaitForPostedWrites covers
        // everything up to this point.
        posted_write_packet = draw_pipe->Packets();
    }
}

// Needs a draw pipe; the entry points call it only after Posting() returned true. The cheap test
// comes first, so nothing is waited for when the packet has already been consumed.
void Rasterizer::WaitForPostedWrites() {
    if (!draw_pipe->ReachedPacket(posted_write_packet)) {
        draw_pipe->WaitForPacket(posted_write_packet, DrawPipe::kDraw);
    }
}

// True while the newest noted write to the range sits in an unconsumed packet: with a write noted
// at packet 42, it is true at 41 consumed and false at 42.
bool Rasterizer::PendingWriteOverlaps(VAddr address, u64 size) const {
    return pending_write_table.Newest(address, size) > draw_pipe->ConsumedPackets();
}

// Called before guest memory is overwritten: waits until the posted packets that still have to
// read the range are done. It waits for one packet where the reads are tracked and drains the
// whole pipe where they are not.
void Rasterizer::WaitForPendingReads(VAddr address, u64 size) {
    if (draw_pipe == nullptr || !liverpool->OnCommandThread()) {
        return;
    }
    // Without a usable range, or when posting is off, no single packet can be named as the one to
    // wait for.
    if (!ConstRamPipe() || !Posting(0) || size == 0) {
        DrainDrawPipe(DrawPipe::kConstRam, __LINE__, "WaitForPendingReads");
        return;
    }
    // Packets whose reads were not tracked by address count as reading everything. With an
    // untracked packet 10 and a tracked read in packet 14, the wait is for 14.
    const u64 target = std::max(untracked_reads_packet, pending_reads.Newest(address, size));
    if (draw_pipe->ReachedPacket(target)) {
        ++constram_waits_skipped;
        return;
    }
    draw_pipe->WaitForPacket(target, DrawPipe::kConstRam);
}

// Notes a write by the command processor at its place among the draws. Small writes travel through
// the pipe as a task; otherwise the call is made directly, with the last argument telling whether
// draw order was kept.
void Rasterizer::NoteCommandWriteInOrder(VAddr address, const void* data, u64 size) {
    if (!ConstRamPipe() || !Posting(0) || size > kInOrderLimit) {
        NoteCommandWrite(address, data, size, false);
        return;
    }
    // Draining first gives the direct call the same order that a posted task would have had.
    if (ZovToggle::Disabled(ZovToggle::PipelinedTasks)) {
        DrainDrawPipe(kDrainOther, __LINE__, "RunInOrder");
        NoteCommandWrite(address, data, size, true);
        return;
    }
    // The data goes with the packet: the caller's buffer is reused at once.
    const u32 payload = static_cast<u32>(Round8(size + sizeof(InOrderWrite)) + 16);
    // The size holds the data, the 16-byte write header and the 16-byte task header: 20 bytes of
    // data make 36, rounded to 40, plus 16, so 56.
    Writer writer{draw_pipe->Begin(payload)};
    writer.Put(TaskPacket{static_cast<u32>(PacketKind::Task),
                          static_cast<u32>(size + sizeof(InOrderWrite)),
                          reinterpret_cast<u64>(&RunCommandWrite)});
    writer.Put(InOrderWrite{address, size});
    writer.Bytes(data, size);
    writer.Align8();
    draw_pipe->Commit(static_cast<u32>(writer.Written()));
}

// Posts a function to run on the recording thread in draw order. The data is copied into the
// packet, so the caller may reuse its buffer on return, but anything the data points to must last
// until the task has run. The pipe must exist.
void Rasterizer::PostTask(VideoCore::OrderedTask task, const void* data, u32 size) {
    const u32 payload = static_cast<u32>(Round8(size) + 16);
    Writer writer{draw_pipe->Begin(payload)};
    writer.Put(TaskPacket{static_cast<u32>(PacketKind::Task), size,
                          reinterpret_cast<u64>(task)});
    writer.Bytes(data, size);
    writer.Align8();
    draw_pipe->Commit(static_cast<u32>(writer.Written()));
}

// Goes through a stage's buffers while the packet is being built. Small read-only ones are copied
// into the constant ring, so the guest may overwrite them at once; those read later are noted as
// pending reads, and written ones as pending GPU writes.
void Rasterizer::CollectRingBindings(const Shader::Info& stage, const PreparedDraw* prepared,
                                     bool is_compute, RingBindings& bindings) {
    const PreparedStage* prepared_stage = nullptr;
    if (prepared != nullptr && !ZovToggle::Disabled(ZovToggle::PreparedResources)) {
        for (u32 i = 0; i < prepared->num_stages && i < prepared->stages.size(); ++i) {
            const PreparedStage& candidate = prepared->stages[i];
            // A prepared stage matches by the address of its info and by an equal buffer count,
            // since buffer_sharps is indexed by the stage's buffer number below.
            if (candidate.program != nullptr && &candidate.program->info == &stage &&
                candidate.num_buffers == stage.buffers.size()) {
                prepared_stage = &candidate;
                break;
            }
        }
    }
    // The larger of the two alignments satisfies both uses, as Vulkan's alignments are powers of
    // two: 64 and 16 give 64.
    const u64 alignment = std::max(instance.UniformMinAlignment(), instance.StorageMinAlignment());
    // One copy into the ring; false when the ring is full.
    const auto copy = [&](u32 index, const void* data, VAddr address, u64 size) {
        const auto [pointer, offset] = constant_ring->Allocate(size, alignment);
        if (pointer == nullptr) {
            return false;
        }
        // Given words are copied as they are; with a null pointer the bytes come from guest memory
        // at address.
        if (data != nullptr) {
            std::memcpy(pointer, data, size);
        } else {
            memory->CopySparseMemory(address, pointer, size);
        }
        // Memory that is not host coherent has to be flushed before the GPU can see the copy.
        if (!constant_ring->Coherent()) {
            constant_ring->Flush(offset, size);
        }
        bindings.push_back({index, static_cast<u32>(size), offset, address});
        return true;
    };
    for (u32 i = 0; i < stage.buffers.size(); ++i) {
        const Shader::BufferResource& resource = stage.buffers[i];
        if (resource.buffer_type == Shader::BufferType::Flatbuf) {
            // When the list is full, the packet's flat words serve the normal path.
            if (!stage.flattened_ud_buf.empty() && bindings.size() < MaxRingBindings) {
                // The result is ignored: without a ring copy, the words still go into the packet
                // through the stage record.
                copy(i, stage.flattened_ud_buf.data(), 0,
                     stage.flattened_ud_buf.size() * sizeof(u32));
            }
            continue;
        }
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp =
            prepared_stage != nullptr ? prepared_stage->buffer_sharps[i] : resource.GetSharp(stage);
        const VAddr address = sharp.base_address;
        const u64 size = sharp.GetSize();
        if (address == 0 || size == 0) {
            continue;
        }
        const u64 clamped = memory->ClampRangeSize(address, size);
        if (clamped == 0) {
            continue;
        }
        // A ring copy would swallow the shader's output, so written buffers keep their real
        // memory. Noting the range stops later packets from copying contents the GPU has yet to
        // change.
        if (resource.is_written) {
            NotePendingGpuWrite(address, clamped);
            continue;
        }
        if (ZovCeStats::Enabled()) {
            ZovCeStats::Check(clamped > kRingCopyLimit ? ZovCeStats::Kind::LargeBuffer
                                                       : ZovCeStats::Kind::RingConstants,
                              address, clamped);
        }
        // A full list leaves the rest to the normal path, read at record time.
        const bool copied = clamped <= kRingCopyLimit && bindings.size() < MaxRingBindings &&
                            !buffer_cache.IsRegionGpuModified(address, clamped) &&
                            !PendingWriteOverlaps(address, clamped) &&
                            copy(i, nullptr, address, clamped);
        // Whatever was not copied is read at record time, so command writes to it have to wait. A
        // dispatch has its ranges noted even when they were copied.
        if (!copied || is_compute) {
            NotePendingRead(address, clamped);
        }
    }
}

// Finds the ring copy of one buffer of a stage during replay. Null means the buffer has none and
// takes the normal path. Outside a packet num_ring_stages is 0, so draws recorded directly find
// nothing.
const Rasterizer::RingBinding* Rasterizer::FindRingBinding(const Shader::Info& stage,
                                                            u32 index) const {
    for (u32 s = 0; s < num_ring_stages; ++s) {
        const RingStage& ring = ring_stages[s];
        if (ring.info != &stage) {
            continue;
        }
        for (u32 b = 0; b < ring.count; ++b) {
            if (ring.bindings[b].index == index) {
                return &ring.bindings[b];
            }
        }
        // A stage appears once in the list, so its missing index settles the search.
        return nullptr;
    }
    return nullptr;
}

void Rasterizer::CheckStageReads(const Shader::Info& stage) {
    // A 64-bit load takes an even register pair: a 40-bit pointer is an even
    // word followed by a high word of 1 to 255.
    const std::span<const u32> words = stage.user_data;
    for (size_t i = 0; i + 1 < words.size(); i += 2) {
        if (words[i + 1] >= 1 && words[i + 1] <= 255) {
            // For example, the pair 0x00002000, 0x00000001 gives the address 0x100002000, of which
            // 64 bytes are checked. Pairs start at even words, and a last odd word is left out.
            const VAddr address = words[i] | (u64{words[i + 1]} << 32);
            ZovCeStats::Check(ZovCeStats::Kind::UserDataPointer, address, 64);
        }
    }
    if (stage.uses_dma) {
        ZovCeStats::Check(ZovCeStats::Kind::DmaStage, 0, 0);
    }
}

// Serialises one command for the recording thread. A first pass collects the sections and adds up
// their size, a second writes them in the order in which RunDrawPacket reads them. Any change to a
// section must be made in all three places. It needs the command thread and an existing pipe.
void Rasterizer::PostDraw(const Pipeline* pipeline, const PreparedDraw* prepared, bool is_indexed,
                          u32 index_offset, const AmdGpu::ComputeProgram* cs,
                          const IndirectDraw* indirect) {
    DrawPipe& pipe = *draw_pipe;
    AmdGpu::Liverpool& processor = *liverpool;
    PostScratch& scratch = Scratch();

    // 1. The register blocks changed since the last packet.
    scratch.blocks.clear();
    // Without a synced copy the whole register file is copied straight across, and this packet
    // carries no blocks. Later packets send just the marked ones.
    if (!pipe_synced) {
        *pipe_regs = processor.regs;
        processor.pipe_dirty.Clear();
        pipe_synced = true;
    } else {
        const auto& words = processor.pipe_dirty.blocks.words;
        for (u32 w = 0; w < words.size(); ++w) {
            // Takes the lowest set bit and then clears it: bits 1 and 3 of word 1 give blocks 65
            // and 67.
            for (u64 bits = words[w]; bits != 0; bits &= bits - 1) {
                scratch.blocks.push_back(static_cast<u16>(w * 64 + std::countr_zero(bits)));
            }
        }
    }
    const u32 num_blocks = static_cast<u32>(scratch.blocks.size());
    // The list of block numbers is padded to 8 bytes, so 5 blocks take 16 bytes and not 10.
    u64 total = sizeof(DrawPacket) + Round8(num_blocks * sizeof(u16)) + u64{num_blocks} * kBlockBytes;

    // 2. Stage records with their constant-ring copies.
    const auto stages = pipeline != nullptr ? PacketStages(*pipeline)
                                            : boost::container::static_vector<const Shader::Info*, kMaxStages>{};
    const bool is_compute = pipeline != nullptr && pipeline->IsCompute();
    const bool use_ring =
        constant_ring != nullptr && !ZovToggle::Disabled(ZovToggle::ConstantRing);
    for (u32 k = 0; k < stages.size(); ++k) {
        const Shader::Info& stage = *stages[k];
        if (ZovCeStats::Enabled()) {
            CheckStageReads(stage);
        }
        scratch.bindings[k].clear();
        if (use_ring) {
            CollectRingBindings(stage, prepared, is_compute, scratch.bindings[k]);
        } else {
            // With the ring off, the stage's reads are not noted by address. This makes every wait
            // for pending reads include the packet.
            untracked_reads_packet = pipe.NextPacket();
        }
        // User data and flat words are rounded together: 16 and 5 words make 84 bytes, padded to
        // 88.
        total += sizeof(StageRecord) + scratch.bindings[k].size() * sizeof(RingBinding) +
                 Round8(4 * (stage.user_data.size() + stage.flattened_ud_buf.size()));
    }

    // 3. The compute program and the indirect record.
    if (cs != nullptr) {
        total += sizeof(AmdGpu::ComputeProgram);
    }
    if (indirect != nullptr) {
        total += sizeof(IndirectDraw);
        // A stride below 4 and a count of 0 are raised, so at least 4 bytes are noted. A dispatch
        // with size 12 and max_count 1 notes 12 bytes.
        const u64 bytes = u64{std::max(indirect->stride, 4u)} * std::max(indirect->max_count, 1u);
        // A range above this limit is not tracked by address; the packet is marked as reading
        // everything instead.
        if (bytes <= DrawPipe::kRingSize) {
            NotePendingRead(indirect->args, bytes);
        } else {
            untracked_reads_packet = pipe.NextPacket();
        }
        if (indirect->count != 0) {
            NotePendingRead(indirect->count, 4);
        }
    }

    // 4. The vertex attributes' V#s and the index range.
    scratch.vsharps.clear();
    if (pipeline != nullptr && !is_compute) {
        const auto* graphics = static_cast<const GraphicsPipeline*>(pipeline);
        const auto& fetch = graphics->GetFetchShader();
        // The V#s are fetched now and sent along, so the replay uses those of post time. A fetch
        // shader with more than 40 attributes sends none.
        if (fetch && !fetch->attributes.empty() && fetch->attributes.size() <= kMaxVertexSharps) {
            const Shader::Info& vertex = graphics->GetStage(Shader::SwStage::Vertex);
            for (const auto& attribute : fetch->attributes) {
                const AmdGpu::Buffer sharp = attribute.GetSharp(vertex);
                scratch.vsharps.push_back(sharp);
                const u64 size = sharp.GetSize();
                if (sharp.base_address != 0 && size != 0) {
                    if (ZovCeStats::Enabled()) {
                        ZovCeStats::Check(ZovCeStats::Kind::Vertex, sharp.base_address, size);
                    }
                    // Only the V# is copied. The vertices stay in guest memory until the draw is
                    // recorded, so the range must be noted.
                    NotePendingRead(sharp.base_address, size);
                }
            }
        }
        if (is_indexed) {
            const IndexData indices = IndexDataOf(processor.regs, index_offset);
            if (ZovCeStats::Enabled()) {
                ZovCeStats::Check(ZovCeStats::Kind::Index, indices.address, indices.size);
            }
            // Index data is not copied either; command writes to it wait until this packet has
            // been consumed.
            NotePendingRead(indices.address, indices.size);
        }
    }
    total += scratch.vsharps.size() * sizeof(AmdGpu::Buffer);

    // 5. A full register copy for checking, every Nth packet.
    const u64 interval = PipeVerifyInterval();
    const bool verify = interval != 0 && pipe.Packets() % interval == 0;
    if (verify) {
        total += sizeof(AmdGpu::Regs);
    }

    // 6. The packet.
    Writer writer{pipe.Begin(static_cast<u32>(total))};
    DrawPacket head{};
    // The kind follows from which arguments are null. A compute program means a dispatch, an
    // indirect record picks the indirect form of either, and a null pipeline with neither means a
    // filter pass.
    head.kind = static_cast<u32>(cs != nullptr ? (indirect != nullptr ? PacketKind::IndirectDispatch
                                                                      : PacketKind::Dispatch)
                                 : indirect != nullptr ? PacketKind::Indirect
                                 : pipeline == nullptr ? PacketKind::Special
                                                       : PacketKind::Draw);
    // Passed as raw addresses within the process, so the pipeline and the prepared draw must
    // outlive the packet's replay.
    head.pipeline = reinterpret_cast<u64>(pipeline);
    head.prepared = reinterpret_cast<u64>(prepared);
    head.index_offset = index_offset;
    head.is_indexed = is_indexed ? 1 : 0;
    // Tells the replay to set the registers to their defaults before it applies the blocks.
    head.regs_reset = processor.pipe_dirty.reset ? 1 : 0;
    head.num_blocks = static_cast<u16>(num_blocks);
    head.num_stages = static_cast<u32>(stages.size());
    head.verify = verify ? 1 : 0;
    for (u32 i = 0; i < head.cb_extent.size(); ++i) {
        head.cb_extent[i] = processor.last_cb_extent[i].raw;
    }
    head.db_extent = processor.last_db_extent.raw;
    head.num_vsharps = static_cast<u32>(scratch.vsharps.size());
    // Ring position after this packet's copies; the replay stamps the ring up to here once the
    // command has been recorded.
    head.ring_end = constant_ring != nullptr ? constant_ring->Position() : 0;
    writer.Put(head);
    writer.Bytes(scratch.blocks.data(), num_blocks * sizeof(u16));
    writer.Align8();
    for (const u16 block : scratch.blocks) {
        // Copies the block's current contents, so several changes since the last packet arrive as
        // their final value.
        writer.Bytes(processor.regs.reg_array.data() + u32{block} * AmdGpu::kRegBlockWords,
                     kBlockBytes);
    }
    for (u32 k = 0; k < stages.size(); ++k) {
        const Shader::Info& stage = *stages[k];
        // Program base, user data and flat words go by value; the info is shared, and the next
        // draw may refresh it before this packet is replayed.
        writer.Put(StageRecord{reinterpret_cast<u64>(&stage), stage.pgm_base,
                               static_cast<u32>(stage.user_data.size()),
                               static_cast<u32>(stage.flattened_ud_buf.size()),
                               static_cast<u32>(scratch.bindings[k].size()), 0});
        writer.Bytes(scratch.bindings[k].data(), scratch.bindings[k].size() * sizeof(RingBinding));
        writer.Bytes(stage.user_data.data(), stage.user_data.size_bytes());
        writer.Bytes(stage.flattened_ud_buf.data(), stage.flattened_ud_buf.size() * sizeof(u32));
        writer.Align8();
    }
    if (cs != nullptr) {
        writer.Put(*cs);
    }
    if (indirect != nullptr) {
        writer.Put(*indirect);
    }
    writer.Bytes(scratch.vsharps.data(), scratch.vsharps.size() * sizeof(AmdGpu::Buffer));
    if (verify) {
        writer.Put(processor.regs);
    }

    // 7. Published; the next packet carries what changes from here on.
    processor.pipe_dirty.Clear();
    // Hands the packet to the recording thread, so nothing may be written to it after this.
    pipe.Commit(static_cast<u32>(writer.Written()));
    if (FrameStats() && pipe.Packets() % 1024 == 0) {
        PrintPipeStats();
    }
}

// Rates since the last report, at most every 5 s.
void Rasterizer::PrintPipeStats() {
    // The totals at the last report. The pipe's counters keep growing, so rates come from
    // differences. The first call creates this baseline, finds less than 5 s gone by and prints
    // nothing.
    struct Baseline {
        std::chrono::steady_clock::time_point time = std::chrono::steady_clock::now();
        u64 tsc = __rdtsc();
        u64 packets = 0;
        u64 drains = 0;
        u64 drain_cycles = 0;
        u64 busy_cycles = 0;
        std::array<u64, ZovSections::kCount> sections{};
    };
    static Baseline last;
    DrawPipe& pipe = *draw_pipe;
    const auto now = std::chrono::steady_clock::now();
    if (now - last.time < std::chrono::seconds{5}) {
        return;
    }
    const double seconds = std::chrono::duration<double>(now - last.time).count();
    const u64 tsc = __rdtsc();
    // At least 1, so that the percentages below cannot divide by zero.
    const double cycles = static_cast<double>(std::max<u64>(tsc - last.tsc, 1));
    const u64 busy = pipe.busy_cycles.load(std::memory_order_relaxed);
    std::string line = fmt::format(
        "Draw pipe: {:.0f} draws/s pipelined, {:.0f} drains/s that waited, stage A waited "
        "{:.1f}%, stage B busy {:.1f}%\n  drains by reason/s:",
        static_cast<double>(pipe.Packets() - last.packets) / seconds,
        static_cast<double>(pipe.drains - last.drains) / seconds,
        100.0 * static_cast<double>(pipe.drain_cycles - last.drain_cycles) / cycles,
        100.0 * static_cast<double>(busy - last.busy_cycles) / cycles);
    for (u32 reason = 0; reason < DrawPipe::kReasons; ++reason) {
        if (pipe.drains_by_reason[reason] != 0) {
            line += fmt::format(" {}={:.0f} ({:.1f}%)", DrawPipe::ReasonName(reason),
                                static_cast<double>(pipe.drains_by_reason[reason]) / seconds,
                                100.0 * static_cast<double>(pipe.cycles_by_reason[reason]) / cycles);
        }
    }
    // The per-reason counters restart with each report, while the totals above are compared with
    // the baseline.
    pipe.drains_by_reason.fill(0);
    pipe.cycles_by_reason.fill(0);
    if (constram_waits_skipped != 0) {
        line += fmt::format(" ConstRam not waited={:.0f}",
                            static_cast<double>(constram_waits_skipped) / seconds);
        constram_waits_skipped = 0;
    }
    std::array<u64, ZovSections::kCount> sections{};
    if (ZovSections::enabled) {
        std::array<u64, ZovSections::kCount> spent{};
        for (u32 id = 0; id < ZovSections::kCount; ++id) {
            sections[id] = ZovSections::cycles[id].load(std::memory_order_relaxed);
            spent[id] = sections[id] - last.sections[id];
        }
        const std::vector<TaskCounts::Count> tasks = pipe.task_counts.Take();
        // cycles / seconds is the time stamp counter's rate as measured over the interval.
        line += StageBProfile(spent, pipe.Packets() - last.packets, tasks, cycles / seconds,
                              seconds);
    }
    line += "\n  stage A waits over 0.5%:";
    for (const auto& [caller, lines] : drain_sites) {
        for (const auto& [at, waited] : lines) {
            const double share = 100.0 * static_cast<double>(waited) / cycles;
            // Over 5 s on a 3 GHz counter, 0.5% is 75 million cycles; sites that waited less are
            // left out.
            if (share > 0.5) {
                line += fmt::format(" {}:{} {:.1f}%", caller, at, share);
            }
        }
    }
    drain_sites.clear();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    last = {now, tsc, pipe.Packets(), pipe.drains, pipe.drain_cycles, busy, sections};
}

// Replays one packet on the recording thread. A task runs its function; any other packet updates
// the private register copy, publishes the packet's stage data and calls the record function for
// its kind. What it publishes points into the packet and is withdrawn before it returns.
void Rasterizer::RunDrawPacket(void* context, const u8* data, u32 size) {
    Rasterizer& self = *static_cast<Rasterizer*>(context);
    ZovSections::Scope packet_section{ZovSections::Packet};
    // Both packet headers begin with the kind, so it can be read before the layout is known.
    if (Reader{data, size}.Get<u32>() == static_cast<u32>(PacketKind::Task)) {
        ZovSections::Scope task_section{ZovSections::Task};
        // Tasks step the epoch here; draws and dispatches do so in their record functions.
        ++self.buffer_cache.packet_epoch;
        const auto function = reinterpret_cast<VideoCore::OrderedTask>(
            Reader{data, size}.Get<TaskPacket>().function);
        const u64 start = ZovSections::enabled ? __rdtsc() : 0;
        function(self, data + sizeof(TaskPacket));
        if (ZovSections::enabled) {
            self.draw_pipe->task_counts.Note(reinterpret_cast<u64>(function), __rdtsc() - start);
        }
        return;
    }
    Reader packet{data, size};
    const DrawPacket head = packet.Get<DrawPacket>();
    AmdGpu::Regs& regs = *self.pipe_regs;
    // The reset must come before the blocks, or it would wipe out the values they bring.
    if (head.regs_reset != 0) {
        regs.SetDefaults();
    }
    const u8* numbers = packet.Take(head.num_blocks * sizeof(u16));
    packet.Align8();
    for (u32 i = 0; i < head.num_blocks; ++i) {
        u16 block;
        std::memcpy(&block, numbers + i * sizeof(u16), sizeof(block));
        // The number becomes an offset into the register file, so a wrong one would write outside
        // it.
        ASSERT_MSG(block < AmdGpu::kNumRegBlocks, "Draw pipe register block {}", block);
        std::memcpy(regs.reg_array.data() + u32{block} * AmdGpu::kRegBlockWords,
                    packet.Take(kBlockBytes), kBlockBytes);
    }
    ASSERT_MSG(head.num_stages < 7, "Draw pipe packet with {} stages", head.num_stages);
    for (u32 k = 0; k < head.num_stages; ++k) {
        const StageRecord record = packet.Get<StageRecord>();
        ASSERT_MSG(record.ring_bindings <= MaxRingBindings, "Draw pipe stage with {} ring bindings",
                   record.ring_bindings);
        // These pointers refer to the packet's own bytes and are not copied. They hold until this
        // function returns.
        const auto* info = reinterpret_cast<const Shader::Info*>(record.info);
        const auto* bindings = reinterpret_cast<const RingBinding*>(
            packet.Take(u64{record.ring_bindings} * sizeof(RingBinding)));
        const auto* user_data =
            reinterpret_cast<const u32*>(packet.Take(u64{record.user_data_words} * 4));
        const auto* flat = reinterpret_cast<const u32*>(packet.Take(u64{record.flat_words} * 4));
        packet.Align8();
        // Stage k is published twice: its ring copies for FindRingBinding, and its user data as a
        // snapshot that stands in for the live words.
        self.ring_stages[k] = {info, bindings, record.ring_bindings};
        Shader::Info::ud_snapshots[k] = {info, user_data, record.user_data_words, flat,
                                         record.flat_words, record.pgm_base};
    }
    Shader::Info::num_ud_snapshots = head.num_stages;
    self.num_ring_stages = head.num_stages;
    // Lives on this stack frame, and stage_cs points to it during the dispatch, which is why that
    // pointer is cleared right afterwards.
    AmdGpu::ComputeProgram cs{};
    const bool is_dispatch = head.kind == static_cast<u32>(PacketKind::Dispatch) ||
                             head.kind == static_cast<u32>(PacketKind::IndirectDispatch);
    if (is_dispatch) {
        cs = packet.Get<AmdGpu::ComputeProgram>();
    }
    IndirectDraw indirect{};
    if (head.kind == static_cast<u32>(PacketKind::Indirect) ||
        head.kind == static_cast<u32>(PacketKind::IndirectDispatch)) {
        indirect = packet.Get<IndirectDraw>();
    }
    self.packet_vsharps = {
        reinterpret_cast<const AmdGpu::Buffer*>(
            packet.Take(u64{head.num_vsharps} * sizeof(AmdGpu::Buffer))),
        head.num_vsharps};
    if (head.verify != 0) {
        self.VerifyPacket(*reinterpret_cast<const AmdGpu::Regs*>(packet.Take(sizeof(AmdGpu::Regs))));
    }
    // Leftover or missing bytes would mean that PostDraw and this function disagree on the layout.
    ASSERT_MSG(packet.Read() == size, "Draw pipe packet of {} bytes parsed as {}", size,
               packet.Read());

    // Points the record functions at the replayed copy; the command processor's own registers may
    // already belong to a later draw.
    stage_regs = &regs;
    for (u32 i = 0; i < self.pipe_cb_extent.size(); ++i) {
        // The target extents are those of post time, for the same reason.
        self.pipe_cb_extent[i].raw = head.cb_extent[i];
    }
    self.pipe_db_extent.raw = head.db_extent;
    switch (static_cast<PacketKind>(head.kind)) {
    case PacketKind::Special:
        // A filter pass: the steps that Draw() takes on the serial path, run here in draw order.
        self.scheduler.PopPendingOperations();
        self.FilterDraw();
        break;
    case PacketKind::Dispatch:
    case PacketKind::IndirectDispatch: {
        stage_cs = &cs;
        const auto* pipeline = reinterpret_cast<const ComputePipeline*>(head.pipeline);
        if (head.kind == static_cast<u32>(PacketKind::Dispatch)) {
            self.DispatchRecord(pipeline);
        } else {
            // The stride field carries the argument size that DispatchIndirect put there.
            self.DispatchIndirectRecord(pipeline, indirect.args, indirect.stride);
        }
        stage_cs = nullptr;
        break;
    }
    case PacketKind::Draw:
        self.DrawRecord(reinterpret_cast<const GraphicsPipeline*>(head.pipeline),
                        reinterpret_cast<const PreparedDraw*>(head.prepared), head.is_indexed != 0,
                        head.index_offset);
        break;
    case PacketKind::Indirect:
        self.DrawIndirectRecord(reinterpret_cast<const GraphicsPipeline*>(head.pipeline),
                                head.is_indexed != 0, indirect);
        break;
    default:
        ASSERT_MSG(false, "Draw pipe packet of kind {}", head.kind);
    }
    // The snapshots, ring bindings and V#s point into the packet, whose memory may be reused after
    // the return, so the counts go back to zero.
    Shader::Info::num_ud_snapshots = 0;
    self.num_ring_stages = 0;
    self.packet_vsharps = {};
    if (self.constant_ring != nullptr) {
        // Stamped after recording, when the commands that use the ring copies exist.
        self.constant_ring->Stamp(head.ring_end);
    }
}

namespace {

// Bundles the walker's input, because the guarded call passes a single context pointer.
struct TableWalk {
    const Shader::Info* info;
    u32* tables;
};

// The only code run under the recovery point: writes into the caller's buffer.
[[gnu::noinline]] void WalkTables(void* context) {
    const auto& walk = *static_cast<const TableWalk*>(context);
    // The same buffer serves as input and output: the user data sits at its front and the walker
    // fills in the tables. Nothing here owns memory, so a fault that abandons the walk leaks
    // nothing.
    walk.info->srt_info.walker_func(walk.tables, walk.tables);
}

} // namespace

// Repeats the shader's table walk with the packet's user data and compares the result with the
// flat words taken at post time. A difference means that guest memory changed between the two. It
// reports and changes nothing.
bool Rasterizer::ResourceTablesChanged(const Shader::Info& info,
                                       std::span<const u32> user_data,
                                       std::span<const u32> flat) {
    const u32 words = static_cast<u32>(flat.size());
    if (info.srt_info.walker_func == nullptr || user_data.empty() || words == 0) {
        return false;
    }
    thread_local std::vector<u32> tables;
    // At least NumUserDataRegs words, so the walker has room for its input even when the flat list
    // is shorter. The zeros clear what the last check left in the reused buffer.
    tables.assign(std::max<u32>(words, Shader::NumUserDataRegs), 0u);
    std::copy_n(user_data.begin(), std::min<size_t>(words, user_data.size()), tables.begin());
    TableWalk walk{&info, tables.data()};
    // A table that faults now is left unchecked.
    if (!runtime_guest_guarded(&WalkTables, &walk)) {
        return false;
    }
    u32 differing = 0;
    u32 first = 0;
    for (u32 i = 0; i < words; ++i) {
        // The count rises for each differing word, but the index is kept just for the first:
        // differences at 5 and 9 give a count of 2 and first 5.
        if (tables[i] != flat[i] && differing++ == 0) {
            first = i;
        }
    }
    if (differing == 0) {
        return false;
    }
    std::printf("Draw pipe: resource tables of shader %016llx changed after the GPU thread read "
                "them (%u of %u words, first %u: %#x -> %#x, user data %u words)\n",
                static_cast<unsigned long long>(info.pgm_hash), differing, words, first,
                flat[first], tables[first], static_cast<u32>(user_data.size()));
    std::fflush(stdout);
    return true;
}

// The recording thread's register copy against the command processor's at
// post time; each kind of report at most 32 times per process.
void Rasterizer::VerifyPacket(const AmdGpu::Regs& expected) {
    static u32 table_reports = 0;
    // Uses the snapshots that RunDrawPacket has just published, so it has to run after the stage
    // records have been read.
    for (u32 k = 0; k < Shader::Info::num_ud_snapshots && table_reports < kMaxReports; ++k) {
        const Shader::Info::UdSnapshot& stage = Shader::Info::ud_snapshots[k];
        if (ResourceTablesChanged(*stage.info, {stage.user_data, stage.user_data_size},
                                  {stage.flat, stage.flat_size})) {
            ++table_reports;
        }
    }
    static u32 register_reports = 0;
    const AmdGpu::Regs& regs = *pipe_regs;
    for (u32 block = 0; block < AmdGpu::kNumRegBlocks && register_reports < kMaxReports;
         ++block) {
        const u32 first = block * AmdGpu::kRegBlockWords;
        for (u32 word = first; word < first + AmdGpu::kRegBlockWords; ++word) {
            if (regs.reg_array[word] != expected.reg_array[word]) {
                ++register_reports;
                std::printf("Draw pipe: register copy differs at word %#x (%#x vs %#x)\n", word,
                            regs.reg_array[word], expected.reg_array[word]);
                std::fflush(stdout);
                // One differing word is enough for a block; the next block is still compared.
                break;
            }
        }
    }
}

} // namespace Vulkan
