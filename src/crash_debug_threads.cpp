#include "crash_debug_threads.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crash_hw_watch.h"
#include "runtime_host.h"
#include "win32_compat.h"
#include "win32_crash.h"

namespace {

constexpr int MAX_THREADS = 512;
constexpr int MAX_FRAMES = 32;
constexpr uint64_t CAPTURE_TIMEOUT_NS = 100'000'000;

// A thread stopped by the capture signal copies its registers and host stack
// here for the dump thread, one thread at a time.
struct Capture {
    std::atomic<pid_t> target{0};
    std::atomic<bool> answered{false};
    uint64_t rip, rsp, rbp, rcx, rdx, rdi, rsi;
    void* frames[MAX_FRAMES + 8];
    int frame_count;
};
Capture capture;

int capture_signal() {
    return SIGRTMIN + 6;
}

void on_capture(int, siginfo_t*, void* raw_context) {
    if (capture.target.load(std::memory_order_acquire) != gettid()) {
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
    capture.answered.store(true, std::memory_order_release);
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

// Guest code keeps frame pointers; elsewhere the return address is taken from
// the top of the stack.
void walk_guest_frames(uint64_t rip, uint64_t rsp, uint64_t rbp) {
    for (int index = 0; index < MAX_FRAMES && rip != 0; index++) {
        dump_frame(index, rip);
        if (crash_win_is_guest_code(rip) && rbp > rsp) {
            const uint64_t* frame = reinterpret_cast<const uint64_t*>(rbp);
            rip = frame[1];
            rsp = rbp + 16;
            rbp = frame[0];
        } else {
            rip = *reinterpret_cast<const uint64_t*>(rsp);
            rsp += 8;
        }
    }
}

// A fault reading a bad frame ends the walk.
void dump_guest_stack(uint64_t rip, uint64_t rsp, uint64_t rbp) {
    RuntimeRecoverBuf recover;
    if (runtime_setjmp(&recover) != 0) {
        dump_line("  (bad frame)\n");
        return;
    }
    runtime_fault_recover = &recover;
    walk_guest_frames(rip, rsp, rbp);
    runtime_fault_recover = nullptr;
}

void dump_host_stack() {
    int first = 0;
    while (first < capture.frame_count &&
           reinterpret_cast<uint64_t>(capture.frames[first]) != capture.rip) {
        first++;
    }
    for (int i = 0; first + i < capture.frame_count && i < MAX_FRAMES; i++) {
        const uint64_t address = reinterpret_cast<uint64_t>(capture.frames[first + i]);
        if (address == 0) {
            return;
        }
        dump_frame(i, address);
    }
}

// Stops `tid` long enough to copy its state; false when it did not answer.
bool capture_thread(pid_t tid) {
    capture.answered.store(false);
    capture.target.store(tid, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), tid, capture_signal()) != 0) {
        return false;
    }
    const uint64_t deadline = host_monotonic_ns() + CAPTURE_TIMEOUT_NS;
    while (!capture.answered.load(std::memory_order_acquire)) {
        if (host_monotonic_ns() > deadline) {
            capture.target.store(0);
            return false;
        }
        host_sleep_ns(0);
    }
    capture.target.store(0);
    return true;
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
            dump_guest_stack(capture.rip, capture.rsp, capture.rbp);
        }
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
