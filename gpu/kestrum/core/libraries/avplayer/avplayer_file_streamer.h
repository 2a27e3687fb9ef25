/*
 * Separates a byte source that hands out an AVIOContext from its implementation over the game's
 * callbacks, whose static functions FFmpeg calls with the object as opaque.
 */
#pragma once

// Reads the movie through the game's file callbacks as an FFmpeg I/O context.

#include <string_view>

#include "core/libraries/avplayer/avplayer_records.h"

// Declared at global scope to match FFmpeg's C type without including its headers.
struct AVIOContext;

namespace Libraries::AvPlayer {

class IDataStreamer {
public:
    virtual ~IDataStreamer() = default;
    virtual bool Init(std::string_view path) = 0;
    virtual void Reset() = 0;
    virtual AVIOContext* GetContext() = 0;
};

class AvPlayerFileStreamer : public IDataStreamer {
public:
    explicit AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement);
    ~AvPlayerFileStreamer() override;

    bool Init(std::string_view path) override;
    void Reset() override;
    // Null until Init succeeds. The streamer keeps ownership, so the context must not outlive it.
    AVIOContext* GetContext() override {
        return m_avio_context;
    }

    static int ReadPacket(void* opaque, u8* buffer, int size);
    static s64 Seek(void* opaque, s64 offset, int whence);

private:
    AvPlayerFileReplacement m_file_replacement;
    s32 m_fd = -1;
    u64 m_position = 0;
    u64 m_file_size = 0;
    AVIOContext* m_avio_context = nullptr;
};

} // namespace Libraries::AvPlayer
