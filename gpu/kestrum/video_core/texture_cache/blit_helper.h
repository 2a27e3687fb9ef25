#pragma once

// Shader-based copies the transfer runtime cannot make with transfer
// commands: from a single-sampled to a multisampled colour image (or sample
// by sample between multisampled ones), and from the components of a colour
// image into the samples of a multisampled depth image. A full-screen
// triangle in a dynamic-rendering pass of its own; pipelines made per sample
// count and format on first use. No lock: one thread at a time.

#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

// The sample-count flag of 1, 2, 4, 8 or 16 samples; any other count is the
// unreachable stop.
vk::SampleCountFlagBits ToSampleCount(u32 num_samples);

class BlitHelper {
public:
    struct MsPipelineKey {
        u32 num_samples;
        vk::Format attachment_format;
        bool src_msaa;

        bool operator==(const MsPipelineKey&) const = default;
    };

    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    ~BlitHelper();

    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    // Level 0, layer 0 of `source` (shader-read-only) into every sample of
    // `dest` (colour attachment); src_msaa copies sample by sample.
    void CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format pixel_format,
                             bool src_msaa, vk::Image source, vk::Image dest);
    // Sample i of `dest` (depth attachment) takes component i of the texel of
    // `source` (shader-read-only) at its pixel.
    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                   vk::Format src_pixel_format, vk::Format dst_pixel_format,
                                   vk::Image source, vk::Image dest);

    // Pipelines made so far.
    std::size_t PipelineCount() const {
        return color_to_ms_depth_pl.size() + ms_image_copy_pl.size();
    }

private:
    using PipelineCache = std::vector<std::pair<MsPipelineKey, vk::UniquePipeline>>;

    vk::ImageView CreateView(vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                             vk::ImageUsageFlags usage);
    // Binds the pipeline and the source, draws the triangle over the extent,
    // ends the pass and marks every dynamic state dirty.
    void Draw(vk::Pipeline pipeline, vk::ImageView source, u32 width, u32 height);
    vk::Pipeline CreateColorToMSDepthPipeline(const MsPipelineKey& key);
    vk::Pipeline CreateMsCopyPipeline(const MsPipelineKey& key);
    vk::Pipeline CreatePipeline(const MsPipelineKey& key, vk::ShaderModule fragment,
                                bool depth_target);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::UniqueDescriptorSetLayout single_texture_descriptor_set_layout;
    vk::UniquePipelineLayout single_texture_pl_layout;
    vk::UniqueShaderModule fs_tri_vertex;
    vk::UniqueShaderModule color_to_ms_depth_frag;
    vk::UniqueShaderModule src_msaa_copy_frag;
    vk::UniqueShaderModule src_non_msaa_copy_frag;
    PipelineCache color_to_ms_depth_pl;
    PipelineCache ms_image_copy_pl;
};

} // namespace VideoCore
