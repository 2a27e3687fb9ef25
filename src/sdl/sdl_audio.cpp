/*
 * Plays audio through SDL2 devices in queue mode behind SDL3-style stream calls. A stream is no
 * object of its own: the pointer handed out is the SDL2 device id cast to a pointer, and the other
 * calls cast it back. A stream opens paused, so data can be queued before it is resumed.
 */
#include "sdl_audio.h"

#include <SDL.h>

#include <atomic>

namespace SDL3 {

namespace {

// Atomic because the hook may be set on one thread while another asks for the queued count.
std::atomic<int (*)(AudioStream*, int)> queued_hook{nullptr};

SDL_AudioDeviceID device_of(AudioStream* stream) {
    return SDL_AudioDeviceID(reinterpret_cast<uintptr_t>(stream));
}

}  // namespace

bool InitAudioSubSystem() {
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

const char* GetCurrentAudioDriver() {
    return SDL_GetCurrentAudioDriver();
}

AudioStream* OpenAudioDeviceStream(int frequency, bool is_float, int channels) {
    SDL_AudioSpec want{};
    want.freq = frequency;
    want.format = is_float ? AUDIO_F32SYS : AUDIO_S16SYS;
    want.channels = uint8_t(channels);
    want.samples = 1024;
    // No callback: the device plays what SDL_QueueAudio hands it.
    SDL_AudioSpec have{};
    // The final 0 allows no format changes, so SDL converts whenever the hardware differs and
    // callers may queue exactly the format they asked for.
    SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    // Device ids start at 2 for opened devices, so a stream is never null.
    return device == 0 ? nullptr : reinterpret_cast<AudioStream*>(uintptr_t(device));
}

bool ResumeAudioStreamDevice(AudioStream* stream) {
    SDL_PauseAudioDevice(device_of(stream), 0);
    // The SDL2 call reports no result, so there is no failure to pass on.
    return true;
}

int GetAudioStreamQueued(AudioStream* stream) {
    const int queued = int(SDL_GetQueuedAudioSize(device_of(stream)));
    auto hook = queued_hook.load(std::memory_order_acquire);
    // Without a hook the device's own byte count is returned.
    return hook ? hook(stream, queued) : queued;
}

bool PutAudioStreamData(AudioStream* stream, const void* data, int bytes) {
    return SDL_QueueAudio(device_of(stream), data, uint32_t(bytes)) == 0;
}

bool ClearAudioStream(AudioStream* stream) {
    SDL_ClearQueuedAudio(device_of(stream));
    return true;
}

void DestroyAudioStream(AudioStream* stream) {
    SDL_CloseAudioDevice(device_of(stream));
}

const char* GetError() {
    return SDL_GetError();
}

void SetAudioQueuedHook(int (*hook)(AudioStream*, int)) {
    queued_hook.store(hook, std::memory_order_release);
}

}  // namespace SDL3
