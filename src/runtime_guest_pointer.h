// The one check of what the game hands the host as a pointer, shared by the
// guest runtime's libraries and the graphics stack. Every library entry that
// reads or writes through a guest pointer, or a guest (pointer, size) pair,
// asks here first, so that a bad pointer becomes the entry's error code
// instead of a host crash. The command processor's stricter question (is the
// range in the guest's own mappings?) and its guarded copies live here too.
//
// With the fault dispatcher installed, as in the game's process, a check
// touches one byte of every page with an instruction whose fault the
// dispatcher turns into a refusal: no system call, no recovery point.
// Without it (unit tests, the sanitizer build) the kernel is asked instead
// (a read through process_vm_readv, a write as a prefault that stores
// nothing). Without the
// guest runtime linked only declared host ranges count as guest mappings.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

enum class GuestAccess { Read, Write };

// Whether the host may access every byte of [address, address + size) as
// asked: in the lower (user) half, not wrapping, mapped with that access. An
// empty range passes wherever it points; null with a size does not.
bool runtime_guest_accessible(uint64_t address, uint64_t size, GuestAccess access);

// ---- The probes the fault dispatcher resumes ----

extern "C" {
// Touch one byte of every page of [start, end) (start below end, both in the
// user half; a write touch is an atomic or of zero) and answer 1. Only while
// the fault dispatcher resumes a fault of their touches at the probes'
// refusal, which answers 0.
int runtime_guest_probe_read(uint64_t start, uint64_t end);
int runtime_guest_probe_write(uint64_t start, uint64_t end);
}

// Set by the fault dispatcher once it is installed.
extern std::atomic<bool> runtime_guest_probe_armed;

// The probes of one page are inlined at their callers, so the hot entries
// pay no call and keep their registers. Each lists its touching instruction
// (label 1) and its refusal label in the kestrum_guest_probes table, whose
// entry the fault dispatcher resumes at. An entry joins the section group
// of the code around it ("?"), so the linker drops it with a discarded copy
// of an inline function. The memory clobber keeps the caller's own accesses
// after the check.
#define RUNTIME_GUEST_PROBE_LISTED(refused)                                                        \
    ".pushsection kestrum_guest_probes, \"a?\"\n\t.balign 4\n\t.long 1b - .\n\t.long %l[" #refused \
    "] - .\n\t.popsection"

// One listed instruction whose fault resumes at the enclosing function's
// `refused` label.
#define RUNTIME_GUEST_PROBE_ASM(instruction, ...)                                                  \
    asm goto("1: " instruction "\n\t" RUNTIME_GUEST_PROBE_LISTED(refused)                          \
             :                                                                                     \
             : __VA_ARGS__                                                                         \
             : "cc", "memory"                                                                      \
             : refused)

// Loads the 8 bytes at `word`: false when that faulted.
inline bool runtime_guest_probe_load_8(const void* word) {
    RUNTIME_GUEST_PROBE_ASM("cmpq $0, (%0)", "r"(word));
    return true;
refused:
    return false;
}

// Touches the page of `at`, a read or an atomic or of zero: false when that
// faulted.
inline bool runtime_guest_probe_page(uint64_t at, GuestAccess access) {
    if (access == GuestAccess::Write) {
        RUNTIME_GUEST_PROBE_ASM("lock orb $0, (%0)", "r"(at));
    } else {
        RUNTIME_GUEST_PROBE_ASM("cmpb $0, (%0)", "r"(at));
    }
    return true;
refused:
    return false;
}

// Stores the 4 or 8 bytes of `value` at `at` (any alignment): false when the
// store faulted and so wrote nothing.
template <typename Word>
inline bool runtime_guest_probe_store(void* at, Word value) {
    static_assert(std::is_same_v<Word, uint32_t> || std::is_same_v<Word, uint64_t>);
    // The register names the store's width.
    RUNTIME_GUEST_PROBE_ASM("mov %0, (%1)", "r"(value), "r"(at));
    return true;
refused:
    return false;
}

// A non-empty range, not null, not wrapping, ending at or below the kernel
// half: the only ranges the probes may touch. With address and size each at
// least 1 and at most 2^47 their sum cannot wrap, so one shift tests all
// three bounds, with no wide constants.
inline bool runtime_guest_in_user_half(uint64_t address, uint64_t size) {
    return (((address - 1) | (size - 1) | (address + size - 1)) >> 47) == 0;
}

// The probe for a range in the user half, while the dispatcher is armed: a
// range within one page is one inline touch.
inline bool runtime_guest_probe_range(uint64_t address, uint64_t size, GuestAccess access) {
    const uint64_t end = address + size;
    if (((address ^ (end - 1)) >> 12) == 0) {
        return runtime_guest_probe_page(address, access);
    }
    return (access == GuestAccess::Write ? runtime_guest_probe_write(address, end)
                                         : runtime_guest_probe_read(address, end)) != 0;
}

// For the fault dispatcher: the address to resume at when `rip` is one of
// the probes' touching or storing instructions, else 0.
uint64_t runtime_guest_probe_resume(uint64_t rip);

// ---- The library entries' checks ----

// runtime_guest_check past its fast path: the full check, then false after
// one log line naming the entry and the pointer.
bool runtime_guest_check_logged(const char* entry, const void* pointer, uint64_t size,
                                GuestAccess access);

// runtime_guest_accessible for a library entry: false after one log line
// naming the entry and the pointer. With the fault dispatcher installed, a
// range in the user half is one probe inline, so a good pointer costs a
// compare, a flag load and the touches.
inline bool runtime_guest_check(const char* entry, const void* pointer, uint64_t size,
                                GuestAccess access) {
    const auto address = reinterpret_cast<uint64_t>(pointer);
    if (__builtin_expect(runtime_guest_in_user_half(address, size) &&
                             runtime_guest_probe_armed.load(std::memory_order_relaxed) &&
                             runtime_guest_probe_range(address, size, access),
                         1)) {
        return true;
    }
    return runtime_guest_check_logged(entry, pointer, size, access);
}

// runtime_guest_check for a write whose first store is `first`, the value
// the entry writes at the start of the range anyway (a packet's first
// dword, an out-parameter): it stores `first` there and answers true, or
// answers false after the same log line having written nothing at all. With
// the fault dispatcher installed the store itself, inline, is the check of
// the range's first page, so a range within one page costs no locked touch
// and no call; only further pages are touched before it. The range holds at
// least sizeof(T) bytes.
template <typename T>
inline bool runtime_guest_check_store(const char* entry, void* pointer, uint64_t size, T first) {
    static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8));
    const auto address = reinterpret_cast<uint64_t>(pointer);
    if (__builtin_expect(runtime_guest_in_user_half(address, size) &&
                             runtime_guest_probe_armed.load(std::memory_order_relaxed),
                         1)) {
        const uint64_t end = address + size;
        const uint64_t next_page = (address | 4095) + 1;
        if (__builtin_expect(end <= next_page || runtime_guest_probe_write(next_page, end) != 0, 1)) {
            std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t> bits;
            std::memcpy(&bits, &first, sizeof(T));
            if (__builtin_expect(runtime_guest_probe_store(pointer, bits), 1)) {
                return true;
            }
        }
    }
    if (!runtime_guest_check_logged(entry, pointer, size, GuestAccess::Write)) {
        return false;
    }
    std::memcpy(pointer, &first, sizeof(T));
    return true;
}

// A string the entry reads up to its terminator or `limit` bytes, whichever
// comes first: only the pages it reaches need to be readable.
bool runtime_guest_check_string(const char* entry, const char* text, uint64_t limit);

// A whole object the entry reads or writes.
template <typename T>
bool runtime_guest_check_object(const char* entry, const T* pointer) {
    return runtime_guest_check(entry, pointer, sizeof(T), GuestAccess::Read);
}
template <typename T>
bool runtime_guest_check_out(const char* entry, T* pointer, uint64_t count = 1) {
    return runtime_guest_check(entry, pointer, sizeof(T) * count, GuestAccess::Write);
}

// runtime_guest_check for reading the 8-byte handle word that the game
// passes to every lock, unlock, wait and signal. With the fault dispatcher
// installed, as in the game's process, it is one inline load whose fault
// the dispatcher turns into a refusal, so the hot path makes no call;
// without it (tests, the sanitizer builds) it is the full check.
inline bool runtime_guest_check_word(const char* entry, const void* word) {
    // Null and the kernel half never reach the load.
    constexpr uint64_t kLastWord = (uint64_t{1} << 47) - 8;
    if (__builtin_expect(reinterpret_cast<uint64_t>(word) - 1 < kLastWord &&
                             runtime_guest_probe_armed.load(std::memory_order_relaxed) &&
                             runtime_guest_probe_load_8(word),
                         1)) {
        return true;
    }
    return runtime_guest_check_logged(entry, word, 8, GuestAccess::Read);
}

// ---- The command processor's view: the guest's own mappings ----

// Every byte of [address, address + size) lies in guest mappings (the
// runtime's memory table) or in a declared host range. An empty range does,
// a wrapping one does not.
bool runtime_guest_in_mappings(uint64_t address, uint64_t size);

// Declares host memory as guest mappings while it is declared (tests,
// benchmarks, host tables handed to the command processor); at most 8 at
// once. Returns the slot to forget.
uint32_t runtime_guest_declare_range(const void* begin, uint64_t size);
void runtime_guest_forget_range(uint32_t slot);
// Moves on by 2 with every declaration and removal of a host range, so that
// a caller that remembers an answer about the mappings can tell it is stale.
uint64_t runtime_guest_ranges_generation();

// Runs access(context) with the runtime's fault recovery point armed; false
// when it faulted. Without the runtime it simply runs.
bool runtime_guest_guarded(void (*access)(void*), void* context);

// Copies under the recovery point, storing an aligned 4- or 8-byte value
// whole (polled fences); false when it faulted.
bool runtime_guest_copy(void* destination, const void* source, uint64_t size);

// Touches every page of the range (a read, or an atomic no-op write) in the
// probe, or under the recovery point before the dispatcher is installed;
// false when one faulted.
bool runtime_guest_touch(uint64_t address, uint64_t size, GuestAccess access);
