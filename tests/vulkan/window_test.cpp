// The window, instance, surface and device together in a separate process:
// the process ends through the window's close path.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "own_x_server.h"

extern char** environ;

namespace {

struct Outcome {
    int exit_code = -1; // -1: did not exit in time, or died by a signal
    std::string output; // standard output and standard error together
};

// Runs the smoke program on an X server of the test's own, with extra environment
// entries (ZOV_FULLSCREEN only when given) and an optional argument; kills it
// after 180 s, past the program's own bounds.
Outcome RunSmoke(std::vector<std::string> extra_env, const char* argument = nullptr) {
    // One server for the runs of this test, started before the output pipe
    // exists so that it holds no end of it; it ends with the test program.
    static const TestSupport::OwnXServer server;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> env_text = std::move(extra_env);
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view{*e}.starts_with("ZOV_FULLSCREEN=")) {
            env_text.emplace_back(*e);
        }
    }
    server.SetIn(env_text);
    std::vector<char*> envp;
    for (std::string& entry : env_text) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    char program[] = WINDOW_SMOKE_PATH;
    std::string argument_text = argument != nullptr ? argument : "";
    char* argv[] = {program, argument != nullptr ? argument_text.data() : nullptr, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    Outcome outcome;
    if (spawned != 0) {
        close(fds[0]);
        ADD_FAILURE() << "cannot start " << program;
        return outcome;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{180};
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) {
            continue;
        }
        const ssize_t got = read(fds[0], buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    // The output ends when the process closes it, a moment before it can be reaped.
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    if (reaped == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the smoke program did not end in time";
        return outcome;
    }
    if (WIFEXITED(status)) {
        outcome.exit_code = WEXITSTATUS(status);
    }
    return outcome;
}

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST(Window, OpensBuildsTheDeviceAndClosesWithExitCodeZero) {
    const Outcome run = RunSmoke({"ZOV_GPU_LOG=info", "ZOV_FULLSCREEN=0"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const char* line :
         {"Gamepads: XInput", "Display: window 640x480", "Window 640x480 on x11",
          "Enabled instance extensions: VK_KHR_xlib_surface, VK_KHR_xcb_surface, VK_KHR_surface, "
          "VK_EXT_debug_utils",
          "Enabling extension: VK_KHR_swapchain", "Enabling extension: VK_KHR_push_descriptor",
          "Enabling extension: VK_EXT_vertex_attribute_divisor",
          "Enabling extension: VK_EXT_robustness2", "- extendedDynamicState3ColorWriteMask: ",
          "Surface: presentable", "Window closed by user"}) {
        EXPECT_TRUE(Contains(run.output, line)) << "missing \"" << line << "\" in\n" << run.output;
    }
    // The close path saves before the process ends.
    EXPECT_LT(run.output.find("Window closed by user"), run.output.find("Shutdown save ran"))
        << run.output;
    EXPECT_NE(run.output.find("Shutdown save ran"), std::string::npos) << run.output;
    // Validation warnings arrive at info level, errors at error level: neither may appear.
    EXPECT_FALSE(Contains(run.output, " DebugUtilsCallback: ")) << run.output;
}

// A window whose surface cannot be made stops the program with a message that says why.
TEST(Window, AWindowWithoutASurfaceIsRefused) {
    const Outcome run = RunSmoke({"ZOV_FULLSCREEN=0"}, "headless-instance");
    EXPECT_EQ(run.exit_code, 23) << run.output;
    EXPECT_TRUE(Contains(run.output, "Failed to initialize X11 surface")) << run.output;
    EXPECT_TRUE(Contains(run.output, "The window's Vulkan surface cannot be made: ")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Surface: presentable")) << run.output;
}

TEST(Window, FullscreenChoice) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* argument;
        bool covers_desktop;
        bool exclusive_switch;
    };
    const Case cases[] = {
        {"forced windowed beats exclusive settings", {"ZOV_FULLSCREEN=0"}, "exclusive", false,
         false},
        {"forced fullscreen is borderless, never exclusive", {"ZOV_FULLSCREEN=1"}, "exclusive",
         true, false},
        {"forced fullscreen over windowed settings", {"ZOV_FULLSCREEN=1"}, nullptr, true, false},
        {"exclusive settings switch after creation", {}, "exclusive", true, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env = c.env;
        env.emplace_back("ZOV_GPU_LOG=info");
        const Outcome run = RunSmoke(env, c.argument);
        EXPECT_EQ(run.exit_code, 0) << c.name << "\n" << run.output;
        const std::size_t at = run.output.find("Desktop: ");
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << run.output;
        const std::string desktop = run.output.substr(at + 9, run.output.find('\n', at) - at - 9);
        // The requested size is announced in every case; the window may take the desktop's.
        EXPECT_TRUE(Contains(run.output, "Display: window 640x480")) << c.name;
        const std::string size = c.covers_desktop ? desktop : "640x480";
        EXPECT_TRUE(Contains(run.output, "Window " + size + " on x11")) << c.name << "\n"
                                                                       << run.output;
        // Either the exclusive mode or the borderless fallback, announced once.
        const std::size_t line = run.output.find("Display: exclusive fullscreen ");
        EXPECT_EQ(line != std::string::npos, c.exclusive_switch) << c.name;
        if (line != std::string::npos) {
            EXPECT_EQ(run.output.find("Display: exclusive fullscreen ", line + 1),
                      std::string::npos)
                << c.name;
        }
    }
}

} // namespace
