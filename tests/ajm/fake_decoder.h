// A decoder for job tests: frames of counted samples, with the layout, the
// bytes each frame uses and a failing frame chosen by the test.
#pragma once

#include <cstdint>

#include "runtime_ajm_job.h"

struct FakeDecoderSettings {
    int channels = 1;
    int frame_samples = 4;
    int frames_in_superframe = 4;
    int superframe_size = 32;
    int frame_bytes = 8;       // bytes each frame reports used
    int fail_at_decode = -1;   // this decode call (counted from 0) fails
    int error = -22;
};

// Read when a handle is configured; decode calls are counted across handles.
extern FakeDecoderSettings fake_settings;
extern int fake_decode_calls;
extern const AjmDecoderOps fake_decoder;

// Configuration words: the fake accepts any word beginning with 0xFE.
constexpr uint8_t FAKE_CONFIG[4] = {0xFE, 1, 2, 3};

// Sample i of channel c in the n-th frame a handle decodes.
int16_t fake_sample(int frame, int i, int c);
