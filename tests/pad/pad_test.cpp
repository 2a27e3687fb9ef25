/*
 * Checks a game pad API by calling its entry points and comparing the records, error codes and log
 * lines that come back. Input comes from a virtual SDL controller, from hooks that replace the
 * gamepad or keyboard state, or from settings, script and replay files named in environment
 * variables. A test that needs such a source sets it up first, then gets a handle from open_pad
 * and reads. Controller checks take expected_neutral, add the expected change and compare through
 * expect_bytes. Process state matters: setenv values are not cleared, and one test must open a pad
 * before scePadInit has run.
 */
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guest_pages.h"
#include "runtime_pad.h"
#include "runtime_pad_heap.h"
#include "runtime_pad_input.h"
#include "win32_crash.h"

// The overlay's capture flag, substituted for the graphics stack's.
std::atomic<int> overlay_captures{0};
// C linkage keeps the symbol name unmangled, so a C-style reference links to this definition. The
// flag is loaded on each call, so a test can flip it between two reads.
extern "C" int zovgpu_overlay_captures_input() {
    return overlay_captures.load();
}

namespace {

// The codes have the top bit set, so as int32_t they are negative. That lets open_pad tell a
// handle from an error with a simple check for 1 or more.
constexpr int32_t kErrInvalid = int32_t(0x80920001);
constexpr int32_t kErrBadHandle = int32_t(0x80920003);
constexpr int32_t kErrNotInitialized = int32_t(0x80920005);

// Builds the record of a connected pad with nothing pressed: sticks centred at 128 and the value
// initialization leaving the rest zero. The timestamp can't be predicted, so it is copied from the
// record under test and always matches. Callers add the change they expect to the returned copy.
PadData expected_neutral(const PadData& got) {
    PadData data{};
    data.left_x = data.left_y = data.right_x = data.right_y = 128;
    data.orientation[3] = 1.0f;
    data.connected = 1;
    data.connected_count = 1;
    data.timestamp = got.timestamp;
    return data;
}

// memcmp also covers fields the message does not print, so a failure with matching printed values
// means the difference lies elsewhere in the record. The small fields are cast to int because a
// stream would print a uint8_t as a character.
void expect_bytes(const PadData& got, const PadData& want, const char* what) {
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
        << what << ": buttons 0x" << std::hex << got.buttons << " want 0x" << want.buttons
        << std::dec << ", l2 " << int(got.l2) << " r2 " << int(got.r2) << ", touches "
        << int(got.touch_count) << " sticks " << int(got.left_x) << " " << int(got.left_y);
}

// Uses EXPECT, not ASSERT, because a fatal gtest assertion returns without a value and so can't
// stand in a function that returns int. After a failed open the test goes on with the error code
// as its handle.
int open_pad() {
    EXPECT_EQ(scePadInit(), 0);
    const int handle = scePadOpen(1, 0, 0, nullptr);
    EXPECT_GE(handle, 1);
    return handle;
}

TEST(PadTest, HandleAndArgumentCodes) {
    // Has to come before any scePadInit in the process, or the not-initialized code can't appear.
    EXPECT_EQ(scePadOpen(1, 0, 0, nullptr), kErrNotInitialized);
    ASSERT_EQ(scePadInit(), 0);
    // Fills the table: handles come out as 1 to 32 in order, and the next open fails with the
    // bad-handle code.
    for (int i = 1; i <= 32; i++) {
        ASSERT_EQ(scePadOpen(1, 0, 0, nullptr), i);
    }
    EXPECT_EQ(scePadOpen(1, 0, 0, nullptr), kErrBadHandle);
    PadData data;
    ControllerInfo info;
    PadColor color{};
    PadVibrationParam vibration{};
    // A braced list is evaluated from top to bottom, so the row order is part of the test. Handle
    // 5 is closed, closed again, used while closed, and then handed out again by the last row. All
    // the calls have run before the loop below checks a single result. The count rows probe both
    // ends of the range: 0 and 65 are refused, while 64 is accepted and yields 1.
    const struct {
        const char* call;
        int32_t result, want;
    } cases[] = {
        {"read count 65", scePadRead(1, &data, 65), kErrInvalid},
        {"read count 64", scePadRead(1, &data, 64), 1},
        {"read count 0", scePadRead(1, &data, 0), kErrInvalid},
        {"read null", scePadRead(1, nullptr, 1), kErrInvalid},
        {"read handle 0", scePadRead(0, &data, 1), kErrBadHandle},
        {"read state handle 33", scePadReadState(33, &data), kErrBadHandle},
        {"read state null", scePadReadState(1, nullptr), kErrInvalid},
        {"information null", scePadGetControllerInformation(1, nullptr), kErrInvalid},
        {"vibration null", scePadSetVibration(2, nullptr), kErrInvalid},
        {"vibration handle -1", scePadSetVibration(-1, &vibration), kErrBadHandle},
        {"light bar null", scePadSetLightBar(2, nullptr), kErrInvalid},
        {"light bar", scePadSetLightBar(2, &color), 0},
        {"reset light bar 40", scePadResetLightBar(40), kErrBadHandle},
        {"close 5", scePadClose(5), 0},
        {"close 5 again", scePadClose(5), kErrBadHandle},
        {"orientation on closed 5", scePadResetOrientation(5), kErrBadHandle},
        {"motion sensor", scePadSetMotionSensorState(6, 1), 0},
        {"tilt on closed", scePadSetTiltCorrectionState(5, 0), kErrBadHandle},
        {"deadband", scePadSetAngularVelocityDeadbandState(32, 0), 0},
        {"reopen takes the lowest", scePadOpen(2, 0, 0, nullptr), 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.want) << c.call;
    }
    ASSERT_EQ(scePadGetControllerInformation(1, &info), 0);
    EXPECT_FLOAT_EQ(info.pixel_density, 44.86f);
    EXPECT_EQ(info.resolution_x, 1920);
    EXPECT_EQ(info.resolution_y, 943);
    EXPECT_EQ(info.connected_count, 1);
    EXPECT_EQ(info.connected, 1);
}

TEST(PadTest, ResolvesThroughImportNames) {
    EXPECT_EQ(runtime_pad_resolve("no-such-import"), nullptr);
}

// SDL2's virtual game controller: six axes and the 21 buttons of SDL2.
struct Virtual {
    SDL_Joystick* joystick = nullptr;
    // Static because the callbacks are plain functions and the description sets no user data, so
    // they have no object to write to. The values are therefore shared by all instances.
    static inline std::atomic<uint32_t> rumble_low{0}, rumble_high{0}, led{0};

    static int Rumble(void*, Uint16 low, Uint16 high) {
        rumble_low = low;
        rumble_high = high;
        return 0;
    }
    // Packs the colour as 0xRRGGBB: red 1, green 2 and blue 3 give 0x010203. Returning 0 tells SDL
    // the call succeeded.
    static int SetLED(void*, Uint8 r, Uint8 g, Uint8 b) {
        led = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
        return 0;
    }

    // Attaches the controller and opens it, since the calls that set virtual axes and buttons take
    // an open joystick. Create it before the first read so the connection is there to be found.
    Virtual() {
        EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        SDL_VirtualJoystickDesc desc{};
        // SDL refuses a description whose version it does not know.
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "Kestrum virtual pad";
        desc.Rumble = Rumble;
        desc.SetLED = SetLED;
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        joystick = SDL_JoystickOpen(index);
        EXPECT_NE(joystick, nullptr) << SDL_GetError();
        // Triggers rest at raw -32768 (reading 0).
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
        // A raw value of 0 would count as a half-pressed trigger, so a pad left there would not
        // read as neutral.
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    }
};

TEST(PadTest, VirtualControllerDrivesEveryDefaultBinding) {
    Virtual pad;
    const int handle = open_pad();
    PadData data;
    // Capture starts before the first read because that read prints the connection lines.
    testing::internal::CaptureStdout();
    ASSERT_EQ(scePadReadState(handle, &data), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: gamepad connected: "), std::string::npos) << out;
    EXPECT_NE(out.find("Runtime: controller inventory mapped=1\n"), std::string::npos) << out;
    expect_bytes(data, expected_neutral(data), "at rest");

    // Each row presses one input alone, so the record must be neutral plus one button bit and,
    // where it applies, a trigger value or a touch. A row uses either button or axis and sets the
    // other to -1.
    const struct {
        int button;  // SDL2 button, or -1 for the trigger axis
        int axis;
        uint32_t bit;
        bool left_touch;
    } cases[] = {
        {SDL_CONTROLLER_BUTTON_A, -1, PAD_BUTTON_CROSS, false},
        {SDL_CONTROLLER_BUTTON_B, -1, PAD_BUTTON_CIRCLE, false},
        {SDL_CONTROLLER_BUTTON_X, -1, PAD_BUTTON_SQUARE, false},
        {SDL_CONTROLLER_BUTTON_Y, -1, PAD_BUTTON_TRIANGLE, false},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, -1, PAD_BUTTON_L1, false},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, -1, PAD_BUTTON_R1, false},
        {-1, SDL_CONTROLLER_AXIS_TRIGGERLEFT, PAD_BUTTON_L2, false},
        {-1, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, PAD_BUTTON_R2, false},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, -1, PAD_BUTTON_L3, false},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, -1, PAD_BUTTON_R3, false},
        {SDL_CONTROLLER_BUTTON_START, -1, PAD_BUTTON_OPTIONS, false},
        // The virtual controller's mapping has no touchpad button; the input
        // test drives that binding.
        {SDL_CONTROLLER_BUTTON_BACK, -1, PAD_BUTTON_TOUCHPAD, true},
        {SDL_CONTROLLER_BUTTON_DPAD_UP, -1, PAD_BUTTON_UP, false},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, -1, PAD_BUTTON_DOWN, false},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, -1, PAD_BUTTON_LEFT, false},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, -1, PAD_BUTTON_RIGHT, false},
    };
    // Touch ids start at 1 and advance only for rows that produce a touch.
    uint8_t next_id = 1;
    for (const auto& c : cases) {
        if (c.button >= 0) {
            SDL_JoystickSetVirtualButton(pad.joystick, c.button, 1);
        } else {
            SDL_JoystickSetVirtualAxis(pad.joystick, c.axis, 0);  // reads 16383
        }
        ASSERT_EQ(scePadReadState(handle, &data), 0);
        PadData want = expected_neutral(data);
        want.buttons = c.bit;
        if (c.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT) {
            // Half travel reads 16383, and 16383 / 128 rounds down to 127. The button bit must
            // already be set at that point.
            want.l2 = 127;
        } else if (c.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
            want.r2 = 127;
        }
        if (c.left_touch) {
            want.touch_count = 1;
            // The left touch lands at a quarter of the 1920 width, 480, and at half of the 943
            // height rounded down, 471.
            want.touches[0] = PadTouch{480, 471, next_id++, {}};
        }
        // Trigger rows have no button name, so they borrow the name of button 0; the l2 and r2
        // values in the message tell them apart.
        expect_bytes(data, want, SDL_GameControllerGetStringForButton(
                                     SDL_GameControllerButton(c.button < 0 ? 0 : c.button)));
        // Lets go of the input before the next row, which expects its own bit alone.
        if (c.button >= 0) {
            SDL_JoystickSetVirtualButton(pad.joystick, c.button, 0);
        } else {
            SDL_JoystickSetVirtualAxis(pad.joystick, c.axis, -32768);
        }
    }
    // Sticks: (axis >> 8) + 128.
    SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTX, -32768);
    SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_RIGHTY, 32767);
    ASSERT_EQ(scePadReadState(handle, &data), 0);
    PadData want = expected_neutral(data);
    // -32768 >> 8 is -128, which gives 0; 32767 >> 8 is 127, which gives 255.
    want.left_x = 0;
    want.right_y = 255;
    expect_bytes(data, want, "sticks");

    // The 8-bit strengths are widened to 16 bits by a factor of 257, which takes 255 to exactly
    // 65535. Here 200 becomes 51400 on the low motor and 3 becomes 771 on the high one.
    PadVibrationParam vibration{200, 3};
    ASSERT_EQ(scePadSetVibration(handle, &vibration), 0);
    EXPECT_EQ(Virtual::rumble_low.load(), 200u * 257);
    EXPECT_EQ(Virtual::rumble_high.load(), 3u * 257);
    const PadColor color{1, 2, 3, 0};
    ASSERT_EQ(scePadSetLightBar(handle, &color), 0);
    EXPECT_EQ(Virtual::led.load(), 0x010203u);
    ASSERT_EQ(scePadResetLightBar(handle), 0);
    // A reset does not switch the light off but sets it to full blue.
    EXPECT_EQ(Virtual::led.load(), 0x0000FFu);
}

// The virtual controller has no touchpad: fingers come through the
// substituted reading.
TEST(PadTest, SubstitutedFingersGetIdsAndHeldTime) {
    Virtual pad;
    // Puts one finger down at the right edge, x = 1.0, and the top, y = 0.0. The full-scale x must
    // come out as 1919, the last column, and not as 1920.
    SDL3::SetGamepadStateHook([](SDL3::Gamepad*, SDL3::GamepadState* state) {
        state->finger_count = 1;
        state->fingers[0] = {true, 1.0f, 0.0f};
    });
    const int handle = open_pad();
    PadData first, second;
    ASSERT_EQ(scePadReadState(handle, &first), 0);
    usleep(2000);
    ASSERT_EQ(scePadReadState(handle, &second), 0);
    SDL3::SetGamepadStateHook(nullptr);
    EXPECT_EQ(first.touch_count, 1);
    EXPECT_EQ(first.touches[0].x, 1919);
    EXPECT_EQ(first.touches[0].id, 1);
    // The finger stays down across both reads, so it keeps its id instead of getting a new one.
    EXPECT_EQ(second.touches[0].id, 1);
    // Held time counts from the read that first saw the finger, in the units of the timestamp. The
    // 2000 microsecond sleep sets the lower bound checked below.
    EXPECT_EQ(second.touch_held_time, uint32_t(second.timestamp - first.timestamp));
    EXPECT_GE(second.touch_held_time, 2000u);
}

TEST(PadTest, OverlayCaptureGivesANeutralRecord) {
    Virtual pad;
    const int handle = open_pad();
    SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_A, 1);
    SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    // The button and stick are already held when capture begins, so the neutral record shows that
    // they are hidden. The pad still has to report itself as connected.
    overlay_captures = 1;
    PadData data;
    ASSERT_EQ(scePadRead(handle, &data, 1), 1);
    expect_bytes(data, expected_neutral(data), "captured");
    overlay_captures = 0;
    // With capture over, the button that is still held shows up at once, without a new press.
    ASSERT_EQ(scePadRead(handle, &data, 1), 1);
    EXPECT_EQ(data.buttons, PAD_BUTTON_CROSS);
}

TEST(PadTest, KeyboardBindingsFromTheSettingsFile) {
    // mkstemp replaces the XXXXXX in place, so the path must be a writable array.
    char path[] = "/tmp/pad-config-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "key.cross=A, B\nkey.move_left=Left\n";
    // The size is reduced by 1 to keep the string's terminating zero out of the file.
    ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
    close(fd);
    setenv("ZOV_CONFIG", path, 1);
    // Static so that the hook can return it without capturing anything.
    static uint8_t keys[SDL_NUM_SCANCODES];
    SDL3::SetKeyboardStateHook([](int* count) -> const uint8_t* {
        *count = SDL_NUM_SCANCODES;
        return keys;
    });
    const int handle = open_pad();
    PadData data;
    // The file names cross and move_left only. Space loses its default binding to cross, A and B
    // both take it over, and D still moves right because its action is not in the file.
    const struct {
        SDL_Scancode key;
        uint32_t buttons;
        uint8_t left_x;
    } cases[] = {
        {SDL_SCANCODE_SPACE, 0, 128},  // the default no longer counts
        {SDL_SCANCODE_A, PAD_BUTTON_CROSS, 128},
        {SDL_SCANCODE_B, PAD_BUTTON_CROSS, 128},
        {SDL_SCANCODE_LEFT, 0, 0},
        {SDL_SCANCODE_D, 0, 255},
    };
    for (const auto& c : cases) {
        keys[c.key] = 1;
        ASSERT_EQ(scePadReadState(handle, &data), 0);
        // Cleared straight after the read, so the next row sees its own key alone.
        keys[c.key] = 0;
        EXPECT_EQ(data.buttons, c.buttons) << SDL_GetScancodeName(c.key);
        EXPECT_EQ(data.left_x, c.left_x) << SDL_GetScancodeName(c.key);
    }
    SDL3::SetKeyboardStateHook(nullptr);
    unlink(path);
}

TEST(PadTest, ScriptedFileIsReadAgainWhenItChanges) {
    char path[] = "/tmp/pad-script-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Opening with "w" truncates the file, so each script fully replaces the one before.
    auto write_script = [&](const char* text) {
        FILE* file = std::fopen(path, "w");
        std::fputs(text, file);
        std::fclose(file);
    };
    write_script("cross lx=10\n");
    setenv("ZOV_PAD_FILE", path, 1);
    const int handle = open_pad();
    PadData data;
    testing::internal::CaptureStdout();
    ASSERT_EQ(scePadReadState(handle, &data), 0);
    EXPECT_EQ(data.buttons, PAD_BUTTON_CROSS);
    EXPECT_EQ(data.left_x, 10);
    write_script("circle touchpad_left\n");
    // Lets 25 ms pass between the rewrite and the read that must show the new script.
    usleep(25'000);
    ASSERT_EQ(scePadReadState(handle, &data), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(data.buttons, PAD_BUTTON_CIRCLE | PAD_BUTTON_TOUCHPAD);
    // The second script sets no stick, so left_x returns to the centre instead of keeping 10.
    EXPECT_EQ(data.left_x, 128);
    EXPECT_EQ(data.touch_count, 1);
    EXPECT_NE(out.find("Runtime: pad file: buttons 0x4000 sticks 10 -1 -1 -1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Runtime: pad file: buttons 0x102000 sticks -1 -1 -1 -1\n"),
              std::string::npos)
        << out;
    unlink(path);
}

TEST(PadTest, ReplayAppliesRecordedSamplesAtTheirTimes) {
    char script[] = "/tmp/pad-script-XXXXXX";
    char samples[] = "/tmp/pad-replay-XXXXXX";
    int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    // The script's single word switches to the samples in the file named by ZOV_PAD_REPLAY.
    ASSERT_EQ(write(fd, "replay\n", 7), 7);
    close(fd);
    fd = mkstemp(samples);
    ASSERT_GE(fd, 0);
    // A line holds the sample's time, the button bits, four stick axes and the two triggers. The
    // first sample applies at 0, so the first read sees buttons 16384, left_x 1 and r2 6.
    const char lines[] = "0 16384 1 2 3 4 5 6\n150 8192 128 128 128 128 0 0\n";
    ASSERT_EQ(write(fd, lines, sizeof lines - 1), ssize_t(sizeof lines - 1));
    close(fd);
    setenv("ZOV_PAD_FILE", script, 1);
    setenv("ZOV_PAD_REPLAY", samples, 1);
    const int handle = open_pad();
    PadData data;
    testing::internal::CaptureStdout();
    ASSERT_EQ(scePadReadState(handle, &data), 0);
    EXPECT_EQ(data.buttons, 16384u);
    EXPECT_EQ(data.left_x, 1);
    EXPECT_EQ(data.r2, 6);
    // 200 ms takes the replay past the sample at 150, whose buttons must now have replaced the
    // first ones.
    usleep(200'000);
    ASSERT_EQ(scePadReadState(handle, &data), 0);
    EXPECT_EQ(data.buttons, 8192u);
    usleep(500'000);
    ASSERT_EQ(scePadReadState(handle, &data), 0);
    EXPECT_EQ(data.buttons, 0u);
    // One more read after the end, to show that the finished line is not printed again.
    ASSERT_EQ(scePadReadState(handle, &data), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: pad replay of 2 samples from "), std::string::npos) << out;
    // The first and last match are at the same place only if the line occurs once or not at all;
    // the check after this one rules out the second case.
    EXPECT_EQ(out.find("Runtime: pad replay finished\n"),
              out.rfind("Runtime: pad replay finished\n"))
        << out;
    EXPECT_NE(out.find("Runtime: pad replay finished\n"), std::string::npos) << out;
    unlink(script);
    unlink(samples);
}

// The heap report's guest call faults: the report turns off and reads go on.
TEST(PadTest, FaultingHeapReportTurnsItselfOff) {
    // Needed before the fault below, which would otherwise end the test process.
    crash_win_install();
    // mmap needs a page-aligned address, so the low 12 bits of the entry are cleared.
    const uint64_t page = GUEST_MALLOC_STATS_ENTRY & ~uint64_t{0xFFF};
    // The page is writable so the stub can be stored and executable so it can be called.
    // MAP_FIXED_NOREPLACE fails instead of overwriting an existing mapping, and older kernels may
    // treat the address as a hint, which is why the result is compared with the wanted page.
    void* mapped = mmap(reinterpret_cast<void*>(page), 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(mapped, reinterpret_cast<void*>(page));
    // jmp [rip + 0] to an address with nothing mapped.
    auto* code = reinterpret_cast<uint8_t*>(GUEST_MALLOC_STATS_ENTRY);
    const uint8_t jump[6] = {0xFF, 0x25, 0, 0, 0, 0};
    // The jump reads its target from the 8 bytes right after its own 6. Address 0x10 lies in the
    // unmapped first page, so the call faults as soon as it lands.
    const uint64_t target = 0x10;
    std::memcpy(code, jump, 6);
    std::memcpy(code + 6, &target, 8);
    setenv("ZOV_FRAME_STATS", "1", 1);
    const int handle = open_pad();
    PadData data;
    testing::internal::CaptureStdout();
    ASSERT_EQ(scePadReadState(handle, &data), 0);
    ASSERT_EQ(scePadReadState(handle, &data), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind gives the last match, so position 0 means that the two reads printed a single heap
    // line.
    EXPECT_EQ(out.rfind("Guest heap: "), 0u) << out;
    EXPECT_EQ(out.find("Guest heap: malloc_stats faulted; heap report off\n"), 0u) << out;
    // The lock was never held across the fault: another thread reads at once.
    std::thread([&] { EXPECT_EQ(scePadReadState(handle, &data), 0); }).join();
    munmap(mapped, 0x1000);
}

// A working malloc_stats reports its counts.
int fake_malloc_stats(GuestMallocStats* stats) {
    // Values are in bytes and reported in units of 1048576. 104858 is about a tenth of that, so
    // the last figure prints as 9.1.
    stats->in_use = 3 * 1048576;
    stats->max_in_use = 4 * 1048576;
    stats->system = 8 * 1048576;
    stats->max_system = 9 * 1048576 + 104858;
    // Succeeds only if the caller has filled in the size and version before the call.
    return stats->size == 40 && stats->version == 1 ? 0 : 1;
}

TEST(PadTest, HeapReportCallsTheGuestFunction) {
    const uint64_t page = GUEST_MALLOC_STATS_ENTRY & ~uint64_t{0xFFF};
    void* mapped = mmap(reinterpret_cast<void*>(page), 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(mapped, reinterpret_cast<void*>(page));
    auto* code = reinterpret_cast<uint8_t*>(GUEST_MALLOC_STATS_ENTRY);
    const uint8_t jump[6] = {0xFF, 0x25, 0, 0, 0, 0};
    // The jump holds a full 64-bit address, so it reaches the test's function however far it lies
    // from the guest page.
    const uint64_t target = reinterpret_cast<uint64_t>(&fake_malloc_stats);
    std::memcpy(code, jump, 6);
    std::memcpy(code + 6, &target, 8);
    setenv("ZOV_FRAME_STATS", "1", 1);
    const int handle = open_pad();
    PadData data;
    testing::internal::CaptureStdout();
    ASSERT_EQ(scePadReadState(handle, &data), 0);
    ASSERT_EQ(scePadReadState(handle, &data), 0);  // within 5 seconds: no report
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Guest heap: "), 0u) << out;
    EXPECT_EQ(out.find("Guest heap: 3.0 MB in use (most 4.0), 8.0 MB from the system (most 9.1)\n"),
              0u)
        << out;
    munmap(mapped, 0x1000);
}

// Nothing may be mapped at the entry address here, which is why the tests that place a stub there
// unmap it at the end.
TEST(PadTest, HeapReportOffWithoutTheLibc) {
    setenv("ZOV_FRAME_STATS", "1", 1);
    const int handle = open_pad();
    PadData data;
    testing::internal::CaptureStdout();
    ASSERT_EQ(scePadReadState(handle, &data), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Guest heap: libc not at the expected address; heap report off\n"), 0u)
        << out;
}

// Records the game hands over that the host may not touch, whole or in part:
// the invalid-argument code with one line naming the entry, never a host
// crash.
TEST(PadTest, BadRecordPointersAreInvalidArguments) {
    const int handle = open_pad();
    using P = void*;
    const auto refused = [](int32_t result) { return result == kErrInvalid; };
    // The flag is true for the entries that fill in the caller's record and false for those that
    // take it as const. Each call passes valid arguments apart from the pointer, so a refusal can
    // only be about the pointer.
    const std::vector<TestSupport::BadPointerRow> rows{
        {"scePadReadState", true,
         [=](P p) { return refused(scePadReadState(handle, static_cast<PadData*>(p))); }},
        {"scePadRead", true,
         [=](P p) { return refused(scePadRead(handle, static_cast<PadData*>(p), 1)); }},
        {"scePadGetControllerInformation", true,
         [=](P p) {
             return refused(
                 scePadGetControllerInformation(handle, static_cast<ControllerInfo*>(p)));
         }},
        {"scePadSetVibration", false,
         [=](P p) {
             return refused(scePadSetVibration(handle, static_cast<const PadVibrationParam*>(p)));
         }},
        {"scePadSetLightBar", false,
         [=](P p) { return refused(scePadSetLightBar(handle, static_cast<const PadColor*>(p))); }},
    };
    // The helper returns its findings as text, so an empty string means that no row failed, and
    // otherwise gtest prints what went wrong.
    EXPECT_EQ(TestSupport::BadPointerRefusals(TestSupport::GuestPages{}, rows), "");
}

}  // namespace
