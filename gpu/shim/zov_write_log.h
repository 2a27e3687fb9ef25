#pragma once

// A log of guest-memory writes made or decoded by the graphics stack, for
// finding who wrote a value that crashed the game. ZOV_WRITE_LOG=1 records
// performed writes, 2 decoded writes about to be performed; off otherwise.
// Best effort: slots are claimed and filled without locks.

#include "common/types.h"

namespace ZovWriteLog {

enum class Source : u32 {
    Backing = 0,
    WriteData = 1,
    Fence = 2,
    FenceIntent = 3,
    WriteDataIntent = 4,
    EosIntent = 5,
    Dma = 6,
};

// "backing", "WriteData", ...; "?" for an unknown value.
const char* SourceName(Source source);

void Note(u64 address, const void* data, u64 size, Source source);
void NoteIntent(u64 address, const void* data, u64 size, Source source);

// Prints the logged writes into [address, address + size) on standard error.
void DumpRange(u64 address, u64 size);

} // namespace ZovWriteLog

// The crash report's tail: writes near the faulting thread's registers.
// exception_pointers is the fault's ucontext_t.
extern "C" void zovgpu_dump_guest_writes(void* exception_pointers);
