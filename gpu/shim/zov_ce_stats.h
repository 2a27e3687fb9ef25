#pragma once

// How often draws read memory that the constant engine, write-data packets
// or DMA wrote moments before. On with ZOV_CE_STATS=1; callers test
// Enabled() first.

#include "common/types.h"

namespace ZovCeStats {

enum class Writer : u32 { ConstantEngine = 0, WriteData = 1, Dma = 2 };

enum class Kind : u32 {
    UserDataPointer = 0,
    RingConstants = 1,
    LargeBuffer = 2,
    Vertex = 3,
    Index = 4,
    DmaStage = 5,
};

bool Enabled();

// Counts the write and stamps its pages; reports and resets every 2 s.
void NoteWrite(Writer writer, u64 address, u64 size);
// Counts a read of the given kind and which writers touched it recently.
void Check(Kind kind, u64 address, u64 size);
// True when the writer wrote any of the range's first 64 pages less than
// 100 ms ago.
bool Recent(Writer writer, u64 address, u64 size);
// The reads of a kind counted since the last report, and of those the ones a
// writer had touched recently.
u64 Checks(Kind kind);
u64 Hits(Writer writer, Kind kind);

} // namespace ZovCeStats
