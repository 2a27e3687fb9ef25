// Pipeline::BindResources on lavapipe: push descriptors recorded directly,
// copied whole into the record chunk or copied write by write, and descriptor
// sets; with recorder workers and in direct mode. The caller's writes, infos
// and push block are overwritten and freed as soon as each call returns, so a
// deferred command that still read them would bind garbage; built with
// AddressSanitizer, such a read of the freed arrays is reported.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "bind_probe_spv.h"
#include "bind_probe_texels_spv.h"
#include "lavapipe_device.h"
#include "scheduler_fixture.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

// Checks that resources bound through Pipeline::BindResources reach the shader intact on each path
// by which the call can take them. One parameterised test records forty dispatches, each with its
// own input offset and push words, then reads a sum per dispatch from a host-visible buffer. The
// scheduler, heap and pipeline live in an inner block that finishes the work and is left before
// the results are compared. A second test runs no GPU work and checks WritesFitInfoSpans, the
// decision behind the bulk copy, on hand-made writes.
std::atomic<u64> runtime_disabled_optimizations{0};

// The driver and the validation layer keep allocations until the process ends.
extern "C" const char* __asan_default_options() {
    // AddressSanitizer calls this hook by its C name at startup to get its default options. Leak
    // reports are switched off, while reads of freed memory are still caught.
    return "detect_leaks=0";
}

namespace VulkanTest {
namespace {

using Vulkan::Pipeline;

// A compute pipeline over the probe shader, in either descriptor mode.
class ProbePipeline : public Pipeline {
public:
    // Fills the base class's layouts and pipeline by hand, so the probe needs no translated guest
    // shader.
    ProbePipeline(Vulkan::Scheduler& scheduler, Vulkan::DescriptorHeap& heap,
                  const Shader::Profile& profile, bool push_descriptors, bool texels)
        : Pipeline{LavapipeDevice::Get().Instance(), scheduler, heap, profile, {}, true} {
        const vk::Device device = instance.GetDevice();
        const std::array<vk::DescriptorSetLayoutBinding, 3> all_bindings = {{
            {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            {2, vk::DescriptorType::eStorageTexelBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        }};
        // The texel binding stands last so that a shorter span drops it: two bindings for the
        // plain probe, three for the texel one.
        const std::span bindings{all_bindings.data(), texels ? 3u : 2u};
        // Must agree with the layout flag below: Vulkan does not let a set be allocated from a
        // push-descriptor layout, nor descriptors be pushed into a layout created without the
        // flag.
        uses_push_descriptors = push_descriptors;
        desc_layout = device
                          .createDescriptorSetLayoutUnique(
                              {push_descriptors
                                   ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                                   : vk::DescriptorSetLayoutCreateFlags{},
                               bindings})
                          .value;
        // 128 bytes are 32 words, so both words the test sets, 0 and 31, lie inside the range.
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, 128};
        const vk::DescriptorSetLayout set_layout = *desc_layout;
        pipeline_layout = device.createPipelineLayoutUnique({{}, set_layout, range}).value;
        const vk::ShaderModule module =
            Vulkan::CompileSPV(texels ? std::span<const u32>{kBindProbeTexelsSpv}
                                      : std::span<const u32>{kBindProbeSpv},
                               device);
        const vk::ComputePipelineCreateInfo info{
            {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, *pipeline_layout};
        pipeline = device.createComputePipelineUnique({}, info).value;
        // Vulkan lets a module be destroyed once the pipeline made from it exists.
        device.destroyShaderModule(module);
    }
};

struct Config {
    const char* name;
    bool workers;
    bool push_descriptors;
    bool texel_view; // a texel view always forces the write-by-write copy
    // Whether the write for binding 1 points into the vector passed as a span or at a separate
    // allocation with the same contents.
    bool infos_in_spans;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Config& config, std::ostream* os) {
    *os << config.name;
}

class BindResourcesTest : public testing::TestWithParam<Config> {
protected:
    void TearDown() override {
        // Runs after the test body has returned, so messages raised while its local objects were
        // destroyed are checked too.
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }
};

constexpr u32 Dispatches = 40;
constexpr u32 InputStride = 256; // above any storage offset alignment

// Makes compute shader writes available to the given stage and access: the next dispatch inside
// the loop, the host after it.
void ComputeBarrier(vk::CommandBuffer cmdbuf, vk::PipelineStageFlags dst, vk::AccessFlags access) {
    const vk::MemoryBarrier barrier{vk::AccessFlagBits::eShaderWrite, access};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader, dst, {}, barrier, {}, {});
}

TEST_P(BindResourcesTest, DeferredCommandsOwnWhatTheyRead) {
    const Config& config = GetParam();
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    const vk::Device device = instance.GetDevice();
    // Declared outside the block that holds the scheduler, so the variables are in place before it
    // is constructed and last until it is destroyed.
    EnvScope env{{"ZOV_VK_RECORD_THREADS", config.workers ? "3" : nullptr},
                 {"ZOV_VK_SEGMENT_KB", config.workers ? "1" : nullptr}};
    HostBuffer output{Dispatches * 4, vk::BufferUsageFlagBits::eStorageBuffer};
    HostBuffer input{Dispatches * InputStride, vk::BufferUsageFlagBits::eStorageBuffer};
    HostBuffer texels{64, vk::BufferUsageFlagBits::eStorageTexelBuffer};
    for (u32 i = 0; i < Dispatches; ++i) {
        // Each dispatch has a distinct value at the start of its own stride, 1000 at offset 0,
        // 2000 at 256 and so on, so a wrong descriptor offset changes the result.
        reinterpret_cast<u32*>(input.Mapped() + i * InputStride)[0] = 1000 * (i + 1);
    }
    reinterpret_cast<u32*>(texels.Mapped())[0] = config.texel_view ? 7 : 0;
    // The view is owned out here because recorded commands refer to it until the scheduler has
    // finished. Inside the loop just the pointer to a copy of the handle is short-lived.
    const vk::UniqueBufferView view =
        device.createBufferViewUnique({{}, texels.Handle(), vk::Format::eR32Uint, 0, 64}).value;
    const vk::BufferView view_handle = *view;

    const std::array<vk::DescriptorPoolSize, 2> pool_sizes = {{
        {vk::DescriptorType::eStorageBuffer, 256},
        {vk::DescriptorType::eStorageTexelBuffer, 128},
    }};
    const Shader::Profile profile{};
    {
        Vulkan::Scheduler scheduler{instance, config.workers};
        // Without this check a worker case that fell back to direct recording would pass while
        // testing nothing deferred.
        ASSERT_EQ(scheduler.IsRecordingDeferred(), config.workers);
        Vulkan::DescriptorHeap heap{instance, scheduler.GetWorkSemaphore(), pool_sizes, 16};
        ProbePipeline pipeline{scheduler, heap, profile, config.push_descriptors,
                               config.texel_view};
        const vk::Pipeline handle = pipeline.Handle();
        for (u32 i = 0; i < Dispatches; ++i) {
            // The handle is captured by value, since the command may run on a worker after this
            // iteration has ended.
            scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
                cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
            });
            // Push block, infos and writes are separate heap allocations, so each can be freed
            // right after the call and a late read of one lands in freed memory.
            auto push = std::make_unique<Shader::PushData>();
            std::memset(push.get(), 0, sizeof(*push));
            auto* words = reinterpret_cast<u32*>(push.get());
            words[0] = i;
            // The last word of the 128-byte range adds the 5 expected in the result, so a push
            // copy that stops short shows up as a wrong sum.
            words[31] = 5;
            auto buffer_infos = std::make_unique<std::vector<vk::DescriptorBufferInfo>>();
            buffer_infos->push_back({output.Handle(), 0, Dispatches * 4});
            // Dispatch 2 binds four bytes at offset 512, where the input holds 3000.
            buffer_infos->push_back({input.Handle(), i * InputStride, 4});
            // Infos outside the spans live in a separate allocation.
            auto loose = std::make_unique<vk::DescriptorBufferInfo>(buffer_infos->back());
            auto loose_view = std::make_unique<vk::BufferView>(view_handle);
            auto writes = std::make_unique<Pipeline::DescriptorWrites>();
            // Element addresses are taken after both push_back calls, because growing the vector
            // could move its elements.
            writes->push_back({{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                               &(*buffer_infos)[0]});
            writes->push_back({{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                               config.infos_in_spans ? &(*buffer_infos)[1] : loose.get()});
            if (config.texel_view) {
                writes->push_back({{}, 2, 0, 1, vk::DescriptorType::eStorageTexelBuffer, nullptr,
                                   nullptr, loose_view.get()});
            }
            // The caller-side decision is checked with the very arguments of the bind below. A
            // texel view, or an info outside the vector, must rule the bulk copy out.
            EXPECT_EQ(Vulkan::WritesFitInfoSpans({writes->data(), writes->size()}, {}, *buffer_infos),
                      config.infos_in_spans && !config.texel_view);
            // The overwrites that follow matter in builds without AddressSanitizer, where freed
            // memory might still hold the right values and hide a late read.
            pipeline.BindResources(*writes, *push, {}, *buffer_infos);
            // Everything the caller passed is garbage, then gone.
            std::memset(static_cast<void*>(writes->data()), 0xCD,
                        writes->size() * sizeof(vk::WriteDescriptorSet));
            std::memset(static_cast<void*>(buffer_infos->data()), 0xCD,
                        buffer_infos->size() * sizeof(vk::DescriptorBufferInfo));
            std::memset(static_cast<void*>(push.get()), 0xCD, sizeof(*push));
            std::memset(static_cast<void*>(loose.get()), 0xCD, sizeof(*loose));
            writes.reset();
            buffer_infos.reset();
            push.reset();
            loose.reset();
            loose_view.reset();
            // Captures nothing, so it stays valid however late it runs. The barrier orders this
            // dispatch's writes before those of the next one into the shared output buffer.
            scheduler.Record([](vk::CommandBuffer cmdbuf) {
                cmdbuf.dispatch(1, 1, 1);
                ComputeBarrier(cmdbuf, vk::PipelineStageFlagBits::eComputeShader,
                               vk::AccessFlagBits::eShaderWrite);
            });
        }
        // Waiting for the GPU does not by itself make shader writes visible to the host; this
        // barrier does.
        scheduler.Record([](vk::CommandBuffer cmdbuf) {
            ComputeBarrier(cmdbuf, vk::PipelineStageFlagBits::eHost, vk::AccessFlagBits::eHostRead);
        });
        // The results are read just after this block and its objects are destroyed at its end, so
        // the work has to be complete here.
        scheduler.Finish();
    }
    const u32 texel = config.texel_view ? 7 : 0;
    for (u32 i = 0; i < Dispatches; ++i) {
        const u32 got = reinterpret_cast<const u32*>(output.Mapped())[i];
        // Each term comes by another route: input buffer, push block, texel view. Dispatch 4 with
        // a texel view expects 5000 + 5 + 7 = 5012.
        EXPECT_EQ(got, 1000 * (i + 1) + 5 + texel) << "dispatch " << i;
    }
}

// After the name the columns are workers, push descriptors, texel view and infos in spans.
// workers_bulk is the one row for which WritesFitInfoSpans must give true. The names become test
// suffixes, so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, BindResourcesTest,
    testing::Values(Config{"direct_push", false, true, true, true},
                    Config{"direct_sets", false, false, true, false},
                    Config{"workers_bulk", true, true, false, true},
                    Config{"workers_per_write_outside", true, true, false, false},
                    Config{"workers_per_write_texel", true, true, true, true},
                    Config{"workers_sets", true, false, true, false}),
    [](const testing::TestParamInfo<Config>& info) { return std::string{info.param.name}; });

// The bulk decision: infos must lie wholly inside the spans given.
TEST(BindResourcesDecision, InfosInsideTheSpans) {
    std::array<vk::DescriptorImageInfo, 4> images{};
    std::array<vk::DescriptorBufferInfo, 2> buffers{};
    // One image shorter than the array, so a pointer to images[3] is a real element that still
    // lies outside the span.
    const std::span<const vk::DescriptorImageInfo> image_span{images.data(), 3};
    // The descriptor type stays at its default in each write, so the expected answers depend on
    // pointers and count alone.
    const auto write = [](const vk::DescriptorImageInfo* image, const vk::DescriptorBufferInfo* buffer,
                          u32 count) {
        vk::WriteDescriptorSet w{};
        w.descriptorCount = count;
        w.pImageInfo = image;
        w.pBufferInfo = buffer;
        return w;
    };
    struct Row {
        const char* name;
        vk::WriteDescriptorSet write;
        bool fits;
    };
    // With a span of three images, index 1 and count 2 covers 1 and 2 and fits, while index 2 and
    // count 2 reaches index 3 and does not.
    const Row rows[] = {
        {"ends at the span's end", write(&images[1], nullptr, 2), true},
        {"straddles the span's end", write(&images[2], nullptr, 2), false},
        {"after the span", write(&images[3], nullptr, 1), false},
        {"buffers inside", write(nullptr, &buffers[0], 2), true},
        {"buffers past the end", write(nullptr, &buffers[1], 2), false},
        {"neither", write(nullptr, nullptr, 1), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::array<vk::WriteDescriptorSet, 1> writes = {row.write};
        EXPECT_EQ(Vulkan::WritesFitInfoSpans(writes, image_span, buffers), row.fits);
    }
    // Both spans empty: never the bulk copy.
    const std::array<vk::WriteDescriptorSet, 1> plain = {write(nullptr, nullptr, 1)};
    // The same write fits in the "neither" row above; here the empty spans alone turn the answer
    // to false.
    EXPECT_FALSE(Vulkan::WritesFitInfoSpans(plain, {}, {}));
    vk::WriteDescriptorSet texel = write(nullptr, nullptr, 1);
    const vk::BufferView view{};
    // The view handle is null but the pointer to it is not, and the pointer is enough to refuse
    // the bulk copy.
    texel.pTexelBufferView = &view;
    const std::array<vk::WriteDescriptorSet, 1> texels = {texel};
    EXPECT_FALSE(Vulkan::WritesFitInfoSpans(texels, image_span, buffers));
}

} // namespace
} // namespace VulkanTest
