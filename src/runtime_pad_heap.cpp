/*
 * Prints the guest heap's size by calling the guest's own malloc_stats at a fixed address. A
 * report passes the environment switch, the off flag, the due time and a check that the entry's
 * page is mapped before call_malloc_stats enters guest code. An unmapped page, an entry that is
 * not a jump or a fault sets report_off for the rest of the run, while an error result leaves
 * later reports on.
 */
#include "runtime_pad_heap.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime_host.h"

namespace {

constexpr uint64_t kReportEveryNs = 5'000'000'000ull;
constexpr double kMiB = 1048576.0;

std::atomic<bool> report_off{false};
std::atomic<uint64_t> next_report_ns{0};
std::atomic<bool> error_printed{false};

bool enabled() {
    static const bool value = std::getenv("ZOV_FRAME_STATS") != nullptr;
    return value;
}

// True when the page holding `address` is mapped readable (committed, and
// neither no-access nor a guard page).
bool page_readable(uint64_t address) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return false;
    }
    bool readable = false;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        uint64_t start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %4s", &start, &end, perms) == 3 &&
            address >= start && address < end) {
            readable = perms[0] == 'r';
            break;
        }
    }
    std::fclose(maps);
    return readable;
}

enum class Call { Done, NotAJump, Faulted };

// Checks for the indirect jump and calls the guest function, both under a
// recovery point: the page may go away or the function may fault.
Call call_malloc_stats(GuestMallocStats* stats, int* result) {
    RuntimeRecoverBuf buffer;
    RuntimeRecoverBuf* const outer = runtime_fault_recover;
    // Starts as Faulted because a fault jumps back to runtime_setjmp and skips both assignments
    // below.
    volatile Call outcome = Call::Faulted;
    runtime_fault_recover = &buffer;
    if (runtime_setjmp(&buffer) == 0) {
        const auto* code = reinterpret_cast<const volatile uint8_t*>(GUEST_MALLOC_STATS_ENTRY);
        // 0xFF 0x25 begins an x86-64 jump through a pointer in memory. With other bytes here the
        // address is not called.
        if (code[0] != 0xFF || code[1] != 0x25) {
            outcome = Call::NotAJump;
        } else {
            using MallocStats = int (*)(GuestMallocStats*);
            *result = reinterpret_cast<MallocStats>(GUEST_MALLOC_STATS_ENTRY)(stats);
            outcome = Call::Done;
        }
    }
    // Restored on both paths, so that no later fault jumps into this function's dead stack frame.
    runtime_fault_recover = outer;
    return outcome;
}

}  // namespace

void pad_heap_report() {
    if (!enabled() || report_off.load(std::memory_order_relaxed)) {
        return;
    }
    const uint64_t now = host_monotonic_ns();
    // Zero at first, so the first enabled call is due at once. A thread that loses the exchange
    // returns without printing.
    uint64_t due = next_report_ns.load();
    // One thread claims each report.
    if (now < due || !next_report_ns.compare_exchange_strong(due, now + kReportEveryNs)) {
        return;
    }
    if (!page_readable(GUEST_MALLOC_STATS_ENTRY)) {
        std::printf("Guest heap: libc not at the expected address; heap report off\n");
        report_off.store(true);
        return;
    }
    GuestMallocStats stats{};
    stats.size = sizeof stats;
    stats.version = 1;
    int result = 0;
    const Call outcome = call_malloc_stats(&stats, &result);
    if (outcome != Call::Done) {
        if (outcome == Call::Faulted) {
            std::printf("Guest heap: malloc_stats faulted; heap report off\n");
        }
        report_off.store(true);
        return;
    }
    if (result != 0) {
        // The call is tried again when next due, but its error is printed once.
        if (!error_printed.exchange(true)) {
            std::printf("Guest heap: malloc_stats returned %#x\n", unsigned(result));
        }
        return;
    }
    std::printf("Guest heap: %.1f MB in use (most %.1f), %.1f MB from the system (most %.1f)\n",
                double(stats.in_use) / kMiB, double(stats.max_in_use) / kMiB,
                double(stats.system) / kMiB, double(stats.max_system) / kMiB);
}
