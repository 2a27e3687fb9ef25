/*
 * Implements the decoder table with predictable output in place of real decoding. Configuring a
 * handle copies fake_settings into it, so a test must fill in the settings before that, and later
 * changes do not reach the handle. The frame number belongs to the handle, while the count of
 * decode calls is shared by all of them.
 */
#include "fake_decoder.h"

#include <vector>

FakeDecoderSettings fake_settings;
int fake_decode_calls = 0;

namespace {

struct FakeHandle {
    bool configured = false;
    FakeDecoderSettings settings;
    int frame = 0;
};

FakeHandle* as_fake(void* handle) {
    return static_cast<FakeHandle*>(handle);
}

void* get_handle() {
    return new FakeHandle;
}

void release_handle(void* handle) {
    delete as_fake(handle);
}

int init(void* handle, const uint8_t config[4]) {
    if (config[0] != 0xFE) {
        return -1;
    }
    as_fake(handle)->configured = true;
    as_fake(handle)->settings = fake_settings;
    return 0;
}

int codec_info(void* handle, Atrac9CodecInfo* info) {
    const FakeDecoderSettings& s = as_fake(handle)->settings;
    *info = {s.channels, 0, 48000, s.superframe_size, s.frames_in_superframe, s.frame_samples,
             0, {0xFE, 1, 2, 3}};
    return 0;
}

// Like the real layer, the first frame of a superframe reads all of it, so
// a sanitizer build sees any read the job code lets past its input.
int decode(void* handle, const uint8_t* input, int16_t* pcm, int* bytes_used) {
    FakeHandle* fake = as_fake(handle);
    const FakeDecoderSettings& s = fake->settings;
    *bytes_used = 0;
    // The failing call is counted too, so the next one succeeds. It returns before the frame
    // number moves, with no bytes used.
    if (fake_decode_calls++ == s.fail_at_decode) {
        return s.error;
    }
    if (fake->frame % s.frames_in_superframe == 0) {
        // Volatile, so that the compiler cannot drop the reads.
        volatile uint8_t sum = 0;
        for (int i = 0; i < s.superframe_size; i++) {
            sum = static_cast<uint8_t>(sum + input[i]);
        }
    }
    for (int i = 0; i < s.frame_samples; i++) {
        for (int c = 0; c < s.channels; c++) {
            pcm[i * s.channels + c] = fake_sample(fake->frame, i, c);
        }
    }
    fake->frame++;
    *bytes_used = s.frame_bytes;
    return 0;
}

}  // namespace

const AjmDecoderOps fake_decoder = {get_handle, release_handle, init, codec_info, decode};

int16_t fake_sample(int frame, int i, int c) {
    // Odd channels are negative, which exposes swapped channels: frame 2, i = 3, c = 1 gives
    // -2007.
    return static_cast<int16_t>((frame * 1000 + i * 2 + c) * (c % 2 ? -1 : 1));
}
