#include "crash_debug_threads.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "crash_hw_watch.h"
#include "runtime_host.h"
#include "win32_compat.h"
#include "win32_crash.h"

namespace {

constexpr int MAX_THREADS = 512;
constexpr int MAX_FRAMES = 32;
constexpr uint64_t CAPTURE_TIMEOUT_NS = 100'000'000;
// How far above a captured RSP the dump looks for guest frames.
constexpr size_t STACK_SCAN_BYTES = 64 * 1024;

// A thread stopped by the capture signal copies its registers and host stack
// here for the dump thread, one thread at a time. The dump thread asks
// (REQUESTED) and the handler claims the request (WRITING) before it writes,
// so a handler that arrives after the dump gave up on its thread never
// answers for the next one.
enum CaptureState : int { IDLE, REQUESTED, WRITING, ANSWERED };

struct Capture {
    std::atomic<int> state{IDLE};
    std::atomic<pid_t> target{0};
    uint64_t rip, rsp, rbp, rcx, rdx, rdi, rsi;
    void* frames[MAX_FRAMES + 8];
    int frame_count;
};
Capture capture;

int capture_signal() {
    return SIGRTMIN + 6;
}

void on_capture(int, siginfo_t*, void* raw_context) {
    int requested = REQUESTED;
    if (capture.target.load(std::memory_order_acquire) != gettid() ||
        !capture.state.compare_exchange_strong(requested, WRITING)) {
        return;
    }
    const greg_t* gregs = static_cast<ucontext_t*>(raw_context)->uc_mcontext.gregs;
    capture.rip = static_cast<uint64_t>(gregs[REG_RIP]);
    capture.rsp = static_cast<uint64_t>(gregs[REG_RSP]);
    capture.rbp = static_cast<uint64_t>(gregs[REG_RBP]);
    capture.rcx = static_cast<uint64_t>(gregs[REG_RCX]);
    capture.rdx = static_cast<uint64_t>(gregs[REG_RDX]);
    capture.rdi = static_cast<uint64_t>(gregs[REG_RDI]);
    capture.rsi = static_cast<uint64_t>(gregs[REG_RSI]);
    // Host code is unwound here, where the unwinder can follow its tables;
    // the frames before the interrupted instruction are this handler's.
    capture.frame_count = crash_win_is_guest_code(capture.rip)
                              ? 0
                              : backtrace(capture.frames, MAX_FRAMES + 8);
    capture.state.store(ANSWERED, std::memory_order_release);
}

// Written straight to the standard-error descriptor: a stopped thread may
// hold the stream's lock.
void dump_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dump_line(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length > 0) {
        [[maybe_unused]] ssize_t written =
            write(STDERR_FILENO, line, length < 1023 ? static_cast<size_t>(length) : 1023);
    }
}

void dump_frame(int index, uint64_t address) {
    char where[512];
    crash_win_describe(where, address);
    dump_line("  #%d %s\n", index, where);
}

// One step outwards: guest code keeps frame pointers (a frame just set up
// has RBP equal to RSP); elsewhere the return address is taken from the top
// of the stack. False when the frame cannot be read.
bool next_frame(uint64_t* rip, uint64_t* rsp, uint64_t* rbp) {
    if (crash_win_is_guest_code(*rip) && *rbp >= *rsp) {
        uint64_t frame[2];
        if (!crash_win_safe_read(*rbp, frame, sizeof frame)) {
            return false;
        }
        *rip = frame[1];
        *rsp = *rbp + 16;
        *rbp = frame[0];
        return true;
    }
    if (!crash_win_safe_read(*rsp, rip, sizeof *rip)) {
        return false;
    }
    *rsp += 8;
    return true;
}

// Every read goes through the safe read, so a bad frame ends the walk, not
// the process.
void dump_guest_stack(int index, uint64_t rip, uint64_t rsp, uint64_t rbp) {
    for (; index < MAX_FRAMES && rip != 0; index++) {
        dump_frame(index, rip);
        if (!next_frame(&rip, &rsp, &rbp)) {
            dump_line("  (bad frame)\n");
            return;
        }
    }
}

// The stack above the captured RSP, as far as it can be read, for finding
// the guest frames below host code (the dump thread's own copy).
uint64_t stack_copy[STACK_SCAN_BYTES / 8];

size_t copy_stack(uint64_t rsp) {
    size_t words = 0;
    while (words < std::size(stack_copy)) {
        const uint64_t at = rsp + words * 8;
        // Page by page, so that the copy ends where the stack does.
        const size_t chunk = std::min<size_t>(std::size(stack_copy) - words,
                                              std::max<uint64_t>(1, (4096 - at % 4096) / 8));
        if (!crash_win_safe_read(at, stack_copy + words, chunk * 8)) {
            break;
        }
        words += chunk;
    }
    return words;
}

// The frame record {next frame, return address} of the guest function that
// called into host code at `guest_return`: the first record above the
// pushed return address whose next frame lies further up and whose return
// address is guest code. 0 when none is found.
uint64_t guest_frame_above(uint64_t guest_return) {
    const uint64_t rsp = capture.rsp;
    const size_t words = copy_stack(rsp);
    size_t i = 0;
    while (i < words && stack_copy[i] != guest_return) {
        i++;
    }
    for (i++; i + 1 < words; i++) {
        const uint64_t at = rsp + i * 8;
        if (stack_copy[i] > at && stack_copy[i] - at < STACK_SCAN_BYTES &&
            crash_win_is_guest_code(stack_copy[i + 1])) {
            return at;
        }
    }
    return 0;
}

// The unwinder stops at the first guest frame, which has no unwind tables;
// its callers follow from the frame-pointer chain.
void dump_host_stack() {
    int first = 0;
    while (first < capture.frame_count &&
           reinterpret_cast<uint64_t>(capture.frames[first]) != capture.rip) {
        first++;
    }
    int index = 0;
    uint64_t last = 0;
    for (; first + index < capture.frame_count && index < MAX_FRAMES; index++) {
        last = reinterpret_cast<uint64_t>(capture.frames[first + index]);
        if (last == 0) {
            return;
        }
        dump_frame(index, last);
    }
    if (!crash_win_is_guest_code(last)) {
        return;
    }
    // Host code need not keep RBP: the guest frame is found on the stack.
    const uint64_t frame = guest_frame_above(last);
    if (frame == 0) {
        return;
    }
    uint64_t record[2];
    if (!crash_win_safe_read(frame, record, sizeof record)) {
        return;
    }
    dump_guest_stack(index, record[1], frame + 16, record[0]);
}

// Stops `tid` long enough to copy its state; false when it did not answer.
bool capture_thread(pid_t tid) {
    capture.target.store(tid, std::memory_order_release);
    capture.state.store(REQUESTED, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), tid, capture_signal()) != 0) {
        capture.state.store(IDLE);
        return false;
    }
    const uint64_t deadline = host_monotonic_ns() + CAPTURE_TIMEOUT_NS;
    while (capture.state.load(std::memory_order_acquire) != ANSWERED) {
        if (host_monotonic_ns() > deadline) {
            int requested = REQUESTED;
            if (capture.state.compare_exchange_strong(requested, IDLE)) {
                return false;
            }
            // The handler has started writing: let it finish.
        }
        host_sleep_ns(0);
    }
    return true;
}

// Lets the next capture begin once this one's copy has been read.
void release_capture() {
    capture.state.store(IDLE, std::memory_order_release);
}

void dump_threads() {
    pid_t tids[MAX_THREADS];
    unsigned count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        const pid_t self = gettid();
        while (const dirent* entry = readdir(tasks)) {
            const pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
            if (tid > 0 && tid != self && count < MAX_THREADS) {
                tids[count++] = tid;
            }
        }
        closedir(tasks);
    }
    dump_line("Thread dump: %u threads\n", count);
    for (unsigned i = 0; i < count; i++) {
        if (!capture_thread(tids[i])) {
            continue;
        }
        char name[64] = "";
        if (!runtime_win_thread_name(tids[i], name, sizeof name)) {
            name[0] = '\0';
        }
        dump_line("thread %lu %s: rcx=%llx rdx=%llx rdi=%llx rsi=%llx\n",
                  static_cast<unsigned long>(tids[i]), name,
                  static_cast<unsigned long long>(capture.rcx),
                  static_cast<unsigned long long>(capture.rdx),
                  static_cast<unsigned long long>(capture.rdi),
                  static_cast<unsigned long long>(capture.rsi));
        if (capture.frame_count > 0) {
            dump_host_stack();
        } else {
            dump_guest_stack(0, capture.rip, capture.rsp, capture.rbp);
        }
        release_capture();
    }
    dump_line("Thread dump end\n");
}

void thread_dump_main(void*) {
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR1);
    for (;;) {
        siginfo_t info;
        if (sigwaitinfo(&wanted, &info) == SIGUSR1) {
            dump_threads();
        }
    }
}

bool switched_on(const char* name) {
    const char* value = getenv(name);
    return value && value[0] == '1';
}

// Game-state observer: the game keeps a pointer to its state block at a
// fixed image offset; its mode and sub-mode bytes show where the game is.
constexpr uint64_t OBSERVER_POINTER_OFFSET = 0x4996218;
constexpr uint64_t OBSERVER_STATE_OFFSET = 184;
constexpr uint64_t OBSERVER_PERIOD_NS = 100'000'000;
constexpr uint64_t OBSERVER_REPEAT_NS = 5'000'000'000;

uint64_t observer_image_size;

void observer_main(void*) {
    const uint64_t start = host_monotonic_ns();
    uint64_t next = start + OBSERVER_PERIOD_NS;
    uint64_t last_line = 0;
    int last_mode = -1, last_sub = -1;
    host_sleep_until_ns(next);
    while (observer_image_size > OBSERVER_POINTER_OFFSET + 7) {
        uint64_t state = 0;
        unsigned char bytes[2];
        if (crash_win_safe_read(crash_win_guest_base() + OBSERVER_POINTER_OFFSET, &state, 8) &&
            state != 0 && crash_win_safe_read(state + OBSERVER_STATE_OFFSET, bytes, 2)) {
            const uint64_t now = host_monotonic_ns();
            if (bytes[0] != last_mode || bytes[1] != last_sub ||
                now - last_line >= OBSERVER_REPEAT_NS) {
                printf("Observer: t=%.1f mode=%u sub=%u\n",
                       static_cast<double>(now - start) / 1e9, bytes[0], bytes[1]);
                fflush(stdout);
                last_mode = bytes[0];
                last_sub = bytes[1];
                last_line = now;
            }
        }
        next += OBSERVER_PERIOD_NS;
        host_sleep_until_ns(next);
    }
}

void start_detached(void (*entry)(void*)) {
    HostThread thread;
    if (host_thread_start(&thread, 0, entry, nullptr) == 0) {
        host_thread_detach(thread);
    }
}

}  // namespace

void crash_start_debug_threads() {
    if (switched_on("ZOV_THREAD_DUMP")) {
        struct sigaction action{};
        action.sa_sigaction = on_capture;
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(capture_signal(), &action, nullptr);
        // Blocked here before any other thread starts, so every thread
        // inherits the block and only the dump thread's wait takes it.
        sigset_t dump;
        sigemptyset(&dump);
        sigaddset(&dump, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &dump, nullptr);
        start_detached(thread_dump_main);
    }
    crash_hw_watch_start();
}

void start_state_observer(uint64_t image_size) {
    if (switched_on("ZOV_OBSERVER")) {
        observer_image_size = image_size;
        start_detached(observer_main);
    }
}
