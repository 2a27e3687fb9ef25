/*
 * Implements the calls a guest game makes to drive a video player. sceAvPlayerInit or
 * sceAvPlayerInitEx builds an AvPlayer and registers it in a locked table, and the game receives a
 * number in the shape of a pointer. Later calls that take a handle look that number up, check the
 * guest records passed with it, forward to the object and turn its answer into a guest result.
 * sceAvPlayerClose takes the number out of the table before the player is destroyed, so a second
 * close finds nothing.
 */
#include "core/libraries/avplayer/avplayer.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "runtime_guest_pointer.h"

namespace Libraries::AvPlayer {
namespace {

constexpr const char* kLog = "Lib.AvPlayer";
// A file name is read up to its terminator, and no further than this.
constexpr u64 kLongestPath = 4096;

// All four callbacks are required because AvPlayer's trampolines call them without a null test.
// object_ptr is not tested, since it is only handed back to the game.
bool HasAllocators(const AvPlayerMemAllocator& memory) {
    if (memory.allocate && memory.deallocate && memory.allocate_texture &&
        memory.deallocate_texture) {
        return true;
    }
    LOG_ERROR(kLog, "All allocators are required for AvPlayer Initialisation.");
    return false;
}

// A record the entry reads or fills: null keeps the entry's own answer.
template <typename T>
bool Readable(const char* entry, const T* record) {
    // Null passes here, so an entry that cannot do without the record tests for null itself before
    // it calls this.
    return record == nullptr || runtime_guest_check_object(entry, record);
}
template <typename T>
bool Writable(const char* entry, T* record) {
    return record == nullptr || runtime_guest_check_out(entry, record);
}

// Reports a refusal by the player itself; a bad handle or record is answered with INVALID_PARAMS
// before the player is reached.
s32 ResultOf(bool success) {
    return success ? 0 : ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
}

// The handles the game holds are ids, never object addresses: a closed or
// made-up handle is refused instead of being dereferenced or freed twice.
std::mutex handles_mutex;
// Guarded by handles_mutex, as is next_handle. The map holds plain pointers, so erasing an entry
// does not destroy its player.
std::unordered_map<u64, AvPlayer*> players;
// Starts at 1 so that no id equals the null handle sceAvPlayerInit returns on failure. It only
// counts up: after player 1 is closed the next one gets 2, so a stale handle does not reach a
// newer player.
u64 next_handle = 1;

AvPlayerHandle Register(AvPlayer* player) {
    std::scoped_lock lock{handles_mutex};
    const u64 id = next_handle++;
    players.emplace(id, player);
    return reinterpret_cast<AvPlayerHandle>(id);
}

// Null and unknown ids both miss in the map and give nullptr. The lock is released before the
// caller uses the player, so a game callback that runs during that use can enter this library
// again without blocking on this non-recursive mutex.
AvPlayer* Find(AvPlayerHandle handle) {
    std::scoped_lock lock{handles_mutex};
    const auto found = players.find(reinterpret_cast<u64>(handle));
    return found != players.end() ? found->second : nullptr;
}

// Lookup and erase happen under one lock, so of two simultaneous closes of the same id one gets
// the pointer and the other gets nullptr.
AvPlayer* Unregister(AvPlayerHandle handle) {
    std::scoped_lock lock{handles_mutex};
    const auto found = players.find(reinterpret_cast<u64>(handle));
    if (found == players.end()) {
        return nullptr;
    }
    AvPlayer* player = found->second;
    players.erase(found);
    return player;
}

} // namespace

s32 sceAvPlayerAddSource(AvPlayerHandle handle, const char* filename) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "filename = {}", filename ? filename : "(null)");
    // The order matters: the null test comes before the guest memory check, and that check comes
    // before strnlen reads the string.
    if (!player || !filename ||
        !runtime_guest_check_string("sceAvPlayerAddSource", filename, kLongestPath)) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // strnlen stops at kLongestPath even if it meets no terminator. Passing Unknown makes the
    // player judge the type by the file extension.
    return player->AddSourceEx(std::string_view(filename, strnlen(filename, kLongestPath)),
                               AvPlayerSourceType::Unknown);
}

s32 sceAvPlayerAddSourceEx(AvPlayerHandle handle, AvPlayerUriType uri_type,
                           AvPlayerSourceDetails* source_details) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    // The record is checked before its uri fields are read. A null name is accepted only with
    // length 0; null with length 5 is refused, because the view built below would run past the
    // empty literal that replaces it.
    if (!player || uri_type != AvPlayerUriType::Source || !source_details ||
        !Readable("sceAvPlayerAddSourceEx", source_details) ||
        (!source_details->uri.name && source_details->uri.length != 0) ||
        !runtime_guest_check("sceAvPlayerAddSourceEx", source_details->uri.name,
                             source_details->uri.length, GuestAccess::Read)) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // The name is counted rather than terminated, so length alone bounds the view.
    const std::string_view path(source_details->uri.name ? source_details->uri.name : "",
                                source_details->uri.length);
    return player->AddSourceEx(path, source_details->source_type);
}

s32 sceAvPlayerChangeStream() {
    LOG_ERROR(kLog, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerClose(AvPlayerHandle handle) {
    LOG_TRACE(kLog, "called");
    // The id leaves the table first, so later calls already fail to find the player, even when
    // AvPlayer::Close puts off the actual destruction.
    AvPlayer* const player = Unregister(handle);
    if (!player) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    AvPlayer::Close(player);
    return 0;
}

u64 sceAvPlayerCurrentTime(AvPlayerHandle handle) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    if (!player) {
        // The code is widened with its sign: 0x806A0001 becomes 0xFFFFFFFF806A0001, so the low 32
        // bits still hold the error.
        return static_cast<u64>(static_cast<s64>(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS));
    }
    return player->CurrentTime();
}

s32 sceAvPlayerDisableStream(AvPlayerHandle handle, u32 stream_id) {
    AvPlayer* const player = Find(handle);
    LOG_ERROR(kLog, "(STUBBED) called");
    (void)stream_id;
    return player ? 0 : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerEnableStream(AvPlayerHandle handle, u32 stream_id) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "stream_id = {}", stream_id);
    if (!player) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return ResultOf(player->EnableStream(stream_id));
}

bool sceAvPlayerGetAudioData(AvPlayerHandle handle, AvPlayerFrameInfo* audio_info) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    // Evaluated left to right, so the record is bound to a reference only once it is known to be
    // non-null and writable. A bad argument gives false, as a bool has no room for an error code.
    return player && audio_info && Writable("sceAvPlayerGetAudioData", audio_info) &&
           player->GetAudioData(*audio_info);
}

s32 sceAvPlayerGetStreamInfo(AvPlayerHandle handle, u32 stream_id, AvPlayerStreamInfo* info) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "stream_id = {}", stream_id);
    if (!player || !info || !Writable("sceAvPlayerGetStreamInfo", info)) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return ResultOf(player->GetStreamInfo(stream_id, *info));
}

bool sceAvPlayerGetVideoData(AvPlayerHandle handle, AvPlayerFrameInfo* video_info) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    return player && video_info && Writable("sceAvPlayerGetVideoData", video_info) &&
           player->GetVideoData(*video_info);
}

bool sceAvPlayerGetVideoDataEx(AvPlayerHandle handle, AvPlayerFrameInfoEx* video_info) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    // The record's type selects the AvPlayerFrameInfoEx overload of GetVideoData.
    return player && video_info && Writable("sceAvPlayerGetVideoDataEx", video_info) &&
           player->GetVideoData(*video_info);
}

AvPlayerHandle sceAvPlayerInit(AvPlayerInitData* data) {
    LOG_TRACE(kLog, "called");
    // The allocators sit inside the record, so they are looked at only after it has passed
    // Readable. Every refusal gives the null handle.
    if (!data || !Readable("sceAvPlayerInit", data) || !HasAllocators(data->memory_replacement)) {
        return nullptr;
    }
    // The constructor copies the record, so the game's own need not outlive this call.
    return Register(new AvPlayer(*data));
}

s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* data, AvPlayerHandle* out_handle) {
    LOG_TRACE(kLog, "called");
    // On refusal out_handle is left unwritten, and the game learns of the failure from the return
    // value alone.
    if (!data || !out_handle || !Readable("sceAvPlayerInitEx", data) ||
        !Writable("sceAvPlayerInitEx", out_handle) || !HasAllocators(data->memory_replacement)) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // AvPlayer accepts only the shorter record, so the shared settings are moved over one by one;
    // fields not assigned here stay zero from the braces.
    AvPlayerInitData converted{};
    converted.memory_replacement = data->memory_replacement;
    converted.file_replacement = data->file_replacement;
    converted.event_replacement = data->event_replacement;
    converted.default_language = data->default_language;
    converted.num_output_video_framebuffers = data->num_output_video_framebuffers;
    converted.auto_start = data->auto_start;
    *out_handle = Register(new AvPlayer(converted));
    return 0;
}

bool sceAvPlayerIsActive(AvPlayerHandle handle) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    return player && player->IsActive();
}

s32 sceAvPlayerJumpToTime(AvPlayerHandle handle, u64 time) {
    AvPlayer* const player = Find(handle);
    LOG_ERROR(kLog, "(STUBBED) called, time (msec) = {}", time);
    return player ? 0 : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerPause(AvPlayerHandle handle) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    return player ? ResultOf(player->Pause()) : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerPostInit(AvPlayerHandle handle, AvPlayerPostInitData* data) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    if (!player || !data || !Readable("sceAvPlayerPostInit", data)) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    player->PostInit(*data);
    return 0;
}

s32 sceAvPlayerResume(AvPlayerHandle handle) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    return player ? ResultOf(player->Resume()) : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerSetAvSyncMode(AvPlayerHandle handle, AvPlayerAvSyncMode sync_type) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    if (!player) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // SetAvSyncMode gives no result, so a known handle is enough for success.
    player->SetAvSyncMode(sync_type);
    return 0;
}

s32 sceAvPlayerSetLogCallback(AvPlayerLogCallback, void*) {
    LOG_ERROR(kLog, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerSetLooping(AvPlayerHandle handle, bool loop_flag) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called, looping = {}", loop_flag);
    return player ? ResultOf(player->SetLooping(loop_flag)) : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerSetTrickSpeed(AvPlayerHandle handle, s32 trick_speed) {
    AvPlayer* const player = Find(handle);
    LOG_ERROR(kLog, "(STUBBED) called speed = {}", trick_speed);
    return player ? 0 : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerStart(AvPlayerHandle handle) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    return player ? ResultOf(player->Start()) : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerStop(AvPlayerHandle handle) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    return player ? ResultOf(player->Stop()) : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerStreamCount(AvPlayerHandle handle) {
    AvPlayer* const player = Find(handle);
    LOG_TRACE(kLog, "called");
    if (!player) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // A negative count is the player's sign of failure; 0 is passed on as a valid count.
    const s32 count = player->GetStreamCount();
    return count < 0 ? ORBIS_AVPLAYER_ERROR_OPERATION_FAILED : count;
}

s32 sceAvPlayerVprintf(const char*, va_list) {
    LOG_ERROR(kLog, "(STUBBED) called");
    return 0;
}

} // namespace Libraries::AvPlayer
