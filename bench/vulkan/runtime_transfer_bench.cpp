// Buffer transfers on lavapipe, side by side in one run: device-local copies
// of 4 KiB to 16 MiB (64 regions per submission below 1 MiB) and uploads of the
// same sizes (StreamBuffer::Copy + CopyBuffer), through the transfer runtime
// and through raw vkCmdCopyBuffer with a barrier in a command buffer of our
// own. Both keep at most 4 submissions in flight; each size's ratio is the
// median over rounds in which the two take turns. Run under an X server.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_report.h"
#include "bench_window.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

constexpr u64 KiB = 1ULL << 10;
constexpr u64 MiB = 1ULL << 20;
constexpr u64 InFlight = 4;
constexpr u64 MaxSize = 16 * MiB;
constexpr u64 SmallRegions = 64;


// Copies per submission: 64 distinct regions below 1 MiB, else one.
u64 Regions(u64 size) {
    return size < MiB ? SmallRegions : 1;
}

class Transfers {
public:
    explicit Transfers(const Vulkan::Instance& instance_)
        : instance{instance_}, scheduler{instance}, runtime{instance, scheduler},
          command_pool{instance, scheduler.GetWorkSemaphore()},
          source{instance, 0, MaxSize, VideoCore::MemoryType::DeviceLocal},
          target{instance, 0, MaxSize, VideoCore::MemoryType::DeviceLocal},
          stream{instance, scheduler, VideoCore::MemoryType::Stream, 4 * MaxSize},
          bytes(MaxSize, 0x5A) {}

    // Seconds for `count` submissions of `size` bytes each.
    double Time(u64 size, int count, bool upload, bool through_runtime) {
        Drain();
        const u64 regions = Regions(size);
        const u64 piece = size / regions;
        std::vector<vk::BufferCopy> copies(regions);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            const u64 tick = scheduler.CurrentTick();
            if (tick > InFlight) {
                scheduler.Wait(tick - InFlight);
            }
            const VideoCore::Buffer* from = &source;
            u64 base = 0;
            if (upload) {
                base = stream.Copy(bytes.data(), size, 4);
                from = &stream;
            }
            for (u64 r = 0; r < regions; ++r) {
                // Distinct, non-adjacent regions of the target.
                copies[r] = vk::BufferCopy{base + r * piece, r * piece * 2 % MaxSize, piece};
            }
            if (through_runtime) {
                runtime.CopyBuffer(from, &target, copies);
                scheduler.Flush();
            } else {
                Submit(from->Handle(), copies);
            }
        }
        Drain();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    void Submit(vk::Buffer from, const std::vector<vk::BufferCopy>& copies) {
        const vk::CommandBuffer cmdbuf = command_pool.Commit();
        (void)cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        // Each submission overwrites the last one's target.
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        cmdbuf.copyBuffer(from, target.Handle(), copies);
        (void)cmdbuf.end();
        Vulkan::Semaphore& semaphore = *scheduler.GetWorkSemaphore();
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        const u64 tick = semaphore.NextTick();
        const vk::Semaphore handle = semaphore.Handle();
        const vk::TimelineSemaphoreSubmitInfo timeline{{}, tick};
        const vk::SubmitInfo submit{{}, {}, cmdbuf, handle, &timeline};
        (void)instance.GetGraphicsQueue().submit(submit);
    }

    void Drain() {
        runtime.FlushBarriers();
        scheduler.Finish();
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    Vulkan::CommandPool command_pool;
    VideoCore::Buffer source;
    VideoCore::Buffer target;
    VideoCore::StreamBuffer stream;
    std::vector<u8> bytes;
};

// Runs per size and way: the runtime and raw copies take turns, each going
// first every other round, so that both meet the same load from other
// processes; the median of the rounds' ratios drops the rounds that a burst
// of other work hit on one side only.
constexpr int Rounds = 15;

} // namespace

int main() {
    Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    Transfers transfers{instance};
    double worst_small = 1e9;
    double worst_large = 1e9;
    for (const bool upload : {false, true}) {
        for (u64 size = 4 * KiB; size <= MaxSize; size *= 16) {
            const int count = static_cast<int>(std::clamp<u64>((128 * MiB) / size, 16, 1024));
            std::vector<double> runtime_seconds;
            std::vector<double> raw_seconds;
            std::vector<double> ratios;
            for (int round = 0; round < Rounds; ++round) {
                double runtime = 0.0;
                double raw = 0.0;
                BenchReport::InTurns(
                    round, [&] { raw = transfers.Time(size, count, upload, false); },
                    [&] { runtime = transfers.Time(size, count, upload, true); });
                runtime_seconds.push_back(runtime);
                raw_seconds.push_back(raw);
                ratios.push_back(raw / runtime);
            }
            const double total = static_cast<double>(size) * count;
            const double ratio = BenchReport::Median(ratios);
            std::printf("%s %8llu KiB: runtime %.2f GiB/s, raw %.2f GiB/s, ratio %.2f (rounds "
                        "%.2f to %.2f)\n",
                        upload ? "upload" : "copy  ", static_cast<unsigned long long>(size >> 10),
                        total / BenchReport::Median(runtime_seconds) / (1 << 30),
                        total / BenchReport::Median(raw_seconds) / (1 << 30), ratio,
                        *std::ranges::min_element(ratios), *std::ranges::max_element(ratios));
            if (size < 64 * KiB) {
                worst_small = std::min(worst_small, ratio);
            } else {
                worst_large = std::min(worst_large, ratio);
            }
        }
    }
    std::printf("transfer runtime throughput against raw copies at 4 KiB ratio %.2f (goal at least 0.6)\n",
                worst_small);
    std::printf("transfer runtime throughput against raw copies from 64 KiB ratio %.2f (goal at least 0.9)\n",
                worst_large);
    return 0;
}
