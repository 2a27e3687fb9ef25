// A rasterizer double: records every call in order as one line of text and
// answers IsMapped from its own set of ranges.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "null_rasterizer.h"

// The command processor's entries, which the hooks never call, do nothing.
class RecordingRasterizer : public TestSupport::NullRasterizer {
public:
    // [start, end) ranges that IsMapped reports as mapped.
    std::set<std::pair<VAddr, VAddr>> mapped;
    bool texture_answer = true;

    // The calls so far, emptied.
    std::vector<std::string> TakeCalls();

    void OnGpuMap(VAddr address, u64 size) override;
    void MapMemory(VAddr address, u64 size) override;
    void UnmapMemory(VAddr address, u64 size) override;
    bool IsMapped(VAddr address, u64 size) override;
    void DrainDrawPipe(u32 reason, u32 source_line, const char* caller) override;
    bool InvalidateAfterWrite(VAddr address, u64 size) override;
    void InvalidateBufferMemory(VAddr address, u64 size, bool assume_locks) override;
    void NoteAssetWrite(VAddr address, u64 size) override;
    void NoteCpuWriteRange(VAddr address, u64 size) override;
    bool InvalidateTextureMemory(VAddr address, u64 size) override;

private:
    void Record(const char* what, VAddr address, u64 size);

    std::mutex mutex;
    std::vector<std::string> calls;
};
