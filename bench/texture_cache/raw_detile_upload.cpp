/*
 * Uploads a tiled surface to an image with direct Vulkan calls, as a baseline for the texture
 * cache. The constructor builds everything that stays the same between uploads: buffers, pipeline,
 * layout parameters, command buffer and timeline semaphore. Stage then fills the mapped buffer,
 * and Transfer records the dispatch and copy, submits them and blocks until the GPU has finished.
 * That wait is what lets the next Stage and Transfer reuse the same buffers and command buffer, so
 * calls must come one after another from one thread at a time.
 */
#include "raw_detile_upload.h"

#include <array>
#include <cstring>
#include <mutex>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/tile_manager.h"

namespace {

// Unwraps a Vulkan result by moving the value out, which the unique handles need since they cannot
// be copied. A failed call stops at the assertion, with the call's name and result code.
template <typename T>
T Check(vk::ResultValue<T> result, const char* what) {
    ASSERT_MSG(result.result == vk::Result::eSuccess, "{} failed: {}", what,
               vk::to_string(result.result));
    return std::move(result.value);
}

} // namespace

// The buffers take their size from the info member, so info has to stay declared before them in
// the class. The instance and the image are not owned and must outlive this object.
RawDetileUpload::RawDetileUpload(const Vulkan::Instance& instance_,
                                 const VideoCore::ImageInfo& info_, vk::Image image_)
    : instance{instance_}, info{info_}, image{image_},
      tiled{instance, 0, info.guest_size, VideoCore::MemoryType::HostUncached},
      linear{instance, 0, info.guest_size, VideoCore::MemoryType::DeviceLocal},
      params{instance, 0, sizeof(VideoCore::TilingInfo), VideoCore::MemoryType::HostUncached} {
    // Record handles mip level 0 alone and always runs the detile shader, so a linear or
    // multi-level surface is refused here.
    ASSERT(info.props.is_tiled && info.resources.levels == 1);
    const vk::Device device = instance.GetDevice();

    // The tile manager's bindings and push constant: tiled bytes, linear
    // bytes, the surface's layout; the level.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eUniformBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
    };
    // With push descriptors, Record writes the bindings straight into the command buffer, so no
    // descriptor pool or set is needed.
    set_layout = Check(device.createDescriptorSetLayoutUnique(
                           {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}),
                       "descriptor set layout");
    const vk::DescriptorSetLayout set = *set_layout;
    // One u32 at offset 0, the same range that Record pushes.
    const vk::PushConstantRange level{vk::ShaderStageFlagBits::eCompute, 0, sizeof(u32)};
    pipeline_layout =
        Check(device.createPipelineLayoutUnique({{}, 1, &set, 1, &level}), "pipeline layout");

    const VideoCore::TileManager::TilingShader shader =
        VideoCore::TileManager::MakeTilingShader(info, 0, false);
    // A specialization info holds pointers rather than data, so the shader object stays alive as a
    // local until the pipeline has been created.
    const vk::SpecializationInfo specialization = shader.Specialization();
    const vk::ShaderModule module = Vulkan::CompileSPV(shader.code, device);
    pipeline = Check(device.createComputePipelineUnique(
                         {}, {{},
                              {{}, vk::ShaderStageFlagBits::eCompute, module, "main",
                               &specialization},
                              *pipeline_layout}),
                     "detile pipeline");
    // Vulkan allows the module to go as soon as the pipeline exists.
    device.destroyShaderModule(module);

    const VideoCore::TilingInfo layout = VideoCore::TileManager::MakeTilingInfo(info, 1);
    // Written once: info is const, so the layout is the same for every transfer.
    std::memcpy(params.mapped_data.data(), &layout, sizeof(layout));
    params.Flush(0, sizeof(layout));

    pool = Check(device.createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eTransient,
                                                 instance.GetGraphicsQueueFamilyIndex()}),
                 "command pool");
    // This is a plain handle, not an owning one; destroying the pool frees the command buffer.
    cmdbuf = Check(device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, 1}),
                   "command buffer")
                 .front();
    // The semaphore starts at 0, like tick, so the first submission's value of 1 is still to be
    // reached.
    const vk::SemaphoreTypeCreateInfo timeline{vk::SemaphoreType::eTimeline, 0};
    done = Check(device.createSemaphoreUnique({{}, &timeline}), "timeline semaphore");
}

// The source must have guest_size readable bytes. Overwriting the buffer is fine between
// transfers, because Transfer returns only after the GPU has finished reading it.
void RawDetileUpload::Stage(const u8* guest) {
    std::memcpy(tiled.mapped_data.data(), guest, info.guest_size);
    tiled.Flush(0, info.guest_size);
}

void RawDetileUpload::Transfer() {
    const vk::Device device = instance.GetDevice();
    // Resetting the pool also resets its command buffer. This is valid only because the previous
    // Transfer waited for its submission to complete.
    device.resetCommandPool(*pool);
    ASSERT(cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}) ==
           vk::Result::eSuccess);
    Record(cmdbuf);
    ASSERT(cmdbuf.end() == vk::Result::eSuccess);
    SubmitAndWait(cmdbuf);
}

// No barrier is needed before the dispatch: a queue submission makes earlier host writes visible
// to the GPU, and the previous transfer has already completed.
void RawDetileUpload::Record(vk::CommandBuffer cmd) const {
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    const vk::DescriptorBufferInfo tiled_range{tiled.Handle(), 0, info.guest_size};
    const vk::DescriptorBufferInfo linear_range{linear.Handle(), 0, info.guest_size};
    const vk::DescriptorBufferInfo params_range{params.Handle(), 0,
                                                sizeof(VideoCore::TilingInfo)};
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                               &tiled_range},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                               &linear_range},
        vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eUniformBuffer, nullptr,
                               &params_range},
    };
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
    const u32 level = 0;
    cmd.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(level),
                      &level);
    // The workgroup counts come from the layout of level 0, matching the level pushed above.
    const auto [x, y, z] = VideoCore::TileManager::MipGroups(info.mips_layout[0], info.num_bits);
    cmd.dispatch(x, y, z);

    // The copy must not read the linear buffer until the shader's writes have finished and are
    // visible to it.
    const vk::BufferMemoryBarrier2 detiled{
        Stage::eComputeShader, Access::eShaderWrite, Stage::eCopy, Access::eTransferRead,
        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, linear.Handle(), 0, info.guest_size};
    // Starting from the undefined layout accepts the image in any layout and discards its old
    // contents, which the full-size copy replaces anyway.
    const vk::ImageMemoryBarrier2 to_copy{
        Stage::eCopy, Access::eTransferWrite, Stage::eCopy, Access::eTransferWrite,
        vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image,
        vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, detiled, to_copy});
    const VideoCore::ImageInfo::MipInfo& mip = info.mips_layout[0];
    // Row length and height are the level's padded dimensions in texels, while the extent is the
    // visible size. With a pitch of 320 and a width of 300, for instance, the copy skips 20 texels
    // after each row.
    const vk::BufferImageCopy region{0,
                                     mip.pitch,
                                     mip.height,
                                     {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     {},
                                     {info.size.width, info.size.height, 1}};
    cmd.copyBufferToImage(linear.Handle(), image, vk::ImageLayout::eTransferDstOptimal, region);
}

void RawDetileUpload::SubmitAndWait(vk::CommandBuffer cmd) {
    // A timeline semaphore may only move forward, so each submission signals a value one higher
    // than the last.
    ++tick;
    const vk::SemaphoreSubmitInfo signal{*done, tick, vk::PipelineStageFlagBits2::eAllCommands};
    const vk::CommandBufferSubmitInfo command{cmd};
    {
        // The queue is the renderer's too.
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        ASSERT(instance.GetGraphicsQueue().submit2(vk::SubmitInfo2{{}, {}, command, signal}) ==
               vk::Result::eSuccess);
    }
    const vk::Semaphore semaphore = *done;
    // The largest possible timeout makes this wait last until the GPU signals this submission's
    // tick.
    ASSERT(instance.GetDevice().waitSemaphores({{}, semaphore, tick}, ~u64{0}) ==
           vk::Result::eSuccess);
}
