/*
 * Checks how environment variables and the shared settings become the emulator's switches,
 * numbers, frame pacing and present mode. The two parsers are tested in the test process with one
 * scratch variable. The getters run in a fresh child for each row, since a value once read can be
 * cached for the rest of the process.
 */
#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "core/emulator_settings.h"
#include "zov_settings.h"

namespace {

constexpr const char* kVariable = "ZOV_TEST_SETTING";

// Only the first character decides, and only 1, t or y in lower case switch a flag on. A variable
// that is set but empty is off; the fallback counts just when it is unset. Each set value is
// paired with the opposite fallback, so returning the fallback by mistake fails.
TEST(EmulatorSettingsTest, FlagAcceptsLowerCaseFirstCharacters) {
    const struct {
        const char* value;
        bool fallback;
        bool expected;
    } rows[] = {
        {nullptr, true, true}, {nullptr, false, false}, {"1", false, true},  {"10", false, true},
        {"t", false, true},    {"yes", false, true},    {"Y", true, false},  {"TRUE", true, false},
        {"on", true, false},   {"", true, false},       {"0", true, false},  {" 1", true, false},
    };
    for (const auto& row : rows) {
        // A null row stands for an unset variable, which setenv cannot express and which differs
        // from an empty one.
        if (row.value != nullptr) {
            setenv(kVariable, row.value, 1);
        } else {
            unsetenv(kVariable);
        }
        EXPECT_EQ(EmulatorSettingsImpl::Flag(kVariable, row.fallback), row.expected)
            << (row.value ? row.value : "(unset)");
    }
    // Later tests in this process must not see the scratch variable.
    unsetenv(kVariable);
}

// Leading blanks and a sign are accepted, and reading stops at the first other character: "
// -17px" is -17 and "0x10" is 0. Text without digits gives 0 and not the fallback. Values outside
// the int range stop at its ends, so 2147483648 becomes INT_MAX.
TEST(EmulatorSettingsTest, NumberParsesLeadingDecimalAndSaturates) {
    const struct {
        const char* value;
        long fallback;
        int expected;
    } rows[] = {
        {nullptr, -1, -1},          {nullptr, 250, 250},          {"42", 0, 42},
        {"  -17px", 0, -17},        {"+8", 0, 8},                 {"abc", 5, 0},
        {"", 5, 0},                 {"0x10", 5, 0},               {"2147483647", 0, INT_MAX},
        {"2147483648", 0, INT_MAX}, {"-99999999999999", 0, INT_MIN},
    };
    for (const auto& row : rows) {
        if (row.value != nullptr) {
            setenv(kVariable, row.value, 1);
        } else {
            unsetenv(kVariable);
        }
        EXPECT_EQ(EmulatorSettingsImpl::Number(kVariable, row.fallback), row.expected)
            << (row.value ? row.value : "(unset)");
    }
    unsetenv(kVariable);
}

// A refresh rate of 75 or 30 falls back to 60, while 120 is kept. 0, an empty value and 480 all
// give 480 and count as uncapped. The frame limit follows fps_ingame when its variable is unset;
// there 0 or an empty value means 0, 90 is kept, and 45 gives 60.
TEST(EmulatorSettingsTest, FramePacingGetters) {
    const struct {
        const char* vblank;
        const char* fps_limit;
        int fps_ingame;
        const char* expected; // vblank Hz, uncapped, frame limit
    } rows[] = {
        {nullptr, nullptr, 60, "60 0 60"}, {"75", nullptr, 60, "60 0 60"},
        {"0", nullptr, 60, "480 1 60"},    {"480", nullptr, 60, "480 1 60"},
        {"120", nullptr, 60, "120 0 60"},  {"30", "45", 60, "30 0 60"},
        {"", nullptr, 30, "480 1 30"},     {nullptr, "0", 60, "60 0 0"},
        {nullptr, "90", 30, "60 0 90"},    {nullptr, "", 30, "60 0 0"},
    };
    for (const auto& row : rows) {
        const std::string result = TestSupport::RunInChild(
            {{"ZOV_VBLANK_HZ", row.vblank}, {"ZOV_FPS_LIMIT", row.fps_limit}}, [&] {
                // Has to come before the first GetFrameLimit, which fixes the value for the life
                // of the process.
                ZovSettings::Get().fps_ingame.exchange(row.fps_ingame);
                const int limit = EmulatorSettingsImpl::GetFrameLimit();
                // Cached: a later change of the setting does not move it.
                ZovSettings::Get().fps_ingame.exchange(row.fps_ingame == 30 ? 60 : 30);
                return std::to_string(EmulatorSettingsImpl::GetVblankFrequency()) + " " +
                       std::to_string(EmulatorSettingsImpl::IsUncappedVblank()) + " " +
                       std::to_string(limit) + (limit == EmulatorSettingsImpl::GetFrameLimit()
                                                    ? ""
                                                    : " (not cached)");
            });
        // The pointer difference prints the index of the failing row.
        EXPECT_EQ(result, row.expected) << &row - rows;
    }
}

// Without overrides vsync selects Mailbox and its absence Immediate. An explicit mode beats vsync,
// but uncapped pacing beats both: "uncap" gives Fifo even with Immediate requested. A frame rate
// of 120, a refresh rate of 480 and a limit of 0 or 120 also lead to Fifo, whereas 60 frames or a
// refresh rate of 90 do not.
TEST(EmulatorSettingsTest, PresentModeFromPacingAndVsync) {
    const struct {
        const char* fps;
        const char* vblank;
        const char* fps_limit;
        const char* present_mode;
        bool vsync;
        const char* expected;
    } rows[] = {
        {nullptr, nullptr, nullptr, nullptr, true, "Mailbox"},
        {nullptr, nullptr, nullptr, nullptr, false, "Immediate"},
        {nullptr, nullptr, nullptr, "FifoRelaxed", false, "FifoRelaxed"},
        {"uncap", nullptr, nullptr, "Immediate", false, "Fifo"},
        {"120", nullptr, nullptr, nullptr, true, "Fifo"},
        {"60", nullptr, nullptr, nullptr, true, "Mailbox"},
        {nullptr, "480", nullptr, nullptr, false, "Fifo"},
        {nullptr, "90", nullptr, nullptr, false, "Immediate"},
        {nullptr, nullptr, "0", nullptr, false, "Fifo"},
        {nullptr, nullptr, "120", nullptr, false, "Fifo"},
    };
    for (const auto& row : rows) {
        const std::string result = TestSupport::RunInChild(
            {{"ZOV_FPS", row.fps},
             {"ZOV_VBLANK_HZ", row.vblank},
             {"ZOV_FPS_LIMIT", row.fps_limit},
             {"ZOV_PRESENT_MODE", row.present_mode}},
            [&] {
                // Vsync is a field of the shared settings and not a variable in this table, so it
                // is set inside the child before the mode is asked for.
                ZovSettings::Get().vsync.exchange(row.vsync);
                return EmulatorSettingsImpl::GetPresentMode();
            });
        EXPECT_EQ(result, row.expected) << &row - rows;
    }
}

// One variable, ZOV_VK_MARKERS, switches both guest and host markers. With the others unset, RCAS
// is on with attenuation 250, HDR is off and the GPU id is -1.
TEST(EmulatorSettingsTest, SwitchGettersDefaults) {
    const std::string result = TestSupport::RunInChild(
        {{"ZOV_PIPELINE_CACHE", "no"}, {"ZOV_VK_MARKERS", "1"}, {"ZOV_RCAS", nullptr},
         {"ZOV_RCAS_ATTENUATION", nullptr}, {"ZOV_GPU_ID", nullptr}, {"ZOV_HDR", nullptr}},
        [] {
            return std::to_string(EmulatorSettingsImpl::IsPipelineCacheEnabled()) +
                   std::to_string(EmulatorSettingsImpl::IsVkGuestMarkersEnabled()) +
                   std::to_string(EmulatorSettingsImpl::IsVkHostMarkersEnabled()) +
                   std::to_string(EmulatorSettingsImpl::IsRcasEnabled()) +
                   std::to_string(EmulatorSettingsImpl::IsHdrAllowed()) + " " +
                   std::to_string(EmulatorSettingsImpl::GetRcasAttenuation()) + " " +
                   std::to_string(EmulatorSettingsImpl::GetGpuId());
        });
    EXPECT_EQ(result, "01110 250 -1");
}

} // namespace
