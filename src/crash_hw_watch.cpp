/*
 * A watch thread re-reads a small control file about every 200 ms and keeps one perf breakpoint on
 * each other thread of the process, picking up new threads as they appear. A hit raises SIGTRAP on
 * the thread that caused it; the trap function fills a free slot in a fixed table, marks it ready
 * and wakes the watch thread through a futex. The watch thread alone formats and prints the slots,
 * in slot order. When the address or mode changes, it closes the breakpoints, prints what is left
 * and clears the table before it arms the new watch.
 */
#include "crash_hw_watch.h"

#include <dirent.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_lock.h"
#include "runtime_host.h"
#include "win32_crash.h"

namespace {

constexpr int MAX_THREADS = 512;
constexpr int MAX_REPORTS = 64;
constexpr int REPORT_FRAMES = 6;
constexpr uint64_t POLL_NS = 200'000'000;

const char* hw_watch_file;
// Zero means nothing is watched. The trap handler compares each hit with this address, so it must
// be set before the breakpoints are armed.
std::atomic<uint64_t> hw_watch{0};
// Only the watch thread uses this, so it need not be atomic.
char hw_mode = 'w';
// Also counts hits that found the table full, so it can exceed MAX_REPORTS and readers must clamp
// it.
std::atomic<uint32_t> hw_hits{0};
// Instructions already reported for the current watch; a loop that stores from one place is
// printed once instead of flooding the output.
std::atomic<uint64_t> hw_rips[MAX_REPORTS];

// A hit as the trap handler saw it; the watch thread formats it, since the
// handler may only copy.
constexpr int HIT_REGISTERS = 11;
// The order must match the labels in print_hit, which picks the values by position: index 6 is r8
// and index 7 is r12.
constexpr int HIT_REGISTER_INDEX[HIT_REGISTERS] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX,
                                                   REG_RSI, REG_RDI, REG_R8,  REG_R12,
                                                   REG_R13, REG_R14, REG_R15};
struct Hit {
    // Set last, with release order, so that a reader who sees it true also sees the other fields
    // complete.
    std::atomic<bool> ready;
    uint64_t address;
    uint64_t rip;
    uint32_t now;
    pid_t tid;
    uint64_t registers[HIT_REGISTERS];
    int frame_count;
    uint64_t frames[REPORT_FRAMES];
};
Hit hits[MAX_REPORTS];
// Bumped for each recorded hit; the watch thread sleeps on it.
std::atomic<uint32_t> hit_signal{0};
// Hits below this slot are printed.
uint32_t hits_printed;

// One perf breakpoint per watched thread.
struct Breakpoint {
    pid_t tid;
    int fd;
};
Breakpoint breakpoints[MAX_THREADS];
int breakpoint_count;

// A missing file or unreadable number gives address 0, which turns the watch off without ending
// the thread. For example "r1000" gives mode 'r' and address 0x1000, while plain "1000" gives a
// write watch on the same address.
void read_control(char* mode, uint64_t* address) {
    *mode = 'w';
    *address = 0;
    char text[64] = "";
    FILE* file = fopen(hw_watch_file, "r");
    if (!file) {
        return;
    }
    const size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    const char* number = text;
    if (text[0] == 'r' || text[0] == 'x') {
        *mode = text[0];
        number++;
    }
    unsigned long long value = 0;
    if (sscanf(number, "%llx", &value) == 1) {
        *address = value;
    }
}

int open_breakpoint(pid_t tid, uint64_t address, char mode) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof attr;
    attr.bp_addr = address;
    attr.bp_type = mode == 'x' ? HW_BREAKPOINT_X : mode == 'r' ? HW_BREAKPOINT_RW : HW_BREAKPOINT_W;
    attr.bp_len = HW_BREAKPOINT_LEN_8;  // execution breakpoints take the pointer size
    // Every hit counts as a sample, so none is skipped.
    attr.sample_period = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    // The hit arrives as a SIGTRAP on the thread that hit it.
    attr.sigtrap = 1;
    attr.remove_on_exec = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

void close_all() {
    for (int i = 0; i < breakpoint_count; i++) {
        close(breakpoints[i].fd);
    }
    breakpoint_count = 0;
}

// The thread's slot in the table, -1 when it has no breakpoint.
int watched(pid_t tid) {
    for (int i = 0; i < breakpoint_count; i++) {
        if (breakpoints[i].tid == tid) {
            return i;
        }
    }
    return -1;
}

// Closes the breakpoints of threads that have ended, making room for new
// ones.
void prune(const bool* alive) {
    // Packs the survivors to the front: with alive = {true, false, true} the third entry moves to
    // slot 1 and the count becomes 2.
    int kept = 0;
    for (int i = 0; i < breakpoint_count; i++) {
        if (alive[i]) {
            breakpoints[kept++] = breakpoints[i];
        } else {
            close(breakpoints[i].fd);
        }
    }
    breakpoint_count = kept;
}

// Gives every other thread the breakpoint; false when the kernel refuses.
bool arm_threads(uint64_t address, char mode) {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) {
        // Not treated as a refusal, so the next poll tries again.
        return true;
    }
    bool alive[MAX_THREADS] = {};
    std::vector<pid_t> unwatched;
    const pid_t self = gettid();
    while (const dirent* entry = readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
        const int slot = watched(tid);
        if (slot >= 0) {
            // These indices refer to the table as it stands now, so prune must run before any
            // breakpoint is added.
            alive[slot] = true;
        } else if (tid > 0 && tid != self) {
            unwatched.push_back(tid);
        }
    }
    closedir(tasks);
    prune(alive);
    bool refused = false;
    for (const pid_t tid : unwatched) {
        if (breakpoint_count == MAX_THREADS) {
            // With the table full the remaining threads go unwatched until a later poll finds
            // room.
            break;
        }
        const int fd = open_breakpoint(tid, address, mode);
        if (fd >= 0) {
            breakpoints[breakpoint_count++] = {tid, fd};
        } else if (errno != ESRCH) {  // a thread that just ended is no refusal
            fprintf(stderr, "HW watch: unavailable (perf breakpoints refused: %s)\n",
                    strerror(errno));
            refused = true;
            break;
        }
    }
    return !refused;
}

// Data breakpoints cover an aligned 8-byte word; the kernel refuses others.
bool watchable(uint64_t address, char mode) {
    // For example 0x1008 passes in any mode, but 0x100c only for execution.
    return address != 0 && (mode == 'x' || address % 8 == 0);
}

void print_hit(const Hit& hit) {
    char where[512];
    crash_win_describe(where, hit.rip);
    auto r = [&hit](int index) { return static_cast<unsigned long long>(hit.registers[index]); };
    fprintf(stderr,
            "HW watch: write to %#llx by %s (after the store), now %08x, thread %lu\n"
            "  rax=%llx rbx=%llx rcx=%llx rdx=%llx rsi=%llx rdi=%llx r8=%llx r12=%llx "
            "r13=%llx r14=%llx r15=%llx\n",
            static_cast<unsigned long long>(hit.address), where, hit.now,
            static_cast<unsigned long>(hit.tid), r(0), r(1), r(2), r(3), r(4), r(5), r(6), r(7),
            r(8), r(9), r(10));
    crash_win_print_addresses(hit.frames, hit.frame_count);
    fflush(stderr);
}

// Prints the hits recorded since the last call, in the order they came.
void print_hits() {
    const uint32_t recorded = std::min<uint32_t>(hw_hits.load(), MAX_REPORTS);
    // Stops at the first slot still being filled, even if later ones are ready; they are printed
    // on a later call.
    while (hits_printed < recorded && hits[hits_printed].ready.load(std::memory_order_acquire)) {
        print_hit(hits[hits_printed++]);
    }
}

// Sleeps until `deadline`, printing hits as they arrive.
void wait_printing_hits(uint64_t deadline) {
    for (uint64_t now = host_monotonic_ns(); now < deadline; now = host_monotonic_ns()) {
        // Read before printing: a hit recorded after this changes the word, so the futex wait
        // returns at once instead of sleeping over it.
        const uint32_t seen = hit_signal.load();
        print_hits();
        const timespec left{static_cast<time_t>((deadline - now) / 1'000'000'000),
                            static_cast<long>((deadline - now) % 1'000'000'000)};
        host_futex_wait(&hit_signal, seen, &left);
    }
    print_hits();
}

void watch_main(void*) {
    uint64_t next = host_monotonic_ns();
    for (;;) {
        char mode;
        uint64_t address;
        read_control(&mode, &address);
        if (address != hw_watch.load() || mode != hw_mode) {
            // A new watch starts with no hits: the old ones are printed
            // first, and nothing can add to them once the breakpoints close.
            close_all();
            print_hits();
            for (Hit& hit : hits) {
                hit.ready.store(false);
            }
            for (std::atomic<uint64_t>& rip : hw_rips) {
                rip.store(0);
            }
            hits_printed = 0;
            hw_hits.store(0);
            hw_mode = mode;
            hw_watch.store(address);
            fprintf(stderr, "HW watch: %#llx (%s)\n", static_cast<unsigned long long>(address),
                    mode == 'r' ? "reads and writes" : "writes");
            if (!watchable(address, mode)) {
                fprintf(stderr, "HW watch: %#llx is not 8-byte aligned, not watched\n",
                        static_cast<unsigned long long>(address));
            }
        }
        if (watchable(address, mode) && !arm_threads(address, mode)) {
            // A refusal ends the thread for good; later edits of the control file have no effect.
            close_all();
            return;
        }
        // Advances from the previous deadline, not from the present time, so time spent printing
        // does not stretch the period.
        next += POLL_NS;
        wait_printing_hits(next);
    }
}

}  // namespace

void crash_hw_watch_start() {
    hw_watch_file = getenv("ZOV_HW_WATCH");
    if (!hw_watch_file) {
        return;
    }
    HostThread thread;
    if (host_thread_start(&thread, 0, watch_main, nullptr) == 0) {
        host_thread_detach(thread);
    }
}

bool crash_hw_watch_trap(const siginfo_t* info, const ucontext_t* context) {
    if (!hw_watch_file || info->si_code != TRAP_PERF) {
        return false;
    }
    const uint64_t watched_address = hw_watch.load();
    if (watched_address == 0 || reinterpret_cast<uint64_t>(info->si_addr) != watched_address) {
        // A trap left over from an earlier address is swallowed, so that the fault dispatcher does
        // not take it for a crash.
        return true;
    }
    const greg_t* g = context->uc_mcontext.gregs;
    const uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
    for (int i = 0; i < MAX_REPORTS; i++) {
        if (hw_rips[i].load() == rip) {
            return true;
        }
    }
    // The atomic increment gives each thread its own slot, so handlers running at once never write
    // the same entry.
    const uint32_t slot = hw_hits.fetch_add(1);
    if (slot >= MAX_REPORTS) {
        return true;
    }
    hw_rips[slot].store(rip);
    Hit& hit = hits[slot];
    hit.address = watched_address;
    hit.rip = rip;
    hit.now = 0;
    // Reads four bytes, the low half of the watched 8-byte word on this little-endian machine.
    crash_win_safe_read(watched_address, &hit.now, sizeof hit.now);
    hit.tid = gettid();
    for (int i = 0; i < HIT_REGISTERS; i++) {
        hit.registers[i] = static_cast<uint64_t>(g[HIT_REGISTER_INDEX[i]]);
    }
    hit.frame_count = crash_win_collect_frames(static_cast<uint64_t>(g[REG_RBP]), hit.frames,
                                               REPORT_FRAMES);
    hit.ready.store(true, std::memory_order_release);
    hit_signal.fetch_add(1);
    host_futex_wake(&hit_signal, 1);
    return true;
}
