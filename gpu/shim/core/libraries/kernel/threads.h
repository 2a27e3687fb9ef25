#pragma once

// The holder of one host thread that runs as a guest thread named "zov:hle":
// the video player's controller, demuxer and decoders run on these.

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace Libraries::Kernel {

class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // Stops any previous thread, then starts one that adopts itself as a
    // guest thread before running body.
    void Run(std::function<void(std::stop_token)> body);
    // Requests a stop and finishes the thread.
    void Stop();
    // Finishes the thread without a stop request.
    void Join();
    // Moves the thread out, leaving the holder empty.
    std::jthread Take();
    // Detaches the thread when called on itself, else joins it.
    static void Finish(std::jthread thread);

private:
    // Guards only the handle; joins happen outside it, so a thread may end
    // another holder's thread while that thread uses its own holder.
    std::mutex mutex;
    std::jthread thread;
};

} // namespace Libraries::Kernel
