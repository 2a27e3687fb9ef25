// The draw probe's guest shaders (assembled by llvm-mc, with their binary
// info as the guest program carries them) translate into valid SPIR-V: the
// vertex shader with its fetch subroutine and vertex buffer, the pixel shader
// with its texture, sampler and sRGB target.

#include <array>
#include <cstring>
#include <span>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "test_program.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/types.h"

#include ZOV_DRAW_PROBE_SHADERS

namespace SpirvTest {
namespace {

std::span<const u32> Code(const unsigned int* words, size_t count) {
    return {reinterpret_cast<const u32*>(words), count};
}

std::vector<u32> Translate(HwStage hw, SwStage sw, std::span<const u32> code,
                           std::span<const u32> user_data, const RuntimeInfo& runtime) {
    const AmdGpu::BinaryInfo& binary = AmdGpu::SearchBinaryInfo(code.data(), code.size_bytes());
    const Shader::ShaderParams params{
        .user_data = user_data, .code = code, .hash = binary.shader_hash};
    Shader::Info info{hw, sw, params};
    RuntimeInfo runtime_info = runtime;
    Pools pools;
    const Profile profile = LavapipeProfile();
    IR::Program program = TranslateProgram(code.first(binary.length / 4), pools, info,
                                           runtime_info, profile);
    Backend::Bindings bindings{};
    return Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
}

TEST(DrawProbeShaders, TranslateToValidModules) {
    // The footers sit where the opening moves say.
    for (const auto code : {Code(draw_probe_vs, DRAW_PROBE_VS_DWORDS),
                            Code(draw_probe_ps, DRAW_PROBE_PS_DWORDS)}) {
        EXPECT_EQ(&AmdGpu::SearchBinaryInfo(code.data(), code.size_bytes()),
                  reinterpret_cast<const AmdGpu::BinaryInfo*>(code.data() + code[1] * 2 + 2));
    }

    // A V# of three 16-byte records of four floats, as the guest lays it out.
    alignas(16) static std::array<float, 12> vertices{};
    const auto vertex_address = reinterpret_cast<u64>(vertices.data());
    alignas(16) static std::array<u32, 4> table = {
        static_cast<u32>(vertex_address),
        static_cast<u32>(vertex_address >> 32 & 0xFFFF) | 16u << 16, 3,
        4u | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 | 14u << 15};
    const auto fetch = reinterpret_cast<u64>(draw_probe_fetch);
    const auto table_address = reinterpret_cast<u64>(table.data());
    std::array<u32, 16> vs_user{static_cast<u32>(fetch), static_cast<u32>(fetch >> 32),
                                static_cast<u32>(table_address),
                                static_cast<u32>(table_address >> 32)};
    RuntimeInfo vs{};
    vs.Initialize(HwStage::Vertex, SwStage::Vertex);
    vs.props.num_user_data = 4;
    vs.props.num_allocated_vgprs = 12;
    const std::vector<u32> vertex =
        Translate(HwStage::Vertex, SwStage::Vertex, Code(draw_probe_vs, DRAW_PROBE_VS_DWORDS),
                  vs_user, vs);
    ASSERT_FALSE(vertex.empty());
    EXPECT_EQ(ValidationErrors(vertex), "");

    // T# of a 64x64 8_8_8_8 sRGB texture, S# clamped with point sampling.
    std::array<u32, 16> ps_user{0x1000, 10u << 20 | 9u << 26, 63u | 63u << 14,
                                4u | 5u << 3 | 6u << 6 | 7u << 9 | 8u << 20 | 9u << 28,
                                63u << 13, 0, 0, 0, 2u | 2u << 3 | 2u << 6, 0, 0, 0};
    RuntimeInfo ps{};
    ps.Initialize(HwStage::Fragment, SwStage::Fragment);
    ps.props.num_user_data = 12;
    ps.props.num_allocated_vgprs = 8;
    auto& fs = ps.hw.fs;
    fs.en_flags.raw = 0x2; // perspective centre
    fs.addr_flags.raw = 0x2;
    fs.num_inputs = 1;
    fs.inputs[0].param_index = 0;
    fs.color_buffers[0].data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    fs.color_buffers[0].num_format = static_cast<u32>(AmdGpu::NumberFormat::Srgb);
    fs.color_buffers[0].export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_FP16);
    fs.color_buffers[0].swizzle = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                                    AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
    fs.num_samples = 1;
    const std::vector<u32> pixel =
        Translate(HwStage::Fragment, SwStage::Fragment, Code(draw_probe_ps, DRAW_PROBE_PS_DWORDS),
                  ps_user, ps);
    ASSERT_FALSE(pixel.empty());
    EXPECT_EQ(ValidationErrors(pixel), "");
}

} // namespace
} // namespace SpirvTest
