/*
 * Checks the lookups that turn settings text and numbers into names, scales, fallbacks and restart
 * decisions, mostly through tables of inputs and expected results. The name and parsing cases need
 * no setup. The upscaler and restart cases first write to the shared object that Get() returns,
 * then call the function under test. Fallback rows reset that object in the test process, while
 * restart rows fill it inside a child because they also depend on an environment variable.
 */
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "zov_settings.h"

namespace {

using ZovSettings::Get;

// A letter parses to its place in the alphabet, so "k" and "11" both give 11. Case and surrounding
// whitespace don't matter, but "011" and "K K" give 0, as do 7 and G, which name no offered
// preset.
TEST(SettingsLookupTest, DlssPresetNamesAndParsing) {
    const struct {
        const char* text;
        int expected;
    } rows[] = {
        {"k", 11},     {"11", 11},   {" \tK\r\n", 11}, {"a", 1},       {"F", 6},
        {"6", 6},      {"m", 13},    {"L", 12},        {"7", 0},       {"G", 0},
        {"auto", 0},   {"AUTO", 0},  {"default", 0},   {"", 0},        {"  ", 0},
        {"011", 0},    {"14", 0},    {"-1", 0},        {"K K", 0},     {"j", 10},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ZovSettings::ParseDlssPreset(row.text), row.expected) << '"' << row.text << '"';
    }
    // Every offered preset survives the round trip through its name.
    std::string names;
    for (const int preset : ZovSettings::DlssPresets) {
        const auto name = ZovSettings::DlssPresetName(preset);
        EXPECT_EQ(ZovSettings::ParseDlssPreset(name), preset) << name;
        names += std::string(name) + " ";
    }
    // Pins the order of DlssPresets as well as its content; the trailing space comes from the last
    // append.
    EXPECT_EQ(names, "Auto A B C D E F J K M L ");
    // 8 lies in the gap between F (6) and J (10), and 14 is one past M, so both get the name of
    // preset 0.
    EXPECT_EQ(ZovSettings::DlssPresetName(8), "Auto");
    EXPECT_EQ(ZovSettings::DlssPresetName(14), "Auto");
    EXPECT_EQ(ZovSettings::DlssPresetName(-1), "Auto");
}

// An index outside the table takes the nearest end: -4 reads entry 0, and preset 5 reads the same
// entry as 4.
TEST(SettingsLookupTest, NamesClampTheirArgument) {
    EXPECT_STREQ(ZovSettings::UpscalerName(-4), "off");
    EXPECT_STREQ(ZovSettings::UpscalerName(3), "fsr411");
    EXPECT_STREQ(ZovSettings::UpscalerName(9), "dlss");
    EXPECT_STREQ(ZovSettings::PresetName(-1), "Native AA");
    EXPECT_STREQ(ZovSettings::PresetName(4), "Ultra Performance");
    EXPECT_STREQ(ZovSettings::PresetName(5), "Ultra Performance");
    EXPECT_FLOAT_EQ(ZovSettings::PresetScale(2), 1.7f);
    EXPECT_FLOAT_EQ(ZovSettings::PresetScale(7), 3.0f);
}

TEST(SettingsLookupTest, UnsupportedUpscalerFallsBackToFsr3) {
    const struct {
        int upscaler;
        bool fsr4, fsr411, dlss;
        int expected;
        const char* problem;
        const char* printed;
    } rows[] = {
        {5, true, true, false, 1,
         "DLSS needs an NVIDIA RTX GPU, its driver's NGX and nvngx_dlss; using FSR 3.1",
         "Upscaler: dlss unavailable; falling back to FSR 3.1 before the first frame\n"},
        {5, false, false, true, 5, nullptr, ""},
        {2, false, true, true, 1, "GPU does not support the selected FSR 4 shaders; using FSR 3.1",
         "Upscaler: fsr4 unsupported on this GPU; falling back to FSR 3.1 before the first "
         "frame\n"},
        // FSR 4.1.1 needs FSR 4 as well.
        {3, false, true, false, 1,
         "GPU does not support the selected FSR 4 shaders; using FSR 3.1",
         "Upscaler: fsr411 unsupported on this GPU; falling back to FSR 3.1 before the first "
         "frame\n"},
        {3, true, true, false, 3, nullptr, ""},
        {4, false, false, false, 4, nullptr, ""},
    };
    for (const auto& row : rows) {
        // Rows share one settings object, so both fields are reset; otherwise text left by an
        // earlier row could show up where null is expected.
        Get().upscaler.exchange(row.upscaler);
        Get().fsr4_problem.exchange(nullptr);
        testing::internal::CaptureStdout();
        ZovSettings::ConfigureUpscalerSupport(row.fsr4, row.fsr411, row.dlss);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.printed);
        EXPECT_EQ(Get().upscaler.load(), row.expected);
        EXPECT_STREQ(Get().fsr4_problem.load(), row.problem);
        // The {2, false, true, true} row shows why both flags count: fsr411 is true there, yet
        // support must read false.
        EXPECT_EQ(Get().fsr411_supported.load(), row.fsr4 && row.fsr411);
    }
}

// With the variable null or empty, no row needs a restart. With a size set, a preset that differs
// from the startup one does, and so do upscaler changes 1 to 0, 0 to 1 and 4 to 1, but not 1 to 2.
TEST(SettingsLookupTest, RestartNeededOnlyForFixedRenderSessions) {
    const struct {
        const char* render_res;
        int startup_upscaler, upscaler, startup_preset, preset;
        bool restart;
        int render_preset;
    } rows[] = {
        {nullptr, 0, 4, 0, 3, false, 0},
        {nullptr, 1, 1, 0, 3, false, 3},
        {"", 1, 1, 0, 3, false, 3},
        {"1280x720", 1, 1, 2, 2, false, 2},
        {"1280x720", 1, 1, 2, 3, true, 2},
        {"1280x720", 1, 2, 2, 2, false, 2},
        {"1280x720", 1, 0, 2, 2, true, 2},
        {"1280x720", 0, 1, 2, 2, true, 2},
        {"1280x720", 4, 1, 2, 2, true, 2},
    };
    for (const auto& row : rows) {
        const std::string result = TestSupport::RunInChild({{"ZOV_RENDER_RES", row.render_res}}, [&] {
            auto& v = Get();
            v.startup_upscaler = row.startup_upscaler;
            v.upscaler.exchange(row.upscaler);
            v.startup_preset = row.startup_preset;
            v.preset.exchange(row.preset);
            // The child hands back one string, so both results are packed into it: a needed
            // restart with render preset 2 gives "1,2".
            return std::to_string(ZovSettings::ResolutionNeedsRestart()) + "," +
                   std::to_string(ZovSettings::RenderPreset());
        });
        EXPECT_EQ(result, std::to_string(row.restart) + "," + std::to_string(row.render_preset))
            << &row - rows;
    }
}

} // namespace
