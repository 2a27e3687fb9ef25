#pragma once

// Runs a program of ours (zovrun) as a child process with an exact argument
// vector and environment, and collects its exit code and output.

#include <string>
#include <vector>

namespace TestSupport {

struct ProgramOutcome {
    int code; // exit code, or 128 + signal number; -1 when it could not start
    std::string out;
    std::string err;
};

// Runs `program` with the argument vector `args` (whose first word is the
// name the program sees). Standard output and error pass through files in `dir`.
ProgramOutcome RunProgram(const std::string& dir, const std::string& program,
                          std::vector<std::string> args, std::vector<std::string> env);

// This process's environment without any ZOV_ variable, so a developer's own
// switches cannot change what a test sees.
std::vector<std::string> EnvironmentWithoutZov();

std::string FileContents(const std::string& path);

} // namespace TestSupport
