/*
 * Starts child programs in two ways: one waits for the end under a time limit, the other detaches
 * the child and returns at once. Both take their signal settings from SpawnSetup and their
 * null-ended pointer array from PointersOf. Waited children are reaped inside RunHidden, while
 * detached ones go into a list guarded by a mutex until ReapStartedChildren collects them.
 */
#include "launcher_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

extern char** environ;

namespace {

// The pointers borrow the strings' storage, so argv must stay alive and unchanged until the spawn
// call returns. The closing null marks the end for exec.
std::vector<char*> PointersOf(const ZovArgv& argv) {
    std::vector<char*> pointers;
    for (const std::string& item : argv) {
        pointers.push_back(const_cast<char*>(item.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Spawn settings both kinds of start share: the child begins with no blocked
// signals, whatever the launcher's threads use, and with SIGPIPE's default
// (an ignored signal stays ignored across exec).
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup(short flags) {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attributes, &signals);
        // The empty set has already been copied into the attributes as the signal mask, so the
        // same variable can now serve as the set of signals to reset.
        sigaddset(&signals, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &signals);
        posix_spawnattr_setflags(&attributes,
                                 flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // A copy would destroy the same spawn objects twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A child killed by SIGKILL, signal 9, gives 137; a normal exit gives its own code.
int ExitCodeOf(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The negative pid addresses the whole group, which works because RunHidden makes the child leader
// of a group numbered like its pid. The wait then removes the zombie and is repeated when a signal
// interrupts it.
void KillGroupAndReap(pid_t pid) {
    kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Guards the list below, which holds the detached children not yet reaped.
std::mutex started_mutex;
std::vector<pid_t> started;

} // namespace

int RunHidden(const ZovArgv& argv, const std::string& cwd, int log_fd, int limit_ms,
              int* exit_code) {
    if (argv.empty()) {
        return 0;
    }
    SpawnSetup setup(POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group with the child's own pid as its number.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (log_fd >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, log_fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, log_fd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // File actions run in the order they were added, so standard output already points to
        // /dev/null when it is duplicated.
        posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
    }
    const std::vector<char*> pointers = PointersOf(argv);
    pid_t pid = 0;
    if (posix_spawnp(&pid, pointers[0], &setup.actions, &setup.attributes, pointers.data(),
                     environ) != 0) {
        return 0;
    }

    // The limit is kept with a descriptor of the child: poll wakes when it ends.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        KillGroupAndReap(pid);
        return 0;
    }
    // The deadline is fixed once, so a poll restarted after a signal gets the time left and not
    // the full limit again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int ready = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{pidfd, POLLIN, 0};
        // poll takes a negative timeout as no limit, so a passed deadline is raised to 0.
        ready = poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready >= 0 || errno != EINTR) {
            break;
        }
    }
    close(pidfd);
    // 0 means the time ran out and a negative value that poll failed; in both cases the child may
    // still be running.
    if (ready <= 0) {
        KillGroupAndReap(pid);
        return 0;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 0;
        }
    }
    *exit_code = ExitCodeOf(status);
    return 1;
}

int ZovLauncherSpawn(const std::string& program, const ZovArgv& arguments, const std::string& cwd,
                     int* error) {
    SpawnSetup setup(POSIX_SPAWN_SETSID);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
    }
    ZovArgv argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<char*> pointers = PointersOf(argv);
    pid_t pid = 0;
    *error = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes,
                         pointers.data(), environ);
    // posix_spawnp returns the error number itself, so errno isn't consulted.
    if (*error != 0) {
        return 0;
    }
    std::lock_guard lock(started_mutex);
    started.push_back(pid);
    return 1;
}

void ReapStartedChildren() {
    std::lock_guard lock(started_mutex);
    // waitpid gives 0 for a child still running, which stays listed; an ended child, or a pid that
    // can't be waited for, is dropped.
    std::erase_if(started, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

std::string ZovLauncherStartFailureText(const std::string& name, int error) {
    char text[512];
    if (error == ENOENT) {
        std::snprintf(text, sizeof text,
                      "Could not start %s (error %d).\n%s is missing from the launcher's folder.",
                      name.c_str(), error, name.c_str());
    } else {
        std::snprintf(text, sizeof text, "Could not start %s (error %d).\n%s.", name.c_str(),
                      error, std::strerror(error));
    }
    return text;
}
