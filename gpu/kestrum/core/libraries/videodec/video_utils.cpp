/*
 * Copies the two planes of a decoded picture into one contiguous buffer, luma first and chroma
 * straight after the padded luma rows. The size function and the copy round width and height
 * alike, so a buffer of the computed size holds both planes.
 */
#include "core/libraries/videodec/video_utils.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

namespace Libraries::Videodec {
namespace {

constexpr u64 Align(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

void CopyPlane(u8* destination, u64 pitch, u64 rows, u64 padded_rows, const u8* source,
               u64 source_stride, u64 width) {
    // A picture one row high has no chroma rows, and the padding below needs a last row to repeat.
    if (rows == 0) {
        return;
    }
    if (width == pitch && source_stride == width) {
        std::memcpy(destination, source, width * rows);
    } else {
        for (u64 row = 0; row < rows; ++row) {
            std::memcpy(destination + row * pitch, source + row * source_stride, width);
        }
    }
    const u8* last = destination + (rows - 1) * pitch;
    for (u64 row = rows; row < padded_rows; ++row) {
        std::memcpy(destination + row * pitch, last, width);
    }
}

} // namespace

// 1920 by 1080 pads to 1920 by 1088 and takes 3,133,440 bytes.
u64 NV12BufferSize(u64 width, u64 height) {
    return Align(width, 64) * Align(height, 16) * 3 / 2;
}

bool CopyNV12Data(u8* destination, u64 destination_size, const AVFrame& frame) {
    // Negative strides, which FFmpeg uses for bottom-up pictures, fail here too.
    if (frame.width <= 0 || frame.height <= 0 || frame.linesize[0] < frame.width ||
        frame.linesize[1] < frame.width) {
        return false;
    }
    const u64 width = frame.width;
    const u64 height = frame.height;
    const u64 pitch = Align(width, 64);
    const u64 rows = Align(height, 16);
    if (destination_size < NV12BufferSize(width, height)) {
        return false;
    }
    CopyPlane(destination, pitch, height, rows, frame.data[0], frame.linesize[0], width);
    CopyPlane(destination + pitch * rows, pitch, height / 2, rows / 2, frame.data[1],
              frame.linesize[1], width);
    return true;
}

} // namespace Libraries::Videodec
