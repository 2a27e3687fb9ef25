#pragma once

// A rasterizer that records every call the command processor makes, runs
// ordered tasks at once, and keeps the GPU-signal callbacks for the test to
// run.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "video_core/rasterizer_interface.h"

namespace AmdGpu::TestSupport {

class FakeRasterizer final : public VideoCore::RasterizerInterface {
public:
    bool honest_labels = false;
    bool pipe_signals = false;
    bool host_markers = false;

    std::vector<std::string> Calls() const {
        std::scoped_lock lock{mutex};
        return calls;
    }
    // Runs and forgets the callbacks handed to SignalAfterGpu so far.
    void RunGpuSignals() {
        std::vector<std::function<void()>> signals;
        {
            std::scoped_lock lock{mutex};
            signals.swap(gpu_signals);
        }
        for (auto& signal : signals) {
            signal();
        }
    }
    size_t PendingGpuSignals() const {
        std::scoped_lock lock{mutex};
        return gpu_signals.size();
    }

    // The guest-memory hooks' entries; the command processor never calls them.
    void OnGpuMap(VAddr, u64) override {}
    void MapMemory(VAddr, u64) override {}
    void UnmapMemory(VAddr, u64) override {}
    bool IsMapped(VAddr, u64) override {
        return false;
    }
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
        return honest_labels;
    }
    bool PipeSignals() const override {
        return pipe_signals;
    }
    bool RunInOrder(VideoCore::OrderedTask task, const void* data, u32, u64, bool) override {
        Note("RunInOrder");
        task(*this, data);
        return false;
    }
    void DrainDrawPipe(u32 reason, u32 line, const char* function) override {
        Note(fmt::format("DrainDrawPipe({}, {}, {})", reason, line, function));
    }
    bool DrawPipePending() const override {
        return false;
    }
    void SignalAfterGpu(std::function<void()> signal, VAddr, u64) override {
        std::scoped_lock lock{mutex};
        calls.push_back("SignalAfterGpu");
        gpu_signals.push_back(std::move(signal));
    }
    bool HasUnsubmittedSignals() const override {
        return false;
    }
    void SubmitForSignals() override {
        Note("SubmitForSignals");
    }
    void RequestSignalFlush() override {
        Note("RequestSignalFlush");
    }
    void WaitDeferredSignals() override {
        Note("WaitDeferredSignals");
    }
    u64 CurrentTick() const override {
        return 1;
    }
    u64 Flush() override {
        Note("Flush");
        return 1;
    }
    void OnSubmit() override {
        Note("OnSubmit");
    }
    std::shared_ptr<VideoCore::PreparedSubmission> BuildPreparedSubmission(
        std::span<const u32>) override {
        return nullptr;
    }
    void EnqueuePreparedSubmission(u64,
                                   std::shared_ptr<VideoCore::PreparedSubmission>) override {}
    void Draw(bool is_indexed, u32 index_offset, const VideoCore::PreparedDraw*) override {
        Note(fmt::format("Draw({}, {})", is_indexed, index_offset));
    }
    void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride, u32 max_count,
                      VAddr count_address, u16 base_vtx_loc, u16 start_inst_loc) override {
        Note(fmt::format("DrawIndirect({}, {:#x}, {}, {}, {}, {:#x}, {}, {})", is_indexed,
                         arg_address, offset, stride, max_count, count_address, base_vtx_loc,
                         start_inst_loc));
    }
    void DispatchDirect() override {
        Note("DispatchDirect");
    }
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override {
        Note(fmt::format("DispatchIndirect({:#x}, {}, {})", address, offset, size));
    }
    bool HostMarkersEnabled() const override {
        return host_markers;
    }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override {
        Note(fmt::format("ScopeMarkerBegin({}, {})", label, from_guest));
    }
    void ScopeMarkerEnd(bool from_guest) override {
        Note(fmt::format("ScopeMarkerEnd({})", from_guest));
    }
    void ScopedMarkerInsertColor(std::string_view label, u32 colour, bool from_guest) override {
        Note(fmt::format("ScopedMarkerInsertColor({}, {:#x}, {})", label, colour, from_guest));
    }
    void RetireSubmission() override {
        Note("RetireSubmission");
    }

private:
    void Note(std::string call) {
        std::scoped_lock lock{mutex};
        calls.push_back(std::move(call));
    }

    mutable std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::function<void()>> gpu_signals;
};

} // namespace AmdGpu::TestSupport
