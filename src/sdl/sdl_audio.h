// The SDL3 audio calls the audio output ports are written against, served by
// SDL2: one queue-mode playback device per stream, opened with the exact
// format asked for. Queued byte counts can be substituted by tests.
#pragma once

#include <cstdint>

namespace SDL3 {

// One playback stream on the default device.
struct AudioStream;

// Starts SDL's audio subsystem; false when it cannot start.
bool InitAudioSubSystem();
// The name of the audio driver in use, or null before start-up.
const char* GetCurrentAudioDriver();
// Opens a paused stream at `frequency` Hz with 32-bit float
// or signed 16-bit samples and `channels` interleaved channels; null on
// failure (GetError tells why).
AudioStream* OpenAudioDeviceStream(int frequency, bool is_float, int channels);
bool ResumeAudioStreamDevice(AudioStream* stream);
// Bytes queued and not yet played.
int GetAudioStreamQueued(AudioStream* stream);
bool PutAudioStreamData(AudioStream* stream, const void* data, int bytes);
// Drops what is queued and not yet played.
bool ClearAudioStream(AudioStream* stream);
void DestroyAudioStream(AudioStream* stream);
const char* GetError();

// Replaces what GetAudioStreamQueued answers: the hook receives the device's
// own count. Null restores the device's count.
void SetAudioQueuedHook(int (*hook)(AudioStream* stream, int queued));

}  // namespace SDL3
