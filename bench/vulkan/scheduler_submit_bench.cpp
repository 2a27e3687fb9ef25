// Submissions per second on lavapipe, side by side: the same work (eight
// 256-byte fills and a barrier per submission, at most 32 submissions in
// flight) through the scheduler without workers, through the scheduler with
// one asynchronous worker, and through raw vkQueueSubmit of pre-allocated
// command buffers signalling a timeline semaphore. Run under an X server.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench_report.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

constexpr u64 InFlight = 32;
constexpr u32 Fills = 8;
constexpr u32 FillBytes = 256;
constexpr int Submissions = 3000;

Frontend::WindowSystemInfo X11WithoutWindow() {
    Frontend::WindowSystemInfo info;
    info.type = Frontend::WindowSystemType::X11;
    return info;
}

void RecordWork(vk::CommandBuffer cmdbuf, vk::Buffer target) {
    for (u32 i = 0; i < Fills; ++i) {
        cmdbuf.fillBuffer(target, i * FillBytes, FillBytes, i);
    }
    const vk::MemoryBarrier barrier{vk::AccessFlagBits::eTransferWrite,
                                    vk::AccessFlagBits::eTransferWrite};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                           vk::PipelineStageFlagBits::eTransfer, {}, barrier, {}, {});
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for the submissions through a scheduler.
double ThroughScheduler(const Vulkan::Instance& instance, bool worker, vk::Buffer target) {
    if (worker) {
        setenv("ZOV_VK_RECORD_THREADS", "1", 1);
    }
    Vulkan::Scheduler scheduler{instance, worker};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Submissions; ++i) {
        const u64 tick = scheduler.CurrentTick();
        if (tick > InFlight) {
            scheduler.Wait(tick - InFlight);
        }
        for (u32 fill = 0; fill < Fills; ++fill) {
            scheduler.Record([target, fill](vk::CommandBuffer cmdbuf) {
                cmdbuf.fillBuffer(target, fill * FillBytes, FillBytes, fill);
            });
        }
        scheduler.Record([](vk::CommandBuffer cmdbuf) {
            const vk::MemoryBarrier barrier{vk::AccessFlagBits::eTransferWrite,
                                            vk::AccessFlagBits::eTransferWrite};
            cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                                   vk::PipelineStageFlagBits::eTransfer, {}, barrier, {}, {});
        });
        scheduler.Flush();
    }
    scheduler.Wait(scheduler.CurrentTick() - 1);
    const double seconds = Seconds(start);
    unsetenv("ZOV_VK_RECORD_THREADS");
    return seconds;
}

// Seconds for the submissions straight to the queue.
double ThroughQueue(const Vulkan::Instance& instance, vk::Buffer target) {
    const vk::Device device = instance.GetDevice();
    const vk::UniqueCommandPool pool =
        device
            .createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                      instance.GetGraphicsQueueFamilyIndex()})
            .value;
    const std::vector<vk::CommandBuffer> cmdbufs =
        device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, InFlight}).value;
    const vk::StructureChain semaphore_info{
        vk::SemaphoreCreateInfo{}, vk::SemaphoreTypeCreateInfo{vk::SemaphoreType::eTimeline, 0}};
    const vk::UniqueSemaphore semaphore =
        device.createSemaphoreUnique(semaphore_info.get<vk::SemaphoreCreateInfo>()).value;
    const auto wait = [&](u64 value) {
        const vk::SemaphoreWaitInfo info{{}, *semaphore, value};
        (void)device.waitSemaphores(info, ~u64{0});
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Submissions; ++i) {
        const u64 tick = static_cast<u64>(i) + 1;
        if (tick > InFlight) {
            wait(tick - InFlight);
        }
        const vk::CommandBuffer cmdbuf = cmdbufs[i % InFlight];
        (void)cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        RecordWork(cmdbuf, target);
        (void)cmdbuf.end();
        const vk::TimelineSemaphoreSubmitInfo timeline{{}, tick};
        const vk::SubmitInfo submit{{}, {}, cmdbuf, *semaphore, &timeline};
        (void)instance.GetGraphicsQueue().submit(submit);
    }
    wait(Submissions);
    return Seconds(start);
}

} // namespace

int main() {
    Vulkan::Instance instance{X11WithoutWindow(), -1, false, false};
    VideoCore::Buffer target{instance, 0, Fills * FillBytes, VideoCore::MemoryType::DeviceLocal};
    double raw = 1e9;
    double direct = 1e9;
    double worker = 1e9;
    for (int round = 0; round < 3; ++round) {
        raw = std::min(raw, ThroughQueue(instance, target.Handle()));
        direct = std::min(direct, ThroughScheduler(instance, false, target.Handle()));
        worker = std::min(worker, ThroughScheduler(instance, true, target.Handle()));
    }
    const auto rate = [](double seconds) { return Submissions / seconds; };
    std::printf("raw queue %.0f submissions/s, scheduler without workers %.0f/s, scheduler with "
                "one asynchronous worker %.0f/s\n",
                rate(raw), rate(direct), rate(worker));
    std::printf("time per submission against raw: without workers %.2fx, one worker %.2fx\n",
                direct / raw, worker / raw);
    BenchReport::PrintLastLine("scheduler time per submission against raw vkQueueSubmit, the "
                               "slower mode",
                               std::max(direct, worker) / raw, "at most 1.2");
    return 0;
}
