// The own TAA with its sharpen pass at 1280x720 on lavapipe, recorded by
// RecordTaa, submitted and waited for, beside a pass with the same seven
// bindings that fetches each input once and stores each output once, in the
// same run. Run under an X server.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "bench_report.h"
#include "taa_baseline_comp.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "upscaler_parts.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "zov_settings.h"

namespace {

// Measures the upscaler's compute work alone, leaving out its frame and draw hooks. The upscaler
// is built for its images, sampler and pipeline layout, and a small Submitter runs command buffers
// on the graphics queue one at a time. EnsureResources has to succeed first, then one submission
// moves the images to GENERAL, and only then do the TAA and baseline passes alternate. Both use
// the same inputs and layout, so their ratio reflects the shader work beyond plain fetches and
// stores.
constexpr u32 kWidth = 1280;
constexpr u32 kHeight = 720;
constexpr int kRuns = 12;
// One mip and one layer of colour, shared by the views and the barriers.
constexpr vk::ImageSubresourceRange kColor{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};


// The view is declared after the image, so it is destroyed first, while the image it refers to
// still exists.
struct Input {
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
};

// The view uses the image's own format, and kColor as its range, so the format has to be a colour
// format.
Input MakeInput(const Vulkan::Instance& instance, vk::Format format) {
    Input input{{instance.GetDevice(), instance.GetAllocator()}, {}};
    input.image.Create(vk::ImageCreateInfo{
        {}, vk::ImageType::e2D, format, {kWidth, kHeight, 1}, 1, 1, vk::SampleCountFlagBits::e1,
        vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage});
    input.view = instance.GetDevice()
                     .createImageViewUnique(
                         {{}, *input.image, vk::ImageViewType::e2D, format, {}, kColor})
                     .value;
    return input;
}

// Reuses one command buffer for every run. That works because Run waits for the queue to go idle
// before it returns, so the buffer is never pending when the pool is reset. It is not meant for
// several threads at once, and the instance has to outlive it.
class Submitter {
public:
    explicit Submitter(const Vulkan::Instance& instance_) : instance{instance_} {
        // The pool belongs to the graphics queue family because Run submits to the graphics queue.
        pool = instance.GetDevice()
                   .createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eTransient,
                                             instance.GetGraphicsQueueFamilyIndex()})
                   .value;
        cmd = instance.GetDevice()
                  .allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, 1})
                  .value[0];
    }

    // Records, submits and waits for the GPU; the seconds taken.
    double Run(const std::function<void(vk::CommandBuffer)>& record) {
        // The clock starts before the pool reset, so the result holds recording and submission as
        // well as GPU time.
        const auto start = std::chrono::steady_clock::now();
        (void)instance.GetDevice().resetCommandPool(*pool);
        (void)cmd.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        record(cmd);
        (void)cmd.end();
        const vk::SubmitInfo submit{{}, {}, cmd};
        (void)instance.GetGraphicsQueue().submit(submit);
        (void)instance.GetGraphicsQueue().waitIdle();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    const Vulkan::Instance& instance;
    vk::UniqueCommandPool pool;
    // A plain handle is enough, as destroying the pool frees it.
    vk::CommandBuffer cmd;
};

// Moves from eUndefined, which lets the driver discard the contents, so it belongs before the
// first use of an image and not between passes that pass data on.
void ToGeneral(vk::CommandBuffer cmd, std::initializer_list<vk::Image> images) {
    std::vector<vk::ImageMemoryBarrier2> barriers;
    for (const vk::Image image : images) {
        barriers.push_back({vk::PipelineStageFlagBits2::eAllCommands,
                            vk::AccessFlagBits2::eMemoryWrite,
                            vk::PipelineStageFlagBits2::eAllCommands,
                            vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                            vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral, 0, 0, image,
                            kColor});
    }
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barriers});
}

} // namespace

int main() {
    const auto owned = std::make_unique<UpscalerParts>();
    UpscalerParts& parts = *owned;
    const Vulkan::Instance& instance = parts.instance;
    auto& settings = ZovSettings::Get();
    settings.upscaler = Vulkan::kProviderTaa;
    settings.sharpen = true;
    settings.sharpness = 0.8f;
    {
        // The enclosing block destroys the upscaler, pipeline, images and submitter before the
        // parts they were made from.
        Vulkan::TemporalUpscaler upscaler{instance,           parts.scheduler,
                                          parts.texture_cache, parts.runtime,
                                          parts.camera,        parts.scene_targets};
        // Render and output size are equal, so the pass does no upscaling. The motion, output and
        // opaque images used below come from this call.
        if (!upscaler.EnsureResources(kWidth, kHeight, kWidth, kHeight, true)) {
            std::printf("TAA pass: resources failed\n");
            return 1;
        }
        Input color = MakeInput(instance, vk::Format::eR16G16B16A16Sfloat);
        // Depth is given as a single-channel colour format, which lets it share kColor with the
        // other images.
        Input depth = MakeInput(instance, vk::Format::eR32Sfloat);

        const vk::Device device = instance.GetDevice();
        const vk::ShaderModule module = Vulkan::CompileSPV(TAA_BASELINE_COMP, device);
        // Built on the TAA's own pipeline layout, so the baseline takes exactly the same set of
        // bindings.
        const vk::ComputePipelineCreateInfo info{
            {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"},
            *upscaler.taa_pipeline_layout};
        vk::UniquePipeline baseline = device.createComputePipelineUnique({}, info).value;
        // A shader module may be destroyed once the pipeline has been created from it.
        device.destroyShaderModule(module);

        Submitter submitter{instance};
        // Runs once and is waited for, so the layout changes stay out of the measured times.
        submitter.Run([&](vk::CommandBuffer cmd) {
            ToGeneral(cmd, {*color.image, *depth.image, *upscaler.motion_image,
                            *upscaler.output_image, *upscaler.opaque_image});
        });
        std::vector<double> taa;
        std::vector<double> copy;
        for (int i = 0; i < kRuns + 2; ++i) {
            // Steps x through -0.375, -0.125, 0.125 and 0.375 and then repeats; y stays at 0.125.
            upscaler.jitter = {0.25f * static_cast<float>(i % 4) - 0.375f, 0.125f};
            // Only the first pass resets, and it is among the two dropped, so the samples kept are
            // of frames that use history.
            upscaler.reset = i == 0;
            const double seconds = submitter.Run([&](vk::CommandBuffer cmd) {
                upscaler.RecordTaa(cmd, *color.view, *depth.view);
            });
            const double trivial = submitter.Run([&](vk::CommandBuffer cmd) {
                // Array index equals binding number here: 0 to 3 are colour, depth, motion and
                // history.
                const vk::DescriptorImageInfo sampled[4]{
                    {*upscaler.taa_sampler, *color.view, vk::ImageLayout::eGeneral},
                    {*upscaler.taa_sampler, *depth.view, vk::ImageLayout::eGeneral},
                    {*upscaler.taa_sampler, *upscaler.motion_view, vk::ImageLayout::eGeneral},
                    {*upscaler.taa_sampler, *upscaler.taa_history_views[0],
                     vk::ImageLayout::eGeneral}};
                const vk::DescriptorImageInfo storage[3]{
                    {{}, *upscaler.output_view, vk::ImageLayout::eGeneral},
                    {{}, *upscaler.taa_history_views[1], vk::ImageLayout::eGeneral},
                    {{}, *upscaler.opaque_view, vk::ImageLayout::eGeneral}};
                // The writes keep pointers into the two arrays above, which therefore have to live
                // until the push below. Their destination set stays empty because push descriptors
                // ignore it.
                std::vector<vk::WriteDescriptorSet> writes;
                for (u32 b = 0; b < 4; ++b) {
                    writes.push_back({{}, b, 0, 1, vk::DescriptorType::eCombinedImageSampler,
                                      &sampled[b]});
                }
                for (u32 b = 0; b < 3; ++b) {
                    // Storage images follow the four sampled ones, at bindings 4, 5 and 6.
                    writes.push_back(
                        {{}, 4 + b, 0, 1, vk::DescriptorType::eStorageImage, &storage[b]});
                }
                cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *baseline);
                cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute,
                                         *upscaler.taa_pipeline_layout, 0, writes);
                // Rounds up so that a partial group at the edge is still run: 1287 / 8 = 160 by
                // 727 / 8 = 90, or 14,400 groups.
                cmd.dispatch((kWidth + 7) / 8, (kHeight + 7) / 8, 1);
            });
            if (i >= 2) { // the first runs compile and warm up
                taa.push_back(seconds);
                copy.push_back(trivial);
            }
        }
        const double ours = BenchReport::Median(taa);
        const double least = BenchReport::Median(copy);
        std::printf("TAA with sharpen %ux%u %.2f ms, fetch-and-store pass %.2f ms (medians of %d)\n",
                    kWidth, kHeight, ours * 1e3, least * 1e3, kRuns);
        // 8 ms against 2 ms would print 4.00, the limit of the goal; the ratio is only printed and
        // does not change the exit status.
        std::printf("TAA pass ratio %.2f (goal at most 4)\n", ours / least);
    }
    return 0;
}
