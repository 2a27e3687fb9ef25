/*
 * Runs a function in a forked child and carries text back through a pipe: the body's return value
 * in RunInChild, its standard error in RunToExit. In both, the parent closes its write end, reads
 * to the end of the stream and then collects the exit status.
 */
#include "child_process.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace TestSupport {
namespace {

// Everything the pipe delivers until the writer closes it; then closes it.
std::string ReadAll(int fd) {
    std::string result;
    char buffer[256];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
        result.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return result;
}

} // namespace

void ApplyEnv(const EnvChanges& env) {
    for (const auto& [name, value] : env) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
}

std::string RunInChild(const EnvChanges& env, const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ApplyEnv(env);
        const std::string result = body();
        [[maybe_unused]] auto written = write(fds[1], result.data(), result.size());
        // _exit skips the exit handlers and stream buffers copied from the parent, which would
        // otherwise run or print a second time.
        _exit(0);
    }
    // While this copy of the write end is open, ReadAll would never see the end of the stream.
    close(fds[1]);
    // Reading comes before waitpid, since a child blocked on a full pipe would never exit.
    const std::string result = ReadAll(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return result;
}

ChildExit RunToExit(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {-1, "pipe failed"};
    }
    // Empties the buffers before the fork; otherwise the child's own flush would print the
    // parent's pending text again.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        setenv("ZOV_NO_MINIDUMP", "1", 1);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    const std::string err = ReadAll(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 11 gives 128 + 11 = 139.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

} // namespace TestSupport
