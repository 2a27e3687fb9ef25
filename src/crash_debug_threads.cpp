/*
 * Runs helper threads for debugging beside the program. One waits for SIGUSR1 and writes the
 * registers and call stacks of the other threads to standard error; another samples two state
 * bytes in guest memory and prints them to standard output. Each of these two starts only when its
 * environment variable begins with 1, while crash_hw_watch_start is called regardless.
 * crash_start_debug_threads has to run before other threads exist, because they inherit the signal
 * mask it sets.
 */
#include "crash_debug_threads.h"

#include <dirent.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "crash_hw_watch.h"
#include "crash_thread_capture.h"
#include "runtime_host.h"
#include "win32_compat.h"
#include "win32_crash.h"

namespace {

constexpr int MAX_THREADS = 512;
constexpr uint64_t CAPTURE_TIMEOUT_NS = 100'000'000;
constexpr int DUMP_FRAMES = 32;

// Written straight to the standard-error descriptor: a stopped thread may
// hold the stream's lock.
void dump_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dump_line(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the whole line would have had: for 1500 characters it says
    // 1500, but the buffer holds 1023 and a NUL, so the write is capped there.
    if (length > 0) {
        [[maybe_unused]] ssize_t written =
            write(STDERR_FILENO, line, length < 1023 ? static_cast<size_t>(length) : 1023);
    }
}

void dump_thread(pid_t tid) {
    ucontext_t registers;
    CrashStack stack;
    // A thread that can't be captured is left out without a line, so the count printed at the top
    // may exceed the threads that follow.
    if (!crash_capture_thread(tid, CAPTURE_TIMEOUT_NS, DUMP_FRAMES, &registers, &stack)) {
        return;
    }
    char name[64] = "";
    if (!runtime_win_thread_name(tid, name, sizeof name)) {
        name[0] = '\0';
    }
    const greg_t* gregs = registers.uc_mcontext.gregs;
    dump_line("thread %lu %s: rcx=%llx rdx=%llx rdi=%llx rsi=%llx\n",
              static_cast<unsigned long>(tid), name,
              static_cast<unsigned long long>(gregs[REG_RCX]),
              static_cast<unsigned long long>(gregs[REG_RDX]),
              static_cast<unsigned long long>(gregs[REG_RDI]),
              static_cast<unsigned long long>(gregs[REG_RSI]));
    char where[512];
    for (int i = 0; i < stack.count; i++) {
        crash_win_describe(where, stack.frames[i]);
        dump_line("  #%d %s\n", i, where);
    }
    if (stack.bad_frame) {
        dump_line("  (bad frame)\n");
    }
}

// Collects the thread ids first and closes the directory before it captures any thread. The
// calling thread leaves itself out, and ids beyond MAX_THREADS are dropped.
void dump_threads() {
    pid_t tids[MAX_THREADS];
    unsigned count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        const pid_t self = gettid();
        while (const dirent* entry = readdir(tasks)) {
            // The entries "." and ".." turn into 0 here and fail the test below.
            const pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
            if (tid > 0 && tid != self && count < MAX_THREADS) {
                tids[count++] = tid;
            }
        }
        closedir(tasks);
    }
    dump_line("Thread dump: %u threads\n", count);
    for (unsigned i = 0; i < count; i++) {
        dump_thread(tids[i]);
    }
    dump_line("Thread dump end\n");
}

void thread_dump_main(void*) {
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR1);
    for (;;) {
        siginfo_t info;
        // Takes the signal synchronously, so the dump runs as ordinary code and not in a signal
        // handler. Any other result, such as an interrupted wait, just waits again.
        if (sigwaitinfo(&wanted, &info) == SIGUSR1) {
            dump_threads();
        }
    }
}

// Only the first character counts: "1" and "10" switch on, "true" does not.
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

// Set before the observer thread starts and not changed by it, so it needs no lock.
uint64_t observer_image_size;

void observer_main(void*) {
    const uint64_t start = host_monotonic_ns();
    uint64_t next = start + OBSERVER_PERIOD_NS;
    uint64_t last_line = 0;
    // No byte equals -1, so the first successful sample is printed.
    int last_mode = -1, last_sub = -1;
    host_sleep_until_ns(next);
    // The pointer's 8 bytes must lie inside the image. The size doesn't change, so with a smaller
    // image the thread ends here after its first sleep.
    while (observer_image_size > OBSERVER_POINTER_OFFSET + 7) {
        uint64_t state = 0;
        unsigned char bytes[2];
        // A failed read or a null pointer only skips this sample; the next one follows a period
        // later.
        if (crash_win_safe_read(crash_win_guest_base() + OBSERVER_POINTER_OFFSET, &state, 8) &&
            state != 0 && crash_win_safe_read(state + OBSERVER_STATE_OFFSET, bytes, 2)) {
            const uint64_t now = host_monotonic_ns();
            // A change shows at the next sample, about 100 ms at most; an unchanged state is
            // repeated every 5 seconds.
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
        // Counts from the previous deadline and not from now, so the time spent sampling doesn't
        // add up to a drift.
        next += OBSERVER_PERIOD_NS;
        host_sleep_until_ns(next);
    }
}

// Nobody joins these threads, hence the detach. If a thread can't be started, the program goes on
// without it.
void start_detached(void (*entry)(void*)) {
    HostThread thread;
    if (host_thread_start(&thread, 0, entry, nullptr) == 0) {
        host_thread_detach(thread);
    }
}

}  // namespace

void crash_start_debug_threads() {
    if (switched_on("ZOV_THREAD_DUMP")) {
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
