// The own TAA pass and the sharpen pass that may follow it.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "zov_settings.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// The push constants of TAA_COMP.
struct TaaParams {
    float jitter[2];
    u32 reset;
    u32 pad; // mode word: diagnostic mode | variant bits << 8
    float depth[3][4]; // proj, prev_proj, previous_z
};
// The shader reads these bytes by offset: 8 for jitter, 4 each for the two words, then 48 for
// three rows of four floats, 64 in total. A field added or moved here has to change in the shader
// too.
static_assert(sizeof(TaaParams) == 64);
static_assert(offsetof(TaaParams, reset) == 8);
static_assert(offsetof(TaaParams, pad) == 12);
static_assert(offsetof(TaaParams, depth) == 16);

constexpr u32 kDiagnosticLines = 16;

// The variant switches, in the order of mode bits 8 to 12.
constexpr std::array<u64, 5> kVariants{ZovToggle::TaaTonemapBlend, ZovToggle::TaaClip,
                                       ZovToggle::TaaVariance, ZovToggle::TaaFilter,
                                       ZovToggle::TaaKeepNearerHistory};

// Packs the enabled switches into consecutive bits by their place in kVariants, so reordering that
// array changes what the shader receives. With only TaaTonemapBlend and TaaVariance on, bits 0 and
// 2 are set and the result is 5.
u32 VariantBits() {
    const u64 mask = ZovToggle::Mask();
    u32 bits = 0;
    for (u32 i = 0; i < kVariants.size(); ++i) {
        bits |= (mask & kVariants[i]) != 0 ? 1u << i : 0u;
    }
    return bits;
}

// Shared by every upscaler in the process and not cleared by a history reset.
std::atomic<u32> diagnostic_lines{0};

// Returns 0 only when the variable is unset. Any text turns a mode on: "7" is clamped to 3, and
// "0" or text without a number, which strtol reads as 0, becomes 1.
u32 DiagnosticMode() {
    const char* text = std::getenv("ZOV_TAA_DIAGNOSTICS");
    if (text == nullptr) {
        return 0;
    }
    const long mode = std::strtol(text, nullptr, 10);
    return static_cast<u32>(std::clamp(mode, 1L, 3L));
}

// The z row of the transform from current view space to previous view space.
vk::ImageMemoryBarrier2 HistoryBarrier(vk::Image image, bool discard) {
    // The source scope is wide because the last user of the image is not known here. With discard
    // the old layout is eUndefined, which is valid for an image in any layout but gives up its
    // contents; otherwise the history is kept in eGeneral.
    return {vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eShaderStorageWrite | vk::AccessFlagBits2::eMemoryRead |
                vk::AccessFlagBits2::eMemoryWrite,
            vk::PipelineStageFlagBits2::eComputeShader,
            vk::AccessFlagBits2::eShaderSampledRead | vk::AccessFlagBits2::eShaderStorageWrite,
            discard ? vk::ImageLayout::eUndefined : vk::ImageLayout::eGeneral,
            vk::ImageLayout::eGeneral,
            VK_QUEUE_FAMILY_IGNORED,
            VK_QUEUE_FAMILY_IGNORED,
            image,
            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
}

} // namespace

// Records one TAA step: it reads colour, depth, motion and the previous history, writes the output
// and the next history, sharpens if asked and then swaps the two histories. The images must
// already be in eGeneral, except the histories on a reset.
void TemporalUpscaler::RecordTaa(vk::CommandBuffer cmd, vk::ImageView color,
                                 vk::ImageView depth) {
    // Covers the images that need no layout change, so one global barrier makes earlier writes to
    // them visible to the dispatch.
    const vk::MemoryBarrier2 before{
        vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eShaderStorageWrite | vk::AccessFlagBits2::eMemoryWrite,
        vk::PipelineStageFlagBits2::eComputeShader,
        vk::AccessFlagBits2::eShaderSampledRead | vk::AccessFlagBits2::eShaderStorageWrite};
    const std::array history_barriers{HistoryBarrier(*taa_history[0], reset),
                                      HistoryBarrier(*taa_history[1], reset)};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, before, {}, history_barriers});

    // The two history images take turns: with taa_next at 0 this step reads image 1 and writes
    // image 0.
    const u32 previous = 1 - taa_next;
    const vk::DescriptorImageInfo color_info{*taa_sampler, color, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo depth_info{*taa_sampler, depth, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo motion_info{*taa_sampler, *motion_view,
                                              vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo history_info{*taa_sampler, *taa_history_views[previous],
                                               vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo result_info{{}, *output_view, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo next_info{{}, *taa_history_views[taa_next],
                                            vk::ImageLayout::eGeneral};
    // Bound in every mode, since the descriptor layout is the same whether or not diagnostics are
    // on.
    const vk::DescriptorImageInfo diagnostic_info{{}, *opaque_view, vk::ImageLayout::eGeneral};
    using Type = vk::DescriptorType;
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, Type::eCombinedImageSampler, &color_info},
        vk::WriteDescriptorSet{{}, 1, 0, 1, Type::eCombinedImageSampler, &depth_info},
        vk::WriteDescriptorSet{{}, 2, 0, 1, Type::eCombinedImageSampler, &motion_info},
        vk::WriteDescriptorSet{{}, 3, 0, 1, Type::eCombinedImageSampler, &history_info},
        vk::WriteDescriptorSet{{}, 4, 0, 1, Type::eStorageImage, &result_info},
        vk::WriteDescriptorSet{{}, 5, 0, 1, Type::eStorageImage, &next_info},
        vk::WriteDescriptorSet{{}, 6, 0, 1, Type::eStorageImage, &diagnostic_info},
    };

    const u32 diagnostic = DiagnosticMode();
    const auto depth_rows = camera_motion.TaaDepthParameters();
    TaaParams params{};
    params.jitter[0] = jitter[0];
    params.jitter[1] = jitter[1];
    params.reset = reset ? 1 : 0;
    // The mode is at most 3, so it stays clear of the variant bits from bit 8 up. Mode 2 with
    // variant bits 5 gives 0x502, which the diagnostic line prints as 1282.
    params.pad = diagnostic | VariantBits() << 8;
    // The destination has room for three rows of four floats, so TaaDepthParameters must not
    // return more.
    for (std::size_t row = 0; row < depth_rows.size(); ++row) {
        std::copy(depth_rows[row].begin(), depth_rows[row].end(), params.depth[row]);
    }

    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *taa_pipeline);
    // The counter moves only while diagnostics are on, so the first 16 diagnostic steps are
    // printed and later ones stay silent.
    if (diagnostic != 0 && diagnostic_lines.fetch_add(1) < kDiagnosticLines) {
        std::printf("TAA diagnostic: reset=%u jitter=%.6f,%.6f mode=%u\n", params.reset,
                    static_cast<double>(jitter[0]), static_cast<double>(jitter[1]), params.pad);
    }
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *taa_pipeline_layout, 0, writes);
    cmd.pushConstants(*taa_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                      &params);
    const u32 groups_x = (out_width + 7) / 8;
    const u32 groups_y = (out_height + 7) / 8;
    cmd.dispatch(groups_x, groups_y, 1);

    const auto& settings = ZovSettings::Get();
    const float strength = std::clamp(settings.sharpness.load(), 0.0f, 2.0f);
    // Diagnostic modes skip the sharpening, so the output stays as the TAA shader wrote it.
    if (settings.sharpen.load() && strength > 0.0f && diagnostic == 0) {
        // The sharpen pass reads the history the first dispatch wrote and writes the output a
        // second time; without this barrier both accesses would race with that dispatch.
        const vk::MemoryBarrier2 written{
            vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite,
            vk::PipelineStageFlagBits2::eComputeShader,
            vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, written, {}, {}});
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *taa_sharpen_pipeline);
        // The source is the new history, not the output, so no scratch copy is needed. The history
        // itself stays unsharpened, which keeps sharpening from building up from step to step.
        const std::array sharpen_writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, Type::eStorageImage, &next_info},
            vk::WriteDescriptorSet{{}, 1, 0, 1, Type::eStorageImage, &result_info},
        };
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *taa_sharpen_pipeline_layout, 0,
                                 sharpen_writes);
        cmd.pushConstants(*taa_sharpen_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0,
                          sizeof(strength), &strength);
        cmd.dispatch(groups_x, groups_y, 1);
    }
    // Swapped last, because the descriptors above pick their images by taa_next. The history just
    // written becomes the previous one of the next call.
    taa_next = 1 - taa_next;
}

} // namespace Vulkan
