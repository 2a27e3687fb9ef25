// What a draw's bindings give a real shader on lavapipe: GLSL compute
// shaders of the same layouts read each guest buffer through the pushed
// descriptors, from the offset the push block names for it, and each texel
// of a bound guest texture, and must find the guest's bytes.

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "binding_copy_comp_spv.h"
#include "buffer_sharp.h"
#include "guest_pages.h"
#include "rasterizer_parts.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "texel_fetch_comp_spv.h"
#include "texture_sharp.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace {

using RasterizerTest::GuestBuffer;

// Runs probe shaders to check that what the rasterizer binds for a compute stage leads them to the
// guest's own bytes. The fixture maps guest memory, fills it with a known pattern and registers it
// with the rasterizer. A test describes its resources in a Shader::Info and builds a ProbePipeline
// of matching layout. Dispatch has the rasterizer produce the descriptor writes, adds the output
// buffer as the last binding, runs the shader and waits, after which the test compares the mapped
// output with guest memory. The descriptor types given to the pipeline must therefore follow the
// order of the rasterizer's writes.
constexpr VAddr kOrigin = GuestPages::kBase + (7ULL << 30);
constexpr u64 kMapped = 64 * GuestPages::kPage;
constexpr u32 kGuestBindings = 4;
constexpr u32 kWordsCopied = 16;

// A compute shader over push descriptors of the given types, numbered from 0.
class ProbePipeline : public Vulkan::Pipeline {
public:
    ProbePipeline(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                  Vulkan::DescriptorHeap& heap, const Shader::Profile& profile,
                  std::span<const u32> code, const std::vector<vk::DescriptorType>& types)
        : Pipeline{instance, scheduler, heap, profile, {}, true} {
        const vk::Device device = instance.GetDevice();
        std::vector<vk::DescriptorSetLayoutBinding> bindings;
        for (const vk::DescriptorType type : types) {
            // The size is read before the push, so it is the new entry's index: the first type
            // gets binding 0, the second binding 1. Dispatch numbers the output buffer the same
            // way, so the last type in the list has to be the output's.
            bindings.push_back({static_cast<u32>(bindings.size()), type, 1,
                                vk::ShaderStageFlagBits::eCompute});
        }
        uses_push_descriptors = true;
        desc_layout = device
                          .createDescriptorSetLayoutUnique(
                              {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                               bindings})
                          .value;
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0,
                                          sizeof(Shader::PushData)};
        const vk::DescriptorSetLayout set_layout = *desc_layout;
        pipeline_layout = device.createPipelineLayoutUnique({{}, set_layout, range}).value;
        const vk::ShaderModule module = Vulkan::CompileSPV(code, device);
        const vk::ComputePipelineCreateInfo info{
            {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, *pipeline_layout};
        pipeline = device.createComputePipelineUnique({}, info).value;
        // Vulkan needs the module only while the pipeline is being created, so it can be destroyed
        // here.
        device.destroyShaderModule(module);
    }
};

class BoundData : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    BoundData() {
        GuestPages::Map(kOrigin, kMapped);
        // A word carries its own index, so a read from a shifted offset gives a different value:
        // the word at kOrigin + 0x1104 is 0xA5000441, the one 4 bytes before it 0xA5000440.
        for (u64 i = 0; i < kMapped / 4; ++i) {
            reinterpret_cast<u32*>(kOrigin)[i] = 0xA5000000u | static_cast<u32>(i);
        }
        rasterizer.MapMemory(kOrigin, kMapped);
        Vulkan::Rasterizer::stage_cs = &cs;
    }
    ~BoundData() override {
        // stage_cs is static and points at a member of this fixture, so it must not outlive it.
        Vulkan::Rasterizer::stage_cs = nullptr;
        // Finishes recorded work before the guest range it may use is unmapped. The validation
        // messages are taken last, so that they include those raised by these two steps.
        scheduler.Finish();
        rasterizer.UnmapMemory(kOrigin, kMapped);
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Binds the compute stage, appends the output buffer as the next binding
    // and dispatches the probe over what the rasterizer pushed.
    void Dispatch(const Shader::Info& info, const ProbePipeline& pipeline,
                  const VideoCore::Buffer& output, u32 groups_x, u32 groups_y) {
        std::array<const Shader::Info*, 6> stages{};
        stages[static_cast<size_t>(Shader::SwStage::Compute)] = &info;
        // A failed assertion returns from Dispatch but not from the calling test. The output's
        // write is added only past this point, so the callers' check of the number of set writes
        // notices the early return.
        ASSERT_TRUE(rasterizer.BindStages(stages, true));
        // The write below keeps a pointer to this entry, so the entry goes in first and has to
        // stay in place until BindResources has used it.
        rasterizer.buffer_infos.push_back({output.Handle(), 0, output.SizeBytes()});
        rasterizer.set_writes.push_back({VK_NULL_HANDLE,
                                         static_cast<u32>(rasterizer.set_writes.size()), 0, 1,
                                         vk::DescriptorType::eStorageBuffer, nullptr,
                                         &rasterizer.buffer_infos.back()});
        if (rasterizer.needs_barrier) {
            runtime.FlushBarriers();
        }
        // The handle is captured by value, so the recorded command does not depend on the pipeline
        // reference.
        const vk::Pipeline handle = pipeline.Handle();
        scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        });
        pipeline.BindResources(rasterizer.set_writes, rasterizer.push_data,
                               {rasterizer.image_infos.data(), rasterizer.image_infos.size()},
                               {rasterizer.buffer_infos.data(), rasterizer.buffer_infos.size()});
        scheduler.Record([groups_x, groups_y](vk::CommandBuffer cmdbuf) {
            cmdbuf.dispatch(groups_x, groups_y, 1);
            // Waiting for the GPU does not by itself make shader writes visible to the CPU. This
            // barrier does, so the mapped output can be read once Finish has returned.
            const vk::MemoryBarrier barrier{vk::AccessFlagBits::eShaderWrite,
                                            vk::AccessFlagBits::eHostRead};
            cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                   vk::PipelineStageFlagBits::eHost, {}, barrier, {}, {});
        });
        scheduler.Finish();
    }

    AmdGpu::ComputeProgram cs{};
    // Has to be declared before heap, whose initializer uses it: members are initialized in
    // declaration order.
    std::array<vk::DescriptorPoolSize, 2> pool_sizes{{{vk::DescriptorType::eStorageBuffer, 64},
                                                      {vk::DescriptorType::eSampledImage, 64}}};
    Vulkan::DescriptorHeap heap{instance, scheduler.GetWorkSemaphore(), pool_sizes, 4};
    Shader::Profile profile{};
};

TEST_F(BoundData, AComputeShaderReadsEachGuestBufferFromItsPushedOffset) {
    const VAddr addresses[kGuestBindings] = {
        kOrigin + 0x300,    // read: a stream copy
        kOrigin + 0x1104,   // written: in place, 4 bytes past the alignment
        kOrigin + 0x2008,   // written: 8 bytes past
        kOrigin + 0x10000,  // read, 64 KiB: in place
    };
    Shader::Info info{};
    info.pgm_hash = 0xC0B1;
    // A stride of 4 with 64 / 4 records makes 16 words, just the kWordsCopied words compared per
    // binding; the third and fourth buffers are larger and compared over their first 16 words.
    info.buffers.push_back(GuestBuffer(addresses[0], 4, 64 / 4));
    info.buffers.push_back(GuestBuffer(addresses[1], 4, 64 / 4, true));
    info.buffers.push_back(GuestBuffer(addresses[2], 4, 128 / 4, true));
    info.buffers.push_back(GuestBuffer(addresses[3], 4, (64 << 10) / 4));
    VideoCore::Buffer output{instance, 0, 4 * kWordsCopied * kGuestBindings,
                             VideoCore::MemoryType::HostCached};
    const ProbePipeline pipeline{instance, scheduler, heap, profile, kBindingCopySpv,
                                 std::vector(kGuestBindings + 1, vk::DescriptorType::eStorageBuffer)};
    Dispatch(info, pipeline, output, 1, 1);
    ASSERT_EQ(rasterizer.set_writes.size(), kGuestBindings + 1);
    // At least one binding starts past its descriptor's offset.
    EXPECT_NE(rasterizer.push_data.buf_offsets[1], 0u);

    // The output holds one block of 16 words per binding, in binding order: binding 2 is expected
    // in words 32 to 47.
    const auto* copied = reinterpret_cast<const u32*>(output.mapped_data.data());
    for (u32 b = 0; b < kGuestBindings; ++b) {
        const auto* guest = reinterpret_cast<const u32*>(addresses[b]);
        EXPECT_EQ(std::vector<u32>(copied + b * kWordsCopied, copied + (b + 1) * kWordsCopied),
                  std::vector<u32>(guest, guest + kWordsCopied))
            << "binding " << b;
    }
}

// The texture ffmpeg made, as guest memory: bound as the stage's T#, each
// texel fetched equals its bytes.
TEST_F(BoundData, ATextureReadsBackByTexelFetchByteForByte) {
    std::ifstream file{TEXTURE_RGBA, std::ios::binary};
    const std::vector<char> texels{std::istreambuf_iterator<char>{file}, {}};
    // A file that could not be opened leaves texels empty and stops the test here; a full one has
    // 16384 bytes.
    ASSERT_EQ(texels.size(), 64u * 64 * 4) << TEXTURE_RGBA;
    const VAddr address = kOrigin + 0x20000;
    std::memcpy(reinterpret_cast<void*>(address), texels.data(), texels.size());
    Shader::Info info{};
    info.pgm_hash = 0x7E;
    info.images.push_back(RasterizerTest::Texture(address));

    VideoCore::Buffer output{instance, 0, texels.size(), VideoCore::MemoryType::HostCached};
    const ProbePipeline pipeline{
        instance, scheduler, heap, profile, kTexelFetchSpv,
        std::vector{vk::DescriptorType::eSampledImage, vk::DescriptorType::eStorageBuffer}};
    Dispatch(info, pipeline, output, 8, 8);
    ASSERT_EQ(rasterizer.set_writes.size(), 2u);
    ASSERT_TRUE(rasterizer.set_writes[0].pImageInfo->imageView);
    const u8* fetched = output.mapped_data.data();
    size_t first = 0;
    // char may be signed, so without the cast a byte of 0xFF would compare as -1 against 255.
    while (first < texels.size() && fetched[first] == static_cast<u8>(texels[first])) {
        ++first;
    }
    // The message is evaluated only on failure, when first is a valid index; on success it equals
    // the size and would be one past the end. The int conversions print the bytes as numbers
    // instead of characters.
    EXPECT_EQ(first, texels.size()) << "first difference at byte " << first << ": "
                                    << int{fetched[first]} << " for "
                                    << int{static_cast<u8>(texels[first])};
}

} // namespace
