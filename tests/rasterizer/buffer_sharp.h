#pragma once

// A buffer resource over guest memory, as a stage's V# describes it to the
// rasterizer: `num_records` records of `stride` bytes from `address`.

#include <cstring>

#include "shader_recompiler/info.h"

namespace RasterizerTest {

inline Shader::BufferResource GuestBuffer(VAddr address, u32 stride, u32 num_records,
                                          bool written = false, bool formatted = false,
                                          u32 data_format = 0) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = stride;
    sharp.num_records = num_records;
    sharp.data_format = data_format;
    Shader::BufferResource resource{};
    std::memcpy(resource.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
    resource.is_written = written;
    resource.is_formatted = formatted;
    return resource;
}

} // namespace RasterizerTest
