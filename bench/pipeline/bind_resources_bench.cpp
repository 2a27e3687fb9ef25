// The producer's side of Pipeline::BindResources on lavapipe with recorder
// workers (14 storage buffers through push descriptors, the bulk copy: one
// reservation, three copies, a rebase) beside recording the same push
// constants and push descriptors straight into a command buffer. Run under
// an X server. Batches of both alternate in each round; the median of the
// rounds' ratios is reported.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_window.h"
#include "bench_report.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

// Defined outside the anonymous namespace, so it has external linkage and other translation units
// can link to it.
std::atomic<u64> runtime_disabled_optimizations{0};

namespace {

// Sizes the set layout, the buffer infos, the writes and the direct push alike; these must agree,
// or a write would name a binding the layout lacks.
constexpr u32 Bindings = 14;
// Calls between two clock reads, so the cost of reading the clock is spread over 1000 calls.
constexpr int Batch = 1000;
// Odd, so the sorted ratios have a true middle: index 15 / 2 = 7, with seven on either side.
constexpr int Rounds = 15;


// A layout of 14 push-descriptor storage buffers and the push block: all
// BindResources needs.
class BenchPipeline : public Vulkan::Pipeline {
public:
    BenchPipeline(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                  Vulkan::DescriptorHeap& heap, const Shader::Profile& profile)
        : Pipeline{instance, scheduler, heap, profile, {}, true} {
        std::array<vk::DescriptorSetLayoutBinding, Bindings> bindings;
        for (u32 i = 0; i < Bindings; ++i) {
            bindings[i] = {i, vk::DescriptorType::eStorageBuffer, 1,
                           vk::ShaderStageFlagBits::eCompute};
        }
        const vk::Device device = instance.GetDevice();
        // Vulkan accepts vkCmdPushDescriptorSetKHR only for a set layout created with this flag;
        // no descriptor set is allocated from it here.
        desc_layout = device
                          .createDescriptorSetLayoutUnique(
                              {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings})
                          .value;
        uses_push_descriptors = true;
        // 128 bytes is the least push constant space Vulkan guarantees. The direct side pushes
        // sizeof(push) from offset 0, so Shader::PushData has to fit in this range.
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, 128};
        const vk::DescriptorSetLayout set_layout = *desc_layout;
        pipeline_layout = device.createPipelineLayoutUnique({{}, set_layout, range}).value;
    }
};

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    // Set before the instance and the scheduler are built; the final 1 replaces a value inherited
    // from the environment, so the caller's setting can't change the run.
    setenv("ZOV_VK_RECORD_THREADS", "2", 1);
    const Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    const vk::Device device = instance.GetDevice();
    Vulkan::Scheduler scheduler{instance, true};
    // Without deferred recording the figure would not be the producer's side alone, so the run
    // stops instead of reporting it.
    if (!scheduler.IsRecordingDeferred()) {
        std::fprintf(stderr, "no recorder workers\n");
        return 1;
    }
    const std::array<vk::DescriptorPoolSize, 1> pool_sizes{
        {{vk::DescriptorType::eStorageBuffer, 64}}};
    Vulkan::DescriptorHeap heap{instance, scheduler.GetWorkSemaphore(), pool_sizes, 8};
    const Shader::Profile profile{};
    const BenchPipeline pipeline{instance, scheduler, heap, profile};

    const vk::UniqueBuffer buffer =
        device
            .createBufferUnique({{}, 1 << 16, vk::BufferUsageFlagBits::eStorageBuffer})
            .value;
    std::array<vk::DescriptorBufferInfo, Bindings> buffer_infos;
    Vulkan::Pipeline::DescriptorWrites writes;
    for (u32 i = 0; i < Bindings; ++i) {
        // Consecutive 256-byte slices: the last starts at 13 * 256 = 3328 and ends at 3584, well
        // inside the 65536-byte buffer.
        buffer_infos[i] = vk::DescriptorBufferInfo{*buffer, i * 256, 256};
    }
    // Each write keeps a pointer into buffer_infos, so that array must stay in place while writes
    // is used. The destination set stays null because push descriptors ignore it.
    for (u32 i = 0; i < Bindings; ++i) {
        writes.push_back(
            {{}, i, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_infos[i]});
    }
    Shader::PushData push{};
    const vk::PipelineLayout layout = pipeline.GetLayout();

    const vk::UniqueCommandPool pool =
        device
            .createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                      instance.GetGraphicsQueueFamilyIndex()})
            .value;
    const vk::CommandBuffer cmdbuf =
        device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];

    // Times only the calls on this thread. The flush and the wait come after the clock is read, so
    // submission isn't counted and the batch's work doesn't run on into the direct batch.
    const auto bind_batch = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < Batch; ++i) {
            // Changes one register per call, so successive push blocks differ; the direct side
            // does the same.
            push.ud_regs[0] = static_cast<u32>(i);
            pipeline.BindResources(writes, push, {}, buffer_infos);
        }
        const double seconds = Seconds(start);
        scheduler.Flush();
        scheduler.Wait(scheduler.CurrentTick() - 1);
        return seconds;
    };
    // Records the same data into a command buffer that is never submitted. Begin, end and reset
    // stay outside the timed span; the reset relies on the pool's eResetCommandBuffer flag.
    const auto direct_batch = [&] {
        (void)cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < Batch; ++i) {
            push.ud_regs[0] = static_cast<u32>(i);
            cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(push),
                                 &push);
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, Bindings,
                                        writes.data());
        }
        const double seconds = Seconds(start);
        (void)cmdbuf.end();
        (void)cmdbuf.reset();
        return seconds;
    };

    // One discarded batch of each, so first-use costs stay out of the ratios.
    bind_batch();
    direct_batch();
    std::vector<double> ratios;
    double bind_total = 0.0;
    double direct_total = 0.0;
    for (int round = 0; round < Rounds; ++round) {
        const double bind = bind_batch();
        const double direct = direct_batch();
        bind_total += bind;
        direct_total += direct;
        // Below 1 means BindResources was the cheaper one. Dividing within a round lets a slow
        // spell that covers both batches largely cancel out.
        ratios.push_back(bind / direct);
    }
    std::sort(ratios.begin(), ratios.end());
    // Means over 15 * 1000 = 15,000 calls: a total of 0.015 s prints as 1000 ns. Their quotient
    // can differ from the median ratio reported below.
    std::printf("per call: BindResources %.0f ns, direct recording %.0f ns\n",
                bind_total / (Rounds * Batch) * 1e9, direct_total / (Rounds * Batch) * 1e9);
    BenchReport::PrintLastLine("BindResources against direct recording", ratios[Rounds / 2],
                               "at most 1.0");
    return 0;
}
