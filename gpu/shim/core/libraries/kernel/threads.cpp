#include "core/libraries/kernel/threads.h"

#include <utility>

// Served by the guest runtime; absent when only the graphics libraries are
// linked, and replaced by a recording one in tests.
void runtime_thread_attach_host(const char* name) __attribute__((weak));

namespace Libraries::Kernel {

Thread::~Thread() {
    Stop();
}

void Thread::Run(std::function<void(std::stop_token)> body) {
    Stop();
    std::scoped_lock lock{mutex};
    thread = std::jthread([body = std::move(body)](std::stop_token stop) {
        if (runtime_thread_attach_host) {
            runtime_thread_attach_host("zov:hle");
        }
        body(std::move(stop));
    });
}

std::jthread Thread::Take() {
    std::scoped_lock lock{mutex};
    return std::move(thread);
}

void Thread::Stop() {
    std::jthread taken = Take();
    if (taken.joinable()) {
        taken.request_stop();
    }
    Finish(std::move(taken));
}

void Thread::Join() {
    Finish(Take());
}

void Thread::Finish(std::jthread thread) {
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

} // namespace Libraries::Kernel
