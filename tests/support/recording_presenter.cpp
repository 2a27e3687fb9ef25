/*
 * Stands in for the presenter with a fixed pool of records. A prepare call takes a record off the
 * free list and stamps it with an address; Present logs that address and puts the record back,
 * unless the caller is reusing it. One mutex guards the free list, the logs and the two hold
 * flags, and one condition variable wakes both kinds of waiter.
 */
#include "recording_presenter.h"

#include <pthread.h>

namespace TestSupport {

// The video-out library never looks inside a frame: the double's own record
// travels through it as an opaque handle.
RecordingPresenter::RecordingPresenter(u32 frame_count) {
    for (u32 i = 0; i < frame_count; ++i) {
        frames.push_back(std::make_unique<RecordedFrame>());
        free_frames.push_back(frames.back().get());
    }
}

Vulkan::Frame* RecordingPresenter::TakeFrame(u64 address, bool wait) {
    std::unique_lock lock{mutex};
    if (!wait && (hold_frames || free_frames.empty())) {
        return nullptr;
    }
    // Both conditions are checked again on each wake-up, because the same variable is also
    // notified for held presents.
    cv.wait(lock, [this] { return !hold_frames && !free_frames.empty(); });
    RecordedFrame* frame = free_frames.back();
    free_frames.pop_back();
    frame->address = address;
    return reinterpret_cast<Vulkan::Frame*>(frame);
}

Vulkan::Frame* RecordingPresenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup&,
                                                VAddr cpu_address) {
    return TakeFrame(cpu_address, true);
}

Vulkan::Frame* RecordingPresenter::PrepareBlankFrame(bool present_thread) {
    // With present_thread set this does not wait: an empty pool or a hold gives null.
    return TakeFrame(0, !present_thread);
}

void RecordingPresenter::Present(Vulkan::Frame* handle, bool is_reusing_frame,
                                 bool is_game_frame) {
    RecordedFrame* frame = reinterpret_cast<RecordedFrame*>(handle);
    std::unique_lock lock{mutex};
    // Waiting gives up the mutex, so the getters and HoldPresents(false) still get through.
    cv.wait(lock, [this] { return !hold_presents; });
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    presented.push_back({frame->address, is_game_frame, name});
    // A reused frame stays off the free list, or TakeFrame could hand it out a second time.
    if (!is_reusing_frame) {
        free_frames.push_back(frame);
        cv.notify_all();
    }
}

void RecordingPresenter::SetHDR(bool hdr) {
    std::scoped_lock lock{mutex};
    hdr_requests.push_back(hdr);
}

void RecordingPresenter::RegisterDisplayBuffer(
    const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address) {
    std::scoped_lock lock{mutex};
    registered.push_back({address, group.attrib});
}

std::vector<PresentRecord> RecordingPresenter::Presented() {
    std::scoped_lock lock{mutex};
    return presented;
}

std::vector<RegisteredBuffer> RecordingPresenter::Registered() {
    std::scoped_lock lock{mutex};
    return registered;
}

std::vector<bool> RecordingPresenter::HdrRequests() {
    std::scoped_lock lock{mutex};
    return hdr_requests;
}

void RecordingPresenter::HoldPresents(bool hold) {
    std::scoped_lock lock{mutex};
    hold_presents = hold;
    cv.notify_all();
}

void RecordingPresenter::HoldFrames(bool hold) {
    std::scoped_lock lock{mutex};
    hold_frames = hold;
    cv.notify_all();
}

RecordingPresenter& Recording() {
    // The cast is unchecked: Vulkan::presenter must already hold a RecordingPresenter.
    return static_cast<RecordingPresenter&>(*Vulkan::presenter);
}

} // namespace TestSupport
