#include "zov_copy.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "zov_toggles.h"

namespace ZovCopy {
namespace {

constexpr u32 kMaxWorkers = 16;

struct Task {
    std::function<void()> run;
    u64 epoch;
};

// The callbacks of one epoch run once its tasks and those of every earlier
// epoch are done.
struct Epoch {
    u64 pending = 0;
    std::vector<std::function<void()>> callbacks;
};

struct Job {
    const std::function<void(u64)>* task = nullptr;
    u64 count = 0;
    std::atomic<u64> next{0};
    std::atomic<u64> done{0};
};

// Set while the thread runs pool work: a ParallelFor from there runs
// serially, so no worker waits for indices only workers could take.
thread_local bool in_copy_thread = false;

// Set when the pool starts its teardown at exit; a batch left at a thread's
// end then runs on that thread.
std::atomic<bool> pool_stopping{false};

u32 AllowedProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<u32>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

class Pool {
public:
    Pool() {
        epochs.emplace_back();
        const u32 count = WorkerCount(std::getenv("ZOV_COPY_THREADS"), AllowedProcessors());
        // The pool is complete once every worker has its name: what naming
        // creates is then older than the pool and outlives it at exit.
        std::latch named{count};
        for (u32 i = 0; i < count; i++) {
            threads.emplace_back([this, i, &named] {
                Common::SetCurrentThreadName(("zov:Copy" + std::to_string(i)).c_str());
                named.count_down();
                Loop();
            });
        }
        named.wait();
    }

    ~Pool() {
        pool_stopping = true;
        {
            std::scoped_lock lock{mutex};
            stop = true;
        }
        cv.notify_all();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    bool HasWorkers() const {
        return !threads.empty();
    }

    void Async(std::function<void()> task) {
        {
            std::scoped_lock lock{mutex};
            const u64 epoch = epoch_base + epochs.size() - 1;
            epochs.back().pending++;
            pending++;
            async_tasks.push_back({std::move(task), epoch});
        }
        cv.notify_one();
    }

    void AfterCopies(std::function<void()> callback) {
        std::unique_lock lock{mutex};
        if (epochs.size() == 1 && epochs.front().pending == 0 && !draining) {
            lock.unlock();
            callback();
            return;
        }
        epochs.back().callbacks.push_back(std::move(callback));
        epochs.emplace_back();
    }

    // Helps with queued tasks until no task is queued or running; with
    // `callbacks` also until every callback has run.
    void WaitIdle(bool callbacks) {
        for (;;) {
            std::unique_lock lock{mutex};
            if (pending == 0 && (!callbacks || (epochs.size() == 1 && !draining))) {
                return;
            }
            if (async_tasks.empty()) {
                lock.unlock();
                std::this_thread::yield();
                continue;
            }
            Task task = TakeTask();
            lock.unlock();
            RunAsync(task);
        }
    }

    void ParallelFor(u64 count, const std::function<void(u64)>& task) {
        auto job = std::make_shared<Job>();
        job->task = &task;
        job->count = count;
        {
            std::scoped_lock lock{mutex};
            current = job;
            generation++;
        }
        cv.notify_all();
        const bool saved = in_copy_thread;
        in_copy_thread = true;
        Work(*job);
        in_copy_thread = saved;
        while (job->done.load(std::memory_order_acquire) < count) {
            std::this_thread::yield();
        }
        std::scoped_lock lock{mutex};
        if (current == job) {
            current.reset();
        }
    }

private:
    void Loop() {
        u64 served = 0;
        std::unique_lock lock{mutex};
        for (;;) {
            if (!async_tasks.empty()) {
                Task task = TakeTask();
                lock.unlock();
                RunAsync(task);
                lock.lock();
            } else if (stop) {
                // Queued tasks still ran above: a copy handed over is never dropped.
                return;
            } else if (generation != served && current) {
                std::shared_ptr<Job> job = current;
                served = generation;
                lock.unlock();
                const bool saved = in_copy_thread;
                in_copy_thread = true;
                Work(*job);
                in_copy_thread = saved;
                job.reset();
                lock.lock();
            } else {
                cv.wait(lock);
            }
        }
    }

    Task TakeTask() {
        Task task = std::move(async_tasks.front());
        async_tasks.pop_front();
        return task;
    }

    static void Work(Job& job) {
        for (u64 i = job.next++; i < job.count; i = job.next++) {
            (*job.task)(i);
            job.done.fetch_add(1, std::memory_order_release);
        }
    }

    void RunAsync(Task& task) {
        const bool saved = in_copy_thread;
        in_copy_thread = true;
        task.run();
        in_copy_thread = saved;
        Complete(task.epoch);
    }

    // One thread at a time runs the callbacks of finished epochs, in order;
    // the open epoch is never removed.
    void Complete(u64 epoch) {
        std::unique_lock lock{mutex};
        epochs[epoch - epoch_base].pending--;
        pending--;
        if (draining) {
            return;
        }
        draining = true;
        for (;;) {
            std::vector<std::function<void()>> ready;
            while (epochs.size() >= 2 && epochs.front().pending == 0) {
                for (auto& callback : epochs.front().callbacks) {
                    ready.push_back(std::move(callback));
                }
                epochs.pop_front();
                epoch_base++;
            }
            if (ready.empty()) {
                break;
            }
            lock.unlock();
            for (auto& callback : ready) {
                callback();
            }
            lock.lock();
        }
        draining = false;
    }

    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<Job> current;
    u64 generation = 0;
    bool stop = false;
    std::deque<Task> async_tasks;
    std::deque<Epoch> epochs; // never empty; the last one is open
    u64 epoch_base = 0;       // the number of epochs.front()
    u64 pending = 0;          // tasks queued or running
    bool draining = false;
};

Pool& GetPool() {
    static Pool pool;
    return pool;
}

void RunItems(const std::vector<Item>& items) {
    for (const Item& item : items) {
        item.run(item);
    }
}

// One task that runs the items in queue order.
void HandOver(std::vector<Item> items) {
    auto shared = std::make_shared<const std::vector<Item>>(std::move(items));
    Async([shared] { RunItems(*shared); });
}

// The items a thread queued but has not handed over yet. Items left when the
// thread ends are handed over then, so no queued copy is lost.
struct Batch {
    std::vector<Item> items;
    u64 bytes = 0;

    Batch() {
        items.reserve(kFlushItems);
    }
    ~Batch() {
        if (items.empty()) {
            return;
        }
        if (pool_stopping) {
            RunItems(items);
        } else {
            HandOver(Take());
        }
    }

    std::vector<Item> Take() {
        std::vector<Item> taken = std::move(items);
        items = {};
        items.reserve(kFlushItems);
        bytes = 0;
        return taken;
    }
};

thread_local Batch batch;

// Before work runs inline while the pool has workers (the switch was set at
// run time): what this thread queued earlier and every task still queued go
// first, so a later copy to the same bytes never lands before an earlier one.
// Inside pool work only the own batch can be run first: waiting there would
// wait for the running task itself.
void DrainBeforeInline(Pool& pool) {
    if (!pool.HasWorkers()) {
        return;
    }
    RunItems(batch.Take());
    if (!in_copy_thread) {
        pool.WaitIdle(false);
    }
}

} // namespace

u32 WorkerCount(const char* setting, u32 processors) {
    if (setting != nullptr) {
        const long long value = std::strtoll(setting, nullptr, 10);
        return value <= 0 ? 0 : static_cast<u32>(std::min<long long>(value, kMaxWorkers));
    }
    if (processors <= 3) {
        return 1;
    }
    return processors < 16 ? processors / 4 : 4;
}

bool Enabled() {
    return GetPool().HasWorkers() && !ZovToggle::Disabled(ZovToggle::ParallelCopies);
}

void Async(std::function<void()> task) {
    Pool& pool = GetPool();
    if (!Enabled()) {
        DrainBeforeInline(pool);
        task();
        return;
    }
    pool.Async(std::move(task));
}

void QueueCopy(const Item& item) {
    if (!Enabled()) {
        DrainBeforeInline(GetPool());
        item.run(item);
        return;
    }
    Batch& own = batch;
    own.items.push_back(item);
    own.bytes += item.size;
    if (own.bytes > kFlushBytes || own.items.size() >= kFlushItems) {
        FlushBatch();
    }
}

void FlushBatch() {
    Batch& own = batch;
    if (own.items.empty()) {
        return;
    }
    HandOver(own.Take());
}

void AfterCopies(std::function<void()> callback) {
    FlushBatch();
    GetPool().AfterCopies(std::move(callback));
}

void WaitAsync() {
    // Every asynchronous queue submission comes here: an empty batch must not
    // cost a fresh reservation.
    if (!batch.items.empty()) {
        RunItems(batch.Take());
    }
    GetPool().WaitIdle(true);
}

void ParallelFor(u64 count, const std::function<void(u64)>& task) {
    if (count > 1 && !in_copy_thread && Enabled()) {
        GetPool().ParallelFor(count, task);
        return;
    }
    for (u64 i = 0; i < count; i++) {
        task(i);
    }
}

} // namespace ZovCopy
