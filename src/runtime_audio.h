// The console's audio output library: 25 ports that take one buffer of
// samples per call, apply per-channel volumes and play through SDL, pacing
// the caller at the audio rate. Without SDL audio (or with ZOV_AUDIO=none) the
// same pacing runs with nothing played.
#pragma once

#include <cstdint>

// What sceAudioOutGetPortState writes (guest record).
struct AudioPortState {
    uint16_t output;
    uint8_t channel;
    uint8_t reserved;
    int16_t volume;
    uint16_t reroute;
    uint64_t flag;
    uint64_t reserved64[2];
};
static_assert(sizeof(AudioPortState) == 32);

// One entry of sceAudioOutOutputs (guest record).
struct AudioOutputParam {
    int32_t handle;
    const void* data;
};
static_assert(sizeof(AudioOutputParam) == 16);

// The host function serving an import name, or null.
void* runtime_audio_resolve(const char* import_name);
// Prints the module's counters.
void runtime_audio_report();

// Guest entries.
int32_t sceAudioOutInit();
int32_t sceAudioOutOpen(int32_t user, int32_t type, int32_t index, uint32_t length,
                        uint32_t frequency, uint32_t parameter);
int32_t sceAudioOutClose(int32_t handle);
int32_t sceAudioOutOutput(int32_t handle, const void* data);
int32_t sceAudioOutOutputs(const AudioOutputParam* params, uint32_t count);
int32_t sceAudioOutSetVolume(int32_t handle, int32_t flags, const int32_t* volume);
int32_t sceAudioOutGetPortState(int32_t handle, AudioPortState* state);
int32_t sceAudioOutGetLastOutputTime(int32_t handle, uint64_t* time);
