#pragma once

// Runs a function in a forked child and returns the text it produced. The
// readers under test keep their first answer for the life of the process, so
// each case gets a fresh one.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// Environment changes applied in the child before the body runs; a null
// value unsets the variable.
using EnvChanges = std::vector<std::pair<const char*, const char*>>;
// Makes the changes in this process.
void ApplyEnv(const EnvChanges& env);

std::string RunInChild(const EnvChanges& env, const std::function<std::string()>& body);

// Runs body in a forked child that may end by a crash (no minidump): its
// exit code (128 + signal when killed) and standard error.
struct ChildExit {
    int code;
    std::string err;
};
ChildExit RunToExit(const std::function<void()>& body);

} // namespace TestSupport
