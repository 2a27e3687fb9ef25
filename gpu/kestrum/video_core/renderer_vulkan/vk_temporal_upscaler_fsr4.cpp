// The upscaler's FSR 4 and DLSS recording: the frame record for the provider
// the settings choose, its problem text for the settings menu, and the
// fall-back to FSR 3.1 when the provider can never work; and the conversion
// of an 8-bit gamma-encoded input to linear light before FSR 4 and back after
// it.

#include <algorithm>
#include <array>
#include <set>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler_rules.h"
#include "zov_settings.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// Publishes a provider's problem for the settings menu. The menu may read the
// pointer at any time, so every distinct text is kept for the process (a
// set's elements never move) and a pointer once read stays valid. Recording
// thread only.
void PublishProblem(const char* problem) {
    // The transparent comparator lets find take a string_view, so a text that is already kept is
    // looked up without building a std::string. That matters because RecordFsr4 publishes on each
    // call, usually with a text seen before.
    static std::set<std::string, std::less<>> kept;
    std::atomic<const char*>& published = ZovSettings::Get().fsr4_problem;
    // Null and empty both mean no problem. Just the published pointer is cleared here; the kept
    // texts stay, so a reader still holding the old pointer can go on using it.
    if (problem == nullptr || problem[0] == '\0') {
        published.store(nullptr);
        return;
    }
    const std::string_view text{problem};
    auto found = kept.find(text);
    if (found == kept.end()) {
        found = kept.emplace(text).first;
    }
    published.store(found->c_str());
}

// One decode or encode pass over width x height: its descriptors pushed, and
// the four bytes of constants its layout declares (the shaders read none).
void DispatchTransfer(vk::CommandBuffer cmdbuf, vk::Pipeline pipeline, vk::PipelineLayout layout,
                      vk::ArrayProxy<const vk::WriteDescriptorSet> writes, u32 width, u32 height) {
    // The descriptors and constants pushed below must fit `layout`, which has to be the layout
    // this pipeline was created with.
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
    const u32 unused = 0;
    cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(unused), &unused);
    // One group covers 8x8 pixels and the count rounds up, so a partial row or column at the edge
    // still gets a group: 1080 rows give 135 groups, 1081 give 136.
    cmdbuf.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

} // namespace

// Fills one provider-neutral Frame and hands it to DLSS or FSR 4. Returns whether the provider
// recorded its work; on false output_image holds no new picture from this call. Motion vectors and
// output come from the images EnsureResources made, so that must have succeeded for these sizes
// first.
bool TemporalUpscaler::RecordFsr4(vk::CommandBuffer cmdbuf, const Fsr4Upscaler::Image& color,
                                  const Fsr4Upscaler::Image& depth, u32 width, u32 height,
                                  u32 out_width, u32 out_height, float frame_ms) {
    ZovSettings::Values& settings = ZovSettings::Get();
    // DLSS needs both the setting and a live object. With the setting on DLSS but `dlss` null, the
    // frame goes to fsr4 instead.
    const bool use_dlss = settings.upscaler.load() == kProviderDlss && dlss != nullptr;
    const std::array<float, 4>& proj = camera_motion.current.proj;
    // The two switches cancel out: both on or both off gives +1 and keeps the jitter, exactly one
    // on gives -1 and negates both axes.
    const float jitter_sign = settings.fsr4_invert_jitter.load() ==
                                      ZovToggle::Disabled(UpscalerRules::kNegateFsr3Jitter)
                                  ? 1.0f
                                  : -1.0f;
    Fsr4Upscaler::Frame frame;
    frame.cmdbuf = cmdbuf;
    frame.color = color;
    frame.depth = depth;
    frame.motion = {*motion_image, *motion_view, width, height, vk::Format::eR16G16Sfloat};
    frame.output = {*output_image, *output_view, out_width, out_height,
                    vk::Format::eR16G16B16A16Sfloat};
    frame.render_width = width;
    frame.render_height = height;
    frame.preset = applied_preset;
    frame.jitter[0] = jitter[0] * jitter_sign;
    frame.jitter[1] = jitter[1] * jitter_sign;
    frame.frame_ms = frame_ms;
    // The near plane is the depth z at which proj[2] * z + proj[3] becomes zero. With proj[2] = 1
    // and proj[3] = -0.1 that is 0.1. proj[2] must not be zero.
    frame.near_plane = -proj[3] / proj[2];
    frame.far_plane = 3000.0f;
    // proj[1] is the cotangent of half the vertical angle, so a value of 1 gives 2 * atan(1), or
    // 90 degrees in radians. The absolute value keeps the angle positive when the projection flips
    // y.
    frame.vertical_fov = 2.0f * std::atan(1.0f / std::abs(proj[1]));
    // The setting may go above 1, but the providers get at most 1; 1.5 is passed as 1.
    frame.sharpness = std::min(settings.sharpness.load(), 1.0f);
    frame.sharpen = settings.sharpen.load();
    frame.reset = reset;
    frame.auto_exposure = settings.fsr4_auto_exposure.load();
    const bool recorded = use_dlss ? dlss->Record(frame) : fsr4->Record(frame);
    // Published after each attempt, successful or not, so a problem that has gone away also leaves
    // the menu.
    PublishProblem(use_dlss ? dlss->Problem() : fsr4->Problem());
    // A failed recording alone changes nothing and the next frame tries again. Only a failure the
    // provider calls fatal switches the setting to FSR 3.1, and `reset` then makes the next run
    // start without the history of this one.
    if (!recorded && (use_dlss ? dlss->Fatal() : fsr4->Fatal())) {
        std::printf("Upscaler: falling back to FSR 3.1\n");
        std::fflush(stdout);
        settings.upscaler.store(kProviderFsr3);
        fsr4_failed = true;
        reset = true;
    }
    return recorded;
}

// Recording thread only.
bool TemporalUpscaler::DecideFsr4Linear(vk::Format ldr_format) {
    // Read once per process: decoding is on when the variable is unset and off when its value
    // starts with '0'. Changing the environment later has no effect.
    static const bool linear_env = [] {
        const char* value = std::getenv("ZOV_FSR4_LINEAR");
        return value == nullptr || value[0] != '0';
    }();
    // -1 equals neither false nor true, so the first call prints its decision; after that a line
    // appears only when the decision changes.
    static int reported = -1;
    const std::string name = vk::to_string(ldr_format);
    // Sampling an sRGB format already yields linear values, so decoding it again would darken the
    // picture. The image test keeps the decode off when EnsureResources has not made the linear
    // image, which it does for FSR 4 alone.
    fsr4_linear_frame = linear_env && name.find("Srgb") == std::string::npos &&
                        *fsr4_linear_image && !ZovToggle::Disabled(ZovToggle::Fsr4EncodedInput);
    if (static_cast<int>(fsr4_linear_frame) != reported) {
        reported = fsr4_linear_frame;
        std::printf("Upscaler: FSR 4 input %s (%s)\n",
                    fsr4_linear_frame ? "decoded to linear light" : "as it is", name.c_str());
        std::fflush(stdout);
    }
    return fsr4_linear_frame;
}

// Writes the linear copy of `color` into fsr4_linear_image, for the provider to read in its place.
// `color` must already be in GENERAL, as no barrier here changes its layout, and width_ x height_
// must fit the render size the linear image was made with.
void TemporalUpscaler::RecordFsr4Decode(vk::CommandBuffer cmdbuf, vk::ImageView color,
                                        u32 width_, u32 height_) {
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    const vk::MemoryBarrier2 before{Stage::eAllCommands, Access::eMemoryWrite,
                                    Stage::eComputeShader, Access::eShaderSampledRead};
    // The old layout is UNDEFINED because last frame's copy is not needed. Waiting on all commands
    // keeps the transition behind any earlier read of the image.
    const vk::ImageMemoryBarrier2 to_write{Stage::eAllCommands,
                                           {},
                                           Stage::eComputeShader,
                                           Access::eShaderStorageWrite,
                                           vk::ImageLayout::eUndefined,
                                           vk::ImageLayout::eGeneral,
                                           0,
                                           0,
                                           *fsr4_linear_image,
                                           {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, before, {}, to_write});
    const vk::DescriptorImageInfo source{{}, color, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo result{{}, *fsr4_linear_view, vk::ImageLayout::eGeneral};
    // Binding 0 is the source and binding 1 the result, in the order CreatePipelines declares them
    // for the decode layout.
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &source},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &result},
    };
    DispatchTransfer(cmdbuf, *fsr4_decode_pipeline, *fsr4_decode_pipeline_layout, writes, width_,
                     height_);
    const vk::MemoryBarrier2 after{Stage::eComputeShader, Access::eShaderStorageWrite,
                                   Stage::eAllCommands, Access::eShaderRead};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, after, {}, {}});
}

// Encodes output_image in place, so it has to run after the provider's output is written and just
// once for each output: a second run would encode values that are already encoded.
void TemporalUpscaler::RecordFsr4Encode(vk::CommandBuffer cmdbuf, u32 out_width_,
                                        u32 out_height_) {
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    // The pass reads and writes the same image, so the provider's writes must be visible to both
    // kinds of storage access.
    const vk::MemoryBarrier2 before{Stage::eAllCommands, Access::eMemoryWrite,
                                    Stage::eComputeShader,
                                    Access::eShaderStorageRead | Access::eShaderStorageWrite};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, before, {}, {}});
    const vk::DescriptorImageInfo target{{}, *output_view, vk::ImageLayout::eGeneral};
    const vk::WriteDescriptorSet write{{}, 0, 0, 1, vk::DescriptorType::eStorageImage, &target};
    DispatchTransfer(cmdbuf, *fsr4_encode_pipeline, *fsr4_encode_pipeline_layout, write,
                     out_width_, out_height_);
    // What uses the output next is not known here, so the barrier covers reads and writes of every
    // later stage. The image stays in GENERAL.
    const vk::MemoryBarrier2 after{Stage::eComputeShader, Access::eShaderStorageWrite,
                                   Stage::eAllCommands,
                                   Access::eMemoryRead | Access::eMemoryWrite};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, after, {}, {}});
}

} // namespace Vulkan
