// The video-out driver: construction, the port's open and close, display
// buffers and the flip path up to the request queue and back out of it.

#include "core/libraries/videoout/driver.h"

#include <cstdio>
#include <cstdlib>

#include "common/logging/log.h"
#include "common/rdtsc.h"
#include "common/singleton.h"
#include "core/libraries/kernel/equeue/equeue.h"
#include "core/libraries/videoout/presenter_interface.h"
#include "core/libraries/videoout/process_time.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"

namespace Libraries::VideoOut {

namespace {
constexpr const char* kLog = "Lib.VideoOut";
constexpr s32 kMaxPendingFlips = 16;

// Reserved words, aspect ratio, pitch and tiling of a buffer attribute
// record, in that order.
s32 CheckAttribute(const BufferAttribute& attr) {
    // The checks run in a fixed order and the first failure decides the error code, so a record
    // with several faults reports the earliest one.
    if (attr.reserved0 != 0 || attr.reserved1 != 0) {
        LOG_ERROR(kLog, "Invalid reserved members");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (attr.aspect_ratio != 0) {
        LOG_ERROR(kLog, "Invalid aspect ratio = {}", attr.aspect_ratio);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO;
    }
    if (attr.width > attr.pitch_in_pixel) {
        LOG_ERROR(kLog, "Buffer width {} is larger than pitch {}", attr.width, attr.pitch_in_pixel);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH;
    }
    // The field comes from the guest and may hold a value outside the enum, hence the numeric
    // test: 0 and 1 pass.
    if (static_cast<u32>(attr.tiling_mode) >= 2) {
        LOG_ERROR(kLog, "Invalid tilingMode = {}", static_cast<u32>(attr.tiling_mode));
        return ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE;
    }
    return ORBIS_OK;
}

// The driver behind a gate held by the caller; null, with the flip's drop
// logged, once the driver has gone.
VideoOutDriver* GatedDriver(const FlipGate& gate, s64 index) {
    // The returned pointer is good only while the caller keeps holding the gate's mutex, because
    // the destructor clears it under that mutex.
    if (gate.driver == nullptr) {
        LOG_WARNING(kLog, "Dropping the flip of buffer {}: the video-out driver is gone", index);
    }
    return gate.driver;
}

} // namespace

// May be null; sceVideoOutSubmitEopFlip then answers with an invalid handle.
std::unique_ptr<VideoOutDriver> driver;

// Chooses when a display buffer's label is released. The environment is read once, on the first
// call, and the answer then stays fixed, so SubmitFlipInternal and Flip, which both ask, cannot
// disagree about the same flip. Only a value that begins with '0' selects the late order; an unset
// variable means early.
bool EarlyFlipRelease() {
    static const bool on = [] {
        const char* value = std::getenv("ZOV_EARLY_FLIP_RELEASE");
        const bool early = value == nullptr || value[0] != '0';
        std::printf("VideoOut: display buffer release %s\n",
                    early ? "early (when its copy is queued)" : "at the next present (PS4 order)");
        return early;
    }();
    return on;
}

std::string_view GetPixelFormatString(PixelFormat format) {
    switch (format) {
    case PixelFormat::A8R8G8B8Srgb:
        return "A8R8G8B8Srgb";
    case PixelFormat::A8B8G8R8Srgb:
        return "A8B8G8R8Srgb";
    case PixelFormat::A2R10G10B10Srgb:
        return "A2R10G10B10Srgb";
    case PixelFormat::A2R10G10B10:
        return "A2R10G10B10";
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return "A2R10G10B10Bt2020Pq";
    case PixelFormat::A16R16G16B16Float:
        return "A16R16G16B16Float";
    default:
        return "Unknown";
    }
}

VideoOutDriver::VideoOutDriver(u32 width, u32 height, AmdGpu::Liverpool* gpu_)
    : labels_range{main_port.buffer_labels.data(), sizeof(main_port.buffer_labels)}, gpu{gpu_},
      flip_gate{std::make_shared<FlipGate>()} {
    // The gate is opened before any flip can be submitted. Queued commands and interrupt handlers
    // hold the shared gate rather than the driver, so the gate can outlive it.
    flip_gate->driver = this;
    auto& res = main_port.resolution;
    res.full_width = res.pane_width = static_cast<s32>(width);
    res.full_height = res.pane_height = static_cast<s32>(height);
    res.refresh_rate = SCE_VIDEO_OUT_REFRESH_RATE_59_94HZ;
    res.screen_size_in_inch = 50.0f;

    const char* present_thread_env = std::getenv("ZOV_PRESENT_THREAD");
    // Settled before the present thread starts, so that thread never sees it change.
    separate_swap = present_thread_env == nullptr || present_thread_env[0] != '0';
    if (separate_swap) {
        swap_thread = std::jthread([this](std::stop_token stop) { SwapThread(stop); });
    }
    present_thread = std::jthread([this](std::stop_token stop) { PresentThread(stop); });
    // Its start-up lines come before anything the caller prints next.
    started.acquire();
}

VideoOutDriver::~VideoOutDriver() {
    {
        // The gate closes first, while the present thread still runs. Taking its mutex waits for a
        // flip that is being submitted through it, and that flip may itself be waiting on taken_cv
        // for the request queue to drain. Whoever takes the gate later finds null and drops the
        // flip.
        std::scoped_lock lock{flip_gate->mutex};
        flip_gate->driver = nullptr;
    }
    // The present thread is joined before the swap thread is asked to stop, since Flip hands
    // presents on to the swap thread.
    present_thread.request_stop();
    if (present_thread.joinable()) {
        present_thread.join();
    }
    swap_thread.request_stop();
    // False when ZOV_PRESENT_THREAD turned the separate swap thread off and it was never started.
    if (swap_thread.joinable()) {
        swap_thread.join();
    }
    // Ordered after the last push, which notified under this lock.
    std::scoped_lock lock{mutex};
    requests.clear();
}

// There is a single port and its handle is 1, the value Open returns. The port is returned whether
// or not it is open.
VideoOutPort* VideoOutDriver::GetPort(s32 handle) {
    return handle == 1 ? &main_port : nullptr;
}

s32 VideoOutDriver::Open(const void*) {
    // One exchange: of two concurrent opens only one finds the port closed.
    if (main_port.is_open.exchange(true)) {
        return ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY;
    }
    // Without a GPU there is no command queue either; SubmitFlip then does its work on the calling
    // thread.
    if (gpu != nullptr) {
        gpu->AttachVideoOutPort(&main_port);
    }
    return 1;
}

// Returns the port to its unopened state; the handle is ignored. The driver's mutex is held
// throughout, while vo_mutex, port_mutex and events_mutex are taken one after another and never
// nested in each other.
void VideoOutDriver::Close(s32) {
    std::scoped_lock lock{mutex};
    VideoOutPort& port = main_port;
    port.is_open = false;
    port.flip_rate = 0;
    // Otherwise the first flip after a reopen could release the label of a buffer from the earlier
    // session.
    port.prev_index = -1;
    {
        std::scoped_lock vo_lock{port.vo_mutex};
        port.vblank_status = {};
        // A zero label also disarms end-of-pipe flips still waiting for their interrupt: the
        // handler in sceVideoOutSubmitEopFlip drops a flip whose label is not 1.
        port.buffer_labels.fill(0);
    }
    {
        std::scoped_lock port_lock{port.port_mutex};
        port.groups.fill({});
        port.buffer_slots.fill({});
        port.ResetFlipStatus();
    }
    std::scoped_lock events_lock{port.events_mutex};
    const auto remove = [](const std::vector<s64>& handles, OrbisVideoOutInternalEventId id) {
        for (const s64 eq : handles) {
            // The game may have deleted the queue already, in which case there is nothing to
            // remove.
            if (const auto queue = Kernel::GetEqueue(eq)) {
                queue->RemoveEvent(static_cast<u64>(id), Kernel::OrbisKernelEvent::VideoOut);
            }
        }
    };
    remove(port.flip_events, OrbisVideoOutInternalEventId::Flip);
    remove(port.vblank_events, OrbisVideoOutInternalEventId::Vblank);
    port.flip_events.clear();
    port.vblank_events.clear();
}

// Takes the lowest free group for the attribute and ties count consecutive slots to it. Every
// check comes before the first write, so a refused call leaves groups and slots as they were. The
// returned group index is what UnregisterBuffers and ChangeBufferAttribute expect as
// attribute_index.
s32 VideoOutDriver::RegisterBuffers(VideoOutPort* port, s32 start_index, void* const* addresses,
                                    s32 buffer_num, const BufferAttribute* attribute) {
    const u32 start = static_cast<u32>(start_index);
    const u32 count = static_cast<u32>(buffer_num);
    s32 group_index = -1;
    // Copied under the lock: another thread may change or release the group
    // while its buffers are announced.
    BufferAttributeGroup group;
    {
        std::scoped_lock lock{port->port_mutex};
        for (u32 g = 0; g < MaxDisplayBufferGroups; ++g) {
            if (!port->groups[g].is_occupied) {
                group_index = static_cast<s32>(g);
                break;
            }
        }
        if (group_index < 0) {
            return ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT;
        }
        // Each value is tested alone before the sum because an unsigned sum can wrap: start -1
        // becomes 4294967295, and adding 1 gives 0. Start 14 with 2 buffers fits exactly, with 3
        // it is refused. Negative arguments become huge and fail as well.
        if (count > MaxDisplayBuffers || start > MaxDisplayBuffers ||
            start + count > MaxDisplayBuffers) {
            LOG_ERROR(kLog,
                      "Attempted to register too many buffers startIndex = {}, bufferNum = {}",
                      start, count);
            return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
        }
        // One occupied slot refuses the whole range, so no slot is taken over from another group.
        for (u32 s = start; s < start + count; ++s) {
            if (port->buffer_slots[s].group_index != -1) {
                return ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED;
            }
        }
        // Read from the guest's record once, so the values that were checked are the values that
        // get stored.
        const BufferAttribute attr = *attribute;
        if (const s32 refused = CheckAttribute(attr); refused != ORBIS_OK) {
            return refused;
        }
        LOG_INFO(kLog,
                 "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, tilingMode "
                 "= {}, width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
                 start, count, GetPixelFormatString(attr.pixel_format), attr.aspect_ratio,
                 static_cast<u32>(attr.tiling_mode), attr.width, attr.height, attr.pitch_in_pixel,
                 attr.option);
        port->groups[group_index].attrib = attr;
        port->groups[group_index].is_occupied = true;
        for (u32 i = 0; i < count; ++i) {
            VideoOutBuffer& slot = port->buffer_slots[start + i];
            slot.group_index = group_index;
            slot.address_left = reinterpret_cast<u64>(addresses[i]);
            slot.address_right = 0;
        }
        group = port->groups[group_index];
    }
    for (u32 i = 0; i < count; ++i) {
        const u32 s = start + i;
        const u64 address = reinterpret_cast<u64>(addresses[i]);
        Vulkan::FrameCapture::AddDisplayBuffer(address);
        // Releasing the label makes a queued end-of-pipe flip of this slot fail its armed check,
        // so a flip meant for the slot's former buffer does not show the new one.
        port->ReleaseLabel(s);
        Vulkan::presenter->RegisterDisplayBuffer(group, address);
        LOG_INFO(kLog, "buffers[{}] = {:#x}", s, address);
    }
    return group_index;
}

s32 VideoOutDriver::UnregisterBuffers(VideoOutPort* port, s32 attribute_index) {
    std::scoped_lock lock{port->port_mutex};
    // A negative index becomes a large unsigned one, so a single comparison covers both ends of
    // the range.
    const u32 index = static_cast<u32>(attribute_index);
    if (index >= MaxDisplayBufferGroups || !port->groups[index].is_occupied) {
        LOG_ERROR(kLog, "Invalid attribute index {}", attribute_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    port->groups[index].is_occupied = false;
    for (VideoOutBuffer& slot : port->buffer_slots) {
        // Frees the group's slots for a later registration. A flip of such a slot that has not
        // been prepared yet finds -1 in SubmitFlipInternal and shows black.
        if (slot.group_index == attribute_index) {
            slot.group_index = -1;
        }
    }
    return 0;
}

// Replaces the attribute of a registered group; slots and addresses stay. Flips prepared from now
// on use the new record, because SubmitFlipInternal copies the group at that point, while frames
// already prepared are unaffected.
s32 VideoOutDriver::ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                                          const BufferAttribute* attribute) {
    std::scoped_lock lock{port->port_mutex};
    const u32 index = static_cast<u32>(attribute_index);
    if (index >= MaxDisplayBufferGroups || !port->groups[index].is_occupied) {
        LOG_ERROR(kLog, "Invalid attribute index {}", attribute_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (attribute == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    const BufferAttribute attr = *attribute;
    if (const s32 refused = CheckAttribute(attr); refused != ORBIS_OK) {
        return refused;
    }
    LOG_INFO(kLog,
             "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = "
             "{}, height = {}, pitchInPixel = {}, option = {:#x}",
             attribute_index, GetPixelFormatString(attr.pixel_format), attr.aspect_ratio,
             static_cast<u32>(attr.tiling_mode), attr.width, attr.height, attr.pitch_in_pixel,
             attr.option);
    port->groups[index].attrib = attr;
    return 0;
}

// Counts the flip as pending, then prepares it here or through a GPU command. Flip takes the
// counts down again once the frame has been handed over for presenting. False is returned only for
// a full queue, and never for an end-of-pipe flip.
bool VideoOutDriver::SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop) {
    {
        std::scoped_lock lock{port->port_mutex};
        // Tested before this flip is counted: with 16 pending another still goes in, with 17 it is
        // refused. Index -1, the blank flip, skips the limit.
        if (index != -1 && port->flip_status.flip_pending_num > kMaxPendingFlips) {
            if (!is_eop) {
                LOG_ERROR(kLog, "Flip queue is full");
                return false;
            }
            // The GPU has consumed it already: refusing would lose the flip.
            LOG_WARNING(kLog, "Flip queue is full; end-of-pipe flip accepted");
        }
        if (is_eop) {
            ++port->flip_status.gc_queue_num;
        }
        ++port->flip_status.flip_pending_num;
        port->flip_status.submit_tsc = Common::FencedRDTSC();
    }
    // An end-of-pipe flip arrives from the interrupt handler, which already holds the gate, so it
    // runs directly instead of through the command below, which locks the gate itself.
    if (is_eop || gpu == nullptr) {
        SubmitFlipInternal(port, index, flip_arg, is_eop);
        return true;
    }
    // Through the gate: the driver may be gone when the command runs.
    gpu->SendCommand<false>([gate = flip_gate, port, index, flip_arg] {
        std::scoped_lock gate_lock{gate->mutex};
        if (VideoOutDriver* owner = GatedDriver(*gate, index)) {
            owner->SubmitFlipInternal(port, index, flip_arg, false);
        }
    });
    return true;
}

// Turns a flip into a frame and queues it for the present thread. A blank frame stands in when the
// index is -1, when the slot has been unregistered, or when PrepareFrame returns null, so a flip
// that was counted as pending still gets its request.
void VideoOutDriver::SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop) {
    Vulkan::Frame* frame = nullptr;
    bool copied = false;
    u64 address = 0;
    if (index != -1) {
        std::optional<BufferAttributeGroup> group;
        {
            // Group and address are copied under one lock, so they belong to the same registration
            // even if another thread unregisters the buffers right after.
            std::scoped_lock lock{port->port_mutex};
            const VideoOutBuffer& slot = port->buffer_slots[index];
            if (slot.group_index != -1) {
                group = port->groups[slot.group_index];
                address = slot.address_left;
            }
        }
        if (group) {
            frame = Vulkan::presenter->PrepareFrame(*group, address);
            copied = true;
        } else {
            LOG_WARNING(kLog, "Flip of buffer {} that is no longer registered; showing black",
                        index);
        }
    }
    if (frame == nullptr) {
        frame = Vulkan::presenter->PrepareBlankFrame(false);
    }
    // From here on the frame stands for the buffer, so the game may draw into it again before the
    // flip is shown. In the late order Flip releases the label instead.
    if (copied && EarlyFlipRelease()) {
        port->ReleaseLabel(static_cast<u32>(index));
    }
    {
        std::unique_lock lock{mutex};
        if (index != -1 && EarlyFlipRelease()) {
            // Holds the submitter until the earlier requests have been taken; the wait gives up
            // the mutex meanwhile. After 250 ms the flip is queued regardless, so a stalled
            // present delays it but does not lose it.
            taken_cv.wait_for(lock, std::chrono::milliseconds{250},
                              [this] { return requests.empty(); });
        }
        requests.push_back({frame, port, flip_arg, index, is_eop, address});
        // Under the lock: once the flip is shown, its owner may destroy the
        // driver, and nothing may touch it after this lock is released.
        request_cv.notify_one();
    }
}

// Only arms a one-time handler; the flip itself is submitted when the GfxFlip interrupt arrives. A
// return of 0 therefore does not promise that the flip will be shown. The index check is unsigned,
// so -1 is refused and no blank flip can be requested this way.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buf_id, u32, s64 flip_arg, void**) {
    VideoOutPort* port = driver ? driver->GetPort(handle) : nullptr;
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Every later step indexes the port's arrays with it.
    if (buf_id >= MaxDisplayBuffers) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    // The interrupt reaches the driver through its gate, never through the
    // global: the driver may be gone or replaced by then.
    Common::Singleton<Platform::IrqController>::Instance()->RegisterOnce(
        Platform::InterruptId::GfxFlip,
        [gate = driver->Gate(), handle, buf_id, flip_arg](Platform::InterruptId irq) {
            ASSERT_MSG(irq == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
            // Held until the handler returns, so the destructor cannot get past the gate while the
            // driver is in use here.
            std::scoped_lock gate_lock{gate->mutex};
            VideoOutDriver* owner = GatedDriver(*gate, buf_id);
            if (owner == nullptr) {
                return;
            }
            VideoOutPort* port = owner->GetPort(handle);
            // The game may have closed the port or registered its buffers
            // again while the flip was queued: either clears the flip's label.
            bool armed;
            {
                // The lock covers just the label read and is released before SubmitFlip takes
                // port_mutex.
                std::scoped_lock lock{port->vo_mutex};
                armed = port->buffer_labels[buf_id] == 1;
            }
            if (!armed) {
                LOG_ERROR(kLog, "Dropping the flip of buffer {}: its port was closed or its "
                                "buffers registered again", buf_id);
                return;
            }
            // The result can be ignored, since an end-of-pipe flip is never refused.
            owner->SubmitFlip(port, static_cast<s32>(buf_id), flip_arg, true);
        });
    return 0;
}

// Finishes one queued request: hands the frame over for presenting, updates the flip status,
// triggers the flip events, releases the previous label in the late order, and last wakes the swap
// thread.
void VideoOutDriver::Flip(const Request& req) {
    Vulkan::Frame* frame = req.frame;
    const u64 address = req.address;
    // Frame and HDR state go into the closure by value, because it may run on the swap thread
    // after this request is gone.
    const bool is_hdr = req.port->is_hdr;
    // The swap thread is woken once the game has heard of the flip: woken
    // here, it may take this thread's processor and hold back the flip events.
    const bool queued = QueuePresent(
        [frame, is_hdr] {
            auto& presenter = *Vulkan::presenter;
            if (presenter.SupportsHdr()) {
                presenter.SetHDR(is_hdr);
                presenter.pp_settings.hdr.store(is_hdr ? 1 : 0, std::memory_order_relaxed);
            }
            presenter.Present(frame, false, true);
        },
        false);
    Vulkan::FrameCapture::OnFlip(address);
    stats.OnFlip();

    VideoOutPort& port = *req.port;
    {
        // The status is updated before the events are triggered, so a game woken by the event
        // already sees this flip counted and its buffer as the current one.
        std::scoped_lock lock{port.port_mutex};
        FlipStatus& status = port.flip_status;
        ++status.count;
        status.process_time = ProcessTimeUs();
        status.tsc = Common::FencedRDTSC();
        status.flip_arg = req.flip_arg;
        status.current_buffer = req.index;
        // Matches the increment SubmitFlip makes for end-of-pipe flips only.
        if (req.eop) {
            --status.gc_queue_num;
        }
        --status.flip_pending_num;
    }
    TriggerFlipEvents(port, req.flip_arg);
    // In the late order a buffer stays busy until its successor is presented: after flips of
    // buffers 0 and 1, presenting 1 releases 0.
    if (port.prev_index != -1 && !EarlyFlipRelease()) {
        port.ReleaseLabel(static_cast<u32>(port.prev_index));
    }
    // A blank flip stores -1, so the flip after it has no label to release.
    port.prev_index = req.index;
    if (queued) {
        swap_cv.notify_one();
    }
}

void VideoOutDriver::TriggerFlipEvents(VideoOutPort& port, s64 flip_arg) {
    std::vector<s64> handles;
    {
        std::scoped_lock lock{port.events_mutex};
        // The handles are copied so that events_mutex is not held while the queues are triggered.
        handles = port.flip_events;
    }
    Kernel::OrbisVideoOutEventHint hint{};
    // Event id and flip argument are packed into the hint, whose raw value travels in the pointer
    // parameter. It is a number, not an address, and must not be dereferenced.
    hint.event_id = static_cast<u64>(OrbisVideoOutInternalEventId::Flip);
    hint.flip_arg = static_cast<u64>(flip_arg);
    for (const s64 eq : handles) {
        // A queue deleted since it was registered is skipped, and the others still get the event.
        if (const auto queue = Kernel::GetEqueue(eq)) {
            queue->TriggerEvent(static_cast<u64>(OrbisVideoOutInternalEventId::Flip),
                                Kernel::OrbisKernelEvent::VideoOut,
                                reinterpret_cast<void*>(hint.raw));
        }
    }
}

} // namespace Libraries::VideoOut
