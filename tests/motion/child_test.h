#pragma once

// Runs one test of this program in a fresh process with extra environment:
// for lines printed once per process and switches read at start-up.

#include <string>

namespace MotionTest {

// The child's standard output and error; `test` is run even when disabled,
// so a test meant only for the child carries the DISABLED_ prefix.
std::string RunTestInChild(const std::string& test, const std::string& env);

// Whether that output reports exactly one test passed.
bool PassedOne(const std::string& output);

} // namespace MotionTest
