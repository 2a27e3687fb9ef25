// Optional debug threads beside the game: the thread dump on demand, the
// hardware watch and the game-state observer.
#pragma once

#include <cstdint>

// With ZOV_THREAD_DUMP beginning with '1', starts the thread-dump thread:
// every SIGUSR1 sent to the process (kill -USR1 <pid>) then writes every other thread's registers
// and stack on standard error. main calls it before any other thread starts,
// so that every thread leaves the signal to the dump thread. Also starts
// the hardware watch (crash_hw_watch.h).
void crash_start_debug_threads();

// With ZOV_OBSERVER beginning with '1', starts the game-state observer over
// the guest image of `image_size` bytes. The loader calls it just before the
// game's entry.
void start_state_observer(uint64_t image_size);
