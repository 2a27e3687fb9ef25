// The texture-bind helper thread: spins briefly for the next fork so that a
// steady stream of draws finds it awake, then sleeps on the posted counter.

#include <chrono>

#include <x86intrin.h>

#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_bind_helper.h"

namespace Vulkan {

namespace {

constexpr auto kSpinTime = std::chrono::microseconds{100};
constexpr u32 kClockSpins = 256;

} // namespace

thread_local bool BindHelper::on_helper_thread = false;

BindHelper::BindHelper(bool enable) {
    if (enable) {
        thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
        running = true;
    }
}

BindHelper::~BindHelper() {
    if (!running) {
        return;
    }
    thread.request_stop();
    posted.fetch_add(1, std::memory_order_seq_cst);
    posted.notify_one();
    thread.join();
}

void BindHelper::Fork(Task task_, void* context_) {
    task = task_;
    context = context_;
    active = true;
    posted.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst)) {
        posted.notify_one();
    }
}

void BindHelper::Join() {
    if (!active) {
        return;
    }
    const u64 target = posted.load(std::memory_order_relaxed);
    if (done.load(std::memory_order_acquire) != target) {
        const u64 start = __rdtsc();
        while (done.load(std::memory_order_acquire) != target) {
            _mm_pause();
        }
        wait_cycles += __rdtsc() - start;
    }
    active = false;
}

void BindHelper::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("zov:TexBind");
    on_helper_thread = true;
    u64 seen = 0;
    for (;;) {
        const auto began = std::chrono::steady_clock::now();
        u32 spins = 0;
        u64 now_posted;
        while ((now_posted = posted.load(std::memory_order_acquire)) == seen) {
            _mm_pause();
            if (++spins % kClockSpins != 0 ||
                std::chrono::steady_clock::now() - began < kSpinTime) {
                continue;
            }
            sleeping.store(true, std::memory_order_seq_cst);
            // A fork after the store sees the flag and notifies; one before
            // it changed the counter, and the wait returns at once.
            posted.wait(seen, std::memory_order_seq_cst);
            sleeping.store(false, std::memory_order_relaxed);
        }
        seen = now_posted;
        if (stop.stop_requested()) {
            return;
        }
        const u64 start = __rdtsc();
        task(context);
        task_cycles.fetch_add(__rdtsc() - start, std::memory_order_relaxed);
        done.store(seen, std::memory_order_release);
    }
}

} // namespace Vulkan
