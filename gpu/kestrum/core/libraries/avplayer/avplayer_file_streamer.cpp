/*
 * Feeds FFmpeg from a movie that is reached through the game's callbacks. Init opens the file,
 * records its size and builds an AVIOContext that carries the streamer as its opaque pointer;
 * FFmpeg then pulls data through ReadPacket and moves with Seek. Both work on m_position, because
 * the game's read callback takes an explicit offset.
 */
#include "core/libraries/avplayer/avplayer_file_streamer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace Libraries::AvPlayer {

constexpr int kBufferSize = 4096;

AvPlayerFileStreamer::AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement)
    : m_file_replacement(file_replacement) {}

AvPlayerFileStreamer::~AvPlayerFileStreamer() {
    if (m_avio_context) {
        // avio_context_free does not free the buffer. It is reached through the context because
        // FFmpeg may have replaced the one Init allocated.
        av_freep(&m_avio_context->buffer);
    }
    avio_context_free(&m_avio_context);
    if (m_file_replacement.close && m_fd >= 0) {
        m_file_replacement.close(m_file_replacement.object_ptr);
    }
}

bool AvPlayerFileStreamer::Init(std::string_view path) {
    const std::string name(path);
    m_fd = m_file_replacement.open(m_file_replacement.object_ptr, name.c_str());
    if (m_fd < 0) {
        return false;
    }
    m_file_size = m_file_replacement.size(m_file_replacement.object_ptr);
    auto* buffer = static_cast<u8*>(av_malloc(kBufferSize));
    // A failure from here on leaves the file open; m_fd is already set, so the destructor closes
    // it.
    if (!buffer) {
        return false;
    }
    m_avio_context = avio_alloc_context(buffer, kBufferSize, 0, this, &ReadPacket, nullptr, &Seek);
    if (!m_avio_context) {
        av_free(buffer);
        return false;
    }
    return true;
}

void AvPlayerFileStreamer::Reset() {
    m_position = 0;
}

int AvPlayerFileStreamer::ReadPacket(void* opaque, u8* buffer, int size) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    // Also keeps the subtraction below from wrapping.
    if (self->m_position >= self->m_file_size) {
        return AVERROR_EOF;
    }
    const u64 wanted = std::max(size, 0);
    // With a 10000-byte file at position 8192, a request for 4096 bytes becomes 1808.
    const u32 length = static_cast<u32>(std::min(wanted, self->m_file_size - self->m_position));
    const s32 read = self->m_file_replacement.read_offset(self->m_file_replacement.object_ptr,
                                                         buffer, self->m_position, length);
    // The game's result is outside input: a failure or more than asked for
    // must not move the position past what was read.
    if (read < 0 || static_cast<u32>(read) > length) {
        return AVERROR(EIO);
    }
    // FFmpeg expects an explicit end-of-file code, not a count of 0.
    if (read == 0 && length > 0) {
        return AVERROR_EOF;
    }
    self->m_position += read;
    return read;
}

s64 AvPlayerFileStreamer::Seek(void* opaque, s64 offset, int whence) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    // A size query must leave the position alone.
    if (whence & AVSEEK_SIZE) {
        return static_cast<s64>(self->m_file_size);
    }
    s64 base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = static_cast<s64>(self->m_position);
        break;
    case SEEK_END:
        base = static_cast<s64>(self->m_file_size);
        break;
    default:
        return -1;
    }
    const s64 size = static_cast<s64>(std::min<u64>(self->m_file_size, INT64_MAX));
    s64 target = 0;
    if (__builtin_add_overflow(base, offset, &target)) {
        target = offset < 0 ? 0 : size;
    }
    // In a 1000-byte file, SEEK_END with -100 gives 900, and SEEK_SET with 5000 gives 1000, where
    // the next read reports the end.
    self->m_position = static_cast<u64>(std::clamp<s64>(target, 0, size));
    return static_cast<s64>(self->m_position);
}

} // namespace Libraries::AvPlayer
