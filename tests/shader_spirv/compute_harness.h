#pragma once

// Runs one compute module of one invocation on lavapipe with storage
// buffers at set 0, bindings 0.. (in the order given) and the 128-byte
// push-constant block every stage declares, then reads the buffers back.

#include <array>
#include <string>
#include <vector>

#include "common/types.h"

namespace SpirvTest {

struct ComputeRun {
    std::vector<std::vector<u32>> buffers; // contents after the dispatch
    std::string validation;                // validation messages, empty when clean
};

// Guest memory for direct access: a buffer of `words` whose device address
// the harness writes into 64-bit entry `entry` of buffer `table_buffer`.
struct GuestPage {
    std::vector<u32> words;
    u32 table_buffer;
    u32 entry;
};

// `push_data` is the 128-byte block as 32 words.
ComputeRun RunCompute(const std::vector<u32>& code, std::vector<std::vector<u32>> buffers,
                      const std::array<u32, 32>& push_data = {},
                      const GuestPage* guest_page = nullptr);

} // namespace SpirvTest
