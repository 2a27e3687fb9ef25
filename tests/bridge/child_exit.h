// Runs a body in a forked child that may end by a crash: its exit code and
// standard error.
#pragma once

#include <functional>
#include <string>

struct ChildExit {
    int code; // exit code
    std::string err;
};

ChildExit RunToExit(const std::function<void()>& body);
