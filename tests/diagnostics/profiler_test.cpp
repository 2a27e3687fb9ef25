/*
 * Tests how the profiler picks threads by part of their name, samples their stacks and prints the
 * result. One test covers the parsing of the name list. The other runs two live threads, refreshes
 * the sampler so that it finds the matching one, takes a fixed number of samples and then parses
 * the dump to account for each of them.
 */
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "crash_thread_capture.h"
#include "win32_compat.h"
#include "zov_profiler.h"

namespace {

// The profiler samples through the guest runtime's thread capture, which it
// finds only when the program links it: naming it here links it.
int (*volatile linked_capture)(pid_t, uint64_t, uint64_t*, int) = &crash_capture_frames;

TEST(ProfilerTest, NamePartsSkipEmptyPieces) {
    using Parts = std::vector<std::string>;
    // An empty value and "1" both select the default thread name, while "11" is already an
    // ordinary name. Stray commas yield nothing: ",,zov:window,,game:main," gives just two parts.
    const struct {
        const char* value;
        Parts parts;
    } rows[] = {
        {"", {"GpuCommandProcessor"}},
        {"1", {"GpuCommandProcessor"}},
        {"zov:Copy", {"zov:Copy"}},
        {"zov:Copy,GpuCommand", {"zov:Copy", "GpuCommand"}},
        {",,zov:window,,game:main,", {"zov:window", "game:main"}},
        {"11", {"11"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ZovProfiler::NameParts(row.value), row.parts) << row.value;
    }
}

TEST(ProfilerTest, SamplesNamedThreadsOnly) {
    std::atomic<bool> stop{false};
    std::atomic<u32> busy_id{0};
    std::atomic<u32> other_id{0};
    // A busy thread with a long name beyond the system's 15 bytes, and one
    // that does not match.
    std::thread busy([&] {
        // The name is set before the id is stored, so once the main thread sees a nonzero id the
        // name is already in place.
        Common::SetCurrentThreadName("zovtest:BusyWorkerWithLongName");
        busy_id = static_cast<u32>(gettid());
        volatile u64 sink = 0;
        while (!stop) {
            sink = sink + 1;
        }
    });
    std::thread other([&] {
        Common::SetCurrentThreadName("zovtest:Other");
        other_id = static_cast<u32>(gettid());
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (busy_id == 0 || other_id == 0) {
        std::this_thread::yield();
    }
    // The name is the one the crash report and the thread dump also read.
    char full[64] = "";
    ASSERT_TRUE(runtime_win_thread_name(static_cast<pid_t>(busy_id), full, sizeof(full)));
    EXPECT_STREQ(full, "zovtest:BusyWorkerWithLongName");

    ZovProfiler::Sampler sampler;
    testing::internal::CaptureStdout();
    // "LongName" sits past the 15th byte of the 30-character name, so a match proves that the full
    // name is searched. The second refresh finds the same thread again and must not announce it
    // twice: the captured output holds one line.
    sampler.Refresh({"NoSuchThread", "LongName"});
    sampler.Refresh({"LongName"});
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Profiler: sampling thread " + std::to_string(busy_id) +
                  " 'zovtest:BusyWorkerWithLongName'\n");
    // One thread matches, so 20 passes give 20 samples. It has to stay alive until they are taken,
    // which is why the stop flag is set only afterwards.
    for (int i = 0; i < 20; ++i) {
        sampler.SampleAll();
    }
    stop = true;
    busy.join();
    other.join();

    const std::string text = sampler.DumpText();
    EXPECT_TRUE(text.starts_with("# zov profile: 20 samples, 1 ms interval; module 0x")) << text;
    EXPECT_NE(text.find("\n# thread " + std::to_string(busy_id) +
                        " 'zovtest:BusyWorkerWithLongName' 20 samples\n"),
              std::string::npos)
        << text;
    // Every stack line: count, thread, then at least the interrupted address.
    std::size_t stack_lines = 0;
    unsigned long long total = 0;
    // Starts after the first newline because the header was checked above; other lines starting
    // with # are skipped in the loop.
    for (std::size_t start = text.find('\n') + 1; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("#")) {
            continue;
        }
        unsigned long long count = 0, thread = 0, address = 0;
        // Only the first address is parsed; any further frames on the line are left unread.
        ASSERT_EQ(std::sscanf(line.c_str(), "%llu t%llu %llx", &count, &thread, &address), 3)
            << line;
        EXPECT_EQ(thread, busy_id);
        EXPECT_NE(address, 0u);
        total += count;
        ++stack_lines;
    }
    EXPECT_GE(stack_lines, 1u);
    // The number of stack lines varies from run to run, but their counts must add up to the
    // samples taken, for example 12 + 8 = 20.
    EXPECT_EQ(total, 20u);
}

} // namespace
