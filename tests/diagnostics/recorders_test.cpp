/*
 * Tests the diagnostic recorders: the event timeline, the per-writer page statistics, the wait
 * trace and a memory model switch. Most cases run in a child process, because the recorders take
 * their settings from environment variables and keep totals for the whole process. The child
 * captures its own standard output and returns it as a string, and the parent compares that text
 * or reads the file the child left behind.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "zov_ce_stats.h"
#include "zov_timeline.h"
#include "zov_wait_trace.h"
#include "zov_windows_experiments.h"

namespace {

TEST(TimelineTest, RecordsTheFirst400000EventsOnce) {
    char pattern[] = "/tmp/zov_timeline_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/timeline.txt";
    const std::string printed = TestSupport::RunInChild(
        {{"ZOV_TIMELINE", path.c_str()}, {"ZOV_TIMELINE_START", "0"}}, [] {
            testing::internal::CaptureStdout();
            // Five events more than the limit of 400000: the surplus must neither reach the file
            // nor cause a second message.
            for (u32 i = 0; i < 400'005; ++i) {
                // Widening before the shift keeps the high bits: i = 1 gives 8589934592, which no
                // longer fits in 32 bits, so a truncated second argument would show up in the
                // file.
                ZovTimeline::Note(ZovTimeline::Event::PipeTask, i, u64{i} << 33);
            }
            std::fflush(stdout);
            return testing::internal::GetCapturedStdout();
        });
    EXPECT_EQ(printed, "Timeline: 400000 events written to " + path + "\n");
    std::ifstream in(path);
    std::string line;
    std::size_t lines = 0;
    unsigned long long ns = 0, arg2 = 0, previous_ns = 0;
    unsigned event = 0, arg = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(std::sscanf(line.c_str(), "%llu %u %u %llu", &ns, &event, &arg, &arg2), 4)
            << line;
        EXPECT_EQ(event, 6u);
        // The first argument was the loop index, so matching it to the line number proves that no
        // event is missing, repeated or out of order.
        EXPECT_EQ(arg, lines);
        EXPECT_EQ(arg2, static_cast<unsigned long long>(lines) << 33);
        // Equal times are allowed, since neighbouring events can fall on the same clock reading.
        EXPECT_GE(ns, previous_ns);
        previous_ns = ns;
        ++lines;
    }
    EXPECT_EQ(lines, 400'000u);
    std::filesystem::remove_all(pattern);
}

TEST(TimelineTest, OffWithoutPathAndBeforeTheStartDelay) {
    char pattern[] = "/tmp/zov_timeline_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/timeline.txt";
    // The default delay of 30 s keeps every event of a short run out.
    TestSupport::RunInChild({{"ZOV_TIMELINE", path.c_str()}, {"ZOV_TIMELINE_START", nullptr}}, [] {
        // The same number of events filled the timeline in the test above, so a missing file here
        // comes from the delay and not from too few events.
        for (u32 i = 0; i < 400'005; ++i) {
            ZovTimeline::Note(ZovTimeline::Event::GpuDone);
        }
        return std::string();
    });
    EXPECT_FALSE(std::filesystem::exists(path));
    std::filesystem::remove_all(pattern);
}

TEST(CeStatsTest, RecentLooksAtTheFirst64PagesOfARange) {
    using ZovCeStats::Writer;
    const u64 page = 4096;
    // The 8 bytes mark the whole of page 1000 for Dma. The next write marks pages 2000 to 2009 for
    // WriteData.
    ZovCeStats::NoteWrite(Writer::Dma, 1000 * page + 100, 8);
    ZovCeStats::NoteWrite(Writer::WriteData, 2000 * page, 10 * page);
    // A range of 64 pages from 937 ends with page 1000 and finds it; from 936 it ends with 999 and
    // misses. With 100 pages from 936 the range does contain page 1000, but it is the 65th page
    // and is not looked at. An empty range finds nothing, and a page marked by one writer does not
    // count for another.
    const struct {
        Writer writer;
        u64 address;
        u64 size;
        bool recent;
    } rows[] = {
        {Writer::Dma, 1000 * page, page, true},
        {Writer::Dma, 1000 * page, 0, false},
        {Writer::Dma, 937 * page, 64 * page, true},
        {Writer::Dma, 936 * page, 64 * page, false},
        {Writer::Dma, 936 * page, 100 * page, false},
        {Writer::ConstantEngine, 1000 * page, page, false},
        {Writer::WriteData, 2009 * page + 4095, 1, true},
        {Writer::WriteData, 2010 * page, 1, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ZovCeStats::Recent(row.writer, row.address, row.size), row.recent)
            << static_cast<int>(row.writer) << " page " << row.address / page;
    }
}

TEST(CeStatsTest, ReportKeepsThePagesKnown) {
    using ZovCeStats::Writer;
    const std::string printed = TestSupport::RunInChild({}, [] {
        testing::internal::CaptureStdout();
        ZovCeStats::NoteWrite(Writer::Dma, 0x10000, 8);
        std::this_thread::sleep_for(std::chrono::milliseconds{2010});
        // Stamped, then reported: the report must not forget the page.
        ZovCeStats::NoteWrite(Writer::WriteData, 0x20000, 0x3000 + 0x800);
        // The 0x3800 bytes from 0x20000 touch four pages, the last only by half. This address is
        // on that last page, so the partial page has to be both counted and remembered.
        const bool recent = ZovCeStats::Recent(Writer::WriteData, 0x23000, 4);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout() + (recent ? "recent" : "forgotten");
    });
    EXPECT_NE(printed.find("CE stats: WriteData "), std::string::npos) << printed;
    EXPECT_NE(printed.find("KiB/s, 4 pages in all"), std::string::npos) << printed;
    EXPECT_TRUE(printed.ends_with("recent")) << printed;
}

TEST(WaitTraceTest, ReportSharesOfTheWindow) {
    const std::string printed = TestSupport::RunInChild({{"ZOV_WAIT_TRACE", "1"}}, [] {
        testing::internal::CaptureStdout();
        ZovWaitTrace::Report(1.0);
        // One call site for both waits: a trip count the compiler cannot see.
        volatile int waits = 2;
        // Both waits must have the same stack to be merged into one line reading "2 waits"; an
        // unrolled loop would give them different return addresses.
        for (int i = 0; i < waits; ++i) {
            ZovWaitTrace::Scope wait;
        }
        ZovWaitTrace::Report(0.0);
        // The report took the totals: nothing is left for the next one.
        ZovWaitTrace::Report(-2.0);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    });
    // The first report has no waits to list and prints the header alone, so two headers come
    // before the first stack line.
    const std::string header = "GPU tick waits: 0.0% of the time in all, by stack:\n";
    ASSERT_TRUE(printed.starts_with(header + header + "    0.0%      2 waits, thread tid:"))
        << printed;
    // The third header must end the output, with no stack line after it.
    EXPECT_TRUE(printed.ends_with("\n" + header)) << printed;
    EXPECT_NE(printed.find(" <- "), std::string::npos) << printed;
}

TEST(WaitTraceTest, OffByDefault) {
    const std::string printed = TestSupport::RunInChild({{"ZOV_WAIT_TRACE", "0"}}, [] {
        testing::internal::CaptureStdout();
        { ZovWaitTrace::Scope wait; }
        ZovWaitTrace::Report(1.0);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    });
    // When switched off, even the report header is left out.
    EXPECT_EQ(printed, "");
}

TEST(InertFeaturesTest, PcModelExplainsItself) {
    // The result is the console output followed by Usable() as a digit, so one comparison covers
    // both: "1" gives the message and then 0, while "0" gives just the 0.
    const auto run = [](const char* value) {
        return TestSupport::RunInChild({{"ZOV_PC_MODEL", value}}, [] {
            testing::internal::CaptureStdout();
            ZovGuestMemory::Install();
            std::fflush(stdout);
            return testing::internal::GetCapturedStdout() +
                   std::to_string(ZovGuestMemory::Usable());
        });
    };
    EXPECT_EQ(run("1"), "GPU: experimental Linux memory model unavailable on Windows; using "
                        "section-backed memory\n0");
    EXPECT_EQ(run("0"), "0");
}

} // namespace
