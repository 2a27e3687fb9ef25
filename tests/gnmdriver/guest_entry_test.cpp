/*
 * Calls host functions through GuestEntry and checks that arguments and results pass through, and
 * that a thrown exception becomes a fallback result plus one line on stderr. RunThrowing makes the
 * throwing call in a child process, and ExpectLine then judges the child's exit code and captured
 * stderr.
 */
#include <algorithm>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "core/libraries/libs.h"

namespace {

using Core::Loader::GuestEntry;

// The result type is a template parameter because the fallback depends on it: 0x80020005 for s32,
// and zero, false or null for u32, u64, bool and void*.
template <typename R>
R ThrowRuntime() {
    throw std::runtime_error("x");
}

template <typename R>
R ThrowInt() {
    throw 5;
}

s32 Add(s32 a, s32 b) {
    return a + b;
}

TEST(GuestEntry, ForwardsArgumentsAndResult) {
    EXPECT_EQ((GuestEntry<&Add, decltype(&Add)>::Call(40, 2)), 42);
}

// The child exits 0 when the game would see the fallback.
template <typename R>
TestSupport::ChildExit RunThrowing(R (*call)(), R fallback) {
    // _exit ends the child at once, without running exit handlers or static destructors inherited
    // from the parent.
    return TestSupport::RunToExit([call, fallback] { _exit(call() == fallback ? 0 : 1); });
}

// A void entry has no result to compare: the check is that call() returns instead of letting the
// exception out.
TestSupport::ChildExit RunThrowing(void (*call)()) {
    return TestSupport::RunToExit([call] { call(); });
}

void ExpectLine(const TestSupport::ChildExit& child, const char* function, bool standard) {
    EXPECT_EQ(child.code, 0) << function;
    const std::string& err = child.err;
    EXPECT_EQ(err.rfind("HLE: host exception in ", 0), 0u) << err;
    EXPECT_NE(err.find(function), std::string::npos) << err;
    EXPECT_NE(err.find("GuestEntry"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const std::string standard_end = ": x\n";
    // The size test keeps the unsigned subtraction from wrapping when the text is shorter than the
    // four characters of the expected end.
    const bool ends_with_what = err.size() >= standard_end.size() &&
                                err.compare(err.size() - standard_end.size(), standard_end.size(),
                                            standard_end) == 0;
    EXPECT_EQ(ends_with_what, standard) << err;
    if (!standard) {
        EXPECT_EQ(err.back(), '\n');
        EXPECT_EQ(err[err.size() - 2], ']') << err; // the name text ends the line
    }
}

TEST(GuestEntry, FallbackResultsAndTheErrorLine) {
    ExpectLine(RunThrowing(&GuestEntry<&ThrowRuntime<s32>, s32 (*)()>::Call,
                           static_cast<s32>(0x80020005)),
               "ThrowRuntime", true);
    ExpectLine(RunThrowing(&GuestEntry<&ThrowRuntime<bool>, bool (*)()>::Call, false),
               "ThrowRuntime", true);
    ExpectLine(RunThrowing(&GuestEntry<&ThrowRuntime<u32>, u32 (*)()>::Call, 0u), "ThrowRuntime",
               true);
    ExpectLine(RunThrowing(&GuestEntry<&ThrowRuntime<u64>, u64 (*)()>::Call, u64{0}),
               "ThrowRuntime", true);
    ExpectLine(RunThrowing(&GuestEntry<&ThrowRuntime<void*>, void* (*)()>::Call,
                           static_cast<void*>(nullptr)),
               "ThrowRuntime", true);
    ExpectLine(RunThrowing(&GuestEntry<&ThrowRuntime<void>, void (*)()>::Call),
               "ThrowRuntime", true);
    // Not derived from std::exception: no ": what" part.
    ExpectLine(RunThrowing(&GuestEntry<&ThrowInt<s32>, s32 (*)()>::Call,
                           static_cast<s32>(0x80020005)),
               "ThrowInt", false);
    ExpectLine(RunThrowing(&GuestEntry<&ThrowInt<void>, void (*)()>::Call), "ThrowInt",
               false);
}

} // namespace
