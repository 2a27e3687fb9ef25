/*
 * Implements the rasterizer interface with fixed answers and no state, so a derived class
 * overrides just the entries it cares about. The answers agree with each other: nothing is mapped,
 * no draw pipe exists and no signal is left waiting. Work handed over as a callable is finished on
 * the calling thread before the call returns, which is why the entries that submit or wait can be
 * empty.
 */
#pragma once

// A rasterizer that does nothing: the base of the test doubles and the
// benchmarks' rasterizer.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "video_core/rasterizer_interface.h"

namespace TestSupport {

// Ordered tasks and GPU signals run at once, as without a draw pipe or a GPU
// to wait for; every other entry does nothing.
class NullRasterizer : public VideoCore::RasterizerInterface {
public:
    void OnGpuMap(VAddr, u64) override {}
    void MapMemory(VAddr, u64) override {}
    void UnmapMemory(VAddr, u64) override {}
    // MapMemory records nothing, so a range passed to it still reports as unmapped.
    bool IsMapped(VAddr, u64) override {
        return false;
    }
    bool IsGpuSideThread() const override {
        return false;
    }
    bool OnWriteFault(VAddr, bool, u64) override {
        return false;
    }
    bool ReadMemory(VAddr, u64, bool) override {
        return false;
    }
    void DrainDrawPipe(u32, u32, const char*) override {}
    bool InvalidateAfterWrite(VAddr, u64) override {
        return false;
    }
    void InvalidateBufferMemory(VAddr, u64, bool) override {}
    void NoteAssetWrite(VAddr, u64) override {}
    void NoteCpuWriteRange(VAddr, u64) override {}
    bool InvalidateTextureMemory(VAddr, u64) override {
        return false;
    }
    bool HonestLabels() const override {
        return false;
    }
    bool PipeSignals() const override {
        return false;
    }
    // The task gets the caller's data pointer itself and is done on return, so here the data need
    // only live for the call. Passing *this lets the task reach the overrides of a derived class.
    bool RunInOrder(VideoCore::OrderedTask task, const void* data, u32, u64, bool) override {
        task(*this, data);
        return false;
    }
    bool DrawPipePending() const override {
        return false;
    }
    // The signal runs inside this call, so a caller holding a non-recursive lock that the signal
    // also takes would deadlock.
    void SignalAfterGpu(std::function<void()> signal, VAddr, u64) override {
        signal();
    }
    bool HasUnsubmittedSignals() const override {
        return false;
    }
    void SubmitForSignals() override {}
    void RequestSignalFlush() override {}
    void WaitDeferredSignals() override {}
    // The tick never advances: Flush returns the same 1, so code that waits for a greater tick
    // would not finish unless a derived class overrides both.
    u64 CurrentTick() const override {
        return 1;
    }
    u64 Flush() override {
        return 1;
    }
    void OnSubmit() override {}
    // There is never a prepared submission: this gives null, BeginPreparedSubmission refuses and
    // NextPreparedDraw gives null, so a double that supports them has to override them together.
    std::shared_ptr<VideoCore::PreparedSubmission> BuildPreparedSubmission(
        std::span<const u32>) override {
        return nullptr;
    }
    void EnqueuePreparedSubmission(u64, std::shared_ptr<VideoCore::PreparedSubmission>) override {}
    void Draw(bool, u32, const VideoCore::PreparedDraw*) override {}
    void DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u16, u16) override {}
    void DispatchDirect() override {}
    void DispatchIndirect(VAddr, u32, u32) override {}
    bool HostMarkersEnabled() const override {
        return false;
    }
    void ScopeMarkerBegin(std::string_view, bool) override {}
    void ScopeMarkerEnd(bool) override {}
    void ScopedMarkerInsertColor(std::string_view, u32, bool) override {}
    void RetireSubmission() override {}
    bool BeginPreparedSubmission(u64, const AmdGpu::Regs&, u64) override {
        return false;
    }
    const VideoCore::PreparedDraw* NextPreparedDraw() override {
        return nullptr;
    }
    void EndPreparedSubmission() override {}
    // Head and consumed are both 0, so their difference is 0, in line with DrawPipePending
    // answering false.
    u64 DrawPipeHead() const override {
        return 0;
    }
    u64 DrawPipeConsumed() const override {
        return 0;
    }
    bool HasDrawPipe() const override {
        return false;
    }
    bool OnRecordingThread() const override {
        return false;
    }
    // True for any argument, because signals have already run by the time their call returns.
    bool SignalsPublished(u64) const override {
        return true;
    }
    // Leaves the output reference unwritten, so a caller may not read it after false unless it was
    // set before.
    bool PublishedSignalValue(VAddr, u64&) const override {
        return false;
    }
    void SignalAfterHostCopies(std::function<void()> signal) override {
        signal();
    }
    void WaitHostCopies() override {}
    void WaitHostCopiesFor(VAddr, u64) override {}
    void ProcessDownloadImages() override {}
    void Finish() override {}
    // Neither this nor CopyBuffer touches memory; a test that looks for the written bytes needs
    // its own override.
    void FillBuffer(VAddr, u32, u32, bool) override {}
    void CopyBuffer(VAddr, VAddr, u32, bool, bool) override {}
    u32 ReadDataFromGds(u32) override {
        return 0;
    }
    void NotePendingGpuWrite(VAddr, u64) override {}
    void NotePendingRead(VAddr, u64) override {}
    void NotePostedMemoryWrite() override {}
    void WaitForPendingReads(VAddr, u64) override {}
    void NoteCommandWriteInOrder(VAddr, const void*, u64) override {}
    // Together with SignalsPublished, one of the two questions answered with true; a double that
    // needs the other branch must override it.
    bool CpuWriteTracking() const override {
        return true;
    }
    void NoteLateCommandWrite(VAddr, const void*, u64) override {}
};

} // namespace TestSupport
