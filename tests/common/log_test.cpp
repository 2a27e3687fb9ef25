#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/logging/log.h"

namespace {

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
    Common::Log::Write(std::string_view{"CoreXYZ", 4}, spdlog::level::critical, "plain.cpp", 7, "f",
                       "x\ny");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GPU [Render.Vulkan] <Error> vk_instance.cpp:42 Create: bad thing\n"
              "GPU [Core] <Critical> plain.cpp:7 f: x\ny\n");
}

TEST(LogDeathTest, AssertionPrintsMessageAndStopLineThenExits23) {
    EXPECT_EXIT(ASSERT_MSG(1 + 1 == 3, "Failed to create window: {}", "no display"),
                testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to create window: no display\n"
                "STOP: GPU library assertion failed \\(see GPU log above\\)");
    EXPECT_EXIT(UNREACHABLE(), testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
