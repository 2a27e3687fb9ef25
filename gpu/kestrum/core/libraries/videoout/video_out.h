#pragma once

// The video-out entries that the GPU driver library calls directly.

#include "common/types.h"

namespace Libraries::VideoOut {

inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS = static_cast<s32>(0x80290002);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX = static_cast<s32>(0x8029000A);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE = static_cast<s32>(0x8029000B);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL = static_cast<s32>(0x80290012);

// Stores the address of the port's 16 buffer labels; returns 16.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr);
// Arms a flip of buffer buf_id for the next flip interrupt.
s32 sceVideoOutSubmitEopFlip(s32 handle, s32 buf_id, u32 flip_mode, s64 flip_arg,
                             void** unk);

} // namespace Libraries::VideoOut
