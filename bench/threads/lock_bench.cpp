// The guest mutex and condition variable beside pthread_mutex_t and
// pthread_cond_t on the same machine: an uncontended lock/unlock pair, and a
// two-thread ping-pong where each round trip is two waits and two signals.
// Goals: uncontended within 1.5x of pthread, ping-pong within 2x.
#include <cstdint>
#include <pthread.h>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "runtime_mutex.h"
#include "win32_crash.h"

namespace {

using Word = uint64_t;
using WordCall = int32_t (*)(Word*);
using WaitCall = int32_t (*)(Word*, Word*);

struct GuestLocks {
    WordCall lock = entry<WordCall>("9UK1vLZQft4#3#D");
    WordCall unlock = entry<WordCall>("tn3VlD0hG60#3#D");
    WaitCall wait = entry<WaitCall>("WKAXJ4XBPQ4#3#D");
    WordCall signal = entry<WordCall>("kDh-NfxgMtE#3#D");

    template <typename F>
    static F entry(const char* name) {
        return reinterpret_cast<F>(runtime_mutex_resolve(name));
    }
};

// The C library skips atomic instructions while a process has never had a
// second thread; the game's process always has several, so both sides are
// measured as in a multi-threaded process.
void leave_single_threaded_mode() {
    std::thread([] {}).join();
}

void BM_GuestMutexUncontended(benchmark::State& state) {
    leave_single_threaded_mode();
    GuestLocks guest;
    Word mutex = 0;
    for (auto _ : state) {
        guest.lock(&mutex);
        guest.unlock(&mutex);
    }
}
BENCHMARK(BM_GuestMutexUncontended);

void BM_PthreadMutexUncontended(benchmark::State& state) {
    leave_single_threaded_mode();
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
}
BENCHMARK(BM_PthreadMutexUncontended);

// Hands a turn flag back and forth: the partner answers every serve.
template <typename Lock, typename Unlock, typename Wait, typename Signal>
void ping_pong(benchmark::State& state, Lock lock, Unlock unlock, Wait wait, Signal signal) {
    int turn = 0;  // 1: the partner's turn; 2: stop
    std::thread partner([&] {
        lock();
        for (;;) {
            while (turn == 0) {
                wait();
            }
            if (turn == 2) {
                break;
            }
            turn = 0;
            signal();
        }
        unlock();
    });
    lock();
    for (auto _ : state) {
        turn = 1;
        signal();
        while (turn == 1) {
            wait();
        }
    }
    turn = 2;
    signal();
    unlock();
    partner.join();
}

void BM_GuestCondPingPong(benchmark::State& state) {
    GuestLocks guest;
    Word mutex = 0, cond = 0;
    ping_pong(
        state, [&] { guest.lock(&mutex); }, [&] { guest.unlock(&mutex); },
        [&] { guest.wait(&cond, &mutex); }, [&] { guest.signal(&cond); });
}
BENCHMARK(BM_GuestCondPingPong)->UseRealTime();

void BM_PthreadCondPingPong(benchmark::State& state) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    ping_pong(
        state, [&] { pthread_mutex_lock(&mutex); }, [&] { pthread_mutex_unlock(&mutex); },
        [&] { pthread_cond_wait(&cond, &mutex); }, [&] { pthread_cond_signal(&cond); });
}
BENCHMARK(BM_PthreadCondPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // As in the game's process: the fault dispatcher is what lets the lock
    // calls check the game's handle words without a system call.
    crash_win_install();
    const auto results = BenchReport::RunRegistered(argc, argv);
    const auto get = [&](const char* name) { return BenchReport::Get(results, name); };
    // One thread: processor time. Two threads handing a turn over: wall time.
    const double uncontended = get("BM_GuestMutexUncontended").cpu_ns /
                               get("BM_PthreadMutexUncontended").cpu_ns;
    const double ping_pong = get("BM_GuestCondPingPong/real_time").real_ns /
                             get("BM_PthreadCondPingPong/real_time").real_ns;
    BenchReport::PrintLastLine(
        BenchReport::Text("guest locks beside pthread: uncontended lock and unlock ratio %.2f "
                          "(goal at most 1.5); condition ping-pong",
                          uncontended),
        ping_pong, "at most 2");
    return 0;
}
