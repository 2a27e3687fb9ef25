/*
 * Starts and joins host threads, gives each started thread an alternate signal stack, reads
 * clocks, sleeps to a deadline and ends the process. A new thread runs through the trampoline,
 * which takes over a heap record, sets up the signal stack and only then calls the entry. That
 * setup also stores the thread's lowest stack address, which the guard test later compares a
 * faulting address with. Both sleeps end in the same wait against the monotonic clock.
 */
#include "runtime_host.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <immintrin.h>
#include <new>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

thread_local RuntimeRecoverBuf* runtime_fault_recover = nullptr;

extern "C" RuntimeRecoverBuf** runtime_fault_recover_slot() {
    return &runtime_fault_recover;
}

namespace {

// The processor is kept busy for about this long at the end of each sleep.
constexpr uint64_t SPIN_NS = 600'000;
constexpr uint64_t NS_PER_S = 1'000'000'000;

// Room for the crash report, which formats text and walks stacks.
constexpr size_t SIGNAL_STACK_BYTES = 128 * 1024;
// Accesses this far below the stack's lowest byte count as overflowing it.
constexpr uintptr_t STACK_GUARD_BYTES = 64 * 1024;

// The thread's signal stack, freed when the thread ends. Only
// host_thread_signal_stack touches it: its first use registers the
// destructor, which may allocate.
struct SignalStack {
    void* memory = nullptr;
    // The signal stack is disabled before its memory is unmapped, so that a late signal on this
    // thread is not delivered onto unmapped pages.
    ~SignalStack() {
        if (memory) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            munmap(memory, SIGNAL_STACK_BYTES);
        }
    }
};

thread_local SignalStack signal_stack;
// Lowest byte of the thread's stack, 0 when unknown. A plain value, so that
// the fault handler can read it on any thread without setting anything up.
thread_local uintptr_t stack_low = 0;

struct Start {
    void (*entry)(void*);
    void* argument;
};

// Owns the record once the thread runs: it copies the fields out and frees the record before the
// entry, so nothing leaks if the entry never returns.
void* trampoline(void* record) {
    Start start = *static_cast<Start*>(record);
    delete static_cast<Start*>(record);
    host_thread_signal_stack();
    start.entry(start.argument);
    return nullptr;
}

uint64_t clock_ns(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * NS_PER_S + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

int host_thread_start(HostThread* thread, size_t stack_size, void (*entry)(void*),
                      void* argument) {
    auto* start = new (std::nothrow) Start{entry, argument};
    if (!start) {
        return 12;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int refused = 0;
    if (stack_size) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Raised to the system minimum, then rounded up to whole pages: with 4096-byte pages,
        // 100000 becomes 102400.
        size_t rounded = (std::max<size_t>(stack_size, PTHREAD_STACK_MIN) + page - 1) & ~(page - 1);
        refused = pthread_attr_setstacksize(&attr, rounded);
    }
    if (!refused) {
        refused = pthread_create(thread, &attr, trampoline, start);
    }
    pthread_attr_destroy(&attr);
    // The trampoline never ran, so the record still belongs to this function.
    if (refused) {
        delete start;
        return 11;
    }
    return 0;
}

int host_thread_join(HostThread thread) {
    return pthread_join(thread, nullptr) == 0 ? 0 : 22;
}

void host_thread_detach(HostThread thread) {
    pthread_detach(thread);
}

void host_thread_signal_stack() {
    if (signal_stack.memory) {
        return;
    }
    void* memory = mmap(nullptr, SIGNAL_STACK_BYTES, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = SIGNAL_STACK_BYTES;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, SIGNAL_STACK_BYTES);
        return;
    }
    // Set only once the stack is registered, so non-null means done; after a failure above, a
    // later call tries again.
    signal_stack.memory = memory;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0) {
            stack_low = reinterpret_cast<uintptr_t>(low);
        }
        pthread_attr_destroy(&attr);
    }
}

bool host_thread_in_stack_guard(uintptr_t address) {
    const uintptr_t low = stack_low;
    // The first test rejects an unknown stack (0) and keeps the subtraction from wrapping. With
    // low at 0x200000, addresses 0x1F0000 to 0x1FFFFF pass.
    return low > STACK_GUARD_BYTES && address < low && address >= low - STACK_GUARD_BYTES;
}

void host_end_process(int code) {
    std::fflush(nullptr);
    _Exit(code);
}

void host_stop(const char* line, int code) {
    std::fputs(line, stderr);
    host_end_process(code);
}

uint64_t host_monotonic_ns() {
    return clock_ns(CLOCK_MONOTONIC);
}

uint64_t host_realtime_ns() {
    return clock_ns(CLOCK_REALTIME);
}

void host_sleep_until_ns(uint64_t deadline) {
    uint64_t now = host_monotonic_ns();
    if (now >= deadline) {
        return;
    }
    if (deadline - now > SPIN_NS) {
        // A deadline 1 ms away sleeps about 400 us here and spins the rest; one within 600 us only
        // spins.
        uint64_t wake = deadline - SPIN_NS;
        timespec until{static_cast<time_t>(wake / NS_PER_S), static_cast<long>(wake % NS_PER_S)};
        // The wake time is absolute, so a sleep restarted after a signal does not grow longer. On
        // another error the loop below still waits until the deadline.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }
    while (host_monotonic_ns() < deadline) {
        _mm_pause();
    }
}

void host_sleep_ns(uint64_t ns) {
    if (ns == 0) {
        sched_yield();
        return;
    }
    uint64_t now = host_monotonic_ns();
    // The sum saturates, so a huge `ns` waits practically forever instead of wrapping to a past
    // deadline and returning at once.
    host_sleep_until_ns(host_ns_add(now, ns));
}
