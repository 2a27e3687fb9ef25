// Submissions per second on lavapipe, side by side: the same work (eight
// 256-byte fills and a barrier per submission, at most 32 submissions in
// flight) through the scheduler without workers, through the scheduler with
// one asynchronous worker, and through raw vkQueueSubmit of pre-allocated
// command buffers signalling a timeline semaphore. Run under an X server.
//
// The three run back to back in each round and every round gives its own two
// ratios against its own raw run; the medians over the rounds are reported. A
// machine shared with other work shifts all three of a round alike, where the
// best of a few separate runs of each compared moments of different load. Each
// run is timed after a warm-up, so the scheduler's first chunks and batches, like
// the raw side's pre-allocated command buffers, are made before the clock starts.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/resource.h>

#include "bench_window.h"
#include "bench_report.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

constexpr u64 InFlight = 32;
constexpr u32 Fills = 8;
constexpr u32 FillBytes = 256;
constexpr int Submissions = 10000;
constexpr int Rounds = 9;
constexpr int WarmUp = static_cast<int>(4 * InFlight);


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

// Processor time of every thread of the process, lavapipe's included.
double ProcessSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One timed run: wall seconds and processor seconds.
struct Timing {
    double wall;
    double cpu;
};

template <typename Run>
Timing Time(Run&& run) {
    const double cpu = ProcessSeconds();
    const auto start = std::chrono::steady_clock::now();
    run(Submissions);
    return {Seconds(start), ProcessSeconds() - cpu};
}

// The submissions through a scheduler.
Timing ThroughScheduler(const Vulkan::Instance& instance, bool worker, vk::Buffer target) {
    if (worker) {
        setenv("ZOV_VK_RECORD_THREADS", "1", 1);
    }
    Vulkan::Scheduler scheduler{instance, worker};
    const auto run = [&](int count) {
        for (int i = 0; i < count; ++i) {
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
    };
    run(WarmUp);
    const Timing timing = Time(run);
    unsetenv("ZOV_VK_RECORD_THREADS");
    return timing;
}

// The submissions straight to the queue.
Timing ThroughQueue(const Vulkan::Instance& instance, vk::Buffer target) {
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
    u64 tick = 0;
    const auto run = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ++tick;
            if (tick > InFlight) {
                wait(tick - InFlight);
            }
            const vk::CommandBuffer cmdbuf = cmdbufs[tick % InFlight];
            (void)cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
            RecordWork(cmdbuf, target);
            (void)cmdbuf.end();
            const vk::TimelineSemaphoreSubmitInfo timeline{{}, tick};
            const vk::SubmitInfo submit{{}, {}, cmdbuf, *semaphore, &timeline};
            (void)instance.GetGraphicsQueue().submit(submit);
        }
        wait(tick);
    };
    run(WarmUp);
    return Time(run);
}

} // namespace

int main() {
    Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    VideoCore::Buffer target{instance, 0, Fills * FillBytes, VideoCore::MemoryType::DeviceLocal};
    std::vector<double> raw;
    std::vector<double> direct_ratio;
    std::vector<double> worker_ratio;
    std::array<std::vector<double>, 3> cpu_us; // raw, without workers, one worker
    for (int round = 0; round < Rounds; ++round) {
        const std::array<Timing, 3> timings{ThroughQueue(instance, target.Handle()),
                                            ThroughScheduler(instance, false, target.Handle()),
                                            ThroughScheduler(instance, true, target.Handle())};
        raw.push_back(timings[0].wall);
        direct_ratio.push_back(timings[1].wall / timings[0].wall);
        worker_ratio.push_back(timings[2].wall / timings[0].wall);
        for (std::size_t mode = 0; mode < timings.size(); ++mode) {
            cpu_us[mode].push_back(timings[mode].cpu * 1e6 / Submissions);
        }
    }
    const double direct = BenchReport::Median(direct_ratio);
    const double worker = BenchReport::Median(worker_ratio);
    std::printf("raw queue %.0f submissions/s (median of %d rounds of %d)\n",
                Submissions / BenchReport::Median(raw), Rounds, Submissions);
    std::printf("processor time of all threads per submission: raw %.1f us, without workers "
                "%.1f us, one worker %.1f us\n",
                BenchReport::Median(cpu_us[0]), BenchReport::Median(cpu_us[1]),
                BenchReport::Median(cpu_us[2]));
    std::printf("time per submission against raw: without workers %.2fx (%.2f to %.2f), one "
                "worker %.2fx (%.2f to %.2f)\n",
                direct, *std::ranges::min_element(direct_ratio),
                *std::ranges::max_element(direct_ratio), worker,
                *std::ranges::min_element(worker_ratio), *std::ranges::max_element(worker_ratio));
    BenchReport::PrintLastLine("scheduler time per submission against raw vkQueueSubmit, the "
                               "slower mode",
                               std::max(direct, worker), "at most 1.2");
    return 0;
}
