// Hardware write watch: ZOV_HW_WATCH names a control file holding an
// optional mode ('r' reads and writes, 'x' execution, else writes) and a
// hexadecimal address. Every thread watches that address through a perf
// breakpoint; each new instruction that hits it is reported on standard
// error by the watch thread (the trap handler only records it). Where the
// kernel refuses perf breakpoints the watch says it is unavailable.
#pragma once

#include <signal.h>
#include <ucontext.h>

// The si_code of a perf breakpoint's SIGTRAP; older C library headers lack it.
#ifndef TRAP_PERF
#define TRAP_PERF 6
#endif

// Starts the watch thread when ZOV_HW_WATCH is set.
void crash_hw_watch_start();
// The fault dispatcher's first step for SIGTRAP: true when the trap was a
// watch hit (reported when new) and execution simply continues.
bool crash_hw_watch_trap(const siginfo_t* info, const ucontext_t* context);
