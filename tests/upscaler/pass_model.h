#pragma once

// CPU ports of the upscaler's passes, written from their formulas: the own
// TAA, the sharpen pass with RCAS as AMD published it for FSR 1, the reactive
// mask by difference and the FSR 4 reactive blend. Single precision, as the
// shaders compute.

#include <array>

#include "pass_images.h"

namespace UpscalerModel {

using UpscalerTest::Texels;

struct TaaInputs {
    const Texels* color;   // rgb
    const Texels* depth;   // r
    const Texels* motion;  // rg
    const Texels* history; // rgb, depth in a
    std::array<float, 2> jitter{};
    bool reset = false;
    u32 mode = 0; // diagnostic | variant << 8
    std::array<float, 4> proj{};
    std::array<float, 4> prev_proj{};
    std::array<float, 4> previous_z{};
};

struct TaaOutputs {
    Texels result;
    Texels history;
    Texels diagnostic; // written where the mode asks for it, else zero
};

TaaOutputs Taa(const TaaInputs& in);

// RCAS of a cross of five texels with the sharpness constant con (1 = full).
std::array<float, 3> Rcas(const std::array<float, 3>& e, const std::array<float, 3>& l,
                          const std::array<float, 3>& r, const std::array<float, 3>& t,
                          const std::array<float, 3>& b, float con);

// The sharpen pass from `source` (full precision) at strength.
Texels Sharpen(const Texels& source, float strength);

Texels Reactive(const Texels& opaque, const Texels& scene, float scale, float max_value,
                float threshold);

// The FSR 4 reactive blend into `output` (output size).
Texels Fsr4Reactive(const Texels& output, const Texels& current, const Texels& reactive,
                    std::array<float, 2> render_size, std::array<float, 2> jitter,
                    float strength);

// The merge into the scene colour (the scene's size): mode 0 the upscaled
// colour, 1 the reactive mask over it, 2 the motion vectors; the scene keeps
// its alpha.
Texels Merge(const Texels& upscaled, const Texels& scene, const Texels& reactive,
             const Texels& motion, const Texels& objects, u32 mode);

} // namespace UpscalerModel
