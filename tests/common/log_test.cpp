/*
 * Pins down the log's threshold names, its line format and the text a failed assertion leaves
 * before the process exits. The format test captures stderr in this process, while the threshold
 * test runs one logging function in a child for each environment value and compares the whole
 * output. Expected lines carry real source positions, so the layout around the logging calls is
 * part of the test.
 */
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "common/assert.h"
#include "common/logging/log.h"

namespace {

// Null and text that matches none of the six words exactly give warn. The "err" row shows that
// spdlog's own short names are not accepted, since it would otherwise give err.
TEST(LogTest, ThresholdNamesAreExactAndCaseSensitive) {
    const struct {
        const char* text;
        spdlog::level::level_enum level;
    } rows[] = {
        {"trace", spdlog::level::trace},  {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},    {"warning", spdlog::level::warn},
        {"error", spdlog::level::err},    {"critical", spdlog::level::critical},
        {nullptr, spdlog::level::warn},   {"warn", spdlog::level::warn},
        {"err", spdlog::level::warn},     {"off", spdlog::level::warn},
        {"Trace", spdlog::level::warn},   {"", spdlog::level::warn},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Common::Log::ParseThreshold(row.text), row.level)
            << (row.text ? row.text : "(unset)");
    }
}

TEST(LogTest, LineFormatUsesFileNameAfterLastSlash) {
    testing::internal::CaptureStderr();
    Common::Log::Write("Render.Vulkan", spdlog::level::err, "a/b/vk_instance.cpp", 42, "Create",
                       "bad thing");
    // The view covers four characters with more text right behind them, so a writer that ignored
    // its length would print CoreXYZ. The newline in the message passes through unchanged.
    Common::Log::Write(std::string_view{"CoreXYZ", 4}, spdlog::level::critical, "plain.cpp", 7, "f",
                       "x\ny");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GPU [Render.Vulkan] <Error> vk_instance.cpp:42 Create: bad thing\n"
              "GPU [Core] <Critical> plain.cpp:7 f: x\ny\n");
}

// The five is the distance to the LOG_TRACE call below. A line added or removed between here and
// the last call shifts the expected numbers.
constexpr int kFirstLogLine = __LINE__ + 5;

// One line at each level, on the six lines from kFirstLogLine.
std::string LogEveryLevel() {
    testing::internal::CaptureStderr();
    LOG_TRACE("Common.Filesystem", "t {}", 0);
    LOG_DEBUG("Common.Filesystem", "d {}", 1);
    LOG_INFO("Common.Filesystem", "i {}", 2);
    LOG_WARNING("Common.Filesystem", "w {}", 3);
    LOG_ERROR("Common.Filesystem", "e {}", 4);
    LOG_CRITICAL("Common.Filesystem", "c {}", 5);
    return testing::internal::GetCapturedStderr();
}

TEST(LogTest, ThresholdFromEnvironmentSelectsLines) {
    const char* lines[] = {
        "GPU [Common.Filesystem] <Trace> log_test.cpp:{} LogEveryLevel: t 0\n",
        "GPU [Common.Filesystem] <Debug> log_test.cpp:{} LogEveryLevel: d 1\n",
        "GPU [Common.Filesystem] <Info> log_test.cpp:{} LogEveryLevel: i 2\n",
        "GPU [Common.Filesystem] <Warning> log_test.cpp:{} LogEveryLevel: w 3\n",
        "GPU [Common.Filesystem] <Error> log_test.cpp:{} LogEveryLevel: e 4\n",
        "GPU [Common.Filesystem] <Critical> log_test.cpp:{} LogEveryLevel: c 5\n",
    };
    const struct {
        const char* value;
        int first_level;
    } rows[] = {
        {"trace", 0}, {"debug", 1}, {"info", 2},  {"warning", 3}, {"error", 4},
        {"critical", 5}, {nullptr, 3}, {"Info", 3}, {"off", 3},
    };
    for (const auto& row : rows) {
        std::string expected;
        for (int level = row.first_level; level < 6; ++level) {
            // Level 2 is expected at kFirstLogLine + 2, the LOG_INFO call. fmt::runtime is needed
            // because the template is picked at run time.
            expected += fmt::format(fmt::runtime(lines[level]), kFirstLogLine + level);
        }
        EXPECT_EQ(TestSupport::RunInChild({{"ZOV_GPU_LOG", row.value}}, LogEveryLevel), expected)
            << (row.value ? row.value : "(unset)");
    }
}

TEST(LogDeathTest, AssertionPrintsMessageAndStopLineThenExits23) {
    // The pattern is a regular expression searched for in the child's stderr, hence the escaped
    // brackets; its newlines also fix the order of the three lines.
    EXPECT_EXIT(ASSERT_MSG(1 + 1 == 3, "Failed to create window: {}", "no display"),
                testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to create window: no display\n"
                "STOP: GPU library assertion failed \\(see GPU log above\\)");
    EXPECT_EXIT(UNREACHABLE(), testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
