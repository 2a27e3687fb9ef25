// The draw pipe's ring, its consumer thread and the pending tables.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <x86intrin.h>

#include "common/assert.h"
#include "common/thread.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "zov_platform.h"
#include "zov_sections.h"

namespace Vulkan {

namespace {

// Lies outside the drain reasons: WaitUntil gives it a name of its own, while ReasonName would
// clamp it to the last entry.
constexpr u32 kRingFull = ~0u;
constexpr u32 kPausedPolls = 4096;
constexpr u32 kClockPolls = 256;

// The copy avoids reading a u32 through a byte pointer, which would break the aliasing rules.
u32 ReadWord(const u8* at) {
    u32 word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}

void WriteWord(u8* at, u32 word) {
    std::memcpy(at, &word, sizeof(word));
}

// Raises the bucket to packet and never lowers it. A failed exchange reloads current, so the loop
// ends as soon as another writer has stored an equal or larger number.
void NoteMaximum(std::atomic<u64>& bucket, u64 packet) {
    u64 current = bucket.load(std::memory_order_relaxed);
    while (current < packet &&
           !bucket.compare_exchange_weak(current, packet, std::memory_order_relaxed)) {
    }
}

} // namespace

// Run sets it to true on the consumer thread.
thread_local bool DrawPipe::on_stage_b = false;

// Worked out at the first call and kept. A negative setting becomes 0, as does text that is not a
// number; without a setting, 8 available threads give 50 microseconds and 16 give 200.
std::chrono::microseconds DrawPipeSpinTime() {
    static const std::chrono::microseconds spin = [] {
        if (const char* text = std::getenv("ZOV_PIPE_SPIN_US")) {
            return std::chrono::microseconds{std::max(std::atoll(text), 0ll)};
        }
        return std::chrono::microseconds{ZovThreads::Available() < 12 ? 50 : 200};
    }();
    return spin;
}

// Reasons below kConstRam are packet opcodes, and an opcode without a name is shown in hex. The
// rest index the table from kConstRam on, with anything past kOther clamped to it.
std::string DrawPipe::ReasonName(u32 reason) {
    if (reason < kConstRam) {
        const std::string_view name = AmdGpu::NameOf(static_cast<AmdGpu::PM4ItOpcode>(reason));
        if (!name.empty()) {
            return std::string{name};
        }
        char text[16];
        std::snprintf(text, sizeof(text), "opcode %#x", reason);
        return text;
    }
    static constexpr std::array<const char*, 6> names{
        "ConstRam", "commands", "compute", "submission end", "draw", "rasterizer"};
    return names[std::min(reason, kOther) - kConstRam];
}

// Takes the function's own slot or the first empty one. When every slot belongs to another
// function, the call goes uncounted.
void TaskCounts::Note(u64 function, u64 cycles) {
    for (Entry& entry : entries) {
        u64 held = entry.function.load(std::memory_order_relaxed);
        if (held == 0) {
            // Stage B is the only writer: the slot is this function's from now on.
            entry.function.store(function, std::memory_order_release);
            held = function;
        }
        if (held == function) {
            entry.cycles.fetch_add(cycles, std::memory_order_relaxed);
            entry.calls.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

// Slots fill from the front and keep their function, so the first empty one ends the search. The
// counters are swapped with zero, so each call returns what was added since the one before.
std::vector<TaskCounts::Count> TaskCounts::Take() {
    std::vector<Count> counts;
    for (Entry& entry : entries) {
        const u64 function = entry.function.load(std::memory_order_acquire);
        if (function == 0) {
            break;
        }
        const u64 calls = entry.calls.exchange(0, std::memory_order_relaxed);
        const u64 cycles = entry.cycles.exchange(0, std::memory_order_relaxed);
        // A note taken between its two adds leaves cycles without the call.
        if (calls != 0 || cycles != 0) {
            counts.push_back({function, cycles, calls});
        }
    }
    return counts;
}

std::string StageBProfile(std::span<const u64> section_cycles, u64 packets,
                          std::span<const TaskCounts::Count> tasks, double cycles_per_second,
                          double seconds) {
    // At 3e9 cycles per second, 6000 cycles are 2 us, which over 4 packets prints as 0.50. The
    // lower bound of 1 avoids a division by zero; seconds has no such bound and must be above
    // zero.
    const double us_per_cycle = 1e6 / std::max(cycles_per_second, 1.0);
    std::string text = "\n  stage B us per packet:";
    char item[160];
    if (packets != 0) {
        for (size_t id = 0; id < section_cycles.size() && id < ZovSections::kCount; ++id) {
            std::snprintf(item, sizeof(item), " %s %.2f", ZovSections::Names[id],
                          static_cast<double>(section_cycles[id]) * us_per_cycle /
                              static_cast<double>(packets));
            text += item;
        }
    }
    text += "\n  stage B tasks (us per frame-second, count/s):";
    for (const TaskCounts::Count& task : tasks) {
        char name[128];
        ZovPlatform::DescribeAddress(reinterpret_cast<const void*>(task.function), name,
                                     sizeof(name));
        std::snprintf(item, sizeof(item), " [%s %.0f us/s %.0f/s]", name,
                      static_cast<double>(task.cycles) * us_per_cycle / seconds,
                      static_cast<double>(task.calls) / seconds);
        text += item;
    }
    return text;
}

DrawPipe::DrawPipe(Handler handler_, void* context_, DrawPipeOptions options_)
    : handler{handler_}, context{context_}, options{options_},
      ring{std::make_unique<u8[]>(kRingSize)} {
    // Started in the body, when the ring and the handler it uses are already in place.
    thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
}

DrawPipe::~DrawPipe() {
    // Run looks at the stop request only when the ring is empty. The order matters after that: the
    // stop is requested before the counter changes, so a consumer woken by the change finds it.
    Drain(kOther);
    thread.request_stop();
    wake.fetch_add(1, std::memory_order_seq_cst);
    wake.notify_one();
    thread.join();
}

// Returns the cycles spent waiting, or 0 without reading a clock if the condition already holds.
// It pauses for the first polls, then yields the processor so that a long wait does not hold a
// core from the consumer.
template <typename Done>
u64 DrawPipe::WaitUntil(Done&& done, u32 reason) {
    if (done()) {
        return 0;
    }
    const u64 start = __rdtsc();
    const auto began = std::chrono::steady_clock::now();
    bool warned = false;
    for (u64 polls = 1; !done(); ++polls) {
        if (polls < kPausedPolls) {
            _mm_pause();
        } else {
            std::this_thread::yield();
        }
        if (!warned && polls % kClockPolls == 0 &&
            std::chrono::steady_clock::now() - began >= options.warn_after) {
            // A consumer stuck in a packet would otherwise leave the game
            // frozen with nothing said.
            warned = true;
            const std::string name = reason == kRingFull ? "ring full" : ReasonName(reason);
            std::printf("Draw pipe: waited 10 s (reason %s, backlog %llu bytes)\n", name.c_str(),
                        static_cast<unsigned long long>(Backlog()));
            std::fflush(stdout);
        }
    }
    return __rdtsc() - start;
}

// Reserves space and returns where the payload goes; nothing is visible to the consumer until
// Commit. The header holds the aligned size of the whole packet in its first word and the payload
// length in its second.
u8* DrawPipe::Begin(u32 n) {
    ASSERT_MSG(n <= kMaxPacket && Align(n) <= kMaxPacket,
               "Draw pipe packet of {} bytes exceeds {} bytes", n, kMaxPacket);
    const u32 size = Align(n);
    u64 at = Head();
    if (at % kRingSize + size > kRingSize) {
        // A packet never wraps: the rest of the lap is marked unused.
        const u64 boundary = at - at % kRingSize + kRingSize;
        WaitUntil([&] { return boundary - consumed.load(std::memory_order_acquire) <= kRingSize; },
                  kRingFull);
        WriteWord(&ring[at % kRingSize], 0);
        head.store(boundary, std::memory_order_relaxed);
        published.store(boundary, std::memory_order_release);
        at = boundary;
    }
    // Positions only grow, so their difference is the space in use. The acquire pairs with the
    // consumer's release store, so the old bytes are overwritten after the handler is done with
    // them.
    WaitUntil([&] { return at + size - consumed.load(std::memory_order_acquire) <= kRingSize; },
              kRingFull);
    pending_size = size;
    WriteWord(&ring[at % kRingSize], size);
    return &ring[at % kRingSize + kHeader];
}

// n may be smaller than the size given to Begin; the position still advances by the whole
// reservation. The length must be written before the exchange, which hands the packet to the
// consumer.
void DrawPipe::Commit(u32 n) {
    const u64 end = Head() + pending_size;
    WriteWord(&ring[Head() % kRingSize + 4], n);
    head.store(end, std::memory_order_relaxed);
    // The consumer sets sleeping and then reads published, while this side does the reverse.
    // Sequential consistency ensures that at least one of them sees the other's write, so a packet
    // cannot be left behind a sleeping consumer.
    published.exchange(end, std::memory_order_seq_cst);
    ++packets;
    // One wake-up per sleep: until the woken consumer runs, later commits
    // would each pay for another system call.
    if (sleeping.load(std::memory_order_seq_cst) &&
        sleeping.exchange(false, std::memory_order_seq_cst)) {
        wake.fetch_add(1, std::memory_order_seq_cst);
        wake.notify_one();
    }
}

// A byte target is the current head, which the consumer reaches exactly, since no commit happens
// during the wait. A packet target may already be passed, hence the >=. Waits that are already
// satisfied do not count as drains.
u64 DrawPipe::CountedWait(u32 reason, u64 target, bool by_packet) {
    const auto done = [&] {
        return by_packet ? consumed_packets.load(std::memory_order_acquire) >= target
                         : consumed.load(std::memory_order_acquire) == target;
    };
    if (done()) {
        return 0;
    }
    const u32 slot = std::min(reason, kOther);
    ++drains;
    ++drains_by_reason[slot];
    const u64 cycles = WaitUntil(done, reason);
    drain_cycles += cycles;
    cycles_by_reason[slot] += cycles;
    return cycles;
}

u64 DrawPipe::Drain(u32 reason) {
    return CountedWait(reason, Head(), false);
}

// The number is a count of handled packets, so 1 stands for the first one and 0 returns at once.
u64 DrawPipe::WaitForPacket(u64 packet, u32 reason) {
    return CountedWait(reason, packet, true);
}

void DrawPipe::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("zov:DrawRec");
    on_stage_b = true;
    ZovSections::recording_thread = true;
    stage_b_tid.store(ZovPlatform::CurrentThreadId(), std::memory_order_release);
    u64 at = 0;
    for (;;) {
        if (at == published.load(std::memory_order_acquire)) {
            const auto empty_since = std::chrono::steady_clock::now();
            bool spun_out = false;
            u32 polls = 0;
            while (at == published.load(std::memory_order_acquire)) {
                if (stop.stop_requested()) {
                    return;
                }
                if (!spun_out) {
                    _mm_pause();
                    if (++polls % kClockPolls != 0 ||
                        std::chrono::steady_clock::now() - empty_since < options.spin) {
                        continue;
                    }
                    spun_out = true;
                }
                // Read the counter first: a commit after this read changes it,
                // so the wait below cannot miss the commit's wake-up.
                const u32 seen = wake.load(std::memory_order_seq_cst);
                sleeping.exchange(true, std::memory_order_seq_cst);
                if (at == published.load(std::memory_order_seq_cst) && !stop.stop_requested()) {
                    wake.wait(seen, std::memory_order_seq_cst);
                }
                sleeping.store(false, std::memory_order_release);
            }
        }
        const u8* packet = &ring[at % kRingSize];
        const u32 size = ReadWord(packet);
        // The zero left by Begin sends the reader to the start of the next lap: position 1984 in a
        // ring of 1024 would become 2048. It does not count as a packet.
        if (size == 0) {
            at = at - at % kRingSize + kRingSize;
        } else {
            const u64 start = __rdtsc();
            handler(context, packet + kHeader, ReadWord(packet + 4));
            busy_cycles.fetch_add(__rdtsc() - start, std::memory_order_relaxed);
            consumed_packets.fetch_add(1, std::memory_order_release);
            at += size;
        }
        // Stored after the handler returns, because the payload is read in place and this store
        // frees its space for the producer.
        consumed.store(at, std::memory_order_release);
    }
}

// All classes share one array, each with kBuckets entries in a row. They start at 0, which stands
// for no packet.
PendingReads::PendingReads()
    : buckets{std::make_unique<std::atomic<u64>[]>(u64{kClasses} * kBuckets)} {}

namespace {

// The granules of [address, address + size) at one class's granule size.
struct Granules {
    u64 first;
    u64 last;
};

// The last granule is inclusive, and a range that runs past the top of the address space is cut
// there. Size must not be 0. Address 0x1ff0 with size 0x20 and shift 12 ends at 0x200f and gives
// granules 1 to 2.
Granules GranulesOf(VAddr address, u64 size, u32 shift) {
    const u64 end = size - 1 > ~u64{0} - address ? ~u64{0} : address + size - 1;
    return {address >> shift, end >> shift};
}

} // namespace

// A read is entered in one class only, picked by its size, which keeps the number of granules for
// a large read low.
void PendingReads::Note(VAddr address, u64 size, u64 packet) {
    if (size == 0) {
        return;
    }
    const u32 size_class = Class(size);
    std::atomic<u64>* table = &buckets[u64{size_class} * kBuckets];
    const Granules granules = GranulesOf(address, size, kShifts[size_class]);
    if (granules.last - granules.first >= kBuckets) {
        // More granules than buckets: every bucket of the class holds one.
        for (u32 slot = 0; slot < kBuckets; ++slot) {
            NoteMaximum(table[slot], packet);
        }
        return;
    }
    // The end is tested after the work, since a <= condition would not end if the last granule
    // were the largest u64.
    for (u64 granule = granules.first;; ++granule) {
        NoteMaximum(table[Slot(granule, size_class)], packet);
        if (granule == granules.last) {
            break;
        }
    }
}

// Searches every class, because the size asked for says nothing about the class a read was noted
// in. Granules can share a bucket, so the result may be newer than the true packet but not older
// than one noted for the range.
u64 PendingReads::Newest(VAddr address, u64 size) const {
    if (size == 0) {
        return 0;
    }
    u64 newest = 0;
    for (u32 size_class = 0; size_class < kClasses; ++size_class) {
        const std::atomic<u64>* table = &buckets[u64{size_class} * kBuckets];
        const Granules granules = GranulesOf(address, size, kShifts[size_class]);
        if (granules.last - granules.first >= kBuckets) {
            for (u32 slot = 0; slot < kBuckets; ++slot) {
                newest = std::max(newest, table[slot].load(std::memory_order_relaxed));
            }
            continue;
        }
        for (u64 granule = granules.first;; ++granule) {
            newest = std::max(newest,
                              table[Slot(granule, size_class)].load(std::memory_order_relaxed));
            if (granule == granules.last) {
                break;
            }
        }
    }
    return newest;
}

} // namespace Vulkan
