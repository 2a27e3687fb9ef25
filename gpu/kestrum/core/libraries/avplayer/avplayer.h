/*
 * Declares the functions behind the guest calls and the error codes they return. A handle comes
 * from sceAvPlayerInit or sceAvPlayerInitEx, is passed to the calls that act on that player, and
 * ends with sceAvPlayerClose.
 */
#pragma once

// The guest library libSceAvPlayer: its 26 entries.

#include <cstdarg>

#include "core/libraries/avplayer/avplayer_records.h"

namespace Libraries::AvPlayer {

// Left incomplete here: the handle type is a pointer only in form, its value is an id from the
// table in avplayer.cpp, and it must not be dereferenced.
class AvPlayer;
using AvPlayerHandle = AvPlayer*;

// The cast makes the code negative, 0x806A0001 becoming -2140536831, so sceAvPlayerStreamCount can
// return either a count or an error.
constexpr s32 ORBIS_AVPLAYER_ERROR_INVALID_PARAMS = static_cast<s32>(0x806A0001);
constexpr s32 ORBIS_AVPLAYER_ERROR_OPERATION_FAILED = static_cast<s32>(0x806A0002);
constexpr s32 ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED = static_cast<s32>(0x806A0004);

s32 sceAvPlayerAddSource(AvPlayerHandle handle, const char* filename);
s32 sceAvPlayerAddSourceEx(AvPlayerHandle handle, AvPlayerUriType uri_type,
                           AvPlayerSourceDetails* source_details);
s32 sceAvPlayerChangeStream();
s32 sceAvPlayerClose(AvPlayerHandle handle);
// An unknown handle gives the error code sign-extended to 64 bits, not 0.
u64 sceAvPlayerCurrentTime(AvPlayerHandle handle);
s32 sceAvPlayerDisableStream(AvPlayerHandle handle, u32 stream_id);
s32 sceAvPlayerEnableStream(AvPlayerHandle handle, u32 stream_id);
bool sceAvPlayerGetAudioData(AvPlayerHandle handle, AvPlayerFrameInfo* audio_info);
s32 sceAvPlayerGetStreamInfo(AvPlayerHandle handle, u32 stream_id, AvPlayerStreamInfo* info);
bool sceAvPlayerGetVideoData(AvPlayerHandle handle, AvPlayerFrameInfo* video_info);
bool sceAvPlayerGetVideoDataEx(AvPlayerHandle handle, AvPlayerFrameInfoEx* video_info);
// Failure is a null handle here, whereas sceAvPlayerInitEx returns a code and delivers the handle
// through out_handle.
AvPlayerHandle sceAvPlayerInit(AvPlayerInitData* data);
s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* data, AvPlayerHandle* out_handle);
bool sceAvPlayerIsActive(AvPlayerHandle handle);
s32 sceAvPlayerJumpToTime(AvPlayerHandle handle, u64 time);
s32 sceAvPlayerPause(AvPlayerHandle handle);
s32 sceAvPlayerPostInit(AvPlayerHandle handle, AvPlayerPostInitData* data);
s32 sceAvPlayerResume(AvPlayerHandle handle);
s32 sceAvPlayerSetAvSyncMode(AvPlayerHandle handle, AvPlayerAvSyncMode sync_type);
using AvPlayerLogCallback = int (*)(void* object, const char* format, va_list args);
s32 sceAvPlayerSetLogCallback(AvPlayerLogCallback log_callback, void* user_data);
s32 sceAvPlayerSetLooping(AvPlayerHandle handle, bool loop_flag);
s32 sceAvPlayerSetTrickSpeed(AvPlayerHandle handle, s32 trick_speed);
s32 sceAvPlayerStart(AvPlayerHandle handle);
s32 sceAvPlayerStop(AvPlayerHandle handle);
s32 sceAvPlayerStreamCount(AvPlayerHandle handle);
s32 sceAvPlayerVprintf(const char* format, va_list args);

} // namespace Libraries::AvPlayer
