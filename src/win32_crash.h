// Crash handling: one dispatcher for the fault signals (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGTRAP) decides whether a fault is a hardware-watch hit,
// a fault the graphics stack expects on a page it protects, a fault of code
// with an armed recovery point, or a crash. A crash prints one report on
// standard error and ends the process with exit code 139.
#pragma once

#include <cstddef>
#include <cstdint>

// Faults are reported with the Windows exception code they correspond to.
constexpr uint32_t CRASH_ACCESS_VIOLATION = 0xC0000005;
constexpr uint32_t CRASH_IN_PAGE_ERROR = 0xC0000006;
constexpr uint32_t CRASH_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr uint32_t CRASH_INTEGER_DIVIDE_BY_ZERO = 0xC0000094;
constexpr uint32_t CRASH_INTEGER_OVERFLOW = 0xC0000095;
constexpr uint32_t CRASH_PRIVILEGED_INSTRUCTION = 0xC0000096;
constexpr uint32_t CRASH_STACK_OVERFLOW = 0xC00000FD;
constexpr uint32_t CRASH_MISALIGNED_DATA = 0x80000002;
constexpr uint32_t CRASH_BREAKPOINT = 0x80000003;
constexpr uint32_t CRASH_SINGLE_STEP = 0x80000004;

// Installs the dispatcher and gives the calling thread its signal stack;
// reads ZOV_NO_MINIDUMP. main calls it before any other thread starts.
void crash_win_install();

// Makes the crash folder "crashes" below this user directory (copied) and
// notes the local time's offset, both ahead of any crash; no folder is made
// before it is set.
void crash_win_set_user_dir(const char* user);
// The trap stubs count as guest code alongside the image.
void crash_win_set_traps(uint64_t base, uint64_t size);

// The graphics stack's fault dispatch: given the fault's ucontext_t and the
// faulting data address, 1 when one of its handlers dealt with the fault and
// the instruction can run again. Registered while the graphics stack is up;
// null removes it.
using CrashFaultDispatch = int (*)(void* context, void* address);
void crash_win_set_fault_dispatch(CrashFaultDispatch dispatch);

// Guest code: the image and the trap stubs.
bool crash_win_is_guest_code(uint64_t address);
uint64_t crash_win_guest_base();
// "guest+0x..." inside the image, "<module file>+0x..." inside a loaded
// module, else "0x..." (out: 512 bytes).
void crash_win_describe(char out[512], uint64_t address);
// Prints "  #<n> <where>" for up to `limit` return addresses of the
// frame-pointer chain that starts at `frame`.
void crash_win_print_frames(uint64_t frame, int limit);
// Copies up to `limit` return addresses of that chain to `frames` and
// returns how many; async-signal-safe.
int crash_win_collect_frames(uint64_t frame, uint64_t* frames, int limit);
// Prints "  #<n> <where>" for each of `count` return addresses.
void crash_win_print_addresses(const uint64_t* frames, int count);
// Reads our own memory without faulting: false when a byte is unreadable.
bool crash_win_safe_read(uint64_t address, void* out, size_t size);

extern "C" {
// The guest image range: its code is guest code, its addresses are described
// as "guest+0x..." and crash lines give offsets into it.
void crash_win_set_guest(uint64_t base, uint64_t size);
// "Fatal: <reason> (pid .. tid ..)" on standard error, then the crash dump
// step without exception data. Used by the graphics stack's assertion stop.
void crash_win_dump_fatal(const char* reason);
}
