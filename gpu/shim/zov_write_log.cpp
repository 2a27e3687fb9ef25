/*
 * Records guest-memory writes in a ring and searches it backwards for those that touch an address
 * range or the registers of a fault. Note and NoteIntent test the mode and hand over to Record,
 * which claims a slot and also copies small writes that hold the pattern value to a second,
 * smaller ring. DumpRange lists on request, while zovgpu_dump_guest_writes works from a fault's
 * context and reaches the log only through a published pointer.
 */
#include "zov_write_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ucontext.h>
#include <x86intrin.h>

#include "zov_platform.h"

namespace ZovWriteLog {
namespace {

// 1,048,576 slots of 40 bytes, 40 MiB in all; once they are used up, each new write replaces the
// oldest.
constexpr u64 kRingSize = 1u << 20;
// Pattern hits have a ring of their own, so that ordinary writes do not push them out.
constexpr u64 kHitsSize = 256;
// A value the game writes where a pointer belongs before one of its crashes.
constexpr u64 kPattern = 0x5300000000ull;
// The time-stamp counter is read as a fixed 3 GHz clock.
constexpr double kTicksPerSecond = 3e9;

struct Entry {
    u64 address;
    u64 size;
    // At most the first 8 bytes of the data; a shorter write leaves the upper bytes 0.
    u64 first;
    u64 tsc;
    u32 source;
    u32 thread;
};
static_assert(sizeof(Entry) == 40);

// The ring comes from calloc and must go back through free, where the default deleter would use
// delete[].
struct FreeDeleter {
    void operator()(Entry* entries) const {
        std::free(entries);
    }
};

struct Log {
    // calloc: untouched slots stay the kernel's shared zero pages.
    std::unique_ptr<Entry[], FreeDeleter> ring{
        static_cast<Entry*>(std::calloc(kRingSize, sizeof(Entry)))};
    // Counts every claim and is never wrapped itself: the slot is the count modulo kRingSize, and
    // the count doubles as the total logged.
    std::atomic<u64> head{0};
    Entry hits[kHitsSize]{};
    std::atomic<u64> hits_head{0};
};

// ZOV_WRITE_LOG once read; kUnread before the first test.
constexpr int kUnread = -1;
std::atomic<int> g_mode{kUnread};

// Out of line, so that a test of an unrecorded write saves no registers for
// a first call that happens once. Racing first calls read the same variable.
[[gnu::cold, gnu::noinline]] int ReadMode() {
    const char* value = std::getenv("ZOV_WRITE_LOG");
    const int mode = value != nullptr ? std::atoi(value) : 0;
    // Relaxed is enough, as the mode is a lone number that guards no other data.
    g_mode.store(mode, std::memory_order_relaxed);
    return mode;
}

int Mode() {
    const int mode = g_mode.load(std::memory_order_relaxed);
    return mode != kUnread ? mode : ReadMode();
}

// Published once the log exists; the crash report reads it without making
// it, since it runs in a fault handler that must not allocate.
std::atomic<const Log*> g_created{nullptr};

Log& TheLog() {
    static Log log;
    // Stores the same pointer at every call. The release pairs with the acquire in the crash
    // report, which thus sees a fully built log.
    g_created.store(&log, std::memory_order_release);
    return log;
}

u32 ThreadId() {
    // Looked up once per thread, so later records skip the platform call.
    static thread_local const u32 id = ZovPlatform::CurrentThreadId();
    return id;
}

void Record(u64 address, const void* data, u64 size, Source source) {
    Log& log = TheLog();
    Entry entry{address, size, 0, __rdtsc(), static_cast<u32>(source), ThreadId()};
    std::memcpy(&entry.first, data, std::min<u64>(size, 8));
    log.ring[log.head.fetch_add(1) % kRingSize] = entry;
    // Larger writes are logged but not searched for the pattern, which keeps the scan to eight
    // words at most.
    if (size > 64) {
        return;
    }
    const auto* bytes = static_cast<const u8*>(data);
    // Visits the aligned words that lie wholly inside the write. For address 0x1004 and size 16
    // that is 0x1008 alone: the next word, 0x1010, would end at 0x1018, past the end at 0x1014.
    for (u64 word = (address + 7) & ~u64{7}; word + 8 <= address + size; word += 8) {
        u64 value;
        // The word at 0x1008 of that example lies at data + 4, which need not be aligned, hence
        // memcpy.
        std::memcpy(&value, bytes + (word - address), 8);
        if (value == kPattern) {
            Entry hit = entry;
            hit.address = word;
            hit.size = 8;
            hit.first = value;
            log.hits[log.hits_head.fetch_add(1) % kHitsSize] = hit;
        }
    }
}

double SecondsBefore(u64 tsc, u64 now) {
    return static_cast<double>(now - tsc) / kTicksPerSecond;
}

void PrintEntry(const char* label, const Entry& entry, u64 now, const char* tail) {
    std::fprintf(stderr, "Write log: %s %s %#llx +%llu first %#llx tid %u, %.3f s before%s\n", label,
                 SourceName(static_cast<Source>(entry.source)),
                 static_cast<unsigned long long>(entry.address),
                 static_cast<unsigned long long>(entry.size),
                 static_cast<unsigned long long>(entry.first), entry.thread,
                 SecondsBefore(entry.tsc, now), tail);
}

// Visits the live window of the ring, newest first, until visit returns
// false.
template <typename Visit>
void ForEachNewest(const Log& log, Visit&& visit) {
    const u64 head = log.head.load();
    // With head at 1,048,580 the ring still holds counts 4 to 1,048,579, and i = 1 is the newest
    // of them.
    const u64 live = std::min(head, kRingSize);
    for (u64 i = 1; i <= live; ++i) {
        if (!visit(log.ring[(head - i) % kRingSize])) {
            return;
        }
    }
}

bool Overlaps(const Entry& entry, u64 begin, u64 end) {
    // Both ranges exclude their end: a write of 8 bytes at 0x100 does not overlap a range that
    // begins at 0x108.
    return entry.address < end && begin < entry.address + entry.size;
}

// Prints up to limit ring entries that match, newest first.
template <typename Match>
void PrintMatches(const Log& log, const char* label, int limit, u64 now, Match&& match) {
    int shown = 0;
    ForEachNewest(log, [&](const Entry& entry) {
        if (match(entry)) {
            PrintEntry(label, entry, now, " the fault");
            ++shown;
        }
        // Tested after the count goes up, so the walk ends at the match that reaches the limit.
        return shown < limit;
    });
}

} // namespace

const char* SourceName(Source source) {
    // The order must follow the values of Source, since the value is the index.
    static constexpr const char* kNames[] = {"backing",       "WriteData",           "fence",
                                             "EOP (decoded)", "WriteData (decoded)", "EOS (decoded)",
                                             "DmaData"};
    const auto index = static_cast<u32>(source);
    return index < std::size(kNames) ? kNames[index] : "?";
}

void Note(u64 address, const void* data, u64 size, Source source) {
    if (Mode() == 1) {
        Record(address, data, size, source);
    }
}

// Records in mode 2 where Note records in mode 1, so one run holds either intended or performed
// writes, not both.
void NoteIntent(u64 address, const void* data, u64 size, Source source) {
    if (Mode() == 2) {
        Record(address, data, size, source);
    }
}

void DumpRange(u64 address, u64 size) {
    if (Mode() == 0) {
        std::fprintf(stderr, "Write log: off (ZOV_WRITE_LOG=1 lists the writes into this range)\n");
        return;
    }
    // Creates the log if nothing has been recorded yet, which the crash report must not do.
    const Log& log = TheLog();
    const u64 now = __rdtsc();
    int shown = 0;
    ForEachNewest(log, [&](const Entry& entry) {
        if (Overlaps(entry, address, address + size)) {
            PrintEntry("into range", entry, now, "");
            ++shown;
        }
        // Stops at 64 lines, so the number printed below counts the entries shown, not all that
        // match.
        return shown < 64;
    });
    std::fprintf(stderr, "Write log: %d of %llu logged writes in %#llx +%llu\n", shown,
                 static_cast<unsigned long long>(log.head.load()),
                 static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
}

} // namespace ZovWriteLog

extern "C" void zovgpu_dump_guest_writes(void* exception_pointers) {
    using namespace ZovWriteLog;
    // The log exists only once a mode other than 0 has recorded or listed
    // writes; without it there is nothing to show.
    const Log* created = g_created.load(std::memory_order_acquire);
    if (created == nullptr || exception_pointers == nullptr) {
        return;
    }
    const auto* context = static_cast<const ucontext_t*>(exception_pointers);
    const greg_t* gregs = context->uc_mcontext.gregs;
    // rax must stay first: the code below takes it as registers[0].
    static constexpr struct {
        const char* name;
        int index;
    } kRegisters[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
                      {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r14", REG_R14}, {"r15", REG_R15}};
    u64 registers[std::size(kRegisters)];
    for (std::size_t i = 0; i < std::size(kRegisters); ++i) {
        registers[i] = static_cast<u64>(gregs[kRegisters[i].index]);
        std::fprintf(stderr, "Write log: %s=%#llx\n", kRegisters[i].name,
                     static_cast<unsigned long long>(registers[i]));
    }
    const Log& log = *created;
    const u64 now = __rdtsc();

    const u64 hits_head = log.hits_head.load();
    // Oldest first, the last 256 at most: after 300 hits i runs from 44 to 299.
    for (u64 i = hits_head - std::min(hits_head, kHitsSize); i < hits_head; ++i) {
        PrintEntry("pattern", log.hits[i % kHitsSize], now, " the fault");
    }

    const u64 rax = registers[0];
    // 18 words from rax - 48 up to rax + 96. The != lets the range wrap: with rax at 0 it starts
    // 48 below 2^64, passes zero and ends at 96, where < would stop at once.
    for (u64 address = rax - 48; address != rax + 96; address += 8) {
        u64 value = 0;
        // rax may hold no address at all, so the memory is read through the platform call and a
        // word that fails is left out.
        if (ZovPlatform::ReadProcessMemory(reinterpret_cast<const void*>(address), &value, 8)) {
            std::fprintf(stderr, "Write log: [%#llx] = %#llx\n",
                         static_cast<unsigned long long>(address),
                         static_cast<unsigned long long>(value));
        }
    }

    PrintMatches(log, "in block", 200, now,
                 [&](const Entry& entry) { return Overlaps(entry, rax - 48, rax + 96); });
    PrintMatches(log, "value 0x53", 40, now, [](const Entry& entry) {
        // Finds 0x53 in either 32-bit half; kPattern matches by its upper one.
        return static_cast<u32>(entry.first) == 0x53 || (entry.first >> 32) == 0x53;
    });
    PrintMatches(log, "near", 64, now, [&](const Entry& entry) {
        return std::any_of(std::begin(registers), std::end(registers), [&](u64 reg) {
            // Within 4096 bytes on either side: a register of 0x5000 matches a write that starts
            // below 0x6000 and ends above 0x4000.
            return entry.address < reg + 4096 && reg < entry.address + entry.size + 4096;
        });
    });
    std::fprintf(stderr, "Write log: %llu writes logged\n",
                 static_cast<unsigned long long>(log.head.load()));
}
