/*
 * Redirects the standard error of a forked child into a pipe, which the parent drains before it
 * waits for the exit status, so a child with much output cannot block on a full pipe.
 */
#include "child_exit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

ChildExit RunToExit(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {-1, "pipe failed"};
    }
    // Otherwise the child would inherit buffered text and print it a second time.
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
    // The read loop sees the end of the pipe only once the parent's own write end is closed.
    close(fds[1]);
    std::string err;
    char buffer[512];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof(buffer))) > 0) {
        err.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is reported as in a shell: SIGSEGV, 11, gives 139.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}
