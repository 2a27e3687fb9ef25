#pragma once

// Draws one pipeline offscreen on lavapipe into a 32-bit float RGBA target
// and reads the pixels back: the stages the back end emits beside stages
// glslang compiles from GLSL.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

namespace SpirvTest {

// glslang's module of one GLSL stage ("vert", "tesc", "tese", "frag", "comp");
// the test fails on a compile error.
std::vector<u32> CompileGlsl(const std::string& stage, const std::string& source);

// The vertex-motion memory: the parameter records and the position history,
// placed in device-address memory whose two addresses the harness binds at
// set 1, binding 0, as the pipelines do.
struct MotionMemory {
    std::vector<u32> params;
    std::vector<float> history;
};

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
    // False for a vertex shader that makes its positions itself: the draw
    // then counts `vertices` without binding them.
    bool vertex_input = true;
    std::array<u32, 32> push_data{};
    bool count_samples = false; // an occlusion query around the draw
    u32 target_location = 0;    // the fragment output the target takes
    std::optional<MotionMemory> motion;
};

struct DrawRun {
    std::vector<std::array<float, 4>> pixels; // row by row
    std::string validation;                   // validation messages, empty when clean
    u64 samples_passed = 0;                   // with count_samples
    std::vector<float> history;               // with motion: the history after the draw
};

DrawRun RunDraw(const DrawSetup& setup);

} // namespace SpirvTest
