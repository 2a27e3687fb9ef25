#pragma once

// Runs one compute module of one invocation on lavapipe with storage
// buffers at set 0, bindings 0.. (in the order given) and the 128-byte
// push-constant block every stage declares, then reads the buffers back.

#include <string>
#include <vector>

#include "common/types.h"

namespace SpirvTest {

struct ComputeRun {
    std::vector<std::vector<u32>> buffers; // contents after the dispatch
    std::string validation;                // validation messages, empty when clean
};

ComputeRun RunCompute(const std::vector<u32>& code, std::vector<std::vector<u32>> buffers);

} // namespace SpirvTest
