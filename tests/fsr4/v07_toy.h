#pragma once

// The toy v07 model of the tests: its 16 shaders (built from
// toy_v07_pass.comp) and weight blobs of the model's sizes with known words.

#include <cstdint>
#include <string>
#include <vector>

#include "ffx_vk_fsr4_v07.h"

namespace V07Test {

std::vector<uint32_t> ReadWords(const std::string& path);

struct ToyShaders {
    ToyShaders();
    std::vector<uint32_t> words[kFsr4ShaderSlots];
};

constexpr size_t kInitializerBytes = 89216;
constexpr size_t kPreWeightBytes = 1024;

// Initializer word i is 3 * i + 1; pre-pass weight word i is i + 5.
struct Weights {
    Weights();
    std::vector<uint32_t> initializer;
    std::vector<uint32_t> pre;
};

// Writes the toy shaders (TOY_V07_DIR's entry files, entry points named as
// the front end loads them) and these weights into `dir` under the file names
// of the v07 model for `preset` at a width x height output.
void WriteModel(const std::string& dir, int preset, uint32_t width, uint32_t height,
                const Weights& weights);

// The creation record on the test device over the toy model.
FfxFsr4VkCreateInfo CreateInfo(const ToyShaders& shaders, const Weights& weights,
                               std::vector<uint8_t>& scratch);

} // namespace V07Test
