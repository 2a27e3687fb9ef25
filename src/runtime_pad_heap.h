// The guest heap report that pad reads print with ZOV_FRAME_STATS: the
// game's libc malloc_stats, called at most every 5 seconds.
#pragma once

#include <cstdint>

// The record malloc_stats fills (guest layout).
struct GuestMallocStats {
    uint16_t size;
    uint16_t version;
    uint32_t reserved;
    uint64_t max_system;
    uint64_t system;
    uint64_t max_in_use;
    uint64_t in_use;
};
static_assert(sizeof(GuestMallocStats) == 40);

// Where the game's libc places the entry of its malloc_stats.
constexpr uint64_t GUEST_MALLOC_STATS_ENTRY = 0x8056FF8C0ull;

// Prints the report when it is due. Call without the pad lock held: the
// guest function runs under a recovery point, and a fault turns the report
// off instead of ending the process.
void pad_heap_report();
