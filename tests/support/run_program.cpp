/*
 * Starts a child with posix_spawn, sends its standard output and error to two files, waits for it
 * to end and reads both files back. As files take the output, the child cannot block on a full
 * pipe while the parent waits. Runs that share a directory overwrite each other's files.
 */
#include "run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

extern char** environ;

namespace TestSupport {

std::string FileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> EnvironmentWithoutZov() {
    std::vector<std::string> env;
    for (char** variable = environ; *variable != nullptr; variable++) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (std::string(*variable).rfind("ZOV_", 0) != 0) {
            env.emplace_back(*variable);
        }
    }
    return env;
}

ProgramOutcome RunProgram(const std::string& dir, const std::string& program,
                          std::vector<std::string> args, std::vector<std::string> env) {
    const std::string out = dir + "/stdout.txt";
    const std::string err = dir + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv, envp;
    // The pointers lead into the by-value copies, which stay alive and unmoved until the spawn.
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    for (auto& variable : env) {
        envp.push_back(variable.data());
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int refused = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (refused != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return {-1, "", ""};
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 137.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), FileContents(out),
            FileContents(err)};
}

} // namespace TestSupport
