// Runs zovrun on the guest program whose four threads contend on one mutex
// and one condition variable through their imports, many times: the sums it
// prints are exact only if no lock or wake-up was lost.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_program.h"

namespace {

TestSupport::ProgramOutcome run_contend(const std::string& dir) {
    return TestSupport::RunProgram(
        dir, ZOVRUN_PATH,
        {ZOVRUN_PATH, ZOV_GUEST_DIR "/thread_contend.bin", "--cpu-only", "--user", dir + "/user"},
        {"ZOV_NO_MINIDUMP=1"});
}

TEST(GuestContendTest, FourThreadsSumExactlyEveryRun) {
    char pattern[] = "/tmp/guest_contend_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    for (int run = 0; run < 20; run++) {
        SCOPED_TRACE(run);
        const TestSupport::ProgramOutcome outcome = run_contend(dir);
        ASSERT_EQ(outcome.code, 0) << outcome.out;
        // 1000 turns add 0 + 1 + ... + 999; 4 x 5000 free increments.
        EXPECT_THAT(outcome.out, testing::HasSubstr("sum=499500 counter=20000 failures=0\n"));
        EXPECT_THAT(outcome.out,
                    testing::HasSubstr("Runtime: guest threads created=4, exited=4, joined=4\n"));
        EXPECT_THAT(outcome.out, testing::HasSubstr(
                                     "Runtime: mutexes created=1, locks=21000, unlocks=21000\n"));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
