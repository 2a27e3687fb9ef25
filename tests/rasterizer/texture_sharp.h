#pragma once

// The V# of a 64x64 linear texture at a guest address, as the binding tests
// and benchmark hand it to the rasterizer.

#include <cstring>

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/tiling.h"

namespace RasterizerTest {

inline Shader::ImageResource Texture(
    VAddr address, u32 data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8)) {
    AmdGpu::Image sharp{};
    sharp.base_address = address >> 8;
    sharp.width = 63;
    sharp.height = 63;
    sharp.pitch = 63;
    // Channels as stored: selectors of 0 would read every channel as zero.
    sharp.dst_sel_x = static_cast<u64>(AmdGpu::CompSwizzle::Red);
    sharp.dst_sel_y = static_cast<u64>(AmdGpu::CompSwizzle::Green);
    sharp.dst_sel_z = static_cast<u64>(AmdGpu::CompSwizzle::Blue);
    sharp.dst_sel_w = static_cast<u64>(AmdGpu::CompSwizzle::Alpha);
    sharp.data_format = data_format;
    sharp.num_format = static_cast<u64>(AmdGpu::NumberFormat::Unorm);
    sharp.tiling_index = static_cast<u64>(AmdGpu::TileMode::DisplayLinearAligned);
    sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    Shader::ImageResource resource{};
    std::memcpy(resource.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
    return resource;
}

} // namespace RasterizerTest
