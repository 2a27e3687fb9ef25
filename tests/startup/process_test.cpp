// Runs zovrun and checks what start-up prints and how it ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "own_x_server.h"
#include "run_program.h"
#include "test_files.h"

namespace {

using Outcome = TestSupport::ProgramOutcome;
using TestSupport::FileContents;

Outcome run_zovrun(const TempDir& dir, std::vector<std::string> args,
                   std::vector<std::string> env) {
    return TestSupport::RunProgram(dir.path(), ZOVRUN_PATH, std::move(args), std::move(env));
}

// What a boot file of `image_size` image bytes ends with: the image itself.
std::string image_of(const std::string& boot) {
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) {
        size |= uint64_t{static_cast<unsigned char>(boot[8 + i])} << 8 * i;
    }
    return boot.substr(boot.size() - size);
}

TEST(StartupProcessTest, StartUpOutcomes) {
    const TestSupport::OwnXServer x_server;
    TempDir dir;
    const std::string t = dir.path();
    const std::string demo = ZOV_GUEST_DIR "/demo.bin";
    const std::string profile =
        dir.write("profile.bin", std::string("ZOVCONT1") + std::string(21, '\0'));
    // The program finds itself with its links resolved.
    const std::string zovrun = std::filesystem::canonical(ZOVRUN_PATH).string();
    const std::string default_user = zovrun.substr(0, zovrun.rfind('/')) + "/user";
    const std::string user = "ZOV_USER_DIR=" + t + "/user";
    // What binding prints before the entry does not depend on these options.
    const std::string bound =
        run_zovrun(dir, {"zovrun", demo, "--cpu-only", "--stop-before-entry"}, {user}).out;
    // Without --cpu-only the graphics stack opens its window on an X server
    // of this test's own, and keeps its folders under this test's home (else
    // under the working folder, where a later run would find the pipeline
    // cache of an earlier one).
    std::vector<std::string> display = {user, "HOME=" + t};
    x_server.SetIn(display);
    const std::string mapped = bound.substr(bound.find('\n') + 1);
    EXPECT_NE(mapped.find("\nEntering original x86-64 code at guest offset 0x"), std::string::npos)
        << bound;
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        std::string out;
        std::string err;
    } rows[] = {
        {{"zovrun"}, {}, 1, "",
         "Usage: zovrun boot.bin [--cpu-only] [--strict-imports] [--content-profile file] "
         "[--app0 dir] [--user dir] [--patches file] [--import-aliases file] "
         "[--import-report file] [--dump-image file] [--stop-before-entry] "
         "[--timeout seconds]\n"},
        {{"zovrun", demo, "--app0"}, {}, 1, "", "Unknown option: --app0\n"},
        // The boot file alone runs with every default, the graphics stack
        // included (the rasterizer's object motion and upscaler say they are
        // off): the event queues' 17 entries, the video player's 26, the
        // GPU driver's 254 and video-out's 30, whose present thread reports its
        // pacing first.
        {{"zovrun", demo, "--stop-before-entry"}, display, 0,
         "User directory: " + t + "/user\nGamepads: XInput\nDisplay: window 1920x1080\n"
         "Object motion: off (enable in menu or ZOV_OBJECT_MOTION=1)\n"
         "Upscaler: FSR 3.1 available (off) on scene color before compute shader "
         "000000009a9cf8a9\n"
         "Overlay: menu ready (Insert or L3+R3)\n"
         "Frame pacing: effective 60.000 FPS\nVideoOut: vblank 60 Hz, frame limit 60 FPS\n"
         "VideoOut: gameplay 60 FPS, cutscenes 30 FPS (vblank 60 Hz)\n"
         "GPU: window and Vulkan presenter ready; SDK 0x00000000, 327 HLE symbols\n" + mapped,
         // A new user folder is the pipeline cache's first run.
         "GPU [Render] <Warning> Pipeline cache cleared (0 files): it is rebuilt for this build\n"},
        // Without a window system the graphics stack is not started at all.
        {{"zovrun", demo, "--stop-before-entry"}, {user, "HOME=" + t}, 1,
         "User directory: " + t + "/user\n",
         "ERROR: no display (DISPLAY or WAYLAND_DISPLAY not set)\n"},
        {{"zovrun", demo, "--timeout", "5", "--cpu-only", "--app0", t + "/game",
          "--stop-before-entry"},
         {user}, 0,
         "User directory: " + t + "/user\n" + mapped, ""},
        {{"zovrun", t + "/none.bin"}, {"ZOV_USER_DIR="}, 1,
         "User directory: " + default_user + "\n",
         "ERROR: cannot open boot file; run prepare.py first\n"},
        // --user wins over ZOV_USER_DIR; the refusal names both folders as given.
        {{"zovrun", demo, "--app0", t + "/CUSA58213/app", "--user", t + "/cusa58213/saves"},
         {user}, 1, "User directory: " + t + "/cusa58213/saves\n",
         "ERROR: user directory " + t + "/cusa58213/saves is inside the game directory " + t +
             "/CUSA58213/app; choose another with --user or ZOV_USER_DIR\n"},
        {{"zovrun", demo, "--app0", t + "/Game/./"}, {"ZOV_USER_DIR=" + t + "/game/user"}, 1,
         "User directory: " + t + "/game/user\n",
         "ERROR: user directory " + t + "/game/user is inside the game directory " + t +
             "/Game/./; choose another with --user or ZOV_USER_DIR\n"},
        {{"zovrun", demo, "--content-profile", profile}, {user}, 1,
         "User directory: " + t + "/user\n", "ERROR: invalid content profile\n"},
        {{"zovrun", demo, "--dump-image", t + "/no/such/folder/image.bin"}, {user}, 1,
         "User directory: " + t + "/user\n",
         "ERROR: cannot write image dump " + t + "/no/such/folder/image.bin\n"},
    };
    // What the device, the presenter and the buffer cache report depends on
    // the machine (its processors, the driver's formats, swapchain images and
    // sparse binding): left out.
    const auto without_device_lines = [](const std::string& text) {
        std::string kept;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
            const std::string_view line{text.data() + at, end - at};
            if (!(line.starts_with("GPU: ") && !line.starts_with("GPU: window")) &&
                !line.starts_with("Presenter: ") && !line.starts_with("Buffer cache: ") &&
                !line.starts_with("GPU [Render.Vulkan] <Warning> ")) {
                kept += line;
            }
            at = end;
        }
        return kept;
    };
    // Log lines name the source line that wrote them: compared without it.
    const auto without_sources = [](const std::string& text) {
        static const std::regex source{R"((GPU \[[^\]]+\] <\w+> )\S+:\d+ \w+: )"};
        return std::regex_replace(text, source, "$1");
    };
    for (const auto& row : rows) {
        const Outcome run = run_zovrun(dir, row.args, row.env);
        EXPECT_EQ(run.code, row.code) << run.err;
        EXPECT_EQ(without_device_lines(run.out), without_device_lines(row.out));
        EXPECT_EQ(without_sources(without_device_lines(run.err)), row.err);
    }
}

TEST(StartupProcessTest, DumpsTheImageAsTheBootFileHoldsIt) {
    TempDir dir;
    const std::string image = dir.path() + "/image.bin";
    const std::string demo = ZOV_GUEST_DIR "/demo.bin";
    const Outcome run =
        run_zovrun(dir, {"zovrun", demo, "--cpu-only", "--dump-image", image, "--stop-before-entry"},
                   {"ZOV_USER_DIR=" + dir.path()});
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string boot = FileContents(demo);
    ASSERT_GE(boot.size(), 16u);
    EXPECT_EQ(FileContents(image), image_of(boot));
}

}  // namespace
