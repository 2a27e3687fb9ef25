/*
 * Fixes the binary shape of what the game and the player exchange: setup records go in through the
 * init, post-init and add-source calls, and stream and frame records are filled on the way out.
 * Each setup record embeds the callback tables, and each callback gets its table's object_ptr as
 * first argument. The assertions pin sizes and offsets, so a field that is added, reordered or
 * resized stops the build instead of shifting data the game reads. Extended records repeat the
 * basic ones with larger detail unions.
 */
#pragma once

// The records, callback types and enumerations that cross the video player's
// guest boundary. They live in guest memory with the console's layout.

#include <cstddef>

#include "common/types.h"

namespace Libraries::AvPlayer {

// The fixed u32 base gives each enumeration the four bytes its record field occupies.
// sceAvPlayerAddSourceEx refuses a value other than Source.
enum class AvPlayerUriType : u32 { Source = 0 };
// The values are part of the guest interface, so the gap between 1 and 8 must stay. Unknown asks
// the player to recognise the type from the path.
enum class AvPlayerSourceType : u32 { Unknown = 0, FileMp4 = 1, Hls = 8 };
enum class AvPlayerStreamType : u32 { Video = 0, Audio = 1, TimedText = 2, Unknown = 3 };
// Passed to the game's event callback as event_id, so the numbers must not be reassigned.
enum class AvPlayerEvents : u32 {
    StateStop = 1,
    StateReady = 2,
    StatePlay = 3,
    StatePause = 4,
    StateBuffering = 5,
    TimedTextDelivery = 0x10,
    WarningId = 0x20,
    Encryption = 0x30,
    DrmError = 0x40,
};
enum class AvPlayerDebuglevels : u32 { None = 0, Info = 1, Warnings = 2, All = 3 };
enum class AvPlayerVideoDecoderType : u32 { Default = 0, Reserved1 = 1, Software = 2, Software2 = 3 };
enum class AvPlayerAudioDecoderType : u32 { Default = 0, Reserved1 = 1, Reserved2 = 2 };
enum class AvPlayerAvSyncMode : u32 { Default = 0, None = 1 };

// The game's callbacks, called directly with the System V convention.
using AvPlayerAllocate = void* (*)(void* object, u32 alignment, u32 size);
using AvPlayerDeallocate = void (*)(void* object, void* memory);
using AvPlayerAllocateTexture = void* (*)(void* object, u32 alignment, u32 size);
using AvPlayerDeallocateTexture = void (*)(void* object, void* memory);
using AvPlayerOpenFile = s32 (*)(void* object, const char* filename);
using AvPlayerCloseFile = s32 (*)(void* object);
using AvPlayerReadOffsetFile = s32 (*)(void* object, u8* buffer, u64 position, u32 length);
using AvPlayerSizeFile = u64 (*)(void* object);
using AvPlayerEventCallback = void (*)(void* object, AvPlayerEvents event_id, s32 source_id,
                                       void* event_data);

// Five 8-byte pointers make 40 bytes. object_ptr may be null, but the init entries refuse the
// record if one of the callbacks is.
struct AvPlayerMemAllocator {
    void* object_ptr;
    AvPlayerAllocate allocate;
    AvPlayerDeallocate deallocate;
    AvPlayerAllocateTexture allocate_texture;
    AvPlayerDeallocateTexture deallocate_texture;
};
static_assert(sizeof(AvPlayerMemAllocator) == 40);

// Optional as a whole: AvPlayer uses it only when all four callbacks are set. close, read_offset
// and size take no file number, so object_ptr alone tells the game which file is meant.
struct AvPlayerFileReplacement {
    void* object_ptr;
    // A negative result means the file could not be opened; 0 counts as success.
    AvPlayerOpenFile open;
    AvPlayerCloseFile close;
    // Returns the number of bytes read, which may be fewer than length; AvPlayerFileStreamer
    // treats a negative or larger result as an I/O error.
    AvPlayerReadOffsetFile read_offset;
    AvPlayerSizeFile size;
};
static_assert(sizeof(AvPlayerFileReplacement) == 40);

struct AvPlayerEventReplacement {
    void* object_ptr;
    AvPlayerEventCallback event_callback;
};
static_assert(sizeof(AvPlayerEventReplacement) == 16);

// The three tables take 40 + 40 + 16 = 96 bytes, where debug_level begins. auto_start at 108 and
// its three reserved bytes bring default_language to 112, a multiple of 8 as a pointer needs.
struct AvPlayerInitData {
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    AvPlayerDebuglevels debug_level;
    u32 base_priority;
    s32 num_output_video_framebuffers;
    bool auto_start;
    u8 reserved[3];
    const char* default_language;
};
static_assert(sizeof(AvPlayerInitData) == 120);
static_assert(offsetof(AvPlayerInitData, file_replacement) == 40);
static_assert(offsetof(AvPlayerInitData, event_replacement) == 80);
static_assert(offsetof(AvPlayerInitData, debug_level) == 96);
static_assert(offsetof(AvPlayerInitData, num_output_video_framebuffers) == 104);
static_assert(offsetof(AvPlayerInitData, auto_start) == 108);
static_assert(offsetof(AvPlayerInitData, default_language) == 112);

// Not an extension of AvPlayerInitData in memory: this_size shifts the tables by 8 and
// default_language comes before debug_level, so sceAvPlayerInitEx has to convert field by field.
struct AvPlayerInitDataEx {
    u64 this_size;
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    const char* default_language;
    AvPlayerDebuglevels debug_level;
    // Twelve u32 values run from here to file_streaming_affinity: 116 + 12 * 4 = 164, the offset
    // of num_output_video_framebuffers.
    u32 audio_decoder_priority;
    u32 audio_decoder_affinity;
    u32 video_decoder_priority;
    u32 video_decoder_affinity;
    u32 demuxer_priority;
    u32 demuxer_affinity;
    u32 controller_priority;
    u32 controller_affinity;
    u32 http_streaming_priority;
    u32 http_streaming_affinity;
    u32 file_streaming_priority;
    u32 file_streaming_affinity;
    s32 num_output_video_framebuffers;
    bool auto_start;
    // Ends at 172; the compiler adds four bytes, because the record's pointers and u64 require a
    // size that is a multiple of 8.
    u8 reserved[3];
};
static_assert(sizeof(AvPlayerInitDataEx) == 176);
static_assert(offsetof(AvPlayerInitDataEx, memory_replacement) == 8);
static_assert(offsetof(AvPlayerInitDataEx, file_replacement) == 48);
static_assert(offsetof(AvPlayerInitDataEx, event_replacement) == 88);
static_assert(offsetof(AvPlayerInitDataEx, default_language) == 104);
static_assert(offsetof(AvPlayerInitDataEx, debug_level) == 112);
static_assert(offsetof(AvPlayerInitDataEx, audio_decoder_priority) == 116);
static_assert(offsetof(AvPlayerInitDataEx, file_streaming_affinity) == 160);
static_assert(offsetof(AvPlayerInitDataEx, num_output_video_framebuffers) == 164);
static_assert(offsetof(AvPlayerInitDataEx, auto_start) == 168);

// name is read for length bytes and needs no terminator. Four bytes of padding follow length,
// giving 16.
struct AvPlayerUri {
    const char* name;
    u32 length;
};
static_assert(sizeof(AvPlayerUri) == 16);

// The 16-byte uri and 64 reserved bytes put source_type at 80; 84 + 44 then gives 128.
struct AvPlayerSourceDetails {
    AvPlayerUri uri;
    u8 reserved1[64];
    AvPlayerSourceType source_type;
    u8 reserved2[44];
};
static_assert(sizeof(AvPlayerSourceDetails) == 128);
static_assert(offsetof(AvPlayerSourceDetails, source_type) == 80);

struct AvPlayerDecoderInit {
    u32 decoder_type;
    u8 decoder_params[28];
};
static_assert(sizeof(AvPlayerDecoderInit) == 32);

struct AvPlayerHTTPCtx {
    u32 http_context_id;
    u32 ssl_context_id;
};

// No member needs more than 4-byte alignment, so the parts simply add up: 4 + 32 + 32 + 8 + 56 =
// 132, with no padding at the end.
struct AvPlayerPostInitData {
    u32 demux_video_buffer_size;
    AvPlayerDecoderInit video_decoder_init;
    AvPlayerDecoderInit audio_decoder_init;
    AvPlayerHTTPCtx http_context;
    u8 reserved[56];
};
static_assert(sizeof(AvPlayerPostInitData) == 132);
static_assert(offsetof(AvPlayerPostInitData, audio_decoder_init) == 36);
static_assert(offsetof(AvPlayerPostInitData, http_context) == 68);
static_assert(offsetof(AvPlayerPostInitData, reserved) == 76);

// Like the video and timed text forms, exactly 16 bytes, so whichever is used fills the whole
// union below.
struct AvPlayerAudio {
    u16 channel_count;
    u8 reserved1[2];
    u32 sample_rate;
    u32 size;
    char language_code[4];
};

struct AvPlayerVideo {
    u32 width;
    u32 height;
    f32 aspect_ratio;
    char language_code[4];
};

struct AvPlayerTextPosition {
    u16 top;
    u16 left;
    u16 bottom;
    u16 right;
};

struct AvPlayerTimedText {
    char language_code[4];
    u16 text_size;
    u16 font_size;
    AvPlayerTextPosition position;
};

// Holds no tag of its own. In AvPlayerStreamInfo the type field tells which member applies;
// AvPlayerFrameInfo has no such field, so that follows from the call that filled it.
union AvPlayerStreamDetails {
    AvPlayerAudio audio;
    AvPlayerVideo video;
    AvPlayerTimedText subs;
    u8 reserved[16];
};
static_assert(sizeof(AvPlayerStreamDetails) == 16);

struct AvPlayerStreamInfo {
    AvPlayerStreamType type;
    u8 reserved[4];
    AvPlayerStreamDetails details;
    u64 duration;
    u64 start_time;
};
static_assert(sizeof(AvPlayerStreamInfo) == 40);
static_assert(offsetof(AvPlayerStreamInfo, duration) == 24);

// reserved ends at 12 and the compiler pads to 16, because timestamp needs 8-byte alignment;
// details then occupies 24 to 40.
struct AvPlayerFrameInfo {
    u8* p_data;
    u8 reserved[4];
    u64 timestamp;
    AvPlayerStreamDetails details;
};
static_assert(sizeof(AvPlayerFrameInfo) == 40);
static_assert(offsetof(AvPlayerFrameInfo, timestamp) == 16);

// The first 16 bytes match AvPlayerAudio field for field; the reserved tail brings the record to
// 80.
struct AvPlayerAudioEx {
    u16 channel_count;
    u8 reserved[2];
    u32 sample_rate;
    u32 size;
    u8 language_code[4];
    u8 reserved1[64];
};

// Starts with the fields of AvPlayerVideo at the same offsets. The flag at 42 is the last used
// byte, and 43 + 37 reserved bytes reach 80.
struct AvPlayerVideoEx {
    u32 width;
    u32 height;
    f32 aspect_ratio;
    u8 language_code[4];
    u32 framerate;
    u32 crop_left_offset;
    u32 crop_right_offset;
    u32 crop_top_offset;
    u32 crop_bottom_offset;
    u32 pitch;
    u8 luma_bit_depth;
    u8 chroma_bit_depth;
    bool video_full_range_flag;
    u8 reserved1[37];
};
static_assert(offsetof(AvPlayerVideoEx, pitch) == 36);
static_assert(offsetof(AvPlayerVideoEx, video_full_range_flag) == 42);

struct AvPlayerTimedTextEx {
    u8 language_code[4];
    u8 reserved[12];
    u8 reserved1[64];
};

// Each member is 80 bytes, so adding a field means taking the space from that member's reserved
// bytes.
union AvPlayerStreamDetailsEx {
    AvPlayerAudioEx audio;
    AvPlayerVideoEx video;
    AvPlayerTimedTextEx subs;
    u8 reserved1[80];
};
static_assert(sizeof(AvPlayerStreamDetailsEx) == 80);

// Keeps the offsets of AvPlayerFrameInfo up to details at 24; only the union grows, from 16 to 80
// bytes, giving 104.
struct AvPlayerFrameInfoEx {
    void* p_data;
    u8 reserved[4];
    u64 timestamp;
    AvPlayerStreamDetailsEx details;
};
static_assert(sizeof(AvPlayerFrameInfoEx) == 104);
static_assert(offsetof(AvPlayerFrameInfoEx, details) == 24);

} // namespace Libraries::AvPlayer
