// With the runtime's fault dispatcher installed, as in the game's process,
// the lock calls read their handle words through the one-load probe: a bad
// handle faults, and the dispatcher turns the fault into the refusal.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "lock_handle_rows.h"
#include "win32_crash.h"

namespace {

TEST(LockHandleProbe, FaultDispatcherRefusesBadHandles) {
    const auto child = TestSupport::RunToExit([] {
        crash_win_install();
        const std::string wrong = LockHandles::Refusals();
        std::fprintf(stderr, "refusals [%s]\n", wrong.c_str());
        std::exit(0);
    });
    EXPECT_EQ(child.code, 0) << child.err;
    EXPECT_NE(child.err.find("refusals []"), std::string::npos) << child.err;
}

}  // namespace
