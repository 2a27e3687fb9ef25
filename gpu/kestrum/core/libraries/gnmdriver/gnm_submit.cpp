// Submission of the game's command buffers, the flip request at the end of a
// frame's last draw buffer, the frame end and the two throttles.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/assert.h"
#include "core/libraries/gnmdriver/default_state_tables.h"
#include "core/libraries/gnmdriver/gnm_packets.h"
#include "core/libraries/gnmdriver/gnm_submit.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/videoout/video_out.h"
#include "runtime_guest_pointer.h"
#include "video_core/amdgpu/driver_interface.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "zov_stats.h"
#include "zov_timeline.h"

namespace Libraries::GnmDriver {

// Checks the game's command buffers, queues them to the command processor and keeps the game from
// getting too far ahead of it. A submission is validated first, then takes m_submit_lock, and a
// flip is patched into the last draw buffer before anything is queued. One of two throttles
// applies for the whole run: waiting until submission_lock clears before queuing, or counting
// frames and waiting after queuing. sceGnmSubmitDone closes a frame in either mode, and the
// command processor's callbacks wake the waiters through m_wait_idle and cv_lock.
std::unique_ptr<AmdGpu::Liverpool> liverpool;
std::mutex m_submit_lock;

namespace {

constexpr s32 ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT = static_cast<s32>(0x80D11000);
constexpr s32 ORBIS_GNM_ERROR_SUBMISSION_NOT_ENOUGH_RESOURCES = static_cast<s32>(0x80D11081);
// (2^20 - 1) dwords.
constexpr u32 kLargestBufferBytes = 0x3FFFFC;
// The placeholder is the last 256 bytes of a frame's last draw buffer.
constexpr u32 kFlipPlaceholderDwords = 64;

// Guards both frame counters and every write of submission_lock. It may be taken while
// m_submit_lock is held, never the other way round.
std::mutex m_wait_idle;
// Shared by both throttles, so a wake-up may be meant for the other one and each waiter tests its
// own condition again.
std::condition_variable cv_lock;
// Read without the lock by sceGnmAreSubmitsAllowed.
std::atomic<bool> submission_lock{false};
// Number of the last frame ended; the first frame is 1. A frame is in flight while this is above
// frames_retired.
u64 frames_submitted = 0;
u64 frames_retired = 0;
// Plain integer that relies on m_submit_lock; it starts again from 0 at each frame end in the
// decode mode.
u32 submits_this_frame = 0;
// True once the init table has gone out for the current frame; sceGnmSubmitDone clears it so that
// the next frame's first submission sends the table again.
bool send_init_packet = false;

// The variable is read once, so later changes to the environment have no effect. The static string
// keeps the returned view valid, and an unset variable reads as empty.
std::string_view SubmitLockSwitch() {
    static const std::string value = [] {
        const char* text = std::getenv("ZOV_SUBMIT_LOCK");
        return std::string(text != nullptr ? text : "");
    }();
    return value;
}

// Without a rasterizer no label waits for the GPU: the switch alone decides.
// The rasterizer, which owns the switch, announces it.
bool HonestLabels() {
    // Only the first character counts: "1" and "10" turn it on, "true" does not.
    static const bool on = [] {
        const char* text = std::getenv("ZOV_HONEST_LABELS");
        return text != nullptr && text[0] == '1';
    }();
    return on;
}

bool RunAhead() {
    static const bool on = SubmitLockSwitch() == "ahead";
    return on;
}

// Submissions a frame may make before it has to wait for the previous one. Unset gives 2; a
// negative number or text that is not a number gives 0, which makes every submission wait.
u32 SubmitsAhead() {
    static const u32 ahead = [] {
        const char* text = std::getenv("ZOV_SUBMIT_AHEAD");
        return text != nullptr ? static_cast<u32>(std::max(std::atoi(text), 0)) : 2u;
    }();
    return ahead;
}

u64 NanosecondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
}

// Blocks until every ended frame has retired. With frames_submitted at 5 and frames_retired at 4,
// it sleeps until NoteFramesRetired reports 5 or more.
void WaitPreviousFrame() {
    std::unique_lock lock{m_wait_idle};
    // Leaving here keeps the wait counters and the timeline to calls that really block.
    if (frames_retired >= frames_submitted) {
        return;
    }
    ZovTimeline::Note(ZovTimeline::Event::GuestWaitBegin, frames_submitted);
    const auto start = std::chrono::steady_clock::now();
    cv_lock.wait(lock, [] { return frames_retired >= frames_submitted; });
    ZovStats::gnm_frame_waits += 1;
    ZovStats::gnm_frame_wait_ns += NanosecondsSince(start);
    ZovTimeline::Note(ZovTimeline::Event::GuestWaitEnd, frames_submitted);
}

// The init tables live in host memory, and the command processor reads
// only guest memory: one copy of the three is handed to it as its own range.
struct InitTables {
    // Must stay the first member: members are initialised in declaration order, and the spans and
    // the range below all point into this storage.
    std::vector<u32> words;
    std::span<const u32> plain;
    std::span<const u32> v200;
    std::span<const u32> v350;
    AmdGpu::GuestMemory::ScopedHostRange range;

    static std::vector<u32> Join() {
        std::vector<u32> all;
        for (const std::span<const u32> table : {InitSequence(), InitSequence200(), InitSequence350()}) {
            all.insert(all.end(), table.begin(), table.end());
        }
        return all;
    }
    // Each span starts where the one before it ends, in the order Join appends them. Tables of
    // 100, 50 and 70 dwords would start at 0, 100 and 150, and the range would cover 880 bytes.
    InitTables()
        : words{Join()}, plain{words.data(), InitSequence().size()},
          v200{plain.data() + plain.size(), InitSequence200().size()},
          v350{v200.data() + v200.size(), InitSequence350().size()},
          range{words.data(), words.size() * 4} {}
};

std::span<const u32> InitTableForSdk() {
    // Built on first use and kept until exit, because the spans handed to the command processor
    // point into it.
    static const InitTables tables;
    // Versions up to 0x1FFFFFF get the plain table, 0x2000000 to 0x3FFFFFF the 200 table and
    // anything higher the 350 table.
    if (sdk_version <= 0x1FFFFFF) {
        return tables.plain;
    }
    return sdk_version <= 0x3FFFFFF ? tables.v200 : tables.v350;
}

// Queues the buffers in array order, each draw buffer paired with the constant buffer of the same
// index. The caller must hold m_submit_lock, which protects send_init_packet, and must have passed
// the arguments through SubmitError.
void PerformSubmit(u32 count, u32* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                   u32* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes) {
    if (!send_init_packet) {
        liverpool->SubmitGfx(InitTableForSdk(), {});
        send_init_packet = true;
    }
    for (u32 i = 0; i < count; ++i) {
        // Sizes arrive in bytes and spans count dwords: 0x3FFFFC bytes become 0xFFFFF dwords.
        const std::span<const u32> dcb{dcb_gpu_addrs[i], dcb_sizes_in_bytes[i] >> 2};
        std::span<const u32> ccb;
        if (ccb_sizes_in_bytes != nullptr && ccb_gpu_addrs != nullptr) {
            ccb = {ccb_gpu_addrs[i], ccb_sizes_in_bytes[i] >> 2};
        }
        liverpool->SubmitGfx(dcb, ccb);
    }
}

// A buffer the command processor will read: in the guest's mappings and
// readable now. A null address with a size is refused.
bool BufferReadable(const u32* address, u32 size_in_bytes) {
    const auto at = reinterpret_cast<u64>(address);
    // An empty buffer passes whatever its address, which lets a constant buffer be null with size
    // 0. SubmitError refuses empty draw buffers before it gets here.
    if (size_in_bytes == 0) {
        return true;
    }
    return address != nullptr && runtime_guest_in_mappings(at, size_in_bytes) &&
           runtime_guest_accessible(at, size_in_bytes, GuestAccess::Read);
}

// The checks shared by both submissions, made before anything is queued:
// the refusal's text, empty when every array, size and buffer is accepted.
// The entry logs it, so that the line names the entry the game called.
std::string SubmitError(const char* entry, u32 count, u32* const* dcb_gpu_addrs,
                        const u32* dcb_sizes_in_bytes, u32* const* ccb_gpu_addrs,
                        const u32* ccb_sizes_in_bytes) {
    // The reverse case, addresses without sizes, is accepted, and the constant buffers are then
    // ignored here and in PerformSubmit.
    if (ccb_sizes_in_bytes != nullptr && ccb_gpu_addrs == nullptr) {
        return "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL";
    }
    // The products are 64-bit: a count of 0x40000000 needs 0x100000000 bytes of sizes, which 32
    // bits would cut to 0 and leave unchecked.
    const u64 pointers = u64{count} * sizeof(u32*);
    const u64 sizes = u64{count} * sizeof(u32);
    // The arrays themselves must be readable before the loop below indexes them.
    if (!runtime_guest_check(entry, dcb_gpu_addrs, pointers, GuestAccess::Read) ||
        !runtime_guest_check(entry, dcb_sizes_in_bytes, sizes, GuestAccess::Read) ||
        (ccb_sizes_in_bytes != nullptr &&
         (!runtime_guest_check(entry, ccb_gpu_addrs, pointers, GuestAccess::Read) ||
          !runtime_guest_check(entry, ccb_sizes_in_bytes, sizes, GuestAccess::Read)))) {
        return "The buffer arrays are not readable";
    }
    for (u32 i = 0; i < count; ++i) {
        if (dcb_sizes_in_bytes[i] == 0) {
            return fmt::format("Submitting a null DCB {}", i);
        }
        // The limit itself is accepted: 0x3FFFFC passes and 0x400000 is refused.
        if (dcb_sizes_in_bytes[i] > kLargestBufferBytes) {
            return fmt::format("dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                               dcb_sizes_in_bytes[i]);
        }
        if (!BufferReadable(dcb_gpu_addrs[i], dcb_sizes_in_bytes[i])) {
            return fmt::format("DCB {} at {} ({} bytes) is not readable guest memory", i,
                               fmt::ptr(dcb_gpu_addrs[i]), dcb_sizes_in_bytes[i]);
        }
        if (ccb_sizes_in_bytes == nullptr) {
            continue;
        }
        if (ccb_sizes_in_bytes[i] > kLargestBufferBytes) {
            return fmt::format("ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                               ccb_sizes_in_bytes[i]);
        }
        if (!BufferReadable(ccb_gpu_addrs[i], ccb_sizes_in_bytes[i])) {
            return fmt::format("CCB {} at {} ({} bytes) is not readable guest memory", i,
                               fmt::ptr(ccb_gpu_addrs[i]), ccb_sizes_in_bytes[i]);
        }
    }
    return {};
}

void Write(u32* at, std::initializer_list<u32> words) {
    std::copy(words.begin(), words.end(), at);
}

// Turns the 64-dword placeholder into the label write, the flip marker and
// what its kind asks for; 0 or the refusal.
s32 PatchFlipRequest(u32* placeholder, u32 vo_handle, u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    ASSERT_MSG(placeholder[0] == 0xC03E1000, "Can't find `prepareFlip` packet");
    // The second dword selects the kind by its distance from PrepareFlip. The subtraction is
    // unsigned, so a smaller value wraps to a large number and matches no case.
    const u32 kind = placeholder[1] - static_cast<u32>(AmdGpu::PM4CmdNop::PayloadType::PrepareFlip);
    ASSERT_MSG(kind != 1 || (placeholder[2] & 3) == 0, "Invalid flip packet");
    // The request's fields sit in dwords 2 to 6, which the writes below overwrite, so they are
    // copied out first.
    u32 orig[7];
    std::memcpy(orig, placeholder, sizeof(orig));

    // The port refuses a buffer index it has no label for (and the black
    // frame's -1) before anything is armed.
    const s32 flip = VideoOut::sceVideoOutSubmitEopFlip(static_cast<s32>(vo_handle),
                                                        static_cast<s32>(buf_idx), flip_mode,
                                                        flip_arg, nullptr);
    if (flip == VideoOut::ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL) {
        LOG_ERROR(kLogClass, "Flip queue is full");
        return ORBIS_GNM_ERROR_SUBMISSION_NOT_ENOUGH_RESOURCES;
    }
    if (flip != 0) {
        LOG_ERROR(kLogClass, "Flip request failed");
        return flip;
    }
    u64 labels = 0;
    const s32 count = VideoOut::sceVideoOutGetBufferLabelAddress(static_cast<s32>(vo_handle), &labels);
    ASSERT_MSG(count > 0 && buf_idx < static_cast<u32>(count),
               "sceVideoOutGetBufferLabelAddress call failed");
    // Labels are 8 bytes apart: buffer 2 has its label at labels + 16.
    const u64 label = (labels + u64{buf_idx} * 8) & ~u64{3};
    const u32 marker = static_cast<u32>(AmdGpu::PM4CmdNop::PayloadType::PatchedFlip);
    // A packet's header holds its length in dwords minus 2 in bits 16 to 29, so 0xC0033700 spans 5
    // dwords. In each case below the marker and any trailing packet must fill the other 59
    // exactly, or the command processor would read leftovers as packets.
    Write(placeholder, {0xC0033700, 0x500, static_cast<u32>(label), static_cast<u32>(label >> 32), 1});
    // Takes six bits from each of the two fields: 0x04 and 0x03 give 0x3504.
    const u32 event_control = (orig[5] & 0x3F) | 0x500 | ((orig[6] & 0x3F) << 12);
    switch (kind) {
    case 0:
        // 0x39 + 2 is 59 dwords, so the marker alone reaches the end of the placeholder.
        Write(placeholder + 5, {0xC0391000, marker});
        break;
    case 1:
        // The marker covers 0x34 + 2 = 54 dwords, 5 to 58, and the game's own 5-dword write takes
        // 59 to 63.
        Write(placeholder + 5, {0xC0341000, marker});
        Write(placeholder + 59, {0xC0033700, 0x500, orig[2] & ~3u, orig[3], orig[4]});
        break;
    case 9:
        // The marker covers 0x33 + 2 = 53 dwords, 5 to 57, and the 6-dword event packet takes 58
        // to 63. This kind passes no address or value.
        Write(placeholder + 5, {0xC0331000, marker});
        Write(placeholder + 58, {0xC0044700, event_control, 0, 0x01000000, 0, 0});
        break;
    case 10:
        Write(placeholder + 5, {0xC0331000, marker});
        // Same layout as kind 9, but with the game's address and value; only the low 16 bits of
        // the upper address half are kept, since the bits above them hold other fields.
        Write(placeholder + 58, {0xC0044700, event_control, orig[2] & ~3u,
                                 (orig[3] & 0xFFFF) | 0x22000000, orig[4], 0});
        break;
    default:
        break;
    }
    return 0;
}

} // namespace

// Fixed at the first call, so one run never mixes the two throttles. With the switch unset, honest
// labels alone select the decode mode.
bool SubmitLockOnDecode() {
    static const bool on = SubmitLockSwitch() != "gpu" && HonestLabels();
    return on;
}

void WaitGpuIdle() {
    std::unique_lock lock{m_wait_idle};
    if (!submission_lock) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    cv_lock.wait(lock, [] { return !submission_lock; });
    ZovStats::gnm_frame_waits += 1;
    ZovStats::gnm_frame_wait_ns += NanosecondsSince(start);
}

// The caller must hold m_submit_lock, which protects the counter. With an allowance of 2, a
// frame's first two submissions return at once and the third and later ones wait. Run-ahead skips
// this wait, but sceGnmSubmitDone still waits for the previous frame.
void WaitPreviousFrameAtSubmit() {
    if (RunAhead()) {
        return;
    }
    if (++submits_this_frame > SubmitsAhead()) {
        WaitPreviousFrame();
    }
}

void NoteFramesRetired(u64 frame) {
    ZovTimeline::Note(ZovTimeline::Event::FrameRetired, frame);
    {
        std::scoped_lock lock{m_wait_idle};
        // Taking the maximum means a late or repeated number never moves the count back: 5 after 7
        // leaves 7.
        frames_retired = std::max(frames_retired, frame);
    }
    cv_lock.notify_all();
}

void ReleaseSubmissionLock() {
    {
        // The flag is atomic, yet it is cleared under the mutex: otherwise the change could fall
        // between a waiter's test and its sleep, and the wake-up would be lost.
        std::scoped_lock lock{m_wait_idle};
        submission_lock = false;
    }
    cv_lock.notify_all();
}

// The interrupt id plays no part; the lock is lifted whatever it is.
void ResetSubmissionLock(Platform::InterruptId) {
    ReleaseSubmissionLock();
}

AmdGpu::DriverInterface& DriverHooks() {
    class Hooks final : public AmdGpu::DriverInterface {
    public:
        bool SubmitLockOnDecode() override {
            // The GnmDriver qualifier is needed in these three overrides: the bare name would find
            // the member itself and recurse without end.
            return GnmDriver::SubmitLockOnDecode();
        }
        void ReleaseSubmissionLock() override {
            GnmDriver::ReleaseSubmissionLock();
        }
        void NoteFramesRetired(u64 frame) override {
            GnmDriver::NoteFramesRetired(frame);
        }
    };
    static Hooks hooks;
    return hooks;
}

s32 sceGnmSubmitCommandBuffers(u32 count, u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                               u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes) {
    LOG_DEBUG(kLogClass, "called");
    if (dcb_gpu_addrs == nullptr || dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(kLogClass, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (const std::string error =
            SubmitError("sceGnmSubmitCommandBuffers", count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                        ccb_gpu_addrs, ccb_sizes_in_bytes);
        !error.empty()) {
        LOG_ERROR(kLogClass, "{}", error);
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    // Taken only after validation, so a refused request returns without waiting behind other
    // submissions.
    std::scoped_lock lock{m_submit_lock};
    const bool decode_mode = SubmitLockOnDecode();
    // The GPU-idle mode waits before queuing, the decode mode after it.
    if (!decode_mode) {
        WaitGpuIdle();
    }
    PerformSubmit(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
    if (decode_mode) {
        WaitPreviousFrameAtSubmit();
    }
    return 0;
}

// The workload id is ignored.
s32 sceGnmSubmitCommandBuffersForWorkload(u32 /*workload*/, u32 count, u32* dcb_gpu_addrs[],
                                          u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
                                          u32* ccb_sizes_in_bytes) {
    return sceGnmSubmitCommandBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                                      ccb_sizes_in_bytes);
}

s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                                      u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes,
                                      u32 vo_handle, u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(kLogClass, "called [buf = {}]", buf_idx);
    // Without a buffer there is no placeholder to turn into the flip.
    if (count == 0) {
        LOG_ERROR(kLogClass, "A flip needs at least one draw command buffer");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (dcb_gpu_addrs == nullptr) {
        LOG_ERROR(kLogClass, "dcbGpuAddrs must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(kLogClass, "dcbSizesInBytes must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (const std::string error =
            SubmitError("sceGnmSubmitAndFlipCommandBuffers", count, dcb_gpu_addrs,
                        dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
        !error.empty()) {
        LOG_ERROR(kLogClass, "{}", error);
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    // The size is read only now because SubmitError has shown the array to be readable.
    const u32 last_dwords = dcb_sizes_in_bytes[count - 1] >> 2;
    if (last_dwords < kFlipPlaceholderDwords) {
        LOG_ERROR(kLogClass, "The last draw command buffer ({} bytes) cannot hold the flip request",
                  dcb_sizes_in_bytes[count - 1]);
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    // Counts back from the end of the buffer: 1024 bytes are 256 dwords, so the placeholder starts
    // at dword 192. The size test above keeps the pointer from landing before the buffer.
    u32* placeholder = dcb_gpu_addrs[count - 1] + last_dwords - kFlipPlaceholderDwords;
    // SubmitError tested the buffer for reading only, while the patch writes these 256 bytes.
    if (!runtime_guest_check("sceGnmSubmitAndFlipCommandBuffers", placeholder,
                             kFlipPlaceholderDwords * 4, GuestAccess::Write)) {
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }

    std::scoped_lock lock{m_submit_lock};
    const bool decode_mode = SubmitLockOnDecode();
    if (!decode_mode) {
        WaitGpuIdle();
    }
    // Must come before PerformSubmit, so that the packets are in place when the buffer is queued.
    // A refused flip returns with nothing queued.
    if (const s32 result = PatchFlipRequest(placeholder, vo_handle, buf_idx, flip_mode, flip_arg);
        result != 0) {
        return result;
    }
    PerformSubmit(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
    if (decode_mode) {
        WaitPreviousFrameAtSubmit();
    }
    return 0;
}

s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32 /*workload*/, u32 count,
                                                 u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                                                 u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes,
                                                 u32 vo_handle, u32 buf_idx, u32 flip_mode,
                                                 s64 flip_arg) {
    return sceGnmSubmitAndFlipCommandBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                             ccb_gpu_addrs, ccb_sizes_in_bytes, vo_handle, buf_idx,
                                             flip_mode, flip_arg);
}

s32 sceGnmSubmitDone() {
    ZovStats::submit_done_calls += 1;
    {
        // Released again before m_submit_lock is taken, which keeps the lock order. The noted
        // number is the one this frame receives below, unless another thread ends a frame first.
        std::scoped_lock wait_lock{m_wait_idle};
        ZovTimeline::Note(ZovTimeline::Event::GuestSubmitDone, frames_submitted + 1);
    }
    LOG_DEBUG(kLogClass, "called");
    std::scoped_lock lock{m_submit_lock};
    u64 frame_end = 0;
    if (SubmitLockOnDecode()) {
        // Must come before the increment: ending frame 6 waits for frame 5. After the increment it
        // would wait for frame 6 itself, whose end is announced only further down.
        WaitPreviousFrame();
        submits_this_frame = 0;
        std::scoped_lock wait_lock{m_wait_idle};
        frame_end = ++frames_submitted;
    } else {
        WaitGpuIdle();
        // Held across the idle test and the store, so a ReleaseSubmissionLock arriving between
        // them has to wait and then clears the flag, instead of being overwritten by it.
        std::scoped_lock wait_lock{m_wait_idle};
        if (!liverpool->IsGpuIdle()) {
            submission_lock = true;
        }
        ++frames_submitted;
    }
    // Carries the frame's number in the decode mode and 0 in the GPU-idle mode. m_wait_idle is no
    // longer held here, but m_submit_lock is.
    liverpool->NoteSubmitDone(frame_end);
    send_init_packet = false;
    return 0;
}

s32 sceGnmAreSubmitsAllowed() {
    LOG_TRACE(kLogClass, "called");
    // Relaxed order is enough because the answer depends on this flag alone. Only the GPU-idle
    // mode sets the flag, so in the decode mode the answer stays 1.
    const bool locked = submission_lock.load(std::memory_order_relaxed);
    ZovStats::submits_allowed_queries += 1;
    if (locked) {
        ZovStats::submits_refused += 1;
    }
    return locked ? 0 : 1;
}

} // namespace Libraries::GnmDriver
