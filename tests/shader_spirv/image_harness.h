#pragma once

// Runs one compute module of one invocation on lavapipe with storage
// buffers, then images, then one sampler at set 0 in that binding order (the
// back end's order), so an emitted module and a glslang one with the same
// layout can be compared on the same data.

#include <string>
#include <vector>

#include "common/types.h"

namespace SpirvTest {

// A 2D RGBA32F image (or 2D array with layers > 1), all levels packed one
// after the other from level 0.
struct TestImage {
    u32 width;
    u32 height;
    u32 layers = 1;
    u32 levels = 1;
    bool storage = false; // a storage image, else sampled
    std::vector<float> texels;
};

struct ImageRun {
    std::vector<std::vector<u32>> buffers; // contents after the dispatch
    std::string validation;                // validation messages, empty when clean
};

ImageRun RunComputeWithImages(const std::vector<u32>& code, std::vector<std::vector<u32>> buffers,
                              const std::vector<TestImage>& images);

} // namespace SpirvTest
