/*
 * Declares the binary interface between the game and the video-out library: result codes, records
 * laid out byte for byte, event ids and entry points. A game opens the main bus for a handle,
 * fills a buffer attribute, registers its buffers with it and submits flips by buffer index. It
 * follows progress by polling the status records, waiting for a vblank or adding events to a
 * kernel queue. The records are read and written directly in game memory, so their sizes and
 * offsets must not change; the static_asserts hold them in place.
 */
#pragma once

// The guest records and entries of the video-out library.

#include <cstddef>

#include "common/types.h"
#include "core/libraries/videoout/buffer.h"

namespace Libraries::Kernel {
// A forward declaration is enough, as the entries here only take pointers to it.
struct OrbisKernelEvent;
}

namespace Libraries::VideoOut {

inline constexpr s32 ORBIS_OK = 0;
// The errors have the top bit set and so are negative as s32: 0x80290001 is -2144796671. Entries
// that return a handle, a count or an id on success depend on this.
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE = static_cast<s32>(0x80290001);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS = static_cast<s32>(0x80290002);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH = static_cast<s32>(0x80290004);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE = static_cast<s32>(0x80290007);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO = static_cast<s32>(0x80290008);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY = static_cast<s32>(0x80290009);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX = static_cast<s32>(0x8029000A);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE = static_cast<s32>(0x8029000B);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE = static_cast<s32>(0x8029000C);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT = static_cast<s32>(0x8029000D);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT = static_cast<s32>(0x8029000F);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED = static_cast<s32>(0x80290010);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL = static_cast<s32>(0x80290012);

inline constexpr s32 SCE_VIDEO_OUT_BUS_TYPE_MAIN = 0;
inline constexpr u64 SCE_VIDEO_OUT_REFRESH_RATE_59_94HZ = 3;
// A single bit, to be OR-ed into the capability field.
inline constexpr u64 ORBIS_VIDEO_OUT_DEVICE_CAPABILITY_BT2020_PQ = 0x80;

struct SceVideoOutResolutionStatus {
    s32 full_width;
    s32 full_height;
    s32 pane_width;
    s32 pane_height;
    u64 refresh_rate;
    float screen_size_in_inch;
    u16 flags;
    u16 reserved0;
    u32 reserved1[3];
};
// The declared members end at byte 44; the 8-byte alignment of refresh_rate rounds the size up to
// 48.
static_assert(sizeof(SceVideoOutResolutionStatus) == 48);
static_assert(offsetof(SceVideoOutResolutionStatus, refresh_rate) == 16 &&
              offsetof(SceVideoOutResolutionStatus, screen_size_in_inch) == 24 &&
              offsetof(SceVideoOutResolutionStatus, flags) == 28 &&
              offsetof(SceVideoOutResolutionStatus, reserved1) == 32);

struct FlipStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    s64 flip_arg;
    u64 submit_tsc;
    u64 reserved0;
    s32 gc_queue_num;
    // Also what sceVideoOutIsFlipPending returns.
    s32 flip_pending_num;
    s32 current_buffer;
    u32 reserved1;
};
static_assert(sizeof(FlipStatus) == 64);
static_assert(offsetof(FlipStatus, flip_arg) == 24 && offsetof(FlipStatus, gc_queue_num) == 48 &&
              offsetof(FlipStatus, current_buffer) == 56);

struct SceVideoOutVblankStatus {
    // sceVideoOutWaitVblank returns once this differs from its value on entry.
    u64 count;
    u64 process_time;
    u64 tsc;
    u64 reserved[1];
    u8 flags;
    // Spells out the bytes up to 40 that alignment would add anyway, making them part of the
    // record.
    u8 pad1[7];
};
static_assert(sizeof(SceVideoOutVblankStatus) == 40);
static_assert(offsetof(SceVideoOutVblankStatus, flags) == 32);

struct SceVideoOutColorSettings {
    // sceVideoOutColorSettingsSetGamma accepts 0.1 to 2.0 inclusive.
    float gamma;
    u32 reserved[3];
};
static_assert(sizeof(SceVideoOutColorSettings) == 16);

struct SceVideoOutDeviceCapabilityInfo {
    u64 capability;
};
static_assert(sizeof(SceVideoOutDeviceCapabilityInfo) == 8);

struct Mode {
    // The byte count the caller gave sceVideoOutModeSetAny_, which need not equal sizeof(Mode).
    u32 size;
    u8 encoding;
    u8 range;
    // 0xFF turns HDR off and 12 turns it on if the game supports it; other values are refused.
    u8 colorimetry;
    u8 depth;
    u64 refresh_rate;
    u64 resolution;
    u8 reserved[8];
};
static_assert(sizeof(Mode) == 32);
static_assert(offsetof(Mode, colorimetry) == 6 && offsetof(Mode, refresh_rate) == 8 &&
              offsetof(Mode, resolution) == 16 && offsetof(Mode, reserved) == 24);

// The ids events carry in their ident, and the ones the game is told.
enum class OrbisVideoOutInternalEventId : u16 {
    Flip = 6,
    Vblank = 7,
    SetMode = 81,
    Position = 88,
    PreVblankStart = 89,
    // Reported to the game as plain Vblank, so it has no public id of its own.
    SysVblank = 99,
};
// These are returned directly by sceVideoOutGetEventId, so they must stay non-negative to remain
// distinct from errors.
enum class OrbisVideoOutEventId : s32 {
    Flip = 0,
    Vblank = 1,
    PreVblankStart = 2,
    SetMode = 8,
    Position = 12,
};

using Kernel::OrbisKernelEvent;

// Guest entries.
s32 sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param);
s32 sceVideoOutClose(s32 handle);
s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status);
s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status);
s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status);
s32 sceVideoOutIsFlipPending(s32 handle);
// Blocks the calling thread until the next counted vblank.
s32 sceVideoOutWaitVblank(s32 handle);
s32 sceVideoOutSetFlipRate(s32 handle, s32 rate);
// Stores the address of the port's 16 buffer labels; returns 16.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr);
s32 sceVideoOutAddFlipEvent(s64 eq, s32 handle, void* udata);
s32 sceVideoOutAddVblankEvent(s64 eq, s32 handle, void* udata);
// Takes the same queue and handle that were given when the event was added.
s32 sceVideoOutDeleteFlipEvent(s64 eq, s32 handle);
s32 sceVideoOutDeleteVblankEvent(s64 eq, s32 handle);
s32 sceVideoOutGetEventId(const OrbisKernelEvent* ev);
s32 sceVideoOutGetEventData(const OrbisKernelEvent* ev, s64* data);
s32 sceVideoOutGetEventCount(const OrbisKernelEvent* ev);
s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, float gamma);
s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings);
s32 sceVideoOutGetDeviceCapabilityInfo(s32 handle, SceVideoOutDeviceCapabilityInfo* info);
void sceVideoOutModeSetAny_(Mode* mode, u32 size);
s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode, const void* options,
                                    u32 size_mode, u32 size_options);
s32 sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom);

void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixel_format,
                                   u32 tiling_mode, u32 aspect_ratio, u32 width, u32 height,
                                   u32 pitch_in_pixel);
// The addresses array must hold buffer_num pointers, and one attribute describes them all.
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, void* const* addresses,
                               s32 buffer_num, const BufferAttribute* attribute);
s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index);
s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const BufferAttribute* attribute);

// buffer_index is a registered slot or -1 for none; flip_arg goes to the driver with the flip.
s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg);
// Called by the GPU driver library: arms a flip of buffer buf_id for the
// next flip interrupt.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buf_id, u32 mode, s64 flip_arg, void** unk);

} // namespace Libraries::VideoOut
