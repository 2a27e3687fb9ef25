// The blit helper on lavapipe with validation: a picture copied from one
// sample to four and back is unchanged, a colour image drawn into a
// 4-sample depth image puts component i in sample i (read back sample by
// sample with a compute shader), pipelines are made once per key, and every
// dynamic state is dirty afterwards.

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "lavapipe_device.h"
#include "ms_samples_spv.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"

namespace {

using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;
using Stage = vk::PipelineStageFlagBits2;

constexpr u32 kSide = 16;

// Fixture with a scheduler, the helper that works through it, and the upload buffers. It is built
// anew for each test, so pipeline counts start from zero. Images belong to the test bodies and go
// before TearDown runs, so each test has to call Finish itself after its last use of them.
class BlitHelperTest : public testing::Test {
protected:
    void TearDown() override {
        // Finishing comes first, so that messages raised while the remaining work is carried out
        // are part of the check below.
        scheduler.Finish();
        scheduler.PopPendingOperations();
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    VideoCore::UniqueImage MakeImage(vk::Format format, u32 samples, vk::ImageUsageFlags usage) {
        VideoCore::UniqueImage image{instance.GetDevice(), instance.GetAllocator()};
        // One level, one layer, 16 by 16 texels. The initial layout keeps its default, eUndefined,
        // which is why the first transition of each image starts from there.
        image.Create(vk::ImageCreateInfo{{},
                                         vk::ImageType::e2D,
                                         format,
                                         {kSide, kSide, 1},
                                         1,
                                         1,
                                         VideoCore::ToSampleCount(samples),
                                         vk::ImageTiling::eOptimal,
                                         usage});
        return image;
    }

    void Transition(vk::Image image, vk::ImageAspectFlags aspect, Layout from, Layout to,
                    vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                    vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
        // The range is level 0 and layer 0, which is all that an image from MakeImage has. Ignored
        // queue families mean that no ownership changes hands.
        const vk::ImageMemoryBarrier2 barrier{src_stage,
                                              src_access,
                                              dst_stage,
                                              dst_access,
                                              from,
                                              to,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              image,
                                              {aspect, 0, 1, 0, 1}};
        // Captured by value, since the command may be recorded after this function has returned.
        scheduler.Record([barrier](vk::CommandBuffer cmd) {
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
        });
    }

    // Uploads bytes into level 0 and leaves the image shader-readable.
    void Upload(vk::Image image, const std::vector<u8>& bytes) {
        // The copy is only recorded here, so its source buffer must outlive this call. The list
        // keeps it until the fixture is destroyed, after TearDown has finished the scheduler.
        staging.emplace_back(std::make_unique<VideoCore::Buffer>(
            instance, 0, bytes.size(), VideoCore::MemoryType::HostUncached));
        VideoCore::Buffer& buffer = *staging.back();
        std::memcpy(buffer.mapped_data.data(), bytes.data(), bytes.size());
        // The memory may not be coherent, so the written bytes are flushed before the GPU reads
        // them.
        buffer.Flush(0, bytes.size());
        // Coming from eUndefined drops the old contents, which costs nothing as the copy fills the
        // whole level.
        Transition(image, vk::ImageAspectFlagBits::eColor, Layout::eUndefined,
                   Layout::eTransferDstOptimal, Stage::eNone, Access::eNone, Stage::eCopy,
                   Access::eTransferWrite);
        scheduler.Record([image, handle = buffer.Handle()](vk::CommandBuffer cmd) {
            // Row length and image height of 0 mean tightly packed rows, so bytes must hold
            // exactly 16 * 16 texels of the image's format: 1024 bytes for 8-bit RGBA, 4096 for
            // four floats.
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {kSide, kSide, 1}};
            cmd.copyBufferToImage(handle, image, Layout::eTransferDstOptimal, region);
        });
        // The copy's writes must be visible to fragment shaders before the helper samples the
        // image.
        Transition(image, vk::ImageAspectFlagBits::eColor, Layout::eTransferDstOptimal,
                   Layout::eShaderReadOnlyOptimal, Stage::eCopy, Access::eTransferWrite,
                   Stage::eFragmentShader, Access::eShaderSampledRead);
    }

    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    // Declared after the scheduler it refers to, so it is constructed later and destroyed earlier.
    VideoCore::BlitHelper helper{instance, scheduler};
    std::vector<std::unique_ptr<VideoCore::Buffer>> staging;
};

TEST_F(BlitHelperTest, OneToFourSamplesAndBackKeepsThePicture) {
    constexpr vk::Format kFormat = vk::Format::eR8G8B8A8Unorm;
    using Usage = vk::ImageUsageFlagBits;
    auto source = MakeImage(kFormat, 1, Usage::eSampled | Usage::eTransferDst);
    // Drawn into on the way there and sampled on the way back, hence both usages.
    auto multi = MakeImage(kFormat, 4, Usage::eSampled | Usage::eColorAttachment);
    auto back = MakeImage(kFormat, 1, Usage::eColorAttachment | Usage::eTransferSrc);
    std::vector<u8> picture(kSide * kSide * 4);
    for (std::size_t i = 0; i < picture.size(); ++i) {
        // A row is 64 bytes, so i / 64 is the row number. Without it the pattern would repeat
        // every 256 bytes and row 4 would equal row 0; with it byte 256 is 1796 mod 256 = 4 where
        // byte 0 is 0, so a misplaced row shows up.
        picture[i] = static_cast<u8>(i * 7 + i / 64);
    }
    Upload(*source, picture);
    // For an image's first draw only: starting from eUndefined discards whatever it held.
    const auto to_attachment = [&](vk::Image image) {
        Transition(image, vk::ImageAspectFlagBits::eColor, Layout::eUndefined,
                   Layout::eColorAttachmentOptimal, Stage::eNone, Access::eNone,
                   Stage::eColorAttachmentOutput, Access::eColorAttachmentWrite);
    };
    to_attachment(*multi);
    // The count is the destination's, 4 here and 1 on the way back; the flag says whether the
    // source is multisampled.
    helper.CopyBetweenMsImages(kSide, kSide, 4, kFormat, false, *source, *multi);
    // The samples just drawn must be written before the second copy reads them in its fragment
    // shader.
    Transition(*multi, vk::ImageAspectFlagBits::eColor, Layout::eColorAttachmentOptimal,
               Layout::eShaderReadOnlyOptimal, Stage::eColorAttachmentOutput,
               Access::eColorAttachmentWrite, Stage::eFragmentShader,
               Access::eShaderSampledRead);
    to_attachment(*back);
    // Cleared right before the call, so that the bits checked after it can come only from this
    // copy.
    scheduler.GetDynamicState().dirty_state = {};
    helper.CopyBetweenMsImages(kSide, kSide, 1, kFormat, true, *multi, *back);
    EXPECT_EQ(scheduler.GetDynamicState().DirtyBits(), Vulkan::DynamicState::AllDirty);
    EXPECT_EQ(helper.PipelineCount(), 2u); // sources single- and multisampled

    Transition(*back, vk::ImageAspectFlagBits::eColor, Layout::eColorAttachmentOptimal,
               Layout::eTransferSrcOptimal, Stage::eColorAttachmentOutput,
               Access::eColorAttachmentWrite, Stage::eCopy, Access::eTransferRead);
    VideoCore::Buffer readback{instance, 0, picture.size(), VideoCore::MemoryType::HostCached};
    scheduler.Record([image = *back, handle = readback.Handle()](vk::CommandBuffer cmd) {
        const vk::BufferImageCopy region{
            0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {kSide, kSide, 1}};
        cmd.copyImageToBuffer(image, Layout::eTransferSrcOptimal, handle, region);
    });
    // The readback has its bytes only once the recorded work has completed; Invalidate then
    // refreshes the CPU's view of cached memory, so the order matters.
    scheduler.Finish();
    readback.Invalidate(0, picture.size());
    EXPECT_EQ(std::vector<u8>(readback.mapped_data.begin(), readback.mapped_data.end()),
              picture);

    // The same key again: no new pipeline.
    Transition(*multi, vk::ImageAspectFlagBits::eColor, Layout::eShaderReadOnlyOptimal,
               Layout::eColorAttachmentOptimal, Stage::eFragmentShader,
               Access::eShaderSampledRead, Stage::eColorAttachmentOutput,
               Access::eColorAttachmentWrite);
    // Sample count, format and source kind match the first copy, so its pipeline has to be found
    // again and the count stays at 2.
    helper.CopyBetweenMsImages(kSide, kSide, 4, kFormat, false, *source, *multi);
    EXPECT_EQ(helper.PipelineCount(), 2u);
    scheduler.Finish(); // before the images go
}

TEST_F(BlitHelperTest, SampleIOfTheDepthImageHoldsComponentI) {
    constexpr u32 kSamples = 4;
    using Usage = vk::ImageUsageFlagBits;
    auto colour = MakeImage(vk::Format::eR32G32B32A32Sfloat, 1,
                            Usage::eSampled | Usage::eTransferDst);
    auto depth = MakeImage(vk::Format::eD32Sfloat, kSamples,
                           Usage::eSampled | Usage::eDepthStencilAttachment);
    std::vector<float> texels;
    for (u32 i = 0; i < kSide * kSide; ++i) {
        // With i up to 255 the base stays below 0.25, so the four components fall into separate
        // quarters of the depth range: texel 255 holds about 0.249, 0.499, 0.749 and 0.999. All
        // are multiples of 1/1024, which a float holds exactly, so the final comparison needs no
        // tolerance.
        const float base = static_cast<float>(i) / 1024.0f;
        texels.insert(texels.end(), {base, base + 0.25f, base + 0.5f, base + 0.75f});
    }
    std::vector<u8> bytes(texels.size() * 4);
    std::memcpy(bytes.data(), texels.data(), bytes.size());
    Upload(*colour, bytes);
    // Depth can be read and written in the early as well as the late fragment tests, so the
    // barrier names both stages and both accesses.
    Transition(*depth, vk::ImageAspectFlagBits::eDepth, Layout::eUndefined,
               Layout::eDepthAttachmentOptimal, Stage::eNone, Access::eNone,
               Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
               Access::eDepthStencilAttachmentWrite | Access::eDepthStencilAttachmentRead);
    scheduler.GetDynamicState().dirty_state = {};
    helper.ReinterpretColorAsMsDepth(kSide, kSide, kSamples, vk::Format::eR32G32B32A32Sfloat,
                                     vk::Format::eD32Sfloat, *colour, *depth);
    EXPECT_EQ(scheduler.GetDynamicState().DirtyBits(), Vulkan::DynamicState::AllDirty);
    // The next reader is the compute shader below, not a fragment shader, so the destination stage
    // differs from the colour test's.
    Transition(*depth, vk::ImageAspectFlagBits::eDepth, Layout::eDepthAttachmentOptimal,
               Layout::eShaderReadOnlyOptimal, Stage::eLateFragmentTests,
               Access::eDepthStencilAttachmentWrite, Stage::eComputeShader,
               Access::eShaderSampledRead);

    // Every sample into a buffer.
    const vk::Device device = instance.GetDevice();
    // Binding 0 is the depth image to read, binding 1 the buffer that receives the samples; the
    // descriptor writes further down use the same numbers.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
    };
    // A push descriptor layout lets the writes go straight into the command buffer, so no pool or
    // set has to be allocated.
    auto set_layout = device
                          .createDescriptorSetLayoutUnique(
                              {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                               bindings})
                          .value;
    // Four bytes, one 32-bit integer: the sample count pushed before the dispatch.
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, 4};
    const vk::DescriptorSetLayout set = *set_layout;
    auto layout = device.createPipelineLayoutUnique({{}, set, push}).value;
    const vk::UniqueShaderModule module{Vulkan::CompileSPV(kMsSamplesSpv, device), device};
    auto pipeline = device
                        .createComputePipelineUnique(
                            {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"},
                                 *layout})
                        .value;
    auto view = device
                    .createImageViewUnique({{},
                                            *depth,
                                            vk::ImageViewType::e2D,
                                            vk::Format::eD32Sfloat,
                                            {},
                                            {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1}})
                    .value;
    // 16 * 16 texels of 4 samples with 4 bytes each make 4096 bytes, the size of the uploaded
    // texels.
    const u64 size = u64{kSide} * kSide * kSamples * 4;
    VideoCore::Buffer samples{instance, 0, size, VideoCore::MemoryType::HostCached};
    // The lambda copies plain handles and owns nothing. The unique objects behind them are locals
    // of the test and must stay alive until Finish has returned.
    scheduler.Record([pipeline = *pipeline, layout = *layout, view = *view,
                      buffer = samples.Handle(), size](vk::CommandBuffer cmd) {
        const vk::DescriptorImageInfo image_info{{}, view, Layout::eShaderReadOnlyOptimal};
        const vk::DescriptorBufferInfo buffer_info{buffer, 0, size};
        // The writes point at the two infos above, which therefore have to live until
        // pushDescriptorSetKHR has taken them in.
        const std::array writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image_info},
            vk::WriteDescriptorSet{
                {}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_info},
        };
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        const s32 count = kSamples;
        cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, 4, &count);
        cmd.dispatch(kSide, kSide, 1);
        // Waiting for the GPU does not by itself make shader writes visible to the host; this
        // barrier does.
        const vk::MemoryBarrier2 to_host{Stage::eComputeShader, Access::eShaderStorageWrite,
                                         Stage::eHost, Access::eHostRead};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, to_host});
    });
    scheduler.Finish();
    samples.Invalidate(0, size);
    std::vector<float> read(kSide * kSide * kSamples);
    std::memcpy(read.data(), samples.mapped_data.data(), size);
    // The samples come back texel by texel and, within a texel, in sample order. That is the order
    // of the uploaded components, so plain equality shows that component i ended up in sample i.
    EXPECT_EQ(read, texels);
    EXPECT_EQ(helper.PipelineCount(), 1u);
}

TEST(BlitSampleCountTest, OnlyPowersOfTwoUpToSixteenAreSampleCounts) {
    for (const u32 n : {1u, 2u, 4u, 8u, 16u}) {
        // Vulkan's sample count flags have the count itself as their value, e4 being 4, so the
        // cast can be compared directly.
        EXPECT_EQ(static_cast<u32>(VideoCore::ToSampleCount(n)), n);
    }
    // A count of 3 is expected to end the process, so the call runs in a child and the test judges
    // its exit code and error output.
    const auto child = TestSupport::RunToExit([] { VideoCore::ToSampleCount(3); });
    EXPECT_EQ(child.code, 23);
    EXPECT_NE(child.err.find("Unknown samples count = 3"), std::string::npos) << child.err;
}

} // namespace
