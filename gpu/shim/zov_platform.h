#pragma once

// Host facts the diagnostics need: CPU usage and clocks, thread ids, stack
// capture and address names, guarded reads of our own memory, processor
// count and background priority.

#include "common/types.h"

namespace ZovPlatform {

struct Usage {
    u64 user_us = 0;
    u64 sys_us = 0;
    u64 invol_switches = 0;
    u64 vol_switches = 0;
    u64 minor_faults = 0;
};

// CPU times of the calling thread (thread true) or of the process; the
// switch counts stay 0 and page faults are counted for the process only.
bool GetUsage(bool thread, Usage& out);

u32 CurrentThreadId();

// The calling thread's CPU-time clock, or -1.
int ThreadCpuClock();
// CPU time of the clock's thread in nanoseconds, or 0.
u64 ReadThreadCpuClockNs(int clock);

// "<module path>+0x<offset>", or the bare address when no module holds it.
void DescribeAddress(const void* address, char* out, u64 size);

// Return addresses of the calling thread's stack, innermost first.
u64 CaptureStack(void** frames, u64 count);

// Copies from our own memory without faulting; true only when every byte
// was read.
bool ReadProcessMemory(const void* source, void* destination, u64 size);

} // namespace ZovPlatform

namespace ZovThreads {

// Processors this process may run on; at least 1.
u32 Available();
// Lowest scheduling priority for the calling thread.
void MakeBackground();

} // namespace ZovThreads
