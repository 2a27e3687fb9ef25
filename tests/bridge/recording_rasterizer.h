// A rasterizer double: records every call in order as one line of text and
// answers IsMapped from its own set of ranges.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "video_core/rasterizer_interface.h"

class RecordingRasterizer : public VideoCore::RasterizerInterface {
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

    // The command processor's entries; the hooks never call them.
    bool HonestLabels() const override {
        return false;
    }
    bool PipeSignals() const override {
        return false;
    }
    bool RunInOrder(VideoCore::OrderedTask, const void*, u32, u64, bool) override {
        return false;
    }
    bool DrawPipePending() const override {
        return false;
    }
    void SignalAfterGpu(std::function<void()>, VAddr, u64) override {}
    bool HasUnsubmittedSignals() const override {
        return false;
    }
    void SubmitForSignals() override {}
    void RequestSignalFlush() override {}
    void WaitDeferredSignals() override {}
    u64 CurrentTick() const override {
        return 0;
    }
    u64 Flush() override {
        return 0;
    }
    void OnSubmit() override {}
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
    bool SignalsPublished(u64) const override {
        return true;
    }
    bool PublishedSignalValue(VAddr, u64&) const override {
        return false;
    }
    void SignalAfterHostCopies(std::function<void()>) override {}
    void WaitHostCopies() override {}
    void WaitHostCopiesFor(VAddr, u64) override {}
    void ProcessDownloadImages() override {}
    void Finish() override {}
    void FillBuffer(VAddr, u32, u32, bool) override {}
    void CopyBuffer(VAddr, VAddr, u32, bool, bool) override {}
    u32 ReadDataFromGds(u32) override {
        return 0;
    }
    void NotePendingGpuWrite(VAddr, u64) override {}
    void NotePendingRead(VAddr, u64) override {}
    void WaitForPendingReads(VAddr, u64) override {}
    void NoteCommandWriteInOrder(VAddr, const void*, u64) override {}
    bool CpuWriteTracking() const override {
        return true;
    }
    void NoteLateCommandWrite(VAddr, const void*, u64) override {}

private:
    void Record(const char* what, VAddr address, u64 size);

    std::mutex mutex;
    std::vector<std::string> calls;
};
