/*
 * Runs a single named test of this same binary in a child process and judges the outcome by its
 * exit code and gtest's summary line.
 */
#include "child_test.h"

#include <filesystem>
#include <vector>

#include <unistd.h>

extern char** environ;

namespace MotionTest {

TestSupport::ProgramOutcome RunTestInChild(const std::string& test, const std::string& env) {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        variables.emplace_back(*variable);
    }
    if (!env.empty()) {
        variables.push_back(env);
    }
    // The process id keeps test runs going on at the same time out of each other's directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("motion_child_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    TestSupport::ProgramOutcome outcome = TestSupport::RunProgram(
        dir.string(), std::filesystem::read_symlink("/proc/self/exe").string(),
        {"motion_pass_tests", "--gtest_also_run_disabled_tests", "--gtest_filter=" + test},
        variables);
    std::filesystem::remove_all(dir);
    return outcome;
}

bool PassedOne(const TestSupport::ProgramOutcome& outcome) {
    // By default gtest also exits with 0 when the filter matches nothing, so the summary must
    // count one test.
    return outcome.code == 0 && outcome.out.find("[  PASSED  ] 1 test.") != std::string::npos;
}

} // namespace MotionTest
