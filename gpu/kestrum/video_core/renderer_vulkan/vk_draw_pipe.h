#pragma once

// The two-stage draw pipe: the GPU command thread (the producer) serialises
// each draw, dispatch or in-order task into a packet of a 16 MiB byte ring,
// and the recording thread "zov:DrawRec" (the consumer) replays the packets
// in order through a handler. One producer, one consumer; the producer waits
// only when the ring is full, in drains and in packet waits. Also the packet
// formats both sides share and the pending tables through which the
// producer learns which queued packet reads or writes a guest range.
// Knows nothing of Vulkan: the handler does the recording.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Vulkan {

// What a packet asks of the consumer (u32 at payload offset 0).
enum class PacketKind : u32 {
    Draw = 0,
    Task = 1,
    Dispatch = 2,
    Special = 3, // a filter pass
    Indirect = 4,
    IndirectDispatch = 5,
};

// A task packet: the function runs on the consumer with the data after the head.
struct TaskPacket {
    u32 kind;
    u32 size; // of the data; informational
    u64 function;
};
static_assert(sizeof(TaskPacket) == 16);

// The fixed head of a draw, dispatch or filter-pass packet; the sections
// follow it, each on an 8-byte boundary: the block numbers (u16, padded to 8
// bytes), the blocks (128 bytes each), the stage records, the compute
// program (dispatches), the indirect record (indirect kinds), the V#s and,
// with verify, the whole register file.
struct DrawPacket {
    u32 kind;
    u32 unused0;
    u64 pipeline;
    u64 prepared;
    u32 index_offset;
    u8 is_indexed;
    u8 regs_reset;
    u16 num_blocks;
    u32 num_stages;
    u32 verify;
    std::array<u32, 8> cb_extent;
    u32 db_extent;
    u32 num_vsharps;
    u64 unused1;
    u64 ring_end;
};
static_assert(sizeof(DrawPacket) == 96);
static_assert(offsetof(DrawPacket, pipeline) == 8 && offsetof(DrawPacket, prepared) == 16 &&
              offsetof(DrawPacket, index_offset) == 24 && offsetof(DrawPacket, is_indexed) == 28 &&
              offsetof(DrawPacket, regs_reset) == 29 && offsetof(DrawPacket, num_blocks) == 30 &&
              offsetof(DrawPacket, num_stages) == 32 && offsetof(DrawPacket, verify) == 36 &&
              offsetof(DrawPacket, cb_extent) == 40 && offsetof(DrawPacket, db_extent) == 72 &&
              offsetof(DrawPacket, num_vsharps) == 76 && offsetof(DrawPacket, ring_end) == 88);

// One stage of a draw packet; followed by its ring bindings, then its user
// data and flattened user data words as they were at post time.
struct StageRecord {
    u64 info;     // the stage's Shader::Info*
    u64 pgm_base;
    u32 user_data_words;
    u32 flat_words;
    u32 ring_bindings;
    u32 zero;
};
static_assert(sizeof(StageRecord) == 32);

// A constant buffer or flattened user data copied into the constant ring
// when the draw was posted.
struct RingBinding {
    u32 index;   // the buffer resource within the stage
    u32 size;
    u64 offset;  // in the ring's buffer
    u64 address; // guest address; 0 for flattened user data
};
static_assert(sizeof(RingBinding) == 24);

// ZOV_PIPE_SPIN_US, else 50 µs below 12 processors and 200 µs from 12 on.
std::chrono::microseconds DrawPipeSpinTime();

struct DrawPipeOptions {
    // How long the consumer spins on an empty pipe before it sleeps.
    std::chrono::microseconds spin = DrawPipeSpinTime();
    // A producer wait this long prints one line and goes on waiting.
    std::chrono::milliseconds warn_after = std::chrono::seconds{10};
};

// Stage B's time per in-order task function under the section profiler:
// noted by stage B only, taken by the producer's report.
class TaskCounts {
public:
    static constexpr u32 kFunctions = 64;
    struct Count {
        u64 function;
        u64 cycles;
        u64 calls;
    };

    // Functions beyond the first 64 distinct ones are not counted.
    void Note(u64 function, u64 cycles);
    // The functions called since the last take, with their counts reset.
    std::vector<Count> Take();

private:
    struct Entry {
        std::atomic<u64> function{0};
        std::atomic<u64> cycles{0};
        std::atomic<u64> calls{0};
    };
    std::array<Entry, kFunctions> entries;
};

// The section profiler's lines of the pipe statistics: per section its
// microseconds per packet (none without packets), per task function its
// microseconds and calls per second, named by module and offset.
std::string StageBProfile(std::span<const u64> section_cycles, u64 packets,
                          std::span<const TaskCounts::Count> tasks, double cycles_per_second,
                          double seconds);

class DrawPipe {
public:
    // Runs on the consumer with the packet's payload.
    using Handler = void (*)(void* context, const u8* data, u32 size);

    static constexpr u64 kRingSize = 16ull << 20;
    static constexpr u32 kMaxPacket = 4u << 20;
    static constexpr u32 kHeader = 8;
    // Drain reasons: PM4 opcodes below 256, then these; larger ones count as
    // kOther.
    static constexpr u32 kConstRam = 256;
    static constexpr u32 kCommands = 257;
    static constexpr u32 kCompute = 258;
    static constexpr u32 kSubmissionEnd = 259;
    static constexpr u32 kDraw = 260;
    static constexpr u32 kOther = 261;
    static constexpr u32 kReasons = 262;

    // The ring bytes a packet of n payload bytes takes: with its header, in
    // 64-byte units.
    static constexpr u32 Align(u32 n) {
        return (n + kHeader + 63) & ~63u;
    }
    // "DmaData", "ConstRam", ..., as the statistics print a reason.
    static std::string ReasonName(u32 reason);

    DrawPipe(Handler handler, void* context, DrawPipeOptions options = {});
    // Waits until the consumer has run every published packet, then stops it.
    ~DrawPipe();
    DrawPipe(const DrawPipe&) = delete;
    DrawPipe& operator=(const DrawPipe&) = delete;

    // Producer only. The payload of a packet of n bytes (at most 4 MiB with
    // its header and rounding); waits while the ring is full.
    u8* Begin(u32 n);
    // Publishes the packet begun last with n payload bytes.
    void Commit(u32 n);
    // Waits until the consumer has run everything committed; the cycles
    // waited (0 when nothing was pending).
    u64 Drain(u32 reason);
    // Waits until the consumer has run packet number `packet` (from 1).
    u64 WaitForPacket(u64 packet, u32 reason);

    // Any thread; exact on the producer.
    u64 Head() const {
        return head.load(std::memory_order_relaxed);
    }
    u64 Consumed() const {
        return consumed.load(std::memory_order_acquire);
    }
    bool Idle() const {
        return Consumed() == Head();
    }
    u64 Backlog() const {
        return Head() - Consumed();
    }
    // The number the packet being built gets.
    u64 NextPacket() const {
        return packets + 1;
    }
    u64 Packets() const {
        return packets;
    }
    u64 ConsumedPackets() const {
        return consumed_packets.load(std::memory_order_acquire);
    }
    bool Reached(u64 position) const {
        return Consumed() >= position;
    }
    bool ReachedPacket(u64 packet) const {
        return ConsumedPackets() >= packet;
    }
    u32 StageBThreadId() const {
        return stage_b_tid.load(std::memory_order_acquire);
    }
    // The consumer is blocked (or about to block) until the next commit.
    bool Sleeping() const {
        return sleeping.load(std::memory_order_acquire);
    }
    // Commits that woke the sleeping consumer.
    u32 Wakes() const {
        return wake.load(std::memory_order_relaxed);
    }
    static bool OnStageB() {
        return on_stage_b;
    }

    // Statistics, producer only (busy_cycles: any thread).
    std::array<u64, kReasons> drains_by_reason{};
    std::array<u64, kReasons> cycles_by_reason{};
    u64 drains = 0;
    u64 drain_cycles = 0;
    std::atomic<u64> busy_cycles{0};
    TaskCounts task_counts;

private:
    void Run(std::stop_token stop);
    // Waits until done() holds, printing once when the wait grows long.
    template <typename Done>
    u64 WaitUntil(Done&& done, u32 reason);
    u64 CountedWait(u32 reason, u64 target, bool by_packet);

    static thread_local bool on_stage_b;

    Handler handler;
    void* context;
    DrawPipeOptions options;
    std::unique_ptr<u8[]> ring;
    std::atomic<u64> head{0}; // written by the producer only
    u32 pending_size = 0;
    u64 packets = 0;

    alignas(64) std::atomic<u64> published{0};
    alignas(64) std::atomic<u64> consumed{0};
    std::atomic<u64> consumed_packets{0};
    alignas(64) std::atomic<u32> wake{0};
    std::atomic<bool> sleeping{false};
    std::atomic<u32> stage_b_tid{0};
    alignas(64) std::jthread thread;
};

// Which queued packet last reads (or writes) a guest range: the largest
// packet number noted per bucket, in three size classes. Entries only grow,
// so nothing is ever cleared; a number at or below the consumer's count is
// stale. Note may run on any thread (the buckets are atomic maxima); Newest
// on the producer.
class PendingReads {
public:
    static constexpr u32 kClasses = 3;
    static constexpr u32 kBuckets = 65536;
    static constexpr std::array<u64, 2> kLimits{4096, 262144};
    static constexpr std::array<u32, 3> kShifts{8, 14, 20};

    PendingReads();

    static u32 Class(u64 size) {
        return size <= kLimits[0] ? 0 : size <= kLimits[1] ? 1 : 2;
    }
    static u32 Slot(u64 granule, u32 size_class) {
        return static_cast<u32>(((4 * granule + size_class) * 0x9E3779B97F4A7C15ull) >> 48);
    }

    void Note(VAddr address, u64 size, u64 packet);
    // The largest packet number noted over any granule of the range, in
    // every class; 0 when none.
    u64 Newest(VAddr address, u64 size) const;

private:
    std::unique_ptr<std::atomic<u64>[]> buckets;
};

} // namespace Vulkan
