// ATRAC9 decoding for the audio job manager: the five operations of the codec
// kit the game's audio jobs are written for, served by libavcodec's atrac9
// decoder. One handle decodes one stream.
#pragma once

#include <cstdint>

struct Atrac9Handle;

// What a configuration word describes. configData is the word itself.
struct Atrac9CodecInfo {
    int32_t channels;
    int32_t channelConfigIndex;
    int32_t samplingRate;
    int32_t superframeSize;  // bytes
    int32_t framesInSuperframe;
    int32_t frameSamples;  // per channel
    int32_t wlength;       // always 0: no decoder here uses it
    uint8_t configData[4];
};

// A new, unconfigured decoder; null when no memory is left.
Atrac9Handle* Atrac9GetHandle();
void Atrac9ReleaseHandle(Atrac9Handle* handle);
// Configures the decoder from the 4-byte configuration word: 0 on success.
// A word this decoder cannot serve (wrong sync byte, reserved bit set,
// unknown channel layout, or a superframe of other than 1 or 4 frames) is
// refused, as is a second configuration of the same handle.
int Atrac9InitDecoder(Atrac9Handle* handle, const uint8_t config[4]);
// The configured stream's parameters: 0, or -1 before a configuration.
int Atrac9GetCodecInfo(Atrac9Handle* handle, Atrac9CodecInfo* info);
// Decodes the next frame into frameSamples x channels interleaved signed
// 16-bit samples and stores the input bytes it accounts for. The first frame
// of a superframe reads the whole superframe (superframeSize bytes at input,
// which the caller guarantees); the later frames come from what it decoded,
// and the bytes of one superframe's frames add up to superframeSize.
// 0 on success, else libavcodec's (negative) error code.
int Atrac9Decode(Atrac9Handle* handle, const uint8_t* input, int16_t* pcm, int* bytes_used);
