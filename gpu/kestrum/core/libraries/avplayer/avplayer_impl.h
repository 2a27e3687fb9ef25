#pragma once

// The handle the game holds: the game's init data, the trampolines through
// which the host calls the game's callbacks, and the state machine.

#include <memory>
#include <mutex>
#include <string_view>

#include "core/libraries/avplayer/avplayer_state.h"

namespace Libraries::AvPlayer {

class AvPlayer {
public:
    explicit AvPlayer(const AvPlayerInitData& data);

    void PostInit(const AvPlayerPostInitData& data);
    s32 AddSource(std::string_view path);
    s32 AddSourceEx(std::string_view path, AvPlayerSourceType source_type);
    s32 GetStreamCount();
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 stream_index);
    bool Start();
    bool Pause();
    bool Resume();
    bool Stop();
    void SetAvSyncMode(AvPlayerAvSyncMode sync_mode);
    bool SetLooping(bool is_looping);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);
    bool IsActive();
    u64 CurrentTime();

    // Destroys the player; from a callback on its controller thread the
    // destruction waits until the callback has returned.
    static void Close(AvPlayer* player);

private:
    static void* Allocate(void* handle, u32 alignment, u32 size);
    static void Deallocate(void* handle, void* memory);
    static void* AllocateTexture(void* handle, u32 alignment, u32 size);
    static void DeallocateTexture(void* handle, void* memory);
    static s32 OpenFile(void* handle, const char* filename);
    static s32 CloseFile(void* handle);
    static s32 ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length);
    static u64 SizeFile(void* handle);

    AvPlayerInitData StubInitData(const AvPlayerInitData& data);

    AvPlayerInitData m_init_data{};
    AvPlayerInitData m_init_data_original{};
    std::mutex m_file_io_mutex;
    std::unique_ptr<AvPlayerState> m_state;
};

} // namespace Libraries::AvPlayer
