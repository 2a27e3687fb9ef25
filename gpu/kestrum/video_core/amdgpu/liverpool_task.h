#pragma once

// The coroutine type of every PM4 decoder. A task starts suspended, runs
// only inside resume() on the GPU command thread, suspends when it yields
// `promise_type::empty` and at its end (the handle then reports done until
// its owner destroys it).

#include <coroutine>

namespace AmdGpu {

struct Task {
    struct promise_type {
        struct Empty {};
        static constexpr Empty empty{};

        Task get_return_object() {
            return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept {
            return {};
        }
        std::suspend_always final_suspend() noexcept {
            return {};
        }
        std::suspend_always yield_value(Empty) noexcept {
            return {};
        }
        void return_void() {}
        // A standard exception is a fatal stop; any other ends the task and
        // leaves resume() with it.
        void unhandled_exception();
    };

    using Handle = std::coroutine_handle<promise_type>;
    Handle handle;
};

// A child task owned by the frame of the task that runs it: destroyed with
// that frame, also when the parent itself is destroyed while suspended.
class OwnedTask {
public:
    explicit OwnedTask(Task task) : handle{task.handle} {}
    ~OwnedTask() {
        handle.destroy();
    }
    OwnedTask(const OwnedTask&) = delete;
    OwnedTask& operator=(const OwnedTask&) = delete;

    bool Done() const {
        return handle.done();
    }
    void Resume() {
        handle.resume();
    }

private:
    Task::Handle handle;
};

} // namespace AmdGpu
