#include "own_x_server.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

extern char** environ;

namespace TestSupport {
namespace {

// The descriptor on which the server writes its display number once it
// accepts connections.
constexpr int kDisplayFd = 3;

// Everything up to the first newline, or what arrived before the writer
// closed the pipe or the deadline passed.
std::string ReadLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) {
            continue;
        }
        if (read(fd, &c, 1) != 1 || c == '\n') {
            break;
        }
        line += c;
    }
    return line;
}

} // namespace

OwnXServer::OwnXServer() {
    // Closed on exec: the server keeps only the copy it writes on.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kDisplayFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string fd_text = std::to_string(kDisplayFd);
    // -noreset: the programs a test runs one after another each connect anew.
    const char* const args[] = {"Xvfb",   "-displayfd", fd_text.c_str(), "-screen",  "0",
                                "1920x1080x24", "-nolisten", "tcp",     "-noreset", nullptr};
    const int refused = posix_spawnp(&pid, "Xvfb", &actions, nullptr,
                                     const_cast<char* const*>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (refused != 0) {
        pid = -1;
        close(fds[0]);
        ADD_FAILURE() << "cannot start Xvfb";
        return;
    }
    // Generous: a loaded machine may take a while to start it.
    const std::string number =
        ReadLine(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds{60});
    close(fds[0]);
    if (number.empty()) {
        ADD_FAILURE() << "Xvfb did not report its display";
        return;
    }
    display = ":" + number;
}

OwnXServer::~OwnXServer() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

void OwnXServer::SetIn(std::vector<std::string>& env) const {
    std::erase_if(env, [](const std::string& entry) {
        return entry.starts_with("DISPLAY=") || entry.starts_with("XAUTHORITY=");
    });
    env.push_back("DISPLAY=" + display);
}

} // namespace TestSupport
