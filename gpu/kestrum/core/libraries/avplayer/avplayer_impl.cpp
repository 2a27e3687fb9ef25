/*
 * Stands between the game's callbacks and the playback state machine. The constructor keeps two
 * copies of the init data: the game's own, and one whose memory and file callbacks are static
 * trampolines with this player as their object. The state machine is built on the second, so its
 * allocations and file reads come back here, where a trampoline takes the real callback and object
 * from the first. Most other methods simply forward to m_state.
 */
#include "core/libraries/avplayer/avplayer_impl.h"

#include "common/logging/log.h"

namespace Libraries::AvPlayer {

// Must stay equal to ORBIS_AVPLAYER_ERROR_OPERATION_FAILED in avplayer.h, because
// sceAvPlayerAddSource returns this result to the game unchanged.
constexpr s32 kErrorOperationFailed = static_cast<s32>(0x806A0002);
constexpr s32 kErrorNotSupported = static_cast<s32>(0x806A0004);

// handle is the AvPlayer that StubInitData put in object_ptr; the game's callback receives the
// game's own object instead. There is no null test, as the init entries refuse a record with a
// missing allocator.
void* AvPlayer::Allocate(void* handle, u32 alignment, u32 size) {
    const auto& memory = static_cast<AvPlayer*>(handle)->m_init_data_original.memory_replacement;
    return memory.allocate(memory.object_ptr, alignment, size);
}

void AvPlayer::Deallocate(void* handle, void* memory_ptr) {
    const auto& memory = static_cast<AvPlayer*>(handle)->m_init_data_original.memory_replacement;
    memory.deallocate(memory.object_ptr, memory_ptr);
}

void* AvPlayer::AllocateTexture(void* handle, u32 alignment, u32 size) {
    const auto& memory = static_cast<AvPlayer*>(handle)->m_init_data_original.memory_replacement;
    return memory.allocate_texture(memory.object_ptr, alignment, size);
}

void AvPlayer::DeallocateTexture(void* handle, void* memory_ptr) {
    const auto& memory = static_cast<AvPlayer*>(handle)->m_init_data_original.memory_replacement;
    memory.deallocate_texture(memory.object_ptr, memory_ptr);
}

// The file trampolines hold m_file_io_mutex for the whole callback, so the game sees one file call
// at a time per player. The memory trampolines take no lock.
s32 AvPlayer::OpenFile(void* handle, const char* filename) {
    auto* self = static_cast<AvPlayer*>(handle);
    std::scoped_lock lock{self->m_file_io_mutex};
    const auto& file = self->m_init_data_original.file_replacement;
    return file.open(file.object_ptr, filename);
}

s32 AvPlayer::CloseFile(void* handle) {
    auto* self = static_cast<AvPlayer*>(handle);
    std::scoped_lock lock{self->m_file_io_mutex};
    const auto& file = self->m_init_data_original.file_replacement;
    return file.close(file.object_ptr);
}

s32 AvPlayer::ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length) {
    auto* self = static_cast<AvPlayer*>(handle);
    std::scoped_lock lock{self->m_file_io_mutex};
    const auto& file = self->m_init_data_original.file_replacement;
    return file.read_offset(file.object_ptr, buffer, position, length);
}

u64 AvPlayer::SizeFile(void* handle) {
    auto* self = static_cast<AvPlayer*>(handle);
    std::scoped_lock lock{self->m_file_io_mutex};
    const auto& file = self->m_init_data_original.file_replacement;
    return file.size(file.object_ptr);
}

// Runs while the members are still being constructed, so it reads only its argument and uses this
// merely as an address to store. The event callback is copied through unchanged.
AvPlayerInitData AvPlayer::StubInitData(const AvPlayerInitData& data) {
    AvPlayerInitData result = data;
    result.memory_replacement = {this, &Allocate, &Deallocate, &AllocateTexture,
                                 &DeallocateTexture};
    const auto& file = data.file_replacement;
    // All or nothing: if only size is missing, open, close and read_offset are dropped too, so
    // later code never meets a partial set.
    if (file.open && file.close && file.read_offset && file.size) {
        result.file_replacement = {this, &OpenFile, &CloseFile, &ReadOffsetFile, &SizeFile};
    } else {
        result.file_replacement = {};
    }
    return result;
}

// Members initialise in declaration order, m_init_data before m_init_data_original, which is why
// StubInitData is given the argument. m_state comes last and is therefore destroyed first, while
// the callback records and the mutex it may still need exist.
AvPlayer::AvPlayer(const AvPlayerInitData& data)
    : m_init_data(StubInitData(data)), m_init_data_original(data),
      m_state(std::make_unique<AvPlayerState>(m_init_data)) {}

void AvPlayer::Close(AvPlayer* player) {
    // On these threads a direct delete would destroy the state machine beneath the call still on
    // the stack, so the delete is handed over to run later.
    if (player->m_state->IsControllerThread() || player->m_state->IsDeliveringThread()) {
        player->m_state->DeferDestruction([player] { delete player; });
        return;
    }
    delete player;
}

void AvPlayer::PostInit(const AvPlayerPostInitData& data) {
    m_state->PostInit(data);
}

s32 AvPlayer::AddSource(std::string_view path) {
    return AddSourceEx(path, AvPlayerSourceType::Unknown);
}

s32 AvPlayer::AddSourceEx(std::string_view path, AvPlayerSourceType source_type) {
    // Unknown with "a.m3u8" becomes Hls and is refused below; a caller that states Hls itself is
    // refused whatever the path.
    if (source_type == AvPlayerSourceType::Unknown) {
        source_type = GetSourceType(path);
    }
    if (source_type == AvPlayerSourceType::Hls) {
        LOG_ERROR("Lib.AvPlayer", "HTTP Live Streaming is not implemented");
        return kErrorNotSupported;
    }
    return m_state->AddSource(path, GetSourceType(path)) ? 0 : kErrorOperationFailed;
}

// A negative count is passed on as it is; sceAvPlayerStreamCount turns it into an error code.
s32 AvPlayer::GetStreamCount() {
    return m_state->GetStreamCount();
}

bool AvPlayer::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    return m_state->GetStreamInfo(stream_index, info);
}

bool AvPlayer::EnableStream(u32 stream_index) {
    return m_state->EnableStream(stream_index);
}

bool AvPlayer::Start() {
    return m_state->Start();
}

bool AvPlayer::Pause() {
    return m_state->Pause();
}

bool AvPlayer::Resume() {
    return m_state->Resume();
}

bool AvPlayer::Stop() {
    return m_state->Stop();
}

void AvPlayer::SetAvSyncMode(AvPlayerAvSyncMode sync_mode) {
    m_state->SetAvSyncMode(sync_mode);
}

bool AvPlayer::SetLooping(bool is_looping) {
    return m_state->SetLooping(is_looping);
}

bool AvPlayer::GetVideoData(AvPlayerFrameInfo& video_info) {
    return m_state->GetVideoData(video_info);
}

// Chosen by the record type alone, which is how sceAvPlayerGetVideoDataEx reaches the extended
// form.
bool AvPlayer::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    return m_state->GetVideoData(video_info);
}

bool AvPlayer::GetAudioData(AvPlayerFrameInfo& audio_info) {
    return m_state->GetAudioData(audio_info);
}

bool AvPlayer::IsActive() {
    return m_state->IsActive();
}

u64 AvPlayer::CurrentTime() {
    return m_state->CurrentTime();
}

} // namespace Libraries::AvPlayer
