/*
 * Lets a test check which notifications reached the rasterizer, with what arguments and in what
 * order. Nearly all overrides hand their name and range to Record, which appends one line to the
 * shared list under the mutex; TakeCalls moves that list out and leaves it empty. A line is added
 * before the override works out its answer, so refused queries show up too. The mapped ranges and
 * texture_answer are read outside the mutex, so set them before other threads call in.
 */
#include "recording_rasterizer.h"

#include <cstdio>

std::vector<std::string> RecordingRasterizer::TakeCalls() {
    std::scoped_lock lock{mutex};
    return std::exchange(calls, {});
}

void RecordingRasterizer::Record(const char* what, VAddr address, u64 size) {
    char line[96];
    std::snprintf(line, sizeof(line), "%s %#llx+%#llx", what,
                  static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
    std::scoped_lock lock{mutex};
    calls.emplace_back(line);
}

void RecordingRasterizer::OnGpuMap(VAddr address, u64 size) {
    Record("OnGpuMap", address, size);
}
void RecordingRasterizer::MapMemory(VAddr address, u64 size) {
    Record("MapMemory", address, size);
}
void RecordingRasterizer::UnmapMemory(VAddr address, u64 size) {
    Record("UnmapMemory", address, size);
}
bool RecordingRasterizer::IsMapped(VAddr address, u64 size) {
    Record("IsMapped", address, size);
    for (const auto& [start, end] : mapped) {
        // Comparing size with the room left avoids an address + size that could wrap. With
        // [0x1000, 0x3000), address 0x2000 passes with size 0x1000 and fails with 0x1001.
        // Neighbouring ranges are not joined.
        if (size != 0 && address >= start && address < end && size <= end - address) {
            return true;
        }
    }
    return false;
}
void RecordingRasterizer::DrainDrawPipe(u32 reason, u32 source_line, const char* caller) {
    char line[96];
    std::snprintf(line, sizeof(line), "DrainDrawPipe %u %u %s", reason, source_line, caller);
    std::scoped_lock lock{mutex};
    calls.emplace_back(line);
}
bool RecordingRasterizer::InvalidateAfterWrite(VAddr address, u64 size) {
    Record("InvalidateAfterWrite", address, size);
    return true;
}
void RecordingRasterizer::InvalidateBufferMemory(VAddr address, u64 size, bool assume_locks) {
    Record(assume_locks ? "InvalidateBufferMemory locked" : "InvalidateBufferMemory", address,
           size);
}
void RecordingRasterizer::NoteAssetWrite(VAddr address, u64 size) {
    Record("NoteAssetWrite", address, size);
}
void RecordingRasterizer::NoteCpuWriteRange(VAddr address, u64 size) {
    Record("NoteCpuWriteRange", address, size);
}
bool RecordingRasterizer::InvalidateTextureMemory(VAddr address, u64 size) {
    Record("InvalidateTextureMemory", address, size);
    return texture_answer;
}
