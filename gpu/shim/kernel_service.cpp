#include "kernel_service.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/thread.h"

namespace Libraries::Kernel {

// Declared in destruction order: the thread is stopped and joined at exit
// before what it uses goes.
boost::asio::io_context io_context;
namespace {
std::mutex m_asio_req;
std::condition_variable_any cv_asio_req;
int asio_requests = 0;
std::jthread service_thread;
// A timer still armed at exit must not hold the join up.
struct StopAtExit {
    ~StopAtExit() {
        service_thread.request_stop();
        io_context.stop();
    }
} stop_at_exit;

void KernelServiceThread(std::stop_token stop) {
    Common::SetCurrentThreadName("zov:kernel_service");
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock{m_asio_req};
            if (!cv_asio_req.wait(lock, stop, [] { return asio_requests != 0; })) {
                return;
            }
            // Taken before running: a request made while io_context runs or
            // restarts wakes the next round instead of being cleared.
            asio_requests = 0;
        }
        // An error of the context escapes as a system error and ends the
        // process.
        io_context.run();
        io_context.restart();
    }
}

} // namespace

void StartKernelService() {
    if (service_thread.joinable()) {
        service_thread.request_stop();
        service_thread.join();
    }
    service_thread = std::jthread(KernelServiceThread);
}

void KernelSignalRequest() {
    {
        std::scoped_lock lock{m_asio_req};
        asio_requests++;
    }
    cv_asio_req.notify_one();
}

} // namespace Libraries::Kernel
