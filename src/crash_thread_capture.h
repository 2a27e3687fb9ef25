// Reading another thread's registers and stack, for the thread dump and the
// profiler. The thread is stopped by a signal whose handler only copies its
// registers and then waits; the caller unwinds the waiting thread's stack
// from the copy and lets it go.
#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

constexpr int CRASH_STACK_FRAMES = 48;

// The return addresses of a stopped thread, the interrupted instruction
// first (at most CRASH_STACK_FRAMES). `bad_frame` when the walk ended at a
// frame it could not read.
struct CrashStack {
    int count;
    bool bad_frame;
    uint64_t frames[CRASH_STACK_FRAMES];
};

// Walks at most `limit` frames of the stack of a thread that stays stopped
// at `registers`: host code through its unwind tables, guest code along its
// frame pointers. Every read is checked, so a bad frame ends the walk, not
// the process.
void crash_walk_stack(const ucontext_t* registers, int limit, CrashStack* stack);

// Stops thread `tid`, copies its registers into `registers` and walks at
// most `limit` frames of its stack into `stack` while it waits. False when it did not answer within
// `timeout_ns`, or went on before the walk ended; a late answer is never
// taken for a later request. A stopped thread goes on by itself after
// CRASH_CAPTURE_HOLD_NS should its caller never let it go.
bool crash_capture_thread(pid_t tid, uint64_t timeout_ns, int limit, ucontext_t* registers,
                          CrashStack* stack);
constexpr uint64_t CRASH_CAPTURE_HOLD_NS = 1'000'000'000;

// The same for the profiler, which wants the return addresses only: writes
// at most `limit` of them to `frames` and returns how many, 0 when the
// thread was not captured.
int crash_capture_frames(pid_t tid, uint64_t timeout_ns, uint64_t* frames, int limit);
