// The section profiler's part of the draw pipe's statistics: stage B's task
// counts, noted while the report takes them, lose nothing; the lines give
// microseconds per packet for every section and, per task function, its
// module and offset with its rates.

#include <atomic>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "zov_sections.h"

namespace {

using Vulkan::TaskCounts;

void SomeTask() {}

TEST(PipeStats, TaskCountsTakenWhileStageBNotesLoseNothing) {
    constexpr u64 kNotes = 20000;
    constexpr u64 kFunctions = TaskCounts::kFunctions + 2; // the last two are not counted
    TaskCounts counts;
    std::atomic<bool> done{false};
    std::thread stage_b{[&] {
        for (u64 i = 0; i < kNotes; ++i) {
            counts.Note(0x1000 + i % kFunctions, 3);
        }
        done.store(true);
    }};
    std::vector<u64> calls(kFunctions, 0);
    std::vector<u64> cycles(kFunctions, 0);
    const auto take = [&] {
        for (const TaskCounts::Count& count : counts.Take()) {
            ASSERT_GE(count.function, 0x1000u);
            ASSERT_LT(count.function, 0x1000u + kFunctions);
            calls[count.function - 0x1000] += count.calls;
            cycles[count.function - 0x1000] += count.cycles;
        }
    };
    while (!done.load()) {
        take();
    }
    stage_b.join();
    take();
    for (u64 f = 0; f < kFunctions; ++f) {
        const u64 expected = f < TaskCounts::kFunctions ? kNotes / kFunctions + (f < kNotes % kFunctions) : 0;
        EXPECT_EQ(calls[f], expected) << f;
        EXPECT_EQ(cycles[f], 3 * expected) << f;
    }
    EXPECT_TRUE(counts.Take().empty()) << "counts are reset when taken";
}

TEST(PipeStats, SectionAndTaskLines) {
    std::vector<u64> sections(ZovSections::kCount, 0);
    sections[ZovSections::Packet] = 2000;
    sections[ZovSections::Task] = 500;
    sections[ZovSections::ObtainVram] = 100;
    const TaskCounts::Count tasks[] = {
        {reinterpret_cast<u64>(&SomeTask), 10000, 15},
        {0x10, 5000, 5},
    };
    // One cycle a microsecond, over 5 s.
    const std::string text = Vulkan::StageBProfile(sections, 4, tasks, 1e6, 5.0);
    const std::string head =
        "\n  stage B us per packet: Packet 500.00 Task 125.00 DrawRecord 0.00 ";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_NE(text.find(" 19 0.00 EnsureResident 0.00 ObtainStream 0.00 ObtainVram 25.00\n"
                        "  stage B tasks (us per frame-second, count/s): ["),
              std::string::npos)
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex{R"(\[\S*rasterizer_thread_tests\+0x[0-9a-f]+ 2000 us/s 3/s\] \[0x10 1000 us/s 1/s\]$)"}))
        << text;
    const size_t from = text.find("packet:");
    const std::string per_packet = text.substr(from, text.find("\n  stage B tasks") - from);
    const std::regex entry{R"( \S+ \d+\.\d\d)"};
    const auto names = static_cast<size_t>(std::distance(
        std::sregex_iterator(per_packet.begin(), per_packet.end(), entry), std::sregex_iterator()));
    EXPECT_EQ(names, size_t{ZovSections::kCount});

    // Without packets no section is printed; without tasks the second line is bare.
    EXPECT_EQ(Vulkan::StageBProfile(sections, 0, {}, 1e6, 5.0),
              "\n  stage B us per packet:\n  stage B tasks (us per frame-second, count/s):");
}

} // namespace
