// Breadcrumb reports over synthetic notes and markers (a host array stands in
// for the GPU-written buffer), the hang-shader files, and breadcrumbs off.
// Reports print once per process: each case runs in a forked child that
// makes no driver call.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "read_file.h"
#include "lavapipe_device.h"
#include "scheduler_fixture.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {
// The guest memory the report may read: one range, as the guest runtime
// would describe it.
u64 g_mapped_begin = 0;
u64 g_mapped_end = 0;
} // namespace

// Reports one half-open range, [g_mapped_begin, g_mapped_end). For an address outside it the
// result is 0 and the out parameters stay unwritten. Both bounds start at 0, so no address counts
// as mapped until a test sets them.
int runtime_memory_vma_info(uint64_t address, int* prot, int* type, uint64_t* end) {
    if (address < g_mapped_begin || address >= g_mapped_end) {
        return 0;
    }
    *prot = 3;
    *type = -1;
    *end = g_mapped_end;
    return 1;
}

namespace VulkanTest {
namespace {

namespace Crumbs = Vulkan::Breadcrumbs;
using Crumbs::Crumb;
using Crumbs::Kind;
using TestSupport::ReadFile;

// Byte offsets from Crumbs are divided by sizeof(u32) to index this array. Tests write it only
// inside the forked child, so each child starts from the parent's untouched zeros.
u32 g_markers[Crumbs::MarkerBufferSize / sizeof(u32)];

// Runs body in a child with breadcrumbs on over g_markers; returns what it printed.
std::string ReportInChild(const std::function<void(u32 stream)>& body) {
    // Fetched in the parent, so the child inherits a device that already exists.
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    const TestSupport::ChildExit exit = TestSupport::RunToExit([&] {
        // The result holds the child's stderr, so stdout is pointed there too: reports and the
        // tests' own printf lines arrive in one string.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        unsetenv("ZOV_BREADCRUMBS");
        const u32 stream = Crumbs::NewStream(instance, "test stream");
        Crumbs::EnableOverHostMarkers(g_markers);
        body(stream);
        // _Exit does not flush stdio, so buffered output would be lost without this. _Exit itself
        // skips static destructors, which the child must not run on the device it shares with the
        // parent.
        std::fflush(stdout);
        std::_Exit(0);
    });
    EXPECT_EQ(exit.code, 0) << exit.err;
    return exit.err;
}

// Plays the GPU's part for one stream. Notes count from 1, and a marker is 2 x id once note id has
// started and 2 x id + 1 once it has finished: 2 means #1 started, 7 means #3 finished.
void SetMarker(u32 stream, u32 value) {
    g_markers[stream * Crumbs::StreamStride / sizeof(u32)] = value;
}

// One instance with fixed hashes, which reports print as vs 0000000000000011 and ps
// 0000000000000022. Only the vertex count tells two such draws apart.
Crumb Draw(u32 vertices) {
    return Crumb{.kind = Kind::Draw, .hash = {0x11, 0x22}, .count = {vertices, 1, 0}};
}

TEST(BreadcrumbsTest, FinishedAllAndProgress) {
    const std::string out = ReportInChild([](u32 s) {
        Crumbs::Note(s, Draw(3));
        // With breadcrumbs on, a real slot comes back; with them off it is NoArgsSlot, as
        // OffRecordsNothing checks.
        const u32 slot = Crumbs::ArgsSlot();
        EXPECT_LT(slot, Crumbs::ArgSlots);
        Crumbs::Note(s, Crumb{.kind = Kind::DispatchIndirect,
                              .hash = {0xAA, 0},
                              .address = 0x1000,
                              .args_slot = slot});
        Crumbs::Note(s, Draw(6));
        // Each slot takes 16 bytes from ArgsOffset on. The group counts of an indirect dispatch
        // are known only from this memory, and the progress line must show them as 4x5x6.
        u32* args = g_markers + (Crumbs::ArgsOffset + slot * 16) / sizeof(u32);
        args[0] = 4;
        args[1] = 5;
        args[2] = 6;
        // 7 stands for #3 finished, the last of the three notes, so nothing is left unfinished.
        SetMarker(s, 3 * 2 + 1);
        Crumbs::ReportDeviceLost("test");
        Crumbs::ReportDeviceLost("again"); // once per process
        Crumbs::PrintProgress();
        std::printf("stream=%u\n", s);
    });
    // Takes a single digit, so this relies on a stream number below 10. The number is not fixed,
    // because streams made earlier in the parent are inherited.
    const std::string stream = out.substr(out.find("stream=") + 7, 1);
    // rfind with position 0 matches only at the very start, so nothing may be printed ahead of the
    // report.
    EXPECT_EQ(out.rfind("GPU breadcrumbs at device lost (test): what each command stream "
                        "finished\n",
                        0),
              0u)
        << out;
    EXPECT_EQ(out.find("(again)"), std::string::npos);
    EXPECT_NE(out.find("  stream " + stream + " (test stream): 3 commands noted, the GPU "
                                              "finished all\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("stream " + stream + " (test stream) 3 noted, 0 unfinished; largest "
                                            "indirect dispatches: cs 00000000000000aa 4x5x6;\n"),
              std::string::npos)
        << out;
}

// Each case gets its own child through ReportInChild, because a second report in the same process
// would print nothing. The present strings must occur somewhere in the output and the absent ones
// nowhere.
TEST(BreadcrumbsTest, StuckReports) {
    struct Case {
        const char* name;
        std::function<void(u32)> body;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"stuck at the first command",
         [](u32 s) {
             Crumbs::Note(s, Crumb{.kind = Kind::Pass, .name = "first pass"});
             Crumbs::Note(s, Draw(3));
             Crumbs::Note(s, Crumb{.kind = Kind::Dispatch, .hash = {0xCC, 0}, .count = {1, 2, 3}});
             // #1 has started and not finished. The expected text goes from #1 straight to #3,
             // with no line for the draw between them.
             SetMarker(s, 2);
             Crumbs::ReportStuck("test");
         },
         {"GPU breadcrumbs while the GPU makes no progress (test)",
          ": 3 commands noted, the GPU started #1 and did not finish it (2 noted after it)\n"
          "    #1 STUCK: pass first pass\n"
          "    #3 later: dispatch cs 00000000000000cc, 1x2x3 groups\n"},
         {"finished:"}},
        {"finished one, did not start the next",
         [](u32 s) {
             Crumbs::Note(s, Draw(3));
             // The code address is set for the first shader only and must show up as "code 0x5000"
             // at the end of the line.
             Crumbs::Note(s, Crumb{.kind = Kind::DrawIndexed, .hash = {0x11, 0x22},
                                   .program = {0x5000, 0}, .count = {36, 2, 0}});
             Crumbs::Note(s, Draw(9));
             // 3 means #1 finished, while #2 would have written 4 on starting. The GPU is
             // therefore somewhere between the two commands.
             SetMarker(s, 1 * 2 + 1);
             Crumbs::ReportDeviceLost("test");
         },
         {", the GPU finished #1 but did not start #2: stuck in the work recorded between them "
          "(copies, clears, barriers) or before it\n"
          "    #1 finished: draw vs 0000000000000011 ps 0000000000000022, 3 vertices x 1 "
          "instances\n"
          "    #2 next: indexed draw vs 0000000000000011 ps 0000000000000022, 36 indices x 2 "
          "instances, code 0x5000\n"
          "    #3 later: draw"},
         {}},
        {"overwritten ring entries",
         [](u32 s) {
             // Ten notes more than the ring holds, so the entries of #1 to #10 are overwritten by
             // later ones.
             for (u32 i = 0; i < Crumbs::RingSize + 10; ++i) {
                 Crumbs::Note(s, Crumb{.kind = Kind::Draw, .program = {0x7000, 0}});
             }
             // 10 means #5 started. Its entry and that of #4 are gone, so the report may give
             // their numbers but no details, and must not save any shader code for them.
             SetMarker(s, 5 * 2);
             Crumbs::ReportDeviceLost("test");
         },
         {"    #4 finished: no longer kept\n    #5 STUCK: no longer kept\n"},
         {"saved to"}},
        {"a marker wrapped after 2^31 notes",
         [](u32 s) {
             // Moves the count on without noting 2^31 commands. The three draws then get ids 2^31
             // + 6, + 7 and + 8, with 100, 101 and 102 vertices.
             Crumbs::SkipNotes(s, (1ULL << 31) + 5);
             for (int i = 0; i < 3; ++i) {
                 Crumbs::Note(s, Draw(100 + i));
             }
             // The GPU finished note 2^31 + 7: 2 x id + 1 in 32 bits.
             SetMarker(s, static_cast<u32>(((1ULL << 31) + 7) * 2 + 1));
             // The cast leaves 15, which taken alone would mean #7 finished. The report has to
             // combine it with the number of notes to arrive at #2147483655, the draw with 101
             // vertices.
             Crumbs::ReportDeviceLost("test");
         },
         {": 2147483656 commands noted, the GPU finished #2147483655 but did not start "
          "#2147483656",
          "    #2147483655 finished: draw vs 0000000000000011 ps 0000000000000022, 101 vertices"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = ReportInChild(c.body);
        for (const std::string& text : c.present) {
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n---\n" << out;
        }
        for (const std::string& text : c.absent) {
            EXPECT_EQ(out.find(text), std::string::npos) << text << "\n---\n" << out;
        }
    }
}

TEST(BreadcrumbsTest, HangShaderFilesHoldTheMappedCode) {
    char dir_template[] = "/tmp/hang_shader_XXXXXX";
    // mkdtemp writes the final name into its argument, which is why the template is a writable
    // array.
    const std::string dir = mkdtemp(dir_template);
    ASSERT_EQ(mkdir((dir + "/out").c_str(), 0755), 0);
    // Static and filled before the fork, so the child sees the same bytes at the same address and
    // the parent can compare the files with them.
    alignas(4096) static u8 code[8192];
    for (std::size_t i = 0; i < sizeof(code); ++i) {
        // 7 is odd, so the pattern runs through all 256 byte values before repeating, and a file
        // starting at a slightly wrong offset would not match.
        code[i] = static_cast<u8>(i * 7);
    }
    const auto base = reinterpret_cast<u64>(code);
    const std::string out = ReportInChild([&](u32 s) {
        // The report names its files relative to the working directory, as
        // out/hang_shader_<hash>.bin. Only the child changes directory.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        g_mapped_begin = base;
        g_mapped_end = base + 5000; // ends inside the second page
        // The first program starts at the mapped base and is cut at 5000 bytes. The second starts
        // at base + 6000, past the end of the mapping, so its file holds 0 bytes.
        Crumbs::Note(s, Crumb{.kind = Kind::Draw,
                              .hash = {0xABC, 0xDEF},
                              .program = {base, base + 6000},
                              .count = {3, 1, 0}});
        SetMarker(s, 2);
        Crumbs::ReportDeviceLost("test");
    });
    char expected[256];
    std::snprintf(expected, sizeof(expected),
                  "    shader 0000000000000abc code (5000 bytes from %#llx) saved to "
                  "out/hang_shader_0000000000000abc.bin\n",
                  static_cast<unsigned long long>(base));
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    std::snprintf(expected, sizeof(expected),
                  "    shader 0000000000000def code (0 bytes from %#llx) saved to "
                  "out/hang_shader_0000000000000def.bin\n",
                  static_cast<unsigned long long>(base + 6000));
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    // The length is given explicitly because the pattern contains zero bytes, the first one at
    // index 0.
    EXPECT_EQ(ReadFile(dir + "/out/hang_shader_0000000000000abc.bin"),
              std::string(reinterpret_cast<const char*>(code), 5000));
    EXPECT_EQ(ReadFile(dir + "/out/hang_shader_0000000000000def.bin"), "");
    // rmdir removes only empty directories, so the files go first, then out, then its parent.
    std::remove((dir + "/out/hang_shader_0000000000000abc.bin").c_str());
    std::remove((dir + "/out/hang_shader_0000000000000def.bin").c_str());
    rmdir((dir + "/out").c_str());
    rmdir(dir.c_str());
}

// Fills the table from whatever stream the child starts with, up to index 15. The streams added
// here vanish with the child, leaving the parent's table as it was.
TEST(BreadcrumbsTest, StreamTableIsSixteenStreams) {
    const std::string out = ReportInChild([](u32 first) {
        u32 last = first;
        for (u32 index = first; index < Crumbs::MaxStreams;
             index = Crumbs::NewStream(LavapipeDevice::Get().Instance(), "more")) {
            last = index;
        }
        std::printf("last=%u\n", last);
        // A full table keeps answering MaxStreams, and a note on that index is dropped with id 0,
        // so callers need no check of their own.
        std::printf("again=%u\n", Crumbs::NewStream(LavapipeDevice::Get().Instance(), "more"));
        std::printf("note=%u\n", Crumbs::Note(Crumbs::MaxStreams, Draw(1)));
    });
    EXPECT_NE(out.find("last=15\n"), std::string::npos) << out;
    EXPECT_NE(out.find("again=16\n"), std::string::npos) << out;
    EXPECT_NE(out.find("note=0\n"), std::string::npos) << out;
}

// Runs in the parent, where breadcrumbs were never enabled, so it uses a real scheduler and
// device.
TEST(BreadcrumbsTest, OffRecordsNothing) {
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance, false};
    EXPECT_FALSE(Crumbs::Enabled());
    EXPECT_EQ(Crumbs::ArgsSlot(), Crumbs::NoArgsSlot);
    EXPECT_LT(scheduler.CrumbStream(), Crumbs::MaxStreams);
    int ran = 0;
    // Without markers the driver has no marker entry: recording one would crash.
    scheduler.RecordCrumb(Draw(3), [&ran](vk::CommandBuffer cmdbuf) {
        EXPECT_TRUE(static_cast<bool>(cmdbuf));
        ++ran;
    });
    { Crumbs::Scope scope{scheduler.CommandBuffer(), scheduler.CrumbStream(), "pass"}; }
    // The recorded command itself must still run exactly once when breadcrumbs are off.
    EXPECT_EQ(ran, 1);
    scheduler.Finish();
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}

} // namespace
} // namespace VulkanTest
