// Stand-in for the video-out library until it is built: only the main port
// (handle 1) exists, with labels that nothing flips.

#include "core/libraries/videoout/video_out.h"
#include "core/libraries/videoout/video_out_port.h"

namespace Libraries::VideoOut {

namespace {

VideoOutPort main_port;

} // namespace

s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr) {
    if (label_addr == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (handle != 1) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *label_addr = reinterpret_cast<u64>(main_port.buffer_labels.data());
    return static_cast<s32>(main_port.buffer_labels.size());
}

} // namespace Libraries::VideoOut
