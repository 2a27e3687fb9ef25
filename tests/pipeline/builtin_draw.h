#pragma once

// The driver's built-in vertex shader drawn as a rect list (its three
// vertices are a screen-covering rectangle's corners, completed by the
// built-in tessellation stages) with a pixel shader that exports parameter 0
// times the user-data constants s[0:3], set up in the registers of a command
// processor the way the guest driver leaves them; and one draw of the
// pipeline into a colour target read back.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <span>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "color_target.h"
#include "guest_shaders.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"

namespace VulkanTest {

// The pixel shader's constants: the target holds each times 255.
inline constexpr std::array<float, 4> kBuiltinScales{51.0f / 255, 102.0f / 255, 204.0f / 255,
                                                     1.0f};

inline void SetUpBuiltinDraw(AmdGpu::Regs& regs, GuestShaders& shaders,
                             std::span<const u32> vertex, std::span<const u32> pixel) {
    GuestShaders::Point(regs.vs_program, shaders.Add(vertex, 0xB1));
    GuestShaders::Point(regs.ps_program, shaders.Add(pixel, 0xB2));
    regs.ps_program.settings_hi = 4u << 1; // four user registers
    for (u32 i = 0; i < 4; ++i) {
        regs.ps_program.user_data[i] = std::bit_cast<u32>(kBuiltinScales[i]);
    }
    regs.ps_input_ena = 2; // perspective I/J at the centre in v0, v1
    regs.ps_input_addr = 2;
    regs.num_interp.num_interp = 1;
    regs.ps_inputs[0].raw = 0; // parameter 0
    regs.primitive_type = static_cast<u32>(AmdGpu::PrimitiveType::RectList);
    regs.clipper_control = 1u << 19; // depth in [0, w]
    regs.color_control.mode = 1;
    regs.color_control.rop3 = AmdGpu::ColorControl::LogicOp::Copy;
    AmdGpu::ColorBuffer& target = regs.color_buffers[0];
    target.base_address = 0x1000;
    target.info.format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    target.info.number_type = static_cast<u32>(AmdGpu::NumberFormat::Unorm);
    regs.color_target_mask = 0xF;
    regs.color_shader_mask = 0xF;
    regs.color_export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
}

// The pixel every covered texel must hold: unorm rounding of each constant.
inline std::array<u8, 4> BuiltinDrawPixel() {
    std::array<u8, 4> pixel{};
    for (u32 i = 0; i < 4; ++i) {
        pixel[i] = static_cast<u8>(std::lround(kBuiltinScales[i] * 255.0f));
    }
    return pixel;
}

// Draws the rect list's three vertices with the stages' user data pushed as
// the rasterizer pushes it, into a fresh target. A rect list is not clipped:
// the vertex stage applies the guest's viewport transform (the target's,
// pushed as the rasterizer pushes it) and places the result in a host
// viewport of the largest size, as the rasterizer sets it.
inline void DrawBuiltin(Vulkan::Scheduler& scheduler, const Vulkan::GraphicsPipeline& pipeline,
                        Target& target) {
    constexpr float Half = Target::Size / 2.0f;
    Shader::PushData push{};
    push.xscale = Half;
    push.xoffset = Half;
    push.yscale = Half;
    push.yoffset = Half;
    const vk::PhysicalDeviceLimits limits =
        LavapipeDevice::Get().Instance().GetPhysicalDevice().getProperties().limits;
    target.viewport = vk::Viewport{0.0f,
                                   0.0f,
                                   float(std::min(limits.maxViewportDimensions[0], 16384u)),
                                   float(std::min(limits.maxViewportDimensions[1], 16384u)),
                                   0.0f,
                                   1.0f};
    Shader::Backend::Bindings bindings{};
    for (u32 i = 0; i < static_cast<u32>(Shader::SwStage::Compute); ++i) {
        const auto stage = static_cast<Shader::SwStage>(i);
        if (pipeline.HasStage(stage)) {
            pipeline.GetStage(stage).PushUd(bindings, push);
        }
    }
    const Vulkan::PipelineCaps caps =
        Vulkan::PipelineCaps::Of(LavapipeDevice::Get().Instance());
    target.Render(scheduler, caps, [&](vk::CommandBuffer cmd) {
        if (caps.dynamic_vertex_input) {
            cmd.setVertexInputEXT({}, {});
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline.Handle());
        cmd.pushConstants(pipeline.GetLayout(),
                          vk::ShaderStageFlagBits::eVertex |
                              vk::ShaderStageFlagBits::eTessellationControl |
                              vk::ShaderStageFlagBits::eTessellationEvaluation |
                              vk::ShaderStageFlagBits::eGeometry |
                              vk::ShaderStageFlagBits::eFragment,
                          0, sizeof(push), &push);
        cmd.draw(3, 1, 0, 0);
    });
}

// Texels of the target that differ from `want` by more than one step, with
// the first of them.
inline std::string TexelsOtherThan(const Target& target, const std::array<u8, 4>& want) {
    u32 wrong = 0;
    std::string first;
    for (u32 y = 0; y < Target::Size; ++y) {
        for (u32 x = 0; x < Target::Size; ++x) {
            const std::array<u8, 4> got = target.Pixel(x, y);
            for (u32 c = 0; c < 4; ++c) {
                if (std::abs(int(got[c]) - int(want[c])) > 1) {
                    if (wrong++ == 0) {
                        first = fmt::format(" first ({}, {}): {}", x, y, fmt::join(got, " "));
                    }
                    break;
                }
            }
        }
    }
    return wrong == 0 ? "" : fmt::format("{} texels wrong,{}", wrong, first);
}

} // namespace VulkanTest
