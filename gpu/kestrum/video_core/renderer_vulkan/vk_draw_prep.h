#pragma once

// Draw preparation: the draws of a submitted graphics command buffer worked
// out ahead of the command thread. The submitting thread copies the words
// into a submission with one empty slot per draw packet; one scanner thread
// walks the submissions in order over its own register file and records
// each one's register checksums and changed 128-byte blocks; worker threads
// each claim a scanned submission, bring their register file to its start
// from those deltas and fill the slot of every draw: pipeline key, stages
// with their guest descriptors, vertex input layout. The command thread takes
// the slots in draw order and uses one only when it is complete and its
// checksum equals its own at that draw.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"

namespace VideoCore {

// One submitted command buffer and its draws' slots.
struct PreparedSubmission {
    u64 seq = 0;
    std::vector<u32> commands;
    std::unique_ptr<PreparedDraw[]> draws;
    u32 num_draws = 0;
    // Slots in draws, at least num_draws: the array may be a retired one's.
    u32 capacity = 0;
    // Every slot's out-of-line data.
    std::vector<std::unique_ptr<u32[]>> flat_chunks;
    u64 start_checksum = 0;
    u64 end_checksum = 0;
    AmdGpu::RegDelta delta;
    std::atomic<bool> scanned{false};
    std::atomic<bool> claimed{false};
    std::atomic<bool> gpu_done{false};
};

} // namespace VideoCore

namespace Vulkan {

// Out-of-line arrays of the slots in 64 KiB chunks, 8-byte aligned; an
// array stays where it is while its chunk lives.
class FlatArena {
public:
    static constexpr u32 kChunkWords = 16384;

    template <typename T>
    const T* AppendArray(const T* data, size_t count) {
        const size_t words = (count * sizeof(T) + 3) / 4;
        const u32* start = Reserve(words);
        if (count != 0) {
            std::memcpy(const_cast<u32*>(start), data, count * sizeof(T));
        }
        return reinterpret_cast<const T*>(start);
    }
    // The chunks, for the submission whose slots point into them.
    std::vector<std::unique_ptr<u32[]>> TakeChunks();

private:
    const u32* Reserve(size_t words);

    std::vector<std::unique_ptr<u32[]>> chunks;
    size_t used = 0;
    size_t capacity = 0;
};

// Walks the type-3 packets of a command buffer (type-2 filler skipped) up
// to a type-0 or type-1 header or a packet running past the end.
template <typename Visit>
void ForEachType3Packet(std::span<const u32> words, Visit&& visit) {
    size_t at = 0;
    while (at < words.size()) {
        const u32 header = words[at];
        const u32 type = header >> 30;
        if (type == 2) {
            ++at;
            continue;
        }
        if (type != 3) {
            return;
        }
        const size_t size = ((header >> 16) & 0x3FFF) + 2;
        if (size > words.size() - at) {
            return;
        }
        visit(&words[at]);
        at += size;
    }
}

// Fills one draw's slot from the register file at that draw: pipeline key,
// stages with their guest descriptors, vertex input layout. Each worker
// thread owns one.
class SlotFiller {
public:
    virtual ~SlotFiller() = default;
    // Whether the slot was prepared; out-of-line arrays go into the arena.
    virtual bool Fill(VideoCore::PreparedDraw& slot, u64 checksum, AmdGpu::Regs& regs,
                      FlatArena& arena) = 0;
};

// DrawIndex2, DrawIndexAuto and DrawIndexOffset2: the draws with a slot.
constexpr bool IsPreparedDrawPacket(u32 header) {
    const u32 opcode = (header >> 8) & 0xFF;
    return opcode == 0x27 || opcode == 0x2D || opcode == 0x35;
}

class DrawPreparation {
public:
    using Submission = VideoCore::PreparedSubmission;
    // Called on each worker thread as it starts.
    using MakeFiller = std::function<std::unique_ptr<SlotFiller>()>;

    // With report, Count prints the statistics line.
    DrawPreparation(MakeFiller make_filler, u32 workers, bool report = false);
    ~DrawPreparation();
    DrawPreparation(const DrawPreparation&) = delete;
    DrawPreparation& operator=(const DrawPreparation&) = delete;

    // The value of ZOV_PREP_WORKERS (null: unset) clamped to 0-16, else
    // half the processors, at least 1 and at most 8.
    static u32 WorkerCount(const char* variable, u32 processors);
    // The workers from ZOV_PREP_WORKERS, else from the processor count;
    // prints their number.
    static u32 ConfiguredWorkers();
    static u32 CountDraws(std::span<const u32> commands);

    // Submitting thread: a copy of the words with a slot per draw, or null
    // without workers.
    std::shared_ptr<Submission> Build(std::span<const u32> commands) const;
    // Submitting thread, in submission order.
    void Enqueue(u64 seq, std::shared_ptr<Submission> submission);

    // Command thread, around the decoding of submission seq; false without
    // workers.
    bool BeginSubmission(u64 seq, const AmdGpu::Regs& regs, u64 reg_checksum);
    VideoCore::PreparedDraw* NextDraw();
    void EndSubmission();
    // Retires the submissions the command thread is done with.
    void Collect();
    // Per draw that had a slot: whether its preparation was used.
    void Count(bool was_used);

    u32 Workers() const {
        return worker_count;
    }
    // The command thread's submission, for storage kept while the draw pipe
    // still points into its slots.
    const std::shared_ptr<Submission>& Current() const {
        return current;
    }
    u64 Rebases() const;
    // Submissions in the queue.
    size_t Queued() const;

private:
    // Slots for count draws, new ones on the first count: a retired
    // submission's array when one is large enough, else a fresh array.
    std::unique_ptr<VideoCore::PreparedDraw[]> TakeSlots(u32 count, u32& capacity) const;

    void Start();
    void ScannerLoop(std::stop_token stop);
    void WorkerLoop(std::stop_token stop, u32 index);

    const MakeFiller make_filler;
    const bool report;
    std::unique_ptr<AmdGpu::Regs> initial_regs;
    u64 initial_checksum = 0;
    u64 baseline_seq = 0;
    std::unique_ptr<AmdGpu::Regs> tail_regs;
    u64 tail_seq = 0;
    u64 tail_checksum = 0;
    u64 rebases = 0;
    bool baseline_ready = false;
    mutable std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<std::shared_ptr<Submission>> submissions;
    // Slot arrays of retired submissions nothing else held, for the next
    // ones: thousands of fresh slots cost the submitting thread their page
    // faults and zeroing on every submission.
    struct SpareSlots {
        std::unique_ptr<VideoCore::PreparedDraw[]> slots;
        u32 capacity = 0;
    };
    static constexpr std::size_t kSpareSlotArrays = 4;
    mutable std::vector<SpareSlots> spare_slots;
    std::atomic<u64> gpu_seq{0};
    std::shared_ptr<Submission> current;
    u32 current_draw = 0;
    u64 used = 0;
    u64 unused = 0;
    std::chrono::steady_clock::time_point last_report;
    bool reported_once = false;
    u32 worker_count = 0;
    std::jthread scanner;
    std::vector<std::jthread> workers;
};

} // namespace Vulkan
