#pragma once

// FSR 1 on the presentation path: EASU from the input size to the frame's,
// then RCAS unless switched off, as compute dispatches into float images of
// the pass's own, one pair per presentation frame, made when first needed
// and remade after a change of the frame size.
// Hands the input back untouched when off or when the frame is no larger.

#include <array>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan::HostPasses {

class FsrPass {
public:
    struct Settings {
        bool enable = true;
        bool use_rcas = true;
        float rcas_attenuation = 0.25f; // stops; 0 is the sharpest
    };

    // The 80-byte push block of both shaders.
    struct Constants {
        std::array<u32, 4> const0{};
        std::array<u32, 4> const1{};
        std::array<u32, 4> const2{};
        std::array<u32, 4> const3{};
        std::array<u32, 4> sample{};
    };
    static_assert(sizeof(Constants) == 80);

    void Create(vk::Device device, VmaAllocator allocator, u32 num_images);

    // input in SHADER_READ_ONLY_OPTIMAL; the returned view's image is in
    // SHADER_READ_ONLY_OPTIMAL once the recorded commands have run.
    vk::ImageView Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                         vk::Extent2D output_size, Settings settings, bool hdr);

    // The published constant setups: EASU's scaling and gather offsets, and
    // RCAS's sharpness as float and as a twice-stored truncated half.
    static Constants EasuConstants(vk::Extent2D input_size, vk::Extent2D output_size);
    static Constants RcasConstants(float attenuation);
    // The workgroups of one dispatch: a 16x16 block of output each.
    static vk::Extent2D Groups(vk::Extent2D output_size) {
        return {(output_size.width + 15) / 16, (output_size.height + 15) / 16};
    }

    struct Img {
        u8 id = 0;
        bool dirty = true;
        VideoCore::UniqueImage intermediary_image;
        vk::UniqueImageView intermediary_image_view;
        VideoCore::UniqueImage output_image;
        vk::UniqueImageView output_image_view;
    };

    // The images of slots remade for a new output size since the last call.
    // Work recorded before the remaking may still read them: the caller
    // destroys them once the GPU is past it. Serialised with Render.
    std::vector<Img> TakeRetired() {
        return std::exchange(retired, {});
    }

private:
    void MakeImages(Img& img);

    vk::Device device;
    u32 num_images = 0;
    vk::UniqueDescriptorSetLayout descriptor_set_layout;
    vk::UniqueSampler sampler;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline easu_pipeline;
    vk::UniquePipeline rcas_pipeline;
    vk::Extent2D cur_size{};
    u32 cur_image = 0;
    std::vector<Img> available_imgs;
    std::vector<Img> retired;
};

// AMD's float-to-half conversion: truncates the mantissa.
u16 HalfTruncated(float value);

} // namespace Vulkan::HostPasses
