#pragma once

// Draws one pipeline offscreen on lavapipe into a 32-bit float RGBA target
// and reads the pixels back: the stages the back end emits beside stages
// glslang compiles from GLSL.

#include <array>
#include <string>
#include <vector>

#include "common/types.h"

namespace SpirvTest {

// glslang's module of one GLSL stage ("vert", "tesc", "tese", "frag", "comp");
// the test fails on a compile error.
std::vector<u32> CompileGlsl(const std::string& stage, const std::string& source);

struct DrawSetup {
    std::vector<u32> vertex;
    std::vector<u32> tess_control; // with tess_eval: patches of `patch_size`
    std::vector<u32> tess_eval;
    std::vector<u32> fragment;
    u32 patch_size = 0;
    u32 width = 8;
    u32 height = 8;
    // Per vertex: a position (location 0) and one more vec4 (location 1).
    std::vector<std::array<float, 8>> vertices;
    std::array<u32, 32> push_data{};
    bool count_samples = false; // an occlusion query around the draw
};

struct DrawRun {
    std::vector<std::array<float, 4>> pixels; // row by row
    std::string validation;                   // validation messages, empty when clean
    u64 samples_passed = 0;                   // with count_samples
};

DrawRun RunDraw(const DrawSetup& setup);

} // namespace SpirvTest
