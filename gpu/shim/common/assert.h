#pragma once

// Fatal assertions of the graphics stack: a critical "Debug" log line, then
// the stop path (exit code 23). Neither function returns.

#include "common/logging/log.h"

[[noreturn]] void assert_fail_impl();
[[noreturn]] void unreachable_impl();

// Tests only, for those that feed one process many inputs that may stop:
// the hook runs first in every stop, and one that throws unwinds to the test
// instead of ending the process. Null (the default) removes it.
using FatalStopHook = void (*)();
void SetTestFatalStopHook(FatalStopHook hook);

#define ASSERT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            LOG_CRITICAL("Debug", "Assertion Failed!");                                            \
            assert_fail_impl();                                                                    \
        }                                                                                          \
    } while (0)

#define ASSERT_MSG(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            LOG_CRITICAL("Debug", "Assertion Failed!\n{}", ::fmt::format(__VA_ARGS__));           \
            assert_fail_impl();                                                                    \
        }                                                                                          \
    } while (0)

#define UNREACHABLE()                                                                              \
    do {                                                                                           \
        LOG_CRITICAL("Debug", "Unreachable code!");                                                \
        unreachable_impl();                                                                        \
    } while (0)

#define UNREACHABLE_MSG(...)                                                                       \
    do {                                                                                           \
        LOG_CRITICAL("Debug", "Unreachable code!\n{}", ::fmt::format(__VA_ARGS__));               \
        unreachable_impl();                                                                        \
    } while (0)
