#include "child_test.h"

#include <cstdio>
#include <unistd.h>

namespace MotionTest {

std::string RunTestInChild(const std::string& test, const std::string& env) {
    // /proc/self would name the shell that popen starts.
    const std::string command = env + " /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_also_run_disabled_tests --gtest_filter=" + test +
                                " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "cannot start the child";
    }
    std::string output;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
        output.append(chunk, n);
    }
    output += "exit " + std::to_string(pclose(pipe));
    return output;
}

bool PassedOne(const std::string& output) {
    return output.find("[  PASSED  ] 1 test.") != std::string::npos &&
           output.find("exit 0") != std::string::npos;
}

} // namespace MotionTest
