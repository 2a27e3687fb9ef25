/*
 * Finds the command a GPU was working on when it hung. Note numbers the commands of a stream and
 * keeps their descriptions in a ring; Mark has the GPU write twice that number before a command
 * and one more after it, into the stream's word of a host-visible buffer. Report reads the word
 * back, widens it to 64 bits and looks the number up in the ring. Another area of the buffer holds
 * copied indirect dispatch arguments, which PrintProgress ranks by size. Streams come from
 * NewStream, whose first call sets up the buffer, and Note must precede Mark, which needs its
 * number.
 */
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "video_core/amdgpu/guest_memory.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan::Breadcrumbs {

namespace {

// One entry serves numbers RingSize apart in turn, so a reader compares the stored id with the one
// it wants. A mismatch means the description was overwritten or never written.
struct Entry {
    std::atomic<u64> id{0};
    Crumb crumb{};
};

// Numbers start at 1, so 0 can stand for no command and the first mark, 2, differs from the zeroed
// buffer. `next - 1` is the last number given out. The name is kept as a pointer, so its text must
// outlive the stream.
struct Stream {
    const char* name = nullptr;
    std::atomic<u64> next{1};
    std::unique_ptr<Entry[]> ring;
};

// The dispatch that last took an argument slot. Numbers are unique only within a stream, so the
// stream is needed to tell whether the dispatch has finished. An id of 0 means the slot was never
// noted.
struct ArgsNote {
    std::atomic<u64> id{0};
    std::atomic<u32> stream{0};
    std::atomic<u64> hash{0};
};

std::array<Stream, MaxStreams> streams;
std::atomic<u32> num_streams{0};
// Turned on only after `markers` and `args` point at memory, since the reports read through both
// without testing them.
bool enabled = false;
vk::Buffer marker_buffer{};
VmaAllocation marker_allocation{};
// Volatile, because the GPU changes this memory without the compiler knowing; each read must be a
// real load.
volatile u32* markers = nullptr;
volatile u32* args = nullptr;
std::array<ArgsNote, ArgSlots> args_notes;
std::atomic<u32> next_args_slot{0};
std::once_flag init_once;
// Two flags, so that a report about a stall does not use up the one for a lost device.
std::atomic_flag device_lost_reported;
std::atomic_flag stuck_reported;

void Initialise(const Instance& instance) {
    const char* value = std::getenv("ZOV_BREADCRUMBS");
    if (value == nullptr || value[0] != '1') {
        return;
    }
    // Made even without marker support, so that the buffer path is exercised
    // on every device.
    const VkBufferCreateInfo buffer_info =
        vk::BufferCreateInfo{{}, MarkerBufferSize, vk::BufferUsageFlagBits::eTransferDst};
    VmaAllocationCreateInfo alloc_info{};
    alloc_info.flags =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    // Coherent memory shows the GPU's writes to the CPU without an invalidate call before each
    // read.
    alloc_info.requiredFlags =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocationInfo info{};
    const VkResult result = vmaCreateBuffer(instance.GetAllocator(), &buffer_info, &alloc_info,
                                            &buffer, &marker_allocation, &info);
    if (result != VK_SUCCESS || info.pMappedData == nullptr) {
        std::printf("GPU breadcrumbs: no host-visible buffer, GPU hangs will not be located\n");
        return;
    }
    marker_buffer = buffer;
    // A zero word is read as no progress, so leftovers in fresh memory would pass for marks.
    std::memset(info.pMappedData, 0, MarkerBufferSize);
    // The buffer stays, but `enabled` remains false: Mark and CopyArgs then record nothing and the
    // reports print nothing.
    if (!instance.IsBufferMarkerSupported()) {
        std::printf("GPU breadcrumbs: VK_AMD_buffer_marker unavailable, GPU hangs will not be "
                    "located\n");
        return;
    }
    markers = static_cast<volatile u32*>(info.pMappedData);
    args = markers + ArgsOffset / sizeof(u32);
    enabled = true;
}

// The full marker value: the largest number up to the last finished mark
// whose low 32 bits are the marker (the GPU writes 32-bit values).
u64 FullMarker(u64 noted, u32 marker) {
    // With 2^31 + 5 commands noted, top is 2^32 + 11. A marker of 8 lies 3 below it modulo 2^32,
    // which gives 2^32 + 8: command 2^31 + 4, started. This holds while the marker trails top by
    // less than 2^32, that is by fewer than 2^31 commands.
    const u64 top = noted * 2 + 1;
    return top - ((top - marker) & 0xFFFFFFFFULL);
}

// The last finished command. 7 means command 3 finished and gives 3; 6 means it only started and
// gives 2. Zero is handled apart, as 0 / 2 - 1 would wrap.
u64 Finished(u64 value) {
    if (value == 0) {
        return 0;
    }
    return (value & 1) != 0 ? value / 2 : value / 2 - 1;
}

// Mapped bytes available from address, at most `limit`.
u64 MappedBytes(u64 address, u64 limit) {
    AmdGpu::GuestMapping mapping;
    if (!AmdGpu::QueryGuestMapping(address, mapping) || mapping.end <= address) {
        return 0;
    }
    // Only the mapping that holds the address counts. A range running on into the next mapping
    // comes back short.
    return std::min(limit, mapping.end - address);
}

void PrintEntry(u32 stream, u64 id, const char* label) {
    const Entry& entry = streams[stream].ring[id % RingSize];
    if (entry.id.load(std::memory_order_acquire) != id) {
        std::printf("    #%llu %s: no longer kept\n", static_cast<unsigned long long>(id), label);
        return;
    }
    const Crumb& crumb = entry.crumb;
    std::printf("    #%llu %s: %s", static_cast<unsigned long long>(id), label,
                KindName(crumb.kind));
    const auto hash0 = static_cast<unsigned long long>(crumb.hash[0]);
    const auto hash1 = static_cast<unsigned long long>(crumb.hash[1]);
    const auto address = static_cast<unsigned long long>(crumb.address);
    switch (crumb.kind) {
    case Kind::Pass:
        std::printf(" %s", crumb.name != nullptr ? crumb.name : "?");
        break;
    case Kind::Draw:
    case Kind::DrawIndexed:
        std::printf(" vs %016llx ps %016llx, %u %s x %u instances", hash0, hash1, crumb.count[0],
                    crumb.kind == Kind::Draw ? "vertices" : "indices", crumb.count[1]);
        break;
    case Kind::DrawIndirect:
        std::printf(" vs %016llx ps %016llx, up to %u draws, stride %u, arguments at %#llx", hash0,
                    hash1, crumb.count[0], crumb.count[1], address);
        // These words are read at report time and may differ from what the GPU saw. Five words are
        // the arguments of an indexed draw; a plain draw has four.
        if (MappedBytes(crumb.address, 20) >= 20) {
            u32 words[5];
            std::memcpy(words, reinterpret_cast<const void*>(crumb.address), sizeof(words));
            std::printf(" (guest memory now %u %u %u %u %u)", words[0], words[1], words[2],
                        words[3], words[4]);
        }
        break;
    case Kind::Dispatch:
        std::printf(" cs %016llx, %ux%ux%u groups", hash0, crumb.count[0], crumb.count[1],
                    crumb.count[2]);
        break;
    case Kind::DispatchIndirect:
        std::printf(" cs %016llx, arguments at %#llx", hash0, address);
        if (crumb.args_slot < ArgSlots) {
            // Slots are four words apart with three in use, so slot 5 starts at args[20]. This is
            // the copy the GPU made, while the guest memory printed below may have been rewritten
            // since.
            const volatile u32* slot = args + crumb.args_slot * 4;
            std::printf(" (the GPU read %ux%ux%u groups)", slot[0], slot[1], slot[2]);
        }
        std::printf(crumb.count[0] != 0 ? ", in place" : ", a copy");
        if (MappedBytes(crumb.address, 12) >= 12) {
            u32 words[3];
            std::memcpy(words, reinterpret_cast<const void*>(crumb.address), sizeof(words));
            std::printf(" (guest memory now %ux%ux%u)", words[0], words[1], words[2]);
        }
        break;
    }
    for (const u64 program : crumb.program) {
        if (program != 0) {
            std::printf(", code %#llx", static_cast<unsigned long long>(program));
        }
    }
    std::printf("\n");
}

void SaveShaderCode(u32 stream, u64 id) {
    const Entry& entry = streams[stream].ring[id % RingSize];
    if (entry.id.load(std::memory_order_acquire) != id) {
        return;
    }
    const char* prefix = access("out", W_OK | X_OK) == 0 ? "out/" : "";
    constexpr u64 Limit = 65536;
    constexpr u64 Page = 4096;
    for (int i = 0; i < 2; ++i) {
        const u64 program = entry.crumb.program[i];
        if (program == 0) {
            continue;
        }
        std::vector<u8> code(Limit, 0);
        u64 read = 0;
        while (read < Limit) {
            const u64 address = program + read;
            // Pieces end at page boundaries, so the copy can run on across adjoining mappings.
            // From 0x1F00 the first piece is 0x100 bytes, the following ones whole pages. The
            // first short piece ends the copy, and only the bytes read go to the file.
            const u64 piece = std::min(Limit - read, Page - address % Page);
            const u64 mapped = MappedBytes(address, piece);
            std::memcpy(code.data() + read, reinterpret_cast<const void*>(address), mapped);
            read += mapped;
            if (mapped < piece) {
                break;
            }
        }
        char path[256];
        std::snprintf(path, sizeof(path), "%shang_shader_%016llx.bin", prefix,
                      static_cast<unsigned long long>(entry.crumb.hash[i]));
        std::FILE* file = std::fopen(path, "wb");
        if (file == nullptr) {
            continue;
        }
        const std::size_t written = std::fwrite(code.data(), 1, read, file);
        std::fclose(file);
        std::printf("    shader %016llx code (%zu bytes from %#llx) saved to %s\n",
                    static_cast<unsigned long long>(entry.crumb.hash[i]), written,
                    static_cast<unsigned long long>(program), path);
    }
}

u32 StreamCount() {
    return std::min(num_streams.load(std::memory_order_acquire), MaxStreams);
}

void Report(const char* title, const char* where) {
    std::printf("GPU breadcrumbs %s (%s): what each command stream finished\n", title, where);
    for (u32 s = 0; s < StreamCount(); ++s) {
        const Stream& stream = streams[s];
        const u64 noted = stream.next.load(std::memory_order_acquire) - 1;
        const u32 marker = markers[s * (StreamStride / sizeof(u32))];
        std::printf("  stream %u (%s): %llu commands noted", s, stream.name,
                    static_cast<unsigned long long>(noted));
        if (noted == 0) {
            std::printf("\n");
            continue;
        }
        if (marker == 0) {
            std::printf(", the GPU finished none\n");
            continue;
        }
        const u64 value = FullMarker(noted, marker);
        const u64 id = value / 2;
        const auto id_ull = static_cast<unsigned long long>(id);
        if ((value & 1) != 0) {
            // The last noted command is done, for example 7 noted and a value of 15, so no entry
            // is worth printing.
            if (id == noted) {
                std::printf(", the GPU finished all\n");
                continue;
            }
            std::printf(", the GPU finished #%llu but did not start #%llu: stuck in the work "
                        "recorded between them (copies, clears, barriers) or before it\n",
                        id_ull, id_ull + 1);
            PrintEntry(s, id, "finished");
            PrintEntry(s, id + 1, "next");
        } else {
            std::printf(", the GPU started #%llu and did not finish it (%llu noted after it)\n",
                        id_ull, static_cast<unsigned long long>(noted - id));
            // Value 2 is command 1, which has no predecessor; from 4 on there is one to print.
            if (value >= 4) {
                PrintEntry(s, id - 1, "finished");
            }
            PrintEntry(s, id, "STUCK");
            // Gets the report out before guest memory is read and files are written, so trouble
            // there cannot lose it.
            std::fflush(stdout);
            SaveShaderCode(s, id);
        }
        for (u64 later = id + 2; later <= std::min(id + 4, noted); ++later) {
            PrintEntry(s, later, "later");
        }
    }
    std::fflush(stdout);
}

} // namespace

const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Pass:
        return "pass";
    case Kind::Draw:
        return "draw";
    case Kind::DrawIndexed:
        return "indexed draw";
    case Kind::DrawIndirect:
        return "indirect draw";
    case Kind::Dispatch:
        return "dispatch";
    case Kind::DispatchIndirect:
        return "indirect dispatch";
    }
    return "?";
}

u32 NewStream(const Instance& instance, const char* name) {
    std::call_once(init_once, [&] { Initialise(instance); });
    // The count rises even when the table is full, hence the cap in StreamCount. The MaxStreams
    // returned then is a stream that Note, Mark and SkipNotes ignore, so callers need no check.
    const u32 index = num_streams.fetch_add(1, std::memory_order_acq_rel);
    if (index >= MaxStreams) {
        return MaxStreams;
    }
    streams[index].name = name;
    streams[index].ring = std::make_unique<Entry[]>(RingSize);
    return index;
}

bool Enabled() {
    return enabled;
}

u32 Note(u32 stream, const Crumb& crumb) {
    if (stream >= MaxStreams) {
        return 0;
    }
    const u64 id = streams[stream].next.fetch_add(1, std::memory_order_acq_rel);
    Entry& entry = streams[stream].ring[id % RingSize];
    entry.crumb = crumb;
    // Stored last with release order: a reader that sees this number also sees the description
    // written before it.
    entry.id.store(id, std::memory_order_release);
    if (crumb.args_slot < ArgSlots) {
        ArgsNote& note = args_notes[crumb.args_slot];
        note.stream.store(stream, std::memory_order_release);
        note.hash.store(crumb.hash[0], std::memory_order_release);
        note.id.store(id, std::memory_order_release);
    }
    // The low 32 bits are enough, since Mark doubles the number and keeps only 32 bits of the
    // result.
    return static_cast<u32>(id);
}

void Mark(vk::CommandBuffer cmdbuf, u32 stream, u32 id, bool after) {
    if (stream < MaxStreams && enabled && marker_buffer) {
        // Command 7 gives 14 before and 15 after. At the bottom of the pipe the value is written
        // once earlier commands have completed, so a first mark also says that the work before it
        // is done. Past 2^31 the product wraps, which FullMarker undoes.
        cmdbuf.writeBufferMarkerAMD(vk::PipelineStageFlagBits::eBottomOfPipe, marker_buffer,
                                    stream * StreamStride, id * 2 + (after ? 1 : 0));
    }
}

u32 ArgsSlot() {
    if (!enabled) {
        return NoArgsSlot;
    }
    // Slots go round in turn, so one keeps its arguments only until ArgSlots more have been handed
    // out.
    return next_args_slot.fetch_add(1, std::memory_order_relaxed) % ArgSlots;
}

void CopyArgs(vk::CommandBuffer cmdbuf, vk::Buffer source, u64 offset, u32 slot) {
    if (slot < ArgSlots && enabled && marker_buffer) {
        // Three group counts of 4 bytes in a 16-byte slot. Vulkan allows this copy only outside a
        // render pass, and the source needs transfer-source usage.
        const vk::BufferCopy region{offset, ArgsOffset + u64{slot} * 16, 12};
        cmdbuf.copyBuffer(source, marker_buffer, region);
    }
}

Scope::Scope(vk::CommandBuffer cmdbuf_, u32 stream_, const char* name)
    : cmdbuf{cmdbuf_}, stream{stream_} {
    if (enabled && stream < MaxStreams) {
        id = Note(stream, Crumb{.kind = Kind::Pass, .name = name});
        Mark(cmdbuf, stream, id, false);
    }
}

Scope::~Scope() {
    // Without a number from the constructor there is no opening mark to close. The command buffer
    // must still be recording when the scope ends.
    if (id != 0 && stream < MaxStreams && enabled) {
        Mark(cmdbuf, stream, id, true);
    }
}

void ReportDeviceLost(const char* where) {
    // `enabled` is tested first, so a call while breadcrumbs are off does not use up the single
    // report.
    if (enabled && !device_lost_reported.test_and_set()) {
        Report("at device lost", where);
    }
}

void ReportStuck(const char* where) {
    if (enabled && !stuck_reported.test_and_set()) {
        Report("while the GPU makes no progress", where);
    }
}

void PrintProgress() {
    if (!enabled) {
        return;
    }
    std::printf("GPU breadcrumbs:");
    const u32 count = StreamCount();
    std::array<u64, MaxStreams> finished{};
    for (u32 s = 0; s < count; ++s) {
        const u64 noted = streams[s].next.load(std::memory_order_acquire) - 1;
        const u32 marker = markers[s * (StreamStride / sizeof(u32))];
        finished[s] = Finished(marker == 0 ? 0 : FullMarker(noted, marker));
        if (noted > 0) {
            std::printf(" stream %u (%s) %llu noted, %llu unfinished;", s, streams[s].name,
                        static_cast<unsigned long long>(noted),
                        static_cast<unsigned long long>(noted - finished[s]));
        }
    }
    struct Largest {
        u64 hash = 0;
        u64 groups = 0;
        u32 x = 0, y = 0, z = 0;
    };
    std::array<Largest, 3> largest{};
    for (u32 slot = 0; slot < ArgSlots; ++slot) {
        const ArgsNote& note = args_notes[slot];
        const u64 id = note.id.load(std::memory_order_acquire);
        const u32 stream = note.stream.load(std::memory_order_acquire);
        // `finished` is filled only up to `count`. Dispatches not yet finished are passed over,
        // since the GPU may not have written their slot.
        if (id == 0 || stream >= count || id > finished[stream]) {
            continue;
        }
        const u32 x = args[slot * 4], y = args[slot * 4 + 1], z = args[slot * 4 + 2];
        // Widened before multiplying: 65536x65536x1 is 2^32 groups, which 32 bits would cut to 0.
        const u64 groups = u64{x} * y * z;
        const u64 hash = note.hash.load(std::memory_order_acquire);
        auto same = std::find_if(largest.begin(), largest.end(), [&](const Largest& entry) {
            // Zero groups mark an unused place, so a hash of 0 cannot match one by accident.
            return entry.groups != 0 && entry.hash == hash;
        });
        if (same != largest.end()) {
            if (groups > same->groups) {
                *same = {hash, groups, x, y, z};
            }
            continue;
        }
        // A new shader displaces the smallest of the three. With A 8, B 100 and C 50 held, D with
        // 20 replaces A; a later B with 40 changes nothing, as each shader keeps its largest
        // dispatch.
        auto smallest = std::min_element(
            largest.begin(), largest.end(),
            [](const Largest& a, const Largest& b) { return a.groups < b.groups; });
        if (groups > smallest->groups) {
            *smallest = {hash, groups, x, y, z};
        }
    }
    std::sort(largest.begin(), largest.end(),
              [](const Largest& a, const Largest& b) { return a.groups > b.groups; });
    std::printf(" largest indirect dispatches:");
    for (const Largest& entry : largest) {
        if (entry.groups != 0) {
            std::printf(" cs %016llx %ux%ux%u;", static_cast<unsigned long long>(entry.hash),
                        entry.x, entry.y, entry.z);
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Runs the reports over the caller's memory, which must be laid out like the marker buffer,
// argument area included, and outlive its use. It sets no `marker_buffer`, and without one Mark
// and CopyArgs record nothing.
void EnableOverHostMarkers(u32* host_markers) {
    markers = host_markers;
    args = host_markers + ArgsOffset / sizeof(u32);
    enabled = true;
}

// Advances the numbering without writing entries, so skipped numbers print as no longer kept.
// Skipping 2^31 on a fresh stream makes the next command 2^31 + 1, whose first mark, 2^32 + 2, is
// stored as 2.
void SkipNotes(u32 stream, u64 count) {
    if (stream < MaxStreams) {
        streams[stream].next.fetch_add(count, std::memory_order_acq_rel);
    }
}

} // namespace Vulkan::Breadcrumbs
