#pragma once

// Runs one compute module of one invocation on lavapipe with storage
// buffers at set 0, bindings 0.. (in the order given), optional images and
// guest memory, and the 128-byte push-constant block every stage declares,
// then reads the buffers back.

#include <array>
#include <string>
#include <vector>

#include "common/types.h"

namespace SpirvTest {

struct ComputeRun {
    std::vector<std::vector<u32>> buffers; // contents after the dispatch
    std::string validation;                // validation messages, empty when clean
    // The texels of each storage image after the dispatch, packed as given
    // (empty for sampled images).
    std::vector<std::vector<float>> images;
};

enum class TexelFormat : u8 {
    Rgba32Float,
    R32Float,
    R32Uint,        // the texels hold bit patterns
    B10G11R11Float, // the texels hold packed bit patterns
    Rgba32Uint,     // the texels hold bit patterns
    D32Float,       // a depth image, sampled with a less-or-equal comparison
};

// A 2D image (or 2D array with layers > 1), all levels packed one after the
// other from level 0.
struct TestImage {
    u32 width;
    u32 height;
    u32 layers = 1;
    u32 levels = 1;
    bool storage = false; // a storage image, else sampled
    std::vector<float> texels;
    TexelFormat format = TexelFormat::Rgba32Float;
    // A storage image bound as an array of one view per level, its binding
    // taking one number per level.
    bool level_array = false;
};

// Guest memory for direct access: a buffer of `words` whose device address
// the harness writes into 64-bit entry `entry` of buffer `table_buffer`.
struct GuestPage {
    std::vector<u32> words;
    u32 table_buffer;
    u32 entry;
};

// `push_data` is the 128-byte block as 32 words. Images follow the buffers
// in binding order, then one sampler when there are images (the back end's
// order), so an emitted module and a glslang one with that layout can run
// on the same data.
ComputeRun RunCompute(const std::vector<u32>& code, std::vector<std::vector<u32>> buffers,
                      const std::array<u32, 32>& push_data = {},
                      const GuestPage* guest_page = nullptr,
                      const std::vector<TestImage>& images = {});

} // namespace SpirvTest
