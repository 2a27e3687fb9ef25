#pragma once

// The queue of actions held until the GPU has reached a tick, and the thread
// "zov:GpuSignals" that runs them in queue order, without the queue's lock
// held (an action may queue the next one). The GPU's progress is read through
// a clock the owner supplies, so the queue knows nothing of Vulkan.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Vulkan {

class SignalQueue {
public:
    struct Signal {
        u64 tick;
        std::function<void()> signal; // the action
        VAddr label; // the guest address the action writes, 0 for none
        u64 value;
    };

    class Clock {
    public:
        virtual ~Clock() = default;
        // Waits at most timeout for the GPU to reach tick: true once it has.
        virtual bool WaitFor(u64 tick, std::chrono::nanoseconds timeout) = 0;
        // The tick the GPU has reached, read afresh.
        virtual u64 Reached() = 0;
        // The wait for tick has lasted the watchdog time; called once per tick waited for.
        virtual void Stalled(u64 tick) = 0;
    };

    static constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds{5};

    // The clock must outlive the queue.
    explicit SignalQueue(Clock& clock, std::chrono::nanoseconds watchdog = std::chrono::seconds{10});
    // Stops the thread; signals not yet due are dropped without running.
    ~SignalQueue();
    SignalQueue(const SignalQueue&) = delete;
    SignalQueue& operator=(const SignalQueue&) = delete;

    void Push(Signal signal);
    // Moves every signal of the list to the back of the queue, in order.
    void PushAll(std::vector<Signal>& signals);
    // Nothing queued waits for a tick at or after `tick`.
    bool AllBefore(u64 tick) const;
    // The newest queued value for the label.
    bool NewestValue(VAddr label, u64& value) const;

private:
    // Under mutex.
    void StartThread();
    void Loop(std::stop_token stop);

    Clock& clock;
    const std::chrono::nanoseconds watchdog;
    mutable std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<Signal> signals;
    // Last: stopped and joined before the queue goes.
    std::jthread thread;
};

} // namespace Vulkan
