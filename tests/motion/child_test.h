#pragma once

// Runs one test of this program in a fresh process with extra environment:
// for lines printed once per process and switches read at start-up.

#include <string>

#include "run_program.h"

namespace MotionTest {

// `test` is run even when disabled, so a test meant only for the child
// carries the DISABLED_ prefix; `env` is one more "NAME=value" entry, or
// empty.
TestSupport::ProgramOutcome RunTestInChild(const std::string& test, const std::string& env);

// Whether the child ended well, reporting exactly one test passed.
bool PassedOne(const TestSupport::ProgramOutcome& outcome);

} // namespace MotionTest
