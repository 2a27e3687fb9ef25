#pragma once

// Fences, labels, memory writes and DMA of the command streams: the values
// each packet writes, the interrupts it raises, and the ordered tasks that
// the graphics decoder hands to the rasterizer so that they happen in order
// with the draws before them.

#include "common/types.h"
#include "video_core/amdgpu/pm4_packets.h"

namespace VideoCore {
class RasterizerInterface;
}

namespace AmdGpu {

// The value an end-of-pipe or release fence writes and its width in bytes
// (0 for None). Clocks are read now.
struct FenceValue {
    u64 value = 0;
    u32 num_bytes = 0;
};
FenceValue EopFenceValue(DataSelect select, u64 data);

// Writes the fence and raises the interrupt of one end-of-pipe packet on the
// calling thread.
void SignalEop(const PM4CmdEventWriteEop& eop, u64 seq);
// A label write: write log, backing view, then a direct store.
void WriteEosLabel(VAddr address, u64 value, u32 num_bytes);

// Ordered tasks; data is a private copy of the packet.
void RunEventWriteEop(VideoCore::RasterizerInterface& rasterizer, const void* data);
void RunEventWriteEos(VideoCore::RasterizerInterface& rasterizer, const void* data);
void RunWriteData(VideoCore::RasterizerInterface& rasterizer, const void* data);
void RunDmaData(VideoCore::RasterizerInterface& rasterizer, const void* data);
void SignalFlip(VideoCore::RasterizerInterface& rasterizer, const void* data);

// The transfer of a DMA packet through the rasterizer (no waits).
void PerformDma(VideoCore::RasterizerInterface& rasterizer, const PM4DmaData& dma);

// The compute queues' release fence, on the command thread; interrupt is the
// queue's pipe id.
void SignalReleaseMem(VideoCore::RasterizerInterface* rasterizer, const PM4CmdReleaseMem& packet,
                      u32 pipe_id);

// MEM_SEMAPHORE: a signal stores 1 or adds 1; a wait takes a non-zero
// semaphore. Wait: the semaphore is 0, retry later.
enum class SemaphoreResult { Done, Wait, BadAddress };
SemaphoreResult RunMemSemaphore(const PM4CmdMemSemaphore& packet);

// A fence or label address that is not guest memory: the stop naming the
// packet.
[[noreturn]] void StopBadFenceAddress(const char* packet, VAddr address, u64 size);

} // namespace AmdGpu
