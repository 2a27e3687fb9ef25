// The guest address space: one fixed reservation of the process's address
// range, filled with views of one shared memory pool at chosen addresses and
// pool offsets, placeholders (reserved, no access) and private blocks. Knows
// nothing of the guest's mapping types; the memory table above it decides
// what goes where and calls everything here with its lock held.
#pragma once

#include <cstdint>

// Address layout of the guest range.
constexpr uint64_t GUEST_SPACE_START = 0x8'0000'0000;
constexpr uint64_t GUEST_SPACE_END = 0xFC'0000'0000;
// Low area for runtime_low_map: [GUEST_SPACE_START, GUEST_LOW_END).
constexpr uint64_t GUEST_LOW_END = 0x10'0000'0000;
constexpr uint64_t GUEST_PAGE = 0x4000;

// Host protection bits of a view.
constexpr int HOST_PROT_READ = 1;
constexpr int HOST_PROT_WRITE = 2;
constexpr int HOST_PROT_EXECUTE = 4;

// All calls return 0 on success and -1 on failure with errno set, after one
// "Runtime: ... failed" line on standard error unless said otherwise. Ranges
// are [start, end) in guest addresses; `phys` is an offset into the pool.

// Reserves [start, end) once; later calls return 0 whatever their bounds.
int win_mem_space(uint64_t start, uint64_t end);
// Creates the pool of `size` bytes and its backing view, a read-write mapping
// of the whole pool outside the guest range through which the runtime reads
// and writes guest memory whatever the guest's protection.
int win_mem_section(uint64_t size, void** backing);
// Checks that [at, at + size) lies in the backing view (fails silently
// otherwise). Pool pages take memory on first touch.
int win_mem_commit(uint64_t at, uint64_t size);
// Maps the pool at `phys` onto [start, end) with host protection `prot`,
// replacing whatever views or placeholders were there in one step. Pieces of
// views outside the range stay mapped, keeping their protection and contents:
// callers have nothing to put back, here or after a release.
int win_mem_map(uint64_t start, uint64_t end, uint64_t phys, int prot);
// Takes every view out of [start, end), leaving it a placeholder.
int win_mem_release(uint64_t start, uint64_t end);
// Sets the protection of the views in [start, end); placeholders and
// private blocks stay as they are.
int win_mem_protect(uint64_t start, uint64_t end, int prot);
// Turns the placeholder [start, end) into private read-write memory; null,
// without a message, when any of it is not a placeholder.
void* win_mem_private(uint64_t start, uint64_t end);
// Zeroes pool bytes [phys, phys + size) and gives their memory back.
int win_mem_zero(uint64_t phys, uint64_t size);
