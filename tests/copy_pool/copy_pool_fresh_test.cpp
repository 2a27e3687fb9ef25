// The pool's size and its switched-off form, each in a process whose pool is
// created under the test's environment and affinity.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "child_process.h"
#include "zov_copy.h"

namespace {

using TestSupport::RunInChild;

// The names of this process's threads that begin with "zov:Copy".
std::set<std::string> CopyThreadNames() {
    std::set<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    // The listing also holds "." and "..". The first has no comm file, so getline fails, as it
    // does for a thread that has just ended; the second gives the process's own name, which the
    // prefix test judges like the others.
    while (dirent* entry = readdir(tasks)) {
        std::ifstream comm{std::string("/proc/self/task/") + entry->d_name + "/comm"};
        std::string name;
        if (std::getline(comm, name) && name.rfind("zov:Copy", 0) == 0) {
            names.insert(name);
        }
    }
    closedir(tasks);
    return names;
}

// The pool is made on first use, its workers named by then.
std::string NamesAfterFirstUse() {
    ZovCopy::Enabled();
    std::string text;
    for (const std::string& name : CopyThreadNames()) {
        // The space after every name, the last included, makes no workers an empty string and one
        // worker "zov:Copy0 ".
        text += name + " ";
    }
    return text;
}

TEST(CopyPoolFreshTest, WorkerCountFollowsTheSettingAndTheAffinityMask) {
    // std::set orders names as text: zov:Copy0, zov:Copy1, zov:Copy10, ...
    std::set<std::string> sorted;
    for (int i = 0; i < 16; i++) {
        sorted.insert("zov:Copy" + std::to_string(i));
    }
    std::string expected_sixteen;
    for (const std::string& name : sorted) {
        expected_sixteen += name + " ";
    }
    // A setting of 40 is capped at sixteen workers, numbered 0 to 15.
    EXPECT_EQ(RunInChild({{"ZOV_COPY_THREADS", "40"}}, NamesAfterFirstUse), expected_sixteen);
    EXPECT_EQ(RunInChild({{"ZOV_COPY_THREADS", "0"}}, NamesAfterFirstUse), "");
    const auto on_processors = [](int count) {
        // `count` is captured by value because the returned lambda outlives this call.
        return [count] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int i = 0; i < count; i++) {
                CPU_SET(i, &set);
            }
            // The mask has to be in place before the first use creates the pool, since the worker
            // count is taken from it. A refusal returns a text that matches no expected value.
            if (sched_setaffinity(0, sizeof(set), &set) != 0) {
                return std::string("affinity refused");
            }
            return NamesAfterFirstUse();
        };
    };
    EXPECT_EQ(RunInChild({{"ZOV_COPY_THREADS", nullptr}}, on_processors(2)), "zov:Copy0 ");
    // On a smaller machine the mask could not give eight usable processors, so the two-worker case
    // is left out.
    if (std::thread::hardware_concurrency() >= 8) {
        EXPECT_EQ(RunInChild({{"ZOV_COPY_THREADS", nullptr}}, on_processors(8)),
                  "zov:Copy0 zov:Copy1 ");
    }
}

TEST(CopyPoolFreshTest, WithoutWorkersEveryEntryRunsOnTheCaller) {
    const std::string result = RunInChild({{"ZOV_COPY_THREADS", "0"}}, [] {
        const auto caller = std::this_thread::get_id();
        std::string seen;
        const auto note = [&](char what) {
            // A call on another thread leaves '!' in place of its letter, so one string shows both
            // order and thread.
            seen += std::this_thread::get_id() == caller ? what : '!';
        };
        // The item's lambda captures nothing and reaches the local string through this static
        // pointer.
        static std::string* items_seen;
        items_seen = &seen;
        ZovCopy::Item item{};
        item.run = [](const ZovCopy::Item&) { *items_seen += 'q'; };
        item.size = 1;
        ZovCopy::QueueCopy(item);
        ZovCopy::Async([&] { note('a'); });
        ZovCopy::AfterCopies([&] { note('c'); });
        ZovCopy::ParallelFor(3, [&](u64) { note('p'); });
        ZovCopy::WaitAsync();
        return std::string(ZovCopy::Enabled() ? "enabled " : "disabled ") + seen;
    });
    // Each entry finishes before the next is called: q from the queued item, a from the task, c
    // from the callback, then p for each of three indexes. The final wait adds nothing.
    EXPECT_EQ(result, "disabled qacppp");
}

} // namespace
