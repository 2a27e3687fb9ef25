/*
 * Draws into a 16x16 colour image and copies the result to host memory, where a test can look at
 * single texels. Render records the clear, the state, the caller's draws and the copy as one
 * command sequence, and Pixel reads what that copy left behind, so Render has to come first. The
 * public fields are inputs taken while recording: set them before calling Render.
 */
#pragma once

// A small colour target on lavapipe: cleared, drawn into with every dynamic
// state a graphics pipeline declares set, and read back.

#include <array>
#include <cstring>
#include <functional>

#include "color_image.h"
#include "color_pass.h"
#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "scheduler_fixture.h"
#include "video_core/renderer_vulkan/vk_pipeline_caps.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VulkanTest {

struct Rgba {
    float r, g, b, a;
};

// A 16x16 RGBA8 colour target read back after each draw.
class Target {
public:
    static constexpr u32 Size = 16;

    // Clears, sets every dynamic state the pipeline has, runs `draws`, reads back.
    void Render(Vulkan::Scheduler& scheduler, const Vulkan::PipelineCaps& caps,
                const std::function<void(vk::CommandBuffer)>& draws) {
        // The lambda captures by reference, draws included, so it has to run before Render
        // returns.
        RecordAndSubmit(scheduler, [&](vk::CommandBuffer cmd) {
            BeginClearedPass(cmd, image, *color.view, Size, {clear.r, clear.g, clear.b, clear.a});
            const vk::Rect2D scissor{{0, 0}, {Size, Size}};
            // The WithCount forms also set how many viewports and scissors there are, one of each
            // here; Vulkan requires the two counts to match.
            cmd.setViewportWithCount(viewport);
            cmd.setScissorWithCount(scissor);
            const float constants[4] = {1.0f, 1.0f, 1.0f, 1.0f};
            cmd.setBlendConstants(constants);
            cmd.setDepthTestEnable(false);
            cmd.setDepthWriteEnable(false);
            cmd.setDepthCompareOp(vk::CompareOp::eAlways);
            cmd.setDepthBiasEnable(false);
            cmd.setDepthBias(0.0f, 0.0f, 0.0f);
            cmd.setStencilTestEnable(false);
            cmd.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, 0);
            cmd.setStencilCompareMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
            cmd.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
            cmd.setStencilOp(vk::StencilFaceFlagBits::eFrontAndBack, vk::StencilOp::eKeep,
                             vk::StencilOp::eKeep, vk::StencilOp::eKeep, vk::CompareOp::eAlways);
            cmd.setCullMode(vk::CullModeFlagBits::eNone);
            cmd.setFrontFace(vk::FrontFace::eCounterClockwise);
            cmd.setRasterizerDiscardEnable(false);
            cmd.setLineWidth(1.0f);
            cmd.setPrimitiveRestartEnable(false);
            // This is an extension command, so it is recorded only when the caps report the
            // dynamic write mask.
            if (caps.dynamic_color_write_mask) {
                const vk::ColorComponentFlags mask = write_mask;
                cmd.setColorWriteMaskEXT(0, mask);
            }
            // The caller's commands come after the state, so a draw can replace any value set
            // above.
            draws(cmd);
            EndPassAndRead(cmd, image, readback.Handle(), Size);
        });
    }

    std::array<u8, 4> Pixel(u32 x, u32 y) const {
        std::array<u8, 4> texel;
        // Rows are tightly packed: texel (3, 2) starts at byte (2 * 16 + 3) * 4 = 140. Keep x
        // below Size, as (16, 0) would give the offset of (0, 1).
        std::memcpy(texel.data(), readback.Mapped() + (y * Size + x) * 4, 4);
        return texel;
    }

    Rgba clear{0.0f, 0.0f, 0.0f, 0.0f};
    vk::Viewport viewport{0.0f, 0.0f, float(Size), float(Size), 0.0f, 1.0f};
    vk::ColorComponentFlags write_mask = vk::ColorComponentFlagBits::eR |
                                         vk::ColorComponentFlagBits::eG |
                                         vk::ColorComponentFlagBits::eB |
                                         vk::ColorComponentFlagBits::eA;

private:
    ColorImage color{Size, vk::ImageUsageFlagBits::eColorAttachment |
                               vk::ImageUsageFlagBits::eTransferSrc};
    // Copied from color, so it must stay declared after it: members initialise in declaration
    // order.
    vk::Image image = color.image;
    HostBuffer readback{Size * Size * 4};
};

} // namespace VulkanTest
