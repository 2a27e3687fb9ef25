// Uploads of 64 KiB to 16 MiB on lavapipe, side by side: through the staging
// pool (Request + memcpy + vkCmdCopyBuffer + submit + TickFrame), and through a
// raw persistently mapped buffer (memcpy + vkCmdCopyBuffer + submit). Both keep
// at most 4 submissions in flight. Run under an X server.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "bench_window.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace {

// Times batches of buffer copies whose bytes the processor writes first, once for each way of
// getting mapped memory, and prints GiB/s per size and one ratio over the sizes. main makes one
// Uploader and calls Time for the two ways in turn; Time waits for an old enough tick, fills the
// source memory and hands it to Submit. Both ways share the command pool, the target and the
// scheduler's timeline semaphore. Submit takes its ticks from that semaphore itself instead of
// flushing the scheduler, and the waits in Time and Drain rest on those ticks.
constexpr u64 MiB = 1ULL << 20;
constexpr u64 InFlight = 4;
constexpr u64 MaxSize = 16 * MiB;


class Uploader {
public:
    explicit Uploader(const Vulkan::Instance& instance_)
        : instance{instance_}, scheduler{instance}, pool{instance, scheduler},
          command_pool{instance, scheduler.GetWorkSemaphore()},
          target{instance, 0, MaxSize, VideoCore::MemoryType::DeviceLocal},
          raw{instance, 0, MaxSize * InFlight, VideoCore::MemoryType::HostUncached},
          source(MaxSize, 0x5A) {}

    // Seconds for `count` uploads of `size` bytes.
    double Time(u64 size, int count, bool through_pool) {
        // Work left from an earlier run would otherwise count towards this one's time.
        Drain();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            const u64 tick = scheduler.CurrentTick();
            // At tick 5 the wait is for tick 1, which leaves 2, 3 and 4 pending beside the new
            // upload. The test also keeps the unsigned subtraction from wrapping at the first
            // ticks.
            if (tick > InFlight) {
                scheduler.Wait(tick - InFlight);
            }
            vk::Buffer buffer;
            u64 offset = 0;
            if (through_pool) {
                const Vulkan::StagingBufferRef ref =
                    pool.Request(size, VideoCore::MemoryType::HostUncached);
                std::memcpy(ref.mapped, source.data(), size);
                ref.Flush();
                buffer = ref.buffer->Handle();
                offset = ref.offset;
            } else {
                // Ticks 1 and 5 both use slot 1, at 16 MiB; the wait above has finished tick 1
                // before tick 5 overwrites it. Slots are MaxSize apart whatever the size, so
                // uploads in flight do not overlap.
                offset = (tick % InFlight) * MaxSize;
                std::memcpy(raw.mapped_data.data() + offset, source.data(), size);
                buffer = raw.Handle();
            }
            Submit(buffer, offset, size);
            if (through_pool) {
                pool.TickFrame();
            }
        }
        Drain();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    void Submit(vk::Buffer buffer, u64 offset, u64 size) {
        const vk::CommandBuffer cmdbuf = command_pool.Commit();
        (void)cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        // Each copy overwrites the last one's target.
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        cmdbuf.copyBuffer(buffer, target.Handle(), vk::BufferCopy{offset, 0, size});
        (void)cmdbuf.end();
        Vulkan::Semaphore& semaphore = *scheduler.GetWorkSemaphore();
        // Held over both taking the tick and submitting: a timeline semaphore's signal values must
        // rise in submission order.
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        const u64 tick = semaphore.NextTick();
        const vk::Semaphore handle = semaphore.Handle();
        const vk::TimelineSemaphoreSubmitInfo timeline{{}, tick};
        const vk::SubmitInfo submit{{}, {}, cmdbuf, handle, &timeline};
        (void)instance.GetGraphicsQueue().submit(submit);
    }

    void Drain() {
        scheduler.Wait(scheduler.CurrentTick() - 1);
    }

    const Vulkan::Instance& instance;
    // Declared before the pools, which are built from it, and so destroyed after them.
    Vulkan::Scheduler scheduler;
    Vulkan::StagingBufferPool pool;
    Vulkan::CommandPool command_pool;
    VideoCore::Buffer target;
    VideoCore::Buffer raw;
    std::vector<u8> source;
};

} // namespace

int main() {
    Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    Uploader uploader{instance};
    double pool_seconds = 0;
    double raw_seconds = 0;
    for (u64 size = 64 << 10; size <= MaxSize; size *= 4) {
        // 64 KiB would give 4096 uploads and is cut to 2048, 1 MiB gives 256, and 16 MiB would
        // give 16 and is raised to 32.
        const int count = static_cast<int>(std::clamp<u64>((256 * MiB) / size, 32, 2048));
        double best_pool = 1e9;
        double best_raw = 1e9;
        for (int round = 0; round < 3; ++round) {
            best_raw = std::min(best_raw, uploader.Time(size, count, false));
            best_pool = std::min(best_pool, uploader.Time(size, count, true));
        }
        const double bytes = static_cast<double>(size) * count;
        std::printf("%8llu KiB: staging pool %.2f GiB/s, raw mapped buffer %.2f GiB/s\n",
                    static_cast<unsigned long long>(size >> 10), bytes / best_pool / (1 << 30),
                    bytes / best_raw / (1 << 30));
        pool_seconds += best_pool;
        raw_seconds += best_raw;
    }
    // Raw time over pool time, so above 1 the pool was faster. The times are summed over the
    // sizes, so the sizes that take longest weigh most.
    std::printf("staging upload throughput ratio %.2f (goal at least 0.9)\n",
                raw_seconds / pool_seconds);
    return 0;
}
