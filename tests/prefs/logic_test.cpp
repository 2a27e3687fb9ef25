/*
 * Checks the settings program's logic apart from its window: scroll positions, speaker test tones,
 * the mapping of SDL keys to Windows codes, and the capture of a gamepad button. Most checks are
 * tables of inputs and expected results run through one function. The tone test also writes its
 * output to files and has a Python script recompute every sample on its own. The capture test
 * passes in button masks and clock values itself, so it needs neither a gamepad nor real waiting.
 */
#include <SDL_keycode.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prefs_logic.h"
#include "run_program.h"

namespace {

TEST(PrefsLogicTest, ScrollingMovesByLinesPagesAndNotchesWithinTheContent) {
    const struct {
        int position;
        ZovScroll request;
        // For Thumb this is the target position and for Wheel the raw delta, where 120 is one
        // notch and a negative delta scrolls down; line and page requests pass 0.
        int value;
        // The furthest position is the content height less this visible height: 180 at 506 means
        // 686 in all, so at 800 the position returns to 0. A line is 20, a page is the visible
        // height, and a notch is 40. A delta of -359 holds two whole notches and gives 80.
        int client;
        int expected;
    } rows[] = {
        {0, ZovScroll::LineDown, 0, 506, 20},
        {0, ZovScroll::LineUp, 0, 506, 0},
        {170, ZovScroll::LineDown, 0, 506, 180},  // never past the last control
        {0, ZovScroll::PageDown, 0, 506, 180},
        {180, ZovScroll::PageUp, 0, 100, 80},
        {0, ZovScroll::Thumb, 99, 506, 99},
        {0, ZovScroll::Thumb, 900, 506, 180},
        {0, ZovScroll::Wheel, -120, 506, 40},
        {0, ZovScroll::Wheel, -359, 506, 80},  // whole notches only
        {100, ZovScroll::Wheel, 240, 506, 20},
        {100, ZovScroll::Wheel, 119, 506, 100},
        {100, ZovScroll::Other, 0, 506, 100},
        {100, ZovScroll::LineDown, 0, 800, 0},  // the content fits
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ZovScrollTo(row.position, row.request, row.value, row.client), row.expected)
            << row.position << " " << static_cast<int>(row.request) << " " << row.value;
    }
}

TEST(PrefsLogicTest, ToneIsTheWaveFilePythonReads) {
    std::vector<unsigned char> tone(kZovToneSize);
    ASSERT_EQ(ZovToneWav(0, tone.data(), kZovToneSize), kZovToneSize);
    // 44 header bytes plus 48000 frames of two 16-bit samples: 44 + 48000 * 4 = 192044.
    EXPECT_EQ(ZovToneSize(), 192044);
    const auto sample = [&](int frame, int channel) {
        const int at = 44 + 4 * frame + 2 * channel;
        // Samples are little-endian, and the cast to int16_t restores the sign of negative ones.
        return static_cast<int16_t>(tone[at] | tone[at + 1] << 8);
    };
    // Frame 1000 lies past the 960-frame fade-in. 440 Hz is then 9 1/6 cycles in, so the sample is
    // sin(60 degrees) * 0.25 * 32767, about 7094. Frame 0 is silent because the fade starts at
    // zero.
    EXPECT_EQ(sample(1000, 0), 7094);
    EXPECT_EQ(sample(1000, 1), 0);
    EXPECT_EQ(sample(0, 0), 0);
    // A speaker outside 0 to 5, a buffer one byte short and a null buffer each return 0.
    EXPECT_EQ(ZovToneWav(6, tone.data(), kZovToneSize), 0);
    EXPECT_EQ(ZovToneWav(-1, tone.data(), kZovToneSize), 0);
    EXPECT_EQ(ZovToneWav(0, tone.data(), kZovToneSize - 1), 0);
    EXPECT_EQ(ZovToneWav(0, nullptr, kZovToneSize), 0);

    // Python's wave module reads each speaker's tone, and Python computes
    // every sample from the formula again.
    char pattern[] = "/tmp/zov_tone_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    for (int speaker = 0; speaker < 6; ++speaker) {
        ASSERT_EQ(ZovToneWav(speaker, tone.data(), kZovToneSize), kZovToneSize);
        std::ofstream(dir + "/" + std::to_string(speaker) + ".wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(tone.data()), kZovToneSize);
    }
    // rnd rounds halves away from zero, whereas Python's own round would take them to the even
    // number. Each output line gives the speaker, the number of wrong samples and the peak of each
    // channel: 0.25 * 32767 rounds to 8192, and with the factor 0.7071 to 5792.
    const std::string script =
        "import math, wave, struct, sys\n"
        "speakers = [(440, 1.0, 0.0), (660, 0.0, 1.0), (550, 0.7071, 0.7071),\n"
        "            (60, 0.7071, 0.7071), (330, 0.7071, 0.0), (880, 0.0, 0.7071)]\n"
        "def rnd(v):\n"
        "    return int(v + 0.5) if v >= 0 else int(v - 0.5)\n"
        "for i, (freq, left, right) in enumerate(speakers):\n"
        "    w = wave.open(sys.argv[1] + '/%d.wav' % i)\n"
        "    assert (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()) == "
        "(2, 2, 48000, 48000)\n"
        "    d = struct.unpack('<96000h', w.readframes(48000))\n"
        "    bad = 0\n"
        "    for f in range(48000):\n"
        "        env = f / 960 if f < 960 else 1.0 if f < 47040 else (48000 - f) / 960\n"
        "        s = math.sin(2 * math.pi * freq * f / 48000) * env * 0.25\n"
        "        bad += d[2 * f] != rnd(s * left * 32767) or d[2 * f + 1] != rnd(s * right * 32767)\n"
        "    print(i, bad, max(d[0::2]), max(d[1::2]))\n";
    // With -c, the argument after the script becomes sys.argv[1], which is how the script finds
    // the files. A failed assert in it ends the run with a nonzero code.
    const TestSupport::ProgramOutcome run = TestSupport::RunProgram(
        dir, "/usr/bin/python3", {"python3", "-c", script, dir}, TestSupport::EnvironmentWithoutZov());
    EXPECT_EQ(run.code, 0) << run.err;
    // Every frame as the formula gives it; Rs only on the right, C on both
    // at about 0.7 of L's level.
    EXPECT_EQ(run.out, "0 0 8192 0\n1 0 0 8192\n2 0 5792 5792\n3 0 5792 5792\n4 0 5792 0\n"
                       "5 0 0 5792\n");
    std::filesystem::remove_all(dir);
}

// Left and right modifiers share one code, and a key without a mapping gives 0. F1 does get its
// code 112 here; it is ZovKeyboardBind that refuses it, for want of a file name.
TEST(PrefsLogicTest, SdlKeysGiveTheirWindowsCodes) {
    const struct {
        int key;
        int code;
    } rows[] = {
        {SDLK_a, 'A'},       {SDLK_z, 'Z'},       {SDLK_0, '0'},         {SDLK_RETURN, 13},
        {SDLK_TAB, 9},       {SDLK_SPACE, 32},    {SDLK_ESCAPE, 27},     {SDLK_RSHIFT, 16},
        {SDLK_LCTRL, 17},    {SDLK_RALT, 18},     {SDLK_KP_0, 96},       {SDLK_KP_8, 104},
        {SDLK_UP, 38},       {SDLK_F1, 112},      {SDLK_BACKSPACE, 8},   {SDLK_PRINTSCREEN, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ZovVirtualKeyOfSdl(row.key), row.code) << row.key;
    }
}

TEST(PrefsLogicTest, ButtonCaptureTakesOnlyNewPresses) {
    constexpr uint32_t A = 1u << 0, B = 1u << 1, LB = 1u << 9;
    const uint32_t LT = kZovLeftTriggerBit, RT = kZovRightTriggerBit;
    // The trigger limit lies between 16000 and 16001, and bits that belong to no known button,
    // such as bit 30, are dropped.
    EXPECT_EQ(ZovPadMaskOf(A | (1u << 30), 16000, 16001), A | RT);
    const struct {
        const char* what;
        // Buttons held at the start are ignored until a tick sees them released. With A held, the
        // ticks A, A, 0, A bind only on the last one.
        uint32_t held_at_start;
        std::vector<uint32_t> ticks;  // the mask at each 30 ms tick
        const char* bound;            // null: still capturing after the ticks
    } rows[] = {
        {"a new button binds", 0, {0, B}, "b"},
        {"the lowest new button wins", 0, {LB | B}, "b"},
        {"a held button counts only after a re-press", A, {A, A, 0, A}, "a"},
        {"still held: nothing", A, {A, A}, nullptr},
        {"both triggers: the left", 0, {LT | RT}, "lefttrigger"},
        {"the right trigger", 0, {RT}, "righttrigger"},
        {"a face button beats a trigger", 0, {LT | A}, "a"},
        {"a held trigger is ignored", LT, {LT, LT | RT}, "righttrigger"},
    };
    for (const auto& row : rows) {
        ZovPadCapture capture;
        ZovPadCaptureStart(&capture, 3, row.held_at_start, 1000);
        const char* name = nullptr;
        ZovPadTick tick = ZovPadTick::Continue;
        uint64_t now = 1000;
        for (uint32_t mask : row.ticks) {
            // The clock advances with each tick, and the few ticks of a row stay far below the
            // eight-second limit.
            now += kZovCaptureTickMs;
            tick = ZovPadCaptureTick(&capture, true, mask, now, &name);
            if (tick != ZovPadTick::Continue) {
                break;
            }
        }
        if (row.bound == nullptr) {
            EXPECT_EQ(tick, ZovPadTick::Continue) << row.what;
        } else {
            ASSERT_EQ(tick, ZovPadTick::Bound) << row.what;
            EXPECT_STREQ(name, row.bound) << row.what;
        }
    }
    // Eight seconds on the injected clock end the capture; no gamepad waits.
    ZovPadCapture capture;
    ZovPadCaptureStart(&capture, 0, 0, 5000);
    const char* name = nullptr;
    // Without a connected gamepad the mask is ignored, so A does not bind here.
    EXPECT_EQ(ZovPadCaptureTick(&capture, false, A, 12999, &name), ZovPadTick::Continue);
    EXPECT_EQ(ZovPadCaptureTick(&capture, true, 0, 12999, &name), ZovPadTick::Continue);
    // The limit is 5000 + 8000 = 13000, and reaching it exactly ends the capture. The time is
    // checked before the buttons, so the new press of A in the same tick is not bound.
    EXPECT_EQ(ZovPadCaptureTick(&capture, true, A, 13000, &name), ZovPadTick::TimedOut);
}

} // namespace
