// ComputePipeline on lavapipe with validation: set-0 numbering against the
// shaders' own bindings (31 and 32 binding numbers around the push limit,
// a storage image bound as four levels), names, the subgroup-size request
// and driver rejections.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffers31_spv.h"
#include "buffers32_spv.h"
#include "common/serdes.h"
#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "levels_probe_spv.h"
#include "scheduler_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "stop_in_child.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

// Defined outside the anonymous namespace, so it has external linkage and other translation units
// can refer to it.
std::atomic<u64> runtime_disabled_optimizations{0};

namespace VulkanTest {
namespace {

using Vulkan::ComputePipeline;

// Builds the smallest compute stage description the tests need: a hash for the key and the names,
// and default buffer resources whose count sets how many storage buffers the layout has.
Shader::Info ComputeInfo(u64 hash, u32 num_buffers) {
    Shader::Info info{};
    info.hw_stage = Shader::HwStage::Compute;
    info.sw_stage = Shader::SwStage::Compute;
    info.pgm_hash = hash;
    for (u32 i = 0; i < num_buffers; ++i) {
        info.buffers.push_back({});
    }
    return info;
}

// Make and MakeWith turn an Info and SPIR-V words into a pipeline on the shared lavapipe device.
// The pipeline refers to the caller's Info instead of copying it, so the Info must outlive the
// pipeline.
class ComputePipelineTest : public testing::Test {
protected:
    // Any validation message still pending fails the test. A test that provokes one on purpose has
    // to take it first, as NamesAndSubgroupSize does.
    void TearDown() override {
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    std::unique_ptr<ComputePipeline> Make(const Shader::Info& info, std::span<const u32> code,
                                          bool preloading = false) {
        return MakeWith(info, code, Vulkan::PipelineCaps::Of(instance), preloading);
    }
    // Takes the caps separately so that a test can claim a feature the device lacks. The shader
    // module lives just for this call: Vulkan lets it be destroyed once pipeline creation has
    // returned.
    std::unique_ptr<ComputePipeline> MakeWith(const Shader::Info& info, std::span<const u32> code,
                                              const Vulkan::PipelineCaps& caps,
                                              bool preloading = false) {
        const vk::ShaderModule module = Vulkan::CompileSPV(code, instance.GetDevice());
        ComputePipeline::SerializationSupport sdata;
        std::unique_ptr<ComputePipeline> pipeline;
        try {
            pipeline = std::make_unique<ComputePipeline>(
                instance, scheduler, heap, profile, vk::PipelineCache{},
                Vulkan::ComputePipelineKey{info.pgm_hash}, info, module, sdata, preloading, caps);
        } catch (...) {
            // DriverRejection makes the constructor throw, and without this the module would leak
            // on that path.
            instance.GetDevice().destroyShaderModule(module);
            throw;
        }
        instance.GetDevice().destroyShaderModule(module);
        return pipeline;
    }

    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    std::array<vk::DescriptorPoolSize, 1> pool_sizes{{{vk::DescriptorType::eStorageBuffer, 256}}};
    // Takes the scheduler's semaphore and pool_sizes, so both must be declared above it.
    Vulkan::DescriptorHeap heap{instance, scheduler.GetWorkSemaphore(), pool_sizes, 8};
    Shader::Profile profile{};
};

// lavapipe pushes 32 descriptors: 31 binding numbers push, 32 take a set.
TEST_F(ComputePipelineTest, BindingNumbersAroundThePushLimit) {
    // The rows below are chosen for a limit of 32; with another limit their push column would be
    // wrong.
    ASSERT_EQ(instance.MaxPushDescriptors(), 32u);
    struct Row {
        u32 buffers;
        std::span<const u32> code;
        bool push;
    };
    const Row rows[] = {{31, kBuffers31Spv, true}, {32, kBuffers32Spv, false}};
    // Vulkan caps the required storage buffer offset alignment at 256, so i * Stride is a valid
    // offset on any device.
    constexpr u32 Stride = 256;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.buffers);
        // Declared before the pipeline, which refers to it, so it is destroyed after it.
        const Shader::Info info = ComputeInfo(0x1234 + row.buffers, row.buffers);
        const auto pipeline = Make(info, row.code);
        EXPECT_EQ(pipeline->UsesPushDescriptors(), row.push);
        EXPECT_TRUE(pipeline->IsCompute());
        EXPECT_TRUE(pipeline->HasStage(Shader::SwStage::Compute));
        EXPECT_FALSE(pipeline->HasStage(Shader::SwStage::Vertex));
        // Compares addresses, not contents: the pipeline must hand back the caller's own object.
        EXPECT_EQ(&pipeline->GetStage(Shader::SwStage::Compute), &info);

        HostBuffer memory{row.buffers * Stride, vk::BufferUsageFlagBits::eStorageBuffer};
        std::vector<vk::DescriptorBufferInfo> buffer_infos;
        Vulkan::Pipeline::DescriptorWrites writes;
        // Buffer i starts with i squared. The descriptor writes wait for the next loop, since they
        // point into buffer_infos and pushing more elements could move it.
        for (u32 i = 0; i < row.buffers; ++i) {
            *reinterpret_cast<u32*>(memory.Mapped() + i * Stride) = i * i;
            buffer_infos.push_back({memory.Handle(), i * Stride, 4});
        }
        for (u32 i = 0; i < row.buffers; ++i) {
            writes.push_back(
                {{}, i, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_infos[i]});
        }
        Shader::PushData push{};
        // The first push word enters the shader's sum; expected starts from the same 7.
        reinterpret_cast<u32*>(&push)[0] = 7;
        const vk::Pipeline handle = pipeline->Handle();
        scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        });
        // The compute push overwrites the constants the graphics memo holds.
        Vulkan::DynamicState& graphics = scheduler.GetDynamicState();
        const auto bytes = std::as_bytes(std::span{&push, 1});
        // The first call stores the bytes in the memo. The second must then return false, because
        // the same bytes need no new push. Only after this does a true result below show that
        // BindResources dropped them.
        graphics.TakePushConstants({}, vk::ShaderStageFlagBits::eAllGraphics, bytes);
        ASSERT_FALSE(graphics.TakePushConstants({}, vk::ShaderStageFlagBits::eAllGraphics, bytes));
        pipeline->BindResources(writes, push, {}, buffer_infos);
        EXPECT_TRUE(graphics.TakePushConstants({}, vk::ShaderStageFlagBits::eAllGraphics, bytes));
        scheduler.Record([](vk::CommandBuffer cmdbuf) {
            cmdbuf.dispatch(1, 1, 1);
            // Without this barrier the host read after Finish is not guaranteed to see the
            // shader's writes.
            const vk::MemoryBarrier barrier{vk::AccessFlagBits::eShaderWrite,
                                            vk::AccessFlagBits::eHostRead};
            cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                   vk::PipelineStageFlagBits::eHost, {}, barrier, {}, {});
        });
        scheduler.Finish();
        // Buffer 0 starts at 0 and receives the total. With 31 buffers that is 7 + 9455 = 9462,
        // with 32 it is 7 + 10416 = 10423.
        u32 expected = 7;
        for (u32 i = 1; i < row.buffers; ++i) {
            expected += i * i;
        }
        EXPECT_EQ(*reinterpret_cast<const u32*>(memory.Mapped()), expected);
    }
}

// A storage image bound by levels 2..5 takes four numbers in one binding; the
// sampled image and the sampler follow. Validation checks the layout against
// the shader's declarations.
TEST_F(ComputePipelineTest, DynamicIndexLevelsTakeOneNumberEach) {
    Shader::Info info = ComputeInfo(0xABCD, 1);
    Shader::ImageResource levels{};
    levels.mip_fallback_mode = Shader::MipStorageFallbackMode::DynamicIndex;
    AmdGpu::Image image{};
    // Both ends count, so levels 2, 3, 4 and 5 give 5 - 2 + 1 = 4 numbers.
    image.base_level = 2;
    image.last_level = 5;
    image.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    // The image descriptor goes into the immediates of the resource's fetch, from which
    // NumBindings can learn the level range through info.
    std::memcpy(levels.sharp_fetch.immediates.data(), &image, sizeof(image));
    levels.is_written = true; // a storage image
    info.images.push_back(levels);
    info.images.push_back({});
    info.samplers.push_back({});
    EXPECT_EQ(info.images[0].NumBindings(info), 4u);
    // Creating the pipeline is the main check: a layout that disagrees with the shader leaves a
    // validation message for TearDown. One buffer, four levels, one image and one sampler make 7
    // numbers, below the limit of 32.
    const auto pipeline = Make(info, kLevelsProbeSpv);
    EXPECT_TRUE(pipeline->UsesPushDescriptors());
}

// Names carry the stage and hash; no subgroup-size request where the device
// cannot make one, and the request reaches the driver where the record says it can.
TEST_F(ComputePipelineTest, NamesAndSubgroupSize) {
    std::vector<std::string> names;
    // The hook must be a plain function pointer, so its lambda cannot capture and reaches names
    // through this static. It is assigned separately because a static's initialiser would run on
    // the first pass only.
    static std::vector<std::string>* sink;
    sink = &names;
    {
        ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT,
                          +[](VkDevice, const VkDebugUtilsObjectNameInfoEXT* info) {
                              sink->push_back(info->pObjectName);
                              return VK_SUCCESS;
                          }};
        const Shader::Info info = ComputeInfo(0xFEDCBA9876543210ull, 31);
        // The returned pipeline is dropped at once; the names recorded during its creation are all
        // that is needed.
        Make(info, kBuffers31Spv);
    }
    // The order matters too: the layout is named before the pipeline.
    const std::vector<std::string> expected = {
        "Compute PipelineLayout cs_0xfedcba9876543210",
        "Compute Pipeline cs_0xfedcba9876543210",
    };
    EXPECT_EQ(names, expected);

    ASSERT_FALSE(instance.IsSubgroupSize64Supported()); // maximum subgroup size 8
    Vulkan::PipelineCaps caps = Vulkan::PipelineCaps::Of(instance);
    // Claims support the device does not have, so the size request is really made and the
    // validation layer objects to it.
    caps.subgroup_size_64 = true;
    const Shader::Info info = ComputeInfo(1, 31);
    MakeWith(info, kBuffers31Spv, caps);
    // Taking the messages also clears them, so TearDown does not fail on the expected one.
    const std::string messages = LavapipeDevice::Get().TakeValidationMessages();
    EXPECT_NE(messages.find("requiredSubgroupSize"), std::string::npos) << messages;
}

// Replaces the driver's entry and has its signature. It nulls the output handles, as Vulkan does
// for pipelines that could not be created.
VkResult RejectCompute(VkDevice, VkPipelineCache, uint32_t count, const VkComputePipelineCreateInfo*,
                       const VkAllocationCallbacks*, VkPipeline* pipelines) {
    for (uint32_t i = 0; i < count; ++i) {
        pipelines[i] = VK_NULL_HANDLE;
    }
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// The same refusal has two outcomes. While preloading it is an exception, so a bad cached record
// can be handled by the caller; otherwise it ends the process, which is why the second half runs
// in a child.
TEST_F(ComputePipelineTest, DriverRejection) {
    const Shader::Info info = ComputeInfo(2, 31);
    {
        ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines, &RejectCompute};
        try {
            Make(info, kBuffers31Spv, true);
            ADD_FAILURE() << "no exception";
        } catch (const Serialization::CorruptData& error) {
            EXPECT_STREQ(error.what(),
                         "cached compute pipeline rejected by the driver: ErrorOutOfHostMemory");
        }
    }
    const TestSupport::ChildExit exit = StopInChild(nullptr, [&] {
        // Set without restoring it, since the child process ends with this pipeline.
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines = &RejectCompute;
        Make(info, kBuffers31Spv, false);
    });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("Failed to create compute pipeline: ErrorOutOfHostMemory"),
              std::string::npos)
        << exit.err;
}

} // namespace
} // namespace VulkanTest
