#pragma once

// What code below the renderer asks of the rasterizer and, through it, of the
// buffer cache, its page manager and the texture cache. The renderer
// implements it; the guest-memory hooks and the command processor hold it, so
// they need no Vulkan header, and tests hand them a recording fake.
// Every entry may be called from any thread; the implementation locks.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/types.h"

namespace AmdGpu {
struct Regs;
}

namespace VideoCore {

class RasterizerInterface;

// A task run in draw order: at once on the calling thread, or later on the
// draw-recording thread with a copy of its data.
using OrderedTask = void (*)(RasterizerInterface& rasterizer, const void* data);

// A submission prepared ahead of decoding and one draw of it; the renderer
// defines them.
struct PreparedSubmission;
struct PreparedDraw;

class RasterizerInterface {
public:
    virtual ~RasterizerInterface() = default;

    // Guest memory mapped for the GPU: the page manager's notice, then the
    // rasterizer's set of mapped ranges.
    virtual void OnGpuMap(VAddr address, u64 size) = 0;
    virtual void MapMemory(VAddr address, u64 size) = 0;
    virtual void UnmapMemory(VAddr address, u64 size) = 0;
    // True when the whole non-empty range lies in the mapped set.
    virtual bool IsMapped(VAddr address, u64 size) = 0;

    // The page manager's fault service. True on the GPU command thread and
    // the draw-recording thread, where the callees must not take the cache
    // locks the thread may already hold.
    virtual bool IsGpuSideThread() const = 0;
    // A CPU write faulted on a write-watched page: the caches drop or extend
    // their copies so that the page opens. False when the 8 bytes at address
    // are not GPU-mapped (the fault is not ours).
    virtual bool OnWriteFault(VAddr address, bool assume_locks, u64 guest_rip) = 0;
    // A CPU read faulted on a page the GPU wrote: its data is made visible.
    // False when the range is not GPU-mapped.
    virtual bool ReadMemory(VAddr address, u64 size, bool assume_locks) = 0;

    // Waits until every draw posted so far has been recorded, unless called
    // from the recording thread; the arguments only label statistics.
    virtual void DrainDrawPipe(u32 reason, u32 source_line, const char* caller) = 0;
    // A CPU or host write of the range; the texture cache's answer.
    virtual bool InvalidateAfterWrite(VAddr address, u64 size) = 0;

    // The buffer cache forgets the range; the hooks pass false for assume_locks.
    virtual void InvalidateBufferMemory(VAddr address, u64 size, bool assume_locks) = 0;
    // A host service wrote guest data into the range.
    virtual void NoteAssetWrite(VAddr address, u64 size) = 0;
    // A CPU write for every tracking block of the range.
    virtual void NoteCpuWriteRange(VAddr address, u64 size) = 0;
    // Marks overlapping cached images out of date; the texture cache's answer.
    virtual bool InvalidateTextureMemory(VAddr address, u64 size) = 0;

    // The command processor's entries. Fences and labels are written once
    // the GPU has finished the work before them:
    virtual bool HonestLabels() const = 0;
    // On the draw pipe's owner thread: GPU signals travel through the pipe.
    virtual bool PipeSignals() const = 0;

    // Runs task(*this, data) at once after draining the pipe and returns
    // false, or copies the size bytes into a draw-pipe packet and returns
    // true. A set bit of toggle in the optimisation mask forces the first.
    virtual bool RunInOrder(OrderedTask task, const void* data, u32 size, u64 toggle,
                            bool reads_guest_memory) = 0;
    // Posted packets not yet consumed.
    virtual bool DrawPipePending() const = 0;

    // Runs signal once the GPU has finished all work recorded before the call.
    virtual void SignalAfterGpu(std::function<void()> signal, VAddr label, u64 value) = 0;
    // Local signals pending, or the newest published one waits for work not
    // yet submitted.
    virtual bool HasUnsubmittedSignals() const = 0;
    virtual void SubmitForSignals() = 0;
    virtual void RequestSignalFlush() = 0;
    virtual void WaitDeferredSignals() = 0;
    // The draw scheduler's tick of the next submission.
    virtual u64 CurrentTick() const = 0;

    // Drains the pipe, publishes pending signals, submits the recorded work.
    virtual u64 Flush() = 0;
    // End-of-frame housekeeping.
    virtual void OnSubmit() = 0;

    // Draw preparation: null without workers.
    virtual std::shared_ptr<PreparedSubmission> BuildPreparedSubmission(
        std::span<const u32> dcb) = 0;
    virtual void EnqueuePreparedSubmission(u64 seq,
                                           std::shared_ptr<PreparedSubmission> submission) = 0;

    // Records one draw from the register file (and the prepared draw, when
    // one is given).
    virtual void Draw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) = 0;
    // Up to max_count draws whose arguments the GPU reads from guest memory.
    virtual void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride,
                              u32 max_count, VAddr count_address, u16 base_vtx_loc,
                              u16 start_inst_loc) = 0;
    // One dispatch with the served queue's compute registers.
    virtual void DispatchDirect() = 0;
    virtual void DispatchIndirect(VAddr address, u32 offset, u32 size) = 0;

    // Debug-label scopes in the recorded stream.
    virtual bool HostMarkersEnabled() const = 0;
    virtual void ScopeMarkerBegin(std::string_view label, bool from_guest) = 0;
    virtual void ScopeMarkerEnd(bool from_guest) = 0;
    virtual void ScopedMarkerInsertColor(std::string_view label, u32 colour, bool from_guest) = 0;

    // On the draw pipe's owner thread: releases prepared submissions whose
    // draws have been consumed.
    virtual void RetireSubmission() = 0;

    // Prepared draws of submission seq: false when the rasterizer prepares
    // none. NextPreparedDraw gives the current submission's next draw (null
    // once they are used up); EndPreparedSubmission marks it done on the GPU
    // side, releases it and reclaims finished preparation work.
    virtual bool BeginPreparedSubmission(u64 seq, const AmdGpu::Regs& regs, u64 checksum) = 0;
    virtual const PreparedDraw* NextPreparedDraw() = 0;
    virtual void EndPreparedSubmission() = 0;

    // The draw pipe's write position just after the newest post, and how far
    // the recording thread has consumed it; both 0 without a pipe.
    virtual u64 DrawPipeHead() const = 0;
    virtual u64 DrawPipeConsumed() const = 0;
    virtual bool HasDrawPipe() const = 0;
    // True on the draw-recording thread; draining the pipe there is a no-op.
    virtual bool OnRecordingThread() const = 0;
    // Every GPU signal of the tasks up to position has been published.
    virtual bool SignalsPublished(u64 position) const = 0;
    // The newest published GPU signal carrying label: its value.
    virtual bool PublishedSignalValue(VAddr label, u64& value) const = 0;
    // Runs signal after the host copies recorded so far (the draw scheduler's).
    virtual void SignalAfterHostCopies(std::function<void()> signal) = 0;

    // Waits for every host copy, or for those touching the range.
    virtual void WaitHostCopies() = 0;
    virtual void WaitHostCopiesFor(VAddr address, u64 size) = 0;
    // Lets the texture cache finish its pending downloads into guest memory.
    virtual void ProcessDownloadImages() = 0;
    // Flush, then waits until the GPU has executed everything.
    virtual void Finish() = 0;

    // Guest memory (or, with the gds flag, GDS offsets) through the caches.
    virtual void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) = 0;
    virtual void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) = 0;
    virtual u32 ReadDataFromGds(u32 gds_offset) = 0;

    // Ordering of command-processor writes against draw-pipe packets: the
    // next packet writes or reads the range; wait for posted readers; make a
    // write visible in draw order.
    virtual void NotePendingGpuWrite(VAddr address, u64 size) = 0;
    virtual void NotePendingRead(VAddr address, u64 size) = 0;
    // The task just posted writes guest memory from which the command
    // thread reads a later draw's tables and descriptors: the next draw or
    // dispatch waits until it has run.
    virtual void NotePostedMemoryWrite() = 0;
    virtual void WaitForPendingReads(VAddr address, u64 size) = 0;
    virtual void NoteCommandWriteInOrder(VAddr address, const void* data, u64 size) = 0;
    // CPU writes are tracked by page protection: a command-processor write
    // needs no in-order notice.
    virtual bool CpuWriteTracking() const = 0;
    // The buffer cache learns of a write the command processor made late.
    virtual void NoteLateCommandWrite(VAddr address, const void* data, u64 size) = 0;
};

} // namespace VideoCore
