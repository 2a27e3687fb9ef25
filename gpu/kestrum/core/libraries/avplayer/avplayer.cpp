#include "core/libraries/avplayer/avplayer.h"

#include <cstring>
#include <string_view>

#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_impl.h"

namespace Libraries::AvPlayer {
namespace {

constexpr const char* kLog = "Lib.AvPlayer";

bool HasAllocators(const AvPlayerMemAllocator& memory) {
    if (memory.allocate && memory.deallocate && memory.allocate_texture &&
        memory.deallocate_texture) {
        return true;
    }
    LOG_ERROR(kLog, "All allocators are required for AvPlayer Initialisation.");
    return false;
}

s32 ResultOf(bool success) {
    return success ? 0 : ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
}

} // namespace

s32 sceAvPlayerAddSource(AvPlayerHandle handle, const char* filename) {
    LOG_TRACE(kLog, "filename = {}", filename ? filename : "(null)");
    if (!handle || !filename) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->AddSourceEx(std::string_view(filename, std::strlen(filename)),
                               AvPlayerSourceType::Unknown);
}

s32 sceAvPlayerAddSourceEx(AvPlayerHandle handle, AvPlayerUriType uri_type,
                           AvPlayerSourceDetails* source_details) {
    LOG_TRACE(kLog, "called");
    if (!handle || uri_type != AvPlayerUriType::Source || !source_details ||
        (!source_details->uri.name && source_details->uri.length != 0)) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    const std::string_view path(source_details->uri.name ? source_details->uri.name : "",
                                source_details->uri.length);
    return handle->AddSourceEx(path, source_details->source_type);
}

s32 sceAvPlayerChangeStream() {
    LOG_ERROR(kLog, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerClose(AvPlayerHandle handle) {
    LOG_TRACE(kLog, "called");
    if (!handle) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    AvPlayer::Close(handle);
    return 0;
}

u64 sceAvPlayerCurrentTime(AvPlayerHandle handle) {
    LOG_TRACE(kLog, "called");
    if (!handle) {
        return static_cast<u64>(static_cast<s64>(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS));
    }
    return handle->CurrentTime();
}

s32 sceAvPlayerDisableStream(AvPlayerHandle handle, u32 stream_id) {
    LOG_ERROR(kLog, "(STUBBED) called");
    (void)stream_id;
    return handle ? 0 : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerEnableStream(AvPlayerHandle handle, u32 stream_id) {
    LOG_TRACE(kLog, "stream_id = {}", stream_id);
    if (!handle) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return ResultOf(handle->EnableStream(stream_id));
}

bool sceAvPlayerGetAudioData(AvPlayerHandle handle, AvPlayerFrameInfo* audio_info) {
    LOG_TRACE(kLog, "called");
    return handle && audio_info && handle->GetAudioData(*audio_info);
}

s32 sceAvPlayerGetStreamInfo(AvPlayerHandle handle, u32 stream_id, AvPlayerStreamInfo* info) {
    LOG_TRACE(kLog, "stream_id = {}", stream_id);
    if (!handle || !info) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return ResultOf(handle->GetStreamInfo(stream_id, *info));
}

bool sceAvPlayerGetVideoData(AvPlayerHandle handle, AvPlayerFrameInfo* video_info) {
    LOG_TRACE(kLog, "called");
    return handle && video_info && handle->GetVideoData(*video_info);
}

bool sceAvPlayerGetVideoDataEx(AvPlayerHandle handle, AvPlayerFrameInfoEx* video_info) {
    LOG_TRACE(kLog, "called");
    return handle && video_info && handle->GetVideoData(*video_info);
}

AvPlayerHandle sceAvPlayerInit(AvPlayerInitData* data) {
    LOG_TRACE(kLog, "called");
    if (!data || !HasAllocators(data->memory_replacement)) {
        return nullptr;
    }
    return new AvPlayer(*data);
}

s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* data, AvPlayerHandle* out_handle) {
    LOG_TRACE(kLog, "called");
    if (!data || !out_handle || !HasAllocators(data->memory_replacement)) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    AvPlayerInitData converted{};
    converted.memory_replacement = data->memory_replacement;
    converted.file_replacement = data->file_replacement;
    converted.event_replacement = data->event_replacement;
    converted.default_language = data->default_language;
    converted.num_output_video_framebuffers = data->num_output_video_framebuffers;
    converted.auto_start = data->auto_start;
    *out_handle = new AvPlayer(converted);
    return 0;
}

bool sceAvPlayerIsActive(AvPlayerHandle handle) {
    LOG_TRACE(kLog, "called");
    return handle && handle->IsActive();
}

s32 sceAvPlayerJumpToTime(AvPlayerHandle handle, u64 time) {
    LOG_ERROR(kLog, "(STUBBED) called, time (msec) = {}", time);
    return handle ? 0 : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerPause(AvPlayerHandle handle) {
    LOG_TRACE(kLog, "called");
    return handle ? ResultOf(handle->Pause()) : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerPostInit(AvPlayerHandle handle, AvPlayerPostInitData* data) {
    LOG_TRACE(kLog, "called");
    if (!handle || !data) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    handle->PostInit(*data);
    return 0;
}

s32 sceAvPlayerResume(AvPlayerHandle handle) {
    LOG_TRACE(kLog, "called");
    return handle ? ResultOf(handle->Resume()) : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerSetAvSyncMode(AvPlayerHandle handle, AvPlayerAvSyncMode sync_type) {
    LOG_TRACE(kLog, "called");
    if (!handle) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    handle->SetAvSyncMode(sync_type);
    return 0;
}

s32 sceAvPlayerSetLogCallback(AvPlayerLogCallback, void*) {
    LOG_ERROR(kLog, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerSetLooping(AvPlayerHandle handle, bool loop_flag) {
    LOG_TRACE(kLog, "called, looping = {}", loop_flag);
    return handle ? ResultOf(handle->SetLooping(loop_flag)) : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerSetTrickSpeed(AvPlayerHandle handle, s32 trick_speed) {
    LOG_ERROR(kLog, "(STUBBED) called speed = {}", trick_speed);
    return handle ? 0 : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerStart(AvPlayerHandle handle) {
    LOG_TRACE(kLog, "called");
    return handle ? ResultOf(handle->Start()) : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerStop(AvPlayerHandle handle) {
    LOG_TRACE(kLog, "called");
    return handle ? ResultOf(handle->Stop()) : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerStreamCount(AvPlayerHandle handle) {
    LOG_TRACE(kLog, "called");
    if (!handle) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    const s32 count = handle->GetStreamCount();
    return count < 0 ? ORBIS_AVPLAYER_ERROR_OPERATION_FAILED : count;
}

s32 sceAvPlayerVprintf(const char*, va_list) {
    LOG_ERROR(kLog, "(STUBBED) called");
    return 0;
}

} // namespace Libraries::AvPlayer
