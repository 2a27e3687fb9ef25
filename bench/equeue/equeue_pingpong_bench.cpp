// Two threads ping-pong through two kernel event queues, each waking the
// other with a user event (sceKernelTriggerUserEvent -> sceKernelWaitEqueue),
// against the same ping-pong through a raw std::mutex + condition variable
// pair per direction (goal: a round trip at most 1.25 times the raw one).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bench_report.h"
#include "core/libraries/kernel/equeue/equeue.h"

namespace {

using namespace Libraries::Kernel;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 20000;
constexpr int kRounds = 5;
constexpr s32 kEventId = 7;

// One direction of the raw ping-pong: a flag under its mutex.
struct RawSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool raised = false;

    void Raise() {
        {
            std::scoped_lock lock{mutex};
            raised = true;
        }
        cv.notify_one();
    }
    void Wait() {
        std::unique_lock lock{mutex};
        cv.wait(lock, [this] { return raised; });
        raised = false;
    }
};

double RawRoundTripNs() {
    RawSignal ping, pong;
    std::thread partner([&] {
        for (int i = 0; i < kRoundTrips; ++i) {
            ping.Wait();
            pong.Raise();
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        ping.Raise();
        pong.Wait();
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    partner.join();
    return ns / kRoundTrips;
}

OrbisKernelEqueue QueueWithUserEvent(const char* name) {
    OrbisKernelEqueue queue = 0;
    if (sceKernelCreateEqueue(&queue, name) != 0 || sceKernelAddUserEventEdge(queue, kEventId) != 0) {
        std::fprintf(stderr, "equeue_pingpong_bench: cannot make the queue %s\n", name);
        std::exit(1);
    }
    return queue;
}

void Wait(OrbisKernelEqueue queue) {
    OrbisKernelEvent event{};
    s32 count = 0;
    if (sceKernelWaitEqueue(queue, &event, 1, &count, nullptr) != 0 || count != 1 ||
        event.ident != kEventId) {
        std::fprintf(stderr, "equeue_pingpong_bench: a wait ended without the event\n");
        std::exit(1);
    }
}

double QueueRoundTripNs() {
    const OrbisKernelEqueue ping = QueueWithUserEvent("ping");
    const OrbisKernelEqueue pong = QueueWithUserEvent("pong");
    std::thread partner([&] {
        for (int i = 0; i < kRoundTrips; ++i) {
            Wait(ping);
            sceKernelTriggerUserEvent(pong, kEventId, nullptr);
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        sceKernelTriggerUserEvent(ping, kEventId, nullptr);
        Wait(pong);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    partner.join();
    sceKernelDeleteEqueue(ping);
    sceKernelDeleteEqueue(pong);
    return ns / kRoundTrips;
}

} // namespace

int main() {
    // Alternate the two so both see the same machine load; keep each one's best.
    double queue = 1e18, raw = 1e18;
    for (int round = 0; round < kRounds; ++round) {
        queue = std::min(queue, QueueRoundTripNs());
        raw = std::min(raw, RawRoundTripNs());
    }
    std::printf("event queues: %.0f ns a round trip; mutex + condition variable: %.0f ns\n",
                queue, raw);
    BenchReport::PrintLastLine("event-queue ping-pong against mutex + condition variable",
                               queue / raw, "at most 1.25");
    return 0;
}
