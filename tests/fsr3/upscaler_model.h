#pragma once

// A CPU model of our temporal upscaler's three passes, written from their
// formulas, to check the GPU's images against. Values are stored with the
// precision of the images the GPU stores them in (16-bit floats for the
// dilated motion, the history and the output).

#include <cstdint>
#include <vector>

namespace Fsr3Test {

float RoundToHalf(float value);

struct Size {
    int width;
    int height;
};

// One frame's inputs at render size. `color` is RGBA, `motion` RG (render
// pixels, towards the previous frame), `reactive` empty or one per pixel.
struct ModelFrame {
    Size render;
    std::vector<float> color;
    std::vector<float> depth;
    std::vector<float> motion;
    std::vector<float> reactive;
    float jitter[2];
    float motionScale[2] = {1.0f, 1.0f};
    float preExposure = 1.0f;
    bool reset = false;
    bool sharpen = false;
    float sharpness = 0.0f;
};

class UpscalerModel {
public:
    UpscalerModel(Size max_output, bool hdr, bool depth_inverted);

    // Runs the passes; returns the output image (RGBA) at `output` size.
    std::vector<float> Run(const ModelFrame& frame, Size output);

private:
    struct Dilated {
        std::vector<float> depth;
        std::vector<float> motion;
        std::vector<std::uint32_t> previous;
    };
    Dilated Dilate(const ModelFrame& frame) const;
    void SampleHistory(const std::vector<float>& history, float x, float y, float out[4]) const;

    Size max_output;
    bool hdr;
    bool inverted;
    std::vector<float> history[2];
    int next = 0;
    bool ready = false;
};

} // namespace Fsr3Test
