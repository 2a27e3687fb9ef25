#pragma once

// Lays a decoded NV12 picture out the way the game reads video frames.

#include "common/types.h"

struct AVFrame;

namespace Libraries::Videodec {

// Bytes an NV12 picture of this size takes: pitch AlignUp(width, 64), rows
// AlignUp(height, 16), chroma half of the luma plane. 64-bit, so no size
// overflows.
u64 NV12BufferSize(u64 width, u64 height);

// Writes the picture at pitch AlignUp(width, 64); the rows below the picture
// repeat its last row. False, writing nothing, when the destination is
// smaller than NV12BufferSize.
bool CopyNV12Data(u8* destination, u64 destination_size, const AVFrame& frame);

} // namespace Libraries::Videodec
