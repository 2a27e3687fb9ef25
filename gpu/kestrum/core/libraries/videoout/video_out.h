#pragma once

// The video-out entries that the GPU driver library calls directly.

#include "common/types.h"

namespace Libraries::VideoOut {

inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS = static_cast<s32>(0x80290002);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE = static_cast<s32>(0x8029000B);

// Stores the address of the port's 16 buffer labels; returns 16.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr);

} // namespace Libraries::VideoOut
