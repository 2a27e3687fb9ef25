// The video-out library's guest entries.

#include "core/libraries/videoout/video_out.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/elf_info.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/libraries/kernel/equeue/equeue.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/presenter_interface.h"
#include "runtime_guest_pointer.h"

namespace Libraries::VideoOut {

namespace {

constexpr const char* kLog = "Lib.VideoOut";

// The main port for handle 1 once the library is registered, else null.
VideoOutPort* Port(s32 handle) {
    // The driver test comes first, so an entry called before registration answers with an error
    // instead of dereferencing null.
    return driver ? driver->GetPort(handle) : nullptr;
}

// Stricter than Port: the port must also be open. The resolution query and the buffer registration
// entries use it, while the status, event and flip entries go through Port and accept a port that
// is not open.
VideoOutPort* OpenPort(s32 handle) {
    VideoOutPort* port = Port(handle);
    return port != nullptr && port->is_open ? port : nullptr;
}

// Copies the record under its lock, then out to the game's memory.
template <typename T>
T CopyUnder(std::mutex& mutex, const T& record, T* out) {
    // The local copy lets the lock go before game memory is written, so a slow or faulting guest
    // page cannot hold up the threads that need the mutex.
    T copy;
    {
        std::scoped_lock lock{mutex};
        copy = record;
    }
    *out = copy;
    // Callers log from this private copy, since the game may already be changing its own.
    return copy;
}

// The largest flip rate kept: one frame a second.
constexpr s32 kSlowestFlipRate = 59;

// A record the game passes: null keeps the entry's own answer; any other
// pointer the host cannot access is refused with one log line.
template <typename T>
bool Readable(const char* entry, const T* record) {
    // Null counts as readable here, so an entry that needs the record tests for null before
    // calling this.
    return record == nullptr || runtime_guest_check_object(entry, record);
}
// The same rule for records the entry fills in; count is the number of T elements to check, not
// bytes.
template <typename T>
bool Writable(const char* entry, T* record, u64 count = 1) {
    return record == nullptr || runtime_guest_check_out(entry, record, count);
}

// Reads the loaded game's own PSF attributes. Both the capability report and the switch to HDR
// output depend on it, so the two agree.
bool GameSupportsHdr() {
    return Common::Singleton<Common::ElfInfo>::Instance()->GetPSFAttributes().support_hdr != 0;
}

// Registers one event on the queue and notes the queue on the port. The handle is checked before
// the queue, so when both are bad the game sees the handle error.
s32 AddEvent(s64 eq, s32 handle, void* udata, OrbisVideoOutInternalEventId id) {
    LOG_INFO(kLog, "handle = {}", handle);
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    const auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
    }
    Kernel::EqueueEvent event;
    // The internal id goes in as the event's ident and VideoOut as its filter. DeleteEvent removes
    // by this same pair, and sceVideoOutGetEventId relies on both to recognise the event.
    event.event = {static_cast<u64>(id), OrbisKernelEvent::VideoOut, OrbisKernelEvent::Add, 0, 0,
                   udata};
    event.data = port;
    // One lock spans the queue and the port's list, so a concurrent DeleteEvent cannot run between
    // the two updates and leave them disagreeing.
    std::scoped_lock lock{port->events_mutex};
    queue->AddEvent(event);
    // Everything but Flip lands in the vblank list, so a further event kind would need its own
    // list and a change in DeleteEvent too.
    auto& list = id == OrbisVideoOutInternalEventId::Flip ? port->flip_events : port->vblank_events;
    // The list holds the queue's handle, not the queue object; DeleteEvent finds the entry by
    // comparing handles.
    list.push_back(eq);
    return ORBIS_OK;
}

// Mirrors AddEvent: same checks, same lock, same choice of list. Removing a queue that is not in
// the list still returns ORBIS_OK.
s32 DeleteEvent(s64 eq, s32 handle, OrbisVideoOutInternalEventId id) {
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    const auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
    }
    std::scoped_lock lock{port->events_mutex};
    queue->RemoveEvent(static_cast<u64>(id), OrbisKernelEvent::VideoOut);
    auto& list = id == OrbisVideoOutInternalEventId::Flip ? port->flip_events : port->vblank_events;
    // The guard is needed because erasing end() is undefined behaviour.
    if (const auto found = std::find(list.begin(), list.end(), eq); found != list.end()) {
        list.erase(found);
    }
    return ORBIS_OK;
}

} // namespace

// Accepts only the main bus at index 0, then lets the driver assign the handle. The first
// parameter is ignored.
s32 sceVideoOutOpen(s32, s32 bus_type, s32 index, const void* param) {
    LOG_INFO(kLog, "called");
    if (bus_type != SCE_VIDEO_OUT_BUS_TYPE_MAIN) {
        LOG_ERROR(kLog, "Invalid bus type = {}", bus_type);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (index != 0) {
        LOG_ERROR(kLog, "Index != 0");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // Without a driver there is no port to hand out, and the game is told the resource is busy,
    // not that its arguments are wrong.
    if (!driver) {
        return ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY;
    }
    const s32 handle = driver->Open(param);
    // Handles are never negative, so a negative result is an error code; it is logged and passed
    // to the game unchanged.
    if (handle < 0) {
        LOG_ERROR(kLog, "All available handles are open");
    }
    return handle;
}

// The result is ORBIS_OK whatever the handle, even when no driver exists; what an unknown handle
// means is left to the driver.
s32 sceVideoOutClose(s32 handle) {
    if (driver) {
        driver->Close(handle);
    }
    return ORBIS_OK;
}

// Needs an open port, and reports a bad handle before a bad pointer, the reverse of the two status
// queries below.
s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status) {
    LOG_INFO(kLog, "called");
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // 44 is where the last declared member ends; the remaining 4 of the 48 bytes are alignment
    // padding. The checked length must stay equal to the length copied below.
    if (status == nullptr || !runtime_guest_check("sceVideoOutGetResolutionStatus", status, 44,
                                                  GuestAccess::Write)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // The first 44 bytes: the last reserved word is the game's.
    std::memcpy(status, &port->resolution, 44);
    return ORBIS_OK;
}

// Both pointer checks come before the handle lookup, so a call with a bad pointer and a bad handle
// gets the address error.
s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status) {
    if (status == nullptr) {
        LOG_ERROR(kLog, "Flip status is null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (!Writable("sceVideoOutGetFlipStatus", status)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        LOG_ERROR(kLog, "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The flip status belongs to port_mutex, while the vblank status belongs to vo_mutex; taking
    // the wrong one could hand the game a half-updated record.
    const FlipStatus copy = CopyUnder(port->port_mutex, port->flip_status, status);
    LOG_TRACE(kLog,
              "count = {}, processTime = {}, tsc = {}, submitTsc = {}, flipArg = {}, gcQueueNum = "
              "{}, flipPendingNum = {}, currentBuffer = {}",
              copy.count, copy.process_time, copy.tsc, copy.submit_tsc, copy.flip_arg,
              copy.gc_queue_num, copy.flip_pending_num, copy.current_buffer);
    return ORBIS_OK;
}

s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status) {
    if (status == nullptr || !Writable("sceVideoOutGetVblankStatus", status)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        LOG_ERROR(kLog, "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // This is the mutex sceVideoOutWaitVblank waits with, so the count copied here is in step with
    // the one that wakes waiters.
    CopyUnder(port->vo_mutex, port->vblank_status, status);
    return ORBIS_OK;
}

// Returns the number of pending flips rather than 0 or 1. Error codes are negative as s32, so a
// caller can tell them from a count.
s32 sceVideoOutIsFlipPending(s32 handle) {
    LOG_TRACE(kLog, "called");
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::scoped_lock lock{port->port_mutex};
    return port->flip_status.flip_pending_num;
}

// Blocks until the vblank count differs from its value on entry. There is no timeout, so the wait
// lasts as long as no vblank is counted.
s32 sceVideoOutWaitVblank(s32 handle) {
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::unique_lock lock{port->vo_mutex};
    // Read under the lock that wait() releases, so a vblank counted under vo_mutex cannot slip in
    // between the read and the wait.
    const u64 count = port->vblank_status.count;
    // The loop waits at least once and filters spurious wakeups: entered at count 100, a wakeup
    // that still finds 100 waits again, and 101 returns.
    do {
        port->vblank_cv.wait(lock);
    } while (port->vblank_status.count == count);
    return ORBIS_OK;
}

// The rate is the number of extra vblanks each frame is held: 0 gives 60 FPS, 1 gives 30, 2 gives
// 20.
s32 sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    LOG_TRACE(kLog, "called");
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // 60 / (rate + 1) must stay a frame rate, and rate + 1 a vblank count.
    if (rate < 0) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // Too slow a rate is capped and accepted, not refused. At 59 the frame rate is 60 / 60 = 1; at
    // 60 the integer division 60 / 61 would give 0.
    if (rate > kSlowestFlipRate) {
        LOG_ERROR(kLog, "Flip rate {} capped at {}", rate, kSlowestFlipRate);
        rate = kSlowestFlipRate;
    }
    // Printed only on a change, so a game that sets the same rate every frame does not flood the
    // output.
    if (rate != port->flip_rate) {
        std::printf("VideoOut: game flip rate %d (%d FPS)\n", rate, 60 / (rate + 1));
        std::fflush(stdout);
    }
    port->flip_rate = rate;
    return ORBIS_OK;
}

// The game receives a pointer straight into the port's label array, not a copy, so that array must
// stay in place while the game may use the address.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr) {
    if (label_addr == nullptr || !Writable("sceVideoOutGetBufferLabelAddress", label_addr)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *label_addr = reinterpret_cast<u64>(port->buffer_labels.data());
    // Success is the label count, not ORBIS_OK, so callers must test for a negative value to
    // detect failure.
    return static_cast<s32>(port->buffer_labels.size());
}

s32 sceVideoOutAddFlipEvent(s64 eq, s32 handle, void* udata) {
    return AddEvent(eq, handle, udata, OrbisVideoOutInternalEventId::Flip);
}

s32 sceVideoOutAddVblankEvent(s64 eq, s32 handle, void* udata) {
    return AddEvent(eq, handle, udata, OrbisVideoOutInternalEventId::Vblank);
}

// Removes only the flip event; a vblank event on the same queue stays.
s32 sceVideoOutDeleteFlipEvent(s64 eq, s32 handle) {
    return DeleteEvent(eq, handle, OrbisVideoOutInternalEventId::Flip);
}

s32 sceVideoOutDeleteVblankEvent(s64 eq, s32 handle) {
    return DeleteEvent(eq, handle, OrbisVideoOutInternalEventId::Vblank);
}

// Translates an event's internal id to the one the game knows: ident 6 gives 0, 7 gives 1, 81
// gives 8. Events from other filters are refused first, since their idents could match these
// numbers by chance.
s32 sceVideoOutGetEventId(const OrbisKernelEvent* ev) {
    if (ev == nullptr || !Readable("sceVideoOutGetEventId", ev)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (ev->filter != OrbisKernelEvent::VideoOut) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    using Internal = OrbisVideoOutInternalEventId;
    // Only the low 16 bits hold the id, matching the u16 enum; an ident of 0x10006 still reads as
    // Flip.
    switch (static_cast<Internal>(ev->ident & 0xFFFF)) {
    case Internal::Flip:
        return static_cast<s32>(OrbisVideoOutEventId::Flip);
    case Internal::Vblank:
    // Both vblank kinds look the same to the game.
    case Internal::SysVblank:
        return static_cast<s32>(OrbisVideoOutEventId::Vblank);
    case Internal::PreVblankStart:
        return static_cast<s32>(OrbisVideoOutEventId::PreVblankStart);
    case Internal::SetMode:
        return static_cast<s32>(OrbisVideoOutEventId::SetMode);
    case Internal::Position:
        return static_cast<s32>(OrbisVideoOutEventId::Position);
    default:
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
}

// Gives the event's data without its low 16 bits, so 0x50006 yields 5. The output is left
// untouched on each error path.
s32 sceVideoOutGetEventData(const OrbisKernelEvent* ev, s64* data) {
    if (ev == nullptr || data == nullptr || !Readable("sceVideoOutGetEventData", ev) ||
        !Writable("sceVideoOutGetEventData", data)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (ev->filter != OrbisKernelEvent::VideoOut) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    *data = static_cast<s64>(ev->data >> 16);
    return ORBIS_OK;
}

s32 sceVideoOutGetEventCount(const OrbisKernelEvent* ev) {
    if (ev == nullptr || !Readable("sceVideoOutGetEventCount", ev)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (ev->filter != OrbisKernelEvent::VideoOut) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    return 0;
}

// Changes only the game's record; the picture is affected once that record is passed to
// sceVideoOutAdjustColor. Both limits are allowed, and a refused value leaves the record as it
// was.
s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, float gamma) {
    if (settings == nullptr || !Writable("sceVideoOutColorSettingsSetGamma", settings)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (gamma < 0.1f || gamma > 2.0f) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    settings->gamma = gamma;
    return ORBIS_OK;
}

s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings) {
    if (settings == nullptr || !Readable("sceVideoOutAdjustColor", settings)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // The handle is only validated: the gamma belongs to the presenter and is not kept per port.
    if (Port(handle) == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // With no presenter the call still succeeds, but the gamma is not kept for later.
    if (Vulkan::presenter) {
        Vulkan::presenter->pp_settings.gamma.store(settings->gamma, std::memory_order_relaxed);
    }
    return ORBIS_OK;
}

// Ignores the handle. HDR is reported only when the swapchain can show it and the game declares
// it; otherwise the capability is 0.
s32 sceVideoOutGetDeviceCapabilityInfo(s32, SceVideoOutDeviceCapabilityInfo* info) {
    if (info == nullptr || !Writable("sceVideoOutGetDeviceCapabilityInfo", info)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // Cleared first because the flag below is OR-ed in and the game's memory may hold anything.
    info->capability = 0;
    if (Vulkan::presenter && Vulkan::presenter->SupportsHdr() && GameSupportsHdr()) {
        info->capability |= ORBIS_VIDEO_OUT_DEVICE_CAPABILITY_BT2020_PQ;
    }
    return ORBIS_OK;
}

// Fills the record with 0xFF bytes, the value sceVideoOutConfigureOutputMode_ takes in colorimetry
// as no request for HDR. It returns nothing, so bad arguments are silently ignored. The size must
// cover at least the 4-byte size field written at the end.
void sceVideoOutModeSetAny_(Mode* mode, u32 size) {
    if (mode == nullptr || size < sizeof(mode->size) ||
        !runtime_guest_check("sceVideoOutModeSetAny_", mode, size, GuestAccess::Write)) {
        return;
    }
    // The caller's size governs the fill, not sizeof(Mode), so the check above must cover that
    // same length.
    std::memset(mode, 0xFF, size);
    // Has to follow the memset, which would otherwise overwrite it.
    mode->size = size;
}

// Of the whole mode only colorimetry is acted on, and it decides the port's HDR flag; the options
// and both sizes are ignored.
s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode, const void*, u32,
                                    u32) {
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (reserved != 0) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (mode == nullptr || !Readable("sceVideoOutConfigureOutputMode_", mode)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // The value sceVideoOutModeSetAny_ leaves behind, so a mode the game did not narrow down turns
    // HDR off.
    if (mode->colorimetry == 0xFF) {
        port->is_hdr = false;
        return ORBIS_OK;
    }
    if (mode->colorimetry == 12) {
        // A game that does not declare HDR still gets ORBIS_OK, but the port's flag keeps its
        // earlier value.
        if (GameSupportsHdr()) {
            port->is_hdr = true;
        }
        return ORBIS_OK;
    }
    return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
}

s32 sceVideoOutSetWindowModeMargins(s32, s32 top, s32 bottom) {
    LOG_ERROR(kLog, "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return ORBIS_OK;
}

// Builds the attribute record that sceVideoOutRegisterBuffers later takes; no port is touched. It
// has no result, so a bad pointer simply leaves nothing written.
void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixel_format,
                                   u32 tiling_mode, u32 aspect_ratio, u32 width, u32 height,
                                   u32 pitch_in_pixel) {
    LOG_INFO(kLog,
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, "
             "pitchInPixel = {}",
             GetPixelFormatString(pixel_format), tiling_mode, aspect_ratio, width, height,
             pitch_in_pixel);
    if (attribute == nullptr || !Writable("sceVideoOutSetBufferAttribute", attribute)) {
        return;
    }
    *attribute = {};
    attribute->pixel_format = pixel_format;
    attribute->tiling_mode = static_cast<TilingMode>(tiling_mode);
    attribute->aspect_ratio = static_cast<s32>(aspect_ratio);
    attribute->width = width;
    attribute->height = height;
    attribute->pitch_in_pixel = pitch_in_pixel;
    attribute->option = SCE_VIDEO_OUT_BUFFER_ATTRIBUTE_OPTION_NONE;
}

// Checks the game's pointers and the handle, then leaves the index, count and attribute rules to
// the driver.
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, void* const* addresses,
                               s32 buffer_num, const BufferAttribute* attribute) {
    if (addresses == nullptr || attribute == nullptr) {
        LOG_ERROR(kLog, "Addresses are null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // A count the driver refuses is refused there, before the array is read.
    const u64 listed = static_cast<u64>(std::clamp<s32>(buffer_num, 0, MaxDisplayBuffers));
    // The clamp bounds the product: a count of 3 checks three pointers, a negative one checks 0
    // bytes, and a huge one stops at MaxDisplayBuffers.
    if (!runtime_guest_check("sceVideoOutRegisterBuffers", addresses, listed * sizeof(void*),
                             GuestAccess::Read) ||
        !Readable("sceVideoOutRegisterBuffers", attribute)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        LOG_ERROR(kLog, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Passes the original count, not the clamped one, so the driver can still refuse it. The
    // driver is known to exist here, because OpenPort found a port through it.
    return driver->RegisterBuffers(port, start_index, addresses, buffer_num, attribute);
}

s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    return driver->UnregisterBuffers(port, attribute_index);
}

s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const BufferAttribute* attribute) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Readable lets null through, so the driver's ChangeBufferAttribute has to handle a null
    // attribute.
    if (!Readable("sceVideoOutSubmitChangeBufferAttribute", attribute)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    return driver->ChangeBufferAttribute(port, attribute_index, attribute);
}

// Validates the index, checks that the slot is registered, then queues the flip with the driver.
s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg) {
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        LOG_ERROR(kLog, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Other modes are only logged; the mode is not passed on, so they flip just like mode 1.
    if (flip_mode != 1) {
        LOG_WARNING(kLog, "flipmode = {}", flip_mode);
    }
    // -1 is valid and names no buffer, so it skips the slot check and reaches the driver as it is.
    if (buffer_index < -1 || buffer_index >= static_cast<s32>(MaxDisplayBuffers)) {
        LOG_ERROR(kLog, "Invalid bufferIndex = {}", buffer_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    if (buffer_index != -1) {
        bool registered;
        {
            // Held only for the lookup and released before the driver is called. A group_index of
            // -1 marks a slot with no registered buffer.
            std::scoped_lock lock{port->port_mutex};
            registered = port->buffer_slots[buffer_index].group_index != -1;
        }
        if (!registered) {
            LOG_ERROR(kLog, "Slot in bufferIndex = {} is not registered", buffer_index);
            return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
        }
    }
    LOG_DEBUG(kLog, "bufferIndex = {}, flipMode = {}, flipArg = {}", buffer_index, flip_mode,
              flip_arg);
    // A false result is reported as a full queue; nothing is retried here, so submitting again is
    // up to the game.
    if (!driver->SubmitFlip(port, buffer_index, flip_arg, false)) {
        LOG_ERROR(kLog, "Flip queue is full");
        return ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL;
    }
    return ORBIS_OK;
}

} // namespace Libraries::VideoOut
