// The thin host layer under the guest runtime: host threads, clocks, precise
// sleeps and the recovery jumps that take a thread back to an armed point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

using HostThread = pthread_t;

// Starts `entry(argument)` on a new host thread with at least `stack_size`
// bytes of stack (0: the system default). 0 and the thread; 12 when the start
// record cannot be allocated; 11 when the system refuses the thread.
int host_thread_start(HostThread* thread, size_t stack_size, void (*entry)(void*),
                      void* argument);
// Waits for the thread to end: 0, or 22 when the wait failed.
int host_thread_join(HostThread thread);
void host_thread_detach(HostThread thread);

// Gives the calling thread its own signal stack, so that a fault handler can
// still run when the thread's stack is exhausted; released when the thread
// ends. Threads started by host_thread_start have one from their start.
void host_thread_signal_stack();
// True when `address` lies in the guard area just below the calling thread's
// stack: the fault of a stack overflow. Known only once the thread has its
// signal stack.
bool host_thread_in_stack_guard(uintptr_t address);

// Deadline arithmetic that saturates at UINT64_MAX, so that a far-future
// deadline ("wait forever") stays in the future instead of wrapping into
// the past.
constexpr uint64_t host_ns_add(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}
constexpr uint64_t host_ns_of(uint64_t seconds, uint64_t nanoseconds) {
    return seconds > (UINT64_MAX - nanoseconds) / 1'000'000'000
               ? UINT64_MAX
               : seconds * 1'000'000'000 + nanoseconds;
}

// Ends the process with `code`: flushes every output stream, then leaves at
// once. Exit handlers and static destructors are skipped on purpose: guest
// threads may still run on what they would tear down. Call it holding no
// lock that a thread writing output may wait for.
[[noreturn]] void host_end_process(int code);
// Writes `line` on standard error, then ends the process with `code`.
[[noreturn]] void host_stop(const char* line, int code);

uint64_t host_monotonic_ns();
// Nanoseconds since 1970-01-01 UTC, modulo 2^64.
uint64_t host_realtime_ns();
// Returns once the monotonic clock has reached `deadline`: sleeps on the
// system timer, then spins through the last 600 us so that the wake-up does
// not depend on the timer's granularity.
void host_sleep_until_ns(uint64_t deadline);
// 0 yields the processor once; otherwise sleeps until now + ns.
void host_sleep_ns(uint64_t ns);

// Register state saved by runtime_setjmp. Offsets (little-endian):
//   0 RBX, 8 RBP, 32 R12, 40 R13, 48 R14, 56 R15,
//   64 the stack pointer right after runtime_setjmp returns,
//   72 the return address of the runtime_setjmp call,
//   240 MXCSR (4 bytes), 244 x87 control word (2 bytes).
// These are the System V callee-saved registers. Offsets 16 and 24 and the
// 160 bytes at 80 hold RDI, RSI and XMM6 to XMM15 in the Windows layout of the
// same buffer; System V callers do not expect those preserved, so they are
// not written here.
struct alignas(16) RuntimeRecoverBuf {
    unsigned char registers[256];
};

extern "C" {
// Saves the state and returns 0; returns 1 each time the buffer is jumped to.
int runtime_setjmp(RuntimeRecoverBuf* buffer) __attribute__((returns_twice));
// Restores the state and continues after the matching runtime_setjmp. Skips
// every frame between without destructors or unwinding.
[[noreturn]] void runtime_longjmp(RuntimeRecoverBuf* buffer);
}

// The calling thread's armed recovery point, or null. An access fault in code
// running with one armed resumes at it (its runtime_setjmp returns 1) instead
// of crashing. Arm it with a buffer in the caller's own frame and clear it
// before that frame is left.
extern thread_local RuntimeRecoverBuf* runtime_fault_recover;
// The calling thread's runtime_fault_recover, for code that reaches the
// runtime only through C symbols (the graphics stack's guest accesses).
extern "C" RuntimeRecoverBuf** runtime_fault_recover_slot();
