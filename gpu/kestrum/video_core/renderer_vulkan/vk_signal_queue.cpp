// The signal thread: waits for the front signal's tick in slices, so that a
// stop or the watchdog is noticed, then runs every signal the GPU has passed.

#include "video_core/renderer_vulkan/vk_signal_queue.h"

#include "common/thread.h"

namespace Vulkan {

SignalQueue::SignalQueue(Clock& clock_, std::chrono::nanoseconds watchdog_)
    : clock{clock_}, watchdog{watchdog_} {}

SignalQueue::~SignalQueue() {
    // The stop request also ends cv.wait, which was given the stop token, and a wait on the clock
    // is cut into slices of 5 ms. Actions whose tick was already reached still run before the
    // thread ends.
    thread.request_stop();
    if (thread.joinable()) {
        thread.join();
    }
}

void SignalQueue::StartThread() {
    if (!thread.joinable()) {
        thread = std::jthread{[this](std::stop_token stop) { Loop(stop); }};
    }
}

void SignalQueue::Push(Signal signal) {
    bool was_empty;
    {
        std::scoped_lock lock{mutex};
        StartThread();
        was_empty = signals.empty();
        signals.push_back(std::move(signal));
    }
    // The thread sleeps on cv only while the queue is empty, so only the step from empty to filled
    // needs a wake-up.
    if (was_empty) {
        cv.notify_one();
    }
}

void SignalQueue::PushAll(std::vector<Signal>& list) {
    if (list.empty()) {
        return;
    }
    bool was_empty;
    {
        std::scoped_lock lock{mutex};
        StartThread();
        was_empty = signals.empty();
        for (Signal& signal : list) {
            signals.push_back(std::move(signal));
        }
    }
    list.clear();
    if (was_empty) {
        cv.notify_one();
    }
}

bool SignalQueue::AllBefore(u64 tick) const {
    std::scoped_lock lock{mutex};
    // Looks at the last entry alone, which relies on signals being queued with ticks that never
    // decrease.
    return signals.empty() || signals.back().tick < tick;
}

bool SignalQueue::NewestValue(VAddr label, u64& value) const {
    std::scoped_lock lock{mutex};
    for (auto it = signals.rbegin(); it != signals.rend(); ++it) {
        if (it->label == label) {
            value = it->value;
            return true;
        }
    }
    return false;
}

void SignalQueue::Loop(std::stop_token stop) {
    Common::SetCurrentThreadName("zov:GpuSignals");
    while (!stop.stop_requested()) {
        u64 tick;
        {
            std::unique_lock lock{mutex};
            cv.wait(lock, stop, [this] { return !signals.empty(); });
            if (signals.empty()) {
                return;
            }
            // Copied out so that the long wait runs without the lock and Push is not held up.
            tick = signals.front().tick;
        }
        const auto begin = std::chrono::steady_clock::now();
        bool warned = false;
        while (!stop.stop_requested() && !clock.WaitFor(tick, kSlice)) {
            if (!warned && std::chrono::steady_clock::now() - begin >= watchdog) {
                warned = true;
                clock.Stalled(tick);
            }
        }
        if (stop.stop_requested()) {
            return;
        }
        // May lie past the tick waited for: after a wait for 5 with the GPU at 8, the signals for
        // 5, 6 and 8 all run in this pass.
        const u64 reached = clock.Reached();
        for (;;) {
            std::function<void()> action;
            {
                std::scoped_lock lock{mutex};
                if (signals.empty() || signals.front().tick > reached) {
                    break;
                }
                // Only the action is moved out. The entry stays queued until the action has
                // returned, so AllBefore and NewestValue still count a write in progress. Only
                // this thread pops, so the entry removed below is the same one.
                action = std::move(signals.front().signal);
            }
            if (action) {
                action();
            }
            std::scoped_lock lock{mutex};
            signals.pop_front();
        }
    }
}

} // namespace Vulkan
