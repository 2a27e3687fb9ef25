// The overlay on lavapipe: its event table, the menu's open state and saving,
// the frame driver's timing and scale, and the menu drawn over an offscreen
// image, read back. Window state is read from ImGui itself (imgui_internal.h).
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "child_process.h"
#include "lavapipe_device.h"
#include "overlay/overlay_state.h"
#include "overlay/zov_overlay.h"
#include "pass_harness.h"
#include "widget_rects.h"
#include "zov_settings.h"

namespace {

namespace fs = std::filesystem;
using PassTest::TestImage;

// The default target for the frames below. ChangedAroundTheMenu indexes texels with these sizes,
// so it only fits frames drawn at them.
constexpr u32 kWidth = 1280;
constexpr u32 kHeight = 720;
constexpr vk::Format kFormat = vk::Format::eR8G8B8A8Unorm;

// SDL_Event is a union whose members all begin with the type, so event.type and event.key.type are
// the same storage. The scancode is looked up from the keycode, so the event carries both, as a
// real key press does.
SDL_Event Key(SDL_Keycode key, bool down = true, bool repeat = false) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.type = event.type;
    event.key.repeat = repeat ? 1 : 0;
    event.key.keysym.sym = key;
    event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    return event;
}

SDL_Event Button(SDL_GameControllerButton button, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    event.cbutton.type = event.type;
    event.cbutton.button = static_cast<Uint8>(button);
    return event;
}

// Fills only the union member that belongs to the type: motion takes the position, the wheel takes
// its step (positive is up) and ignores x and y, and any other type is treated as the left button
// at x, y.
SDL_Event Mouse(Uint32 type, int x = 0, int y = 0, int wheel = 1) {
    SDL_Event event{};
    event.type = type;
    if (type == SDL_MOUSEMOTION) {
        event.motion.x = x;
        event.motion.y = y;
    } else if (type == SDL_MOUSEWHEEL) {
        event.wheel.y = wheel;
    } else {
        event.button.button = SDL_BUTTON_LEFT;
        event.button.x = x;
        event.button.y = y;
    }
    return event;
}

// Input capture stands for the open state: the tests have no separate query for it.
bool Open() {
    return ZovOverlay::CapturesInput();
}

// Goes through the Insert key rather than a setter, and only when the state differs, since Insert
// toggles. A failed ASSERT leaves this helper but not the test that called it. Closing this way
// can also write the settings file.
void SetOpen(bool open) {
    if (Open() != open) {
        ASSERT_TRUE(ZovOverlay::HandleEvent(Key(SDLK_INSERT)));
    }
    ASSERT_EQ(Open(), open);
}

// Runs first, in a child made before this process's overlay is up.
TEST(OverlayInit, AFailedBackendLeavesTheOverlayInert) {
    // The child has its own copy of the overlay's state, so the failed start cannot spoil the
    // overlay that the tests below share. What it saw comes back as one string.
    const std::string out = TestSupport::RunInChild({}, [] {
        Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
        // Must come before Init, as it makes the next one fail.
        ZovOverlay::Detail::FailNextInit();
        ::testing::internal::CaptureStdout();
        ZovOverlay::Init(instance, kFormat, 3);
        std::string text = ::testing::internal::GetCapturedStdout();
        // With the counter switched on, a working overlay would have something to show even with
        // the menu closed, so "hidden" below speaks for the failed start and not for an empty
        // frame.
        ZovSettings::Get().show_fps = true;
        text += ZovOverlay::HandleEvent(Key(SDLK_INSERT)) ? "consumed " : "not consumed ";
        text += ZovOverlay::Visible() ? "visible" : "hidden";
        return text;
    });
    EXPECT_EQ(out, "Overlay: ImGui Vulkan backend init failed\nnot consumed hidden");
}

// Shares one overlay, one scheduler and one settings path across its tests. The overlay is started
// once for the suite, so state carries over from test to test; SetUp puts back the parts that most
// tests depend on, and a test that changes anything else restores it itself.
class Overlay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The path is put in the environment before the settings are loaded below, so that loading
        // and saving use this file.
        config = (fs::path{std::getenv("HOME")} / "zovrun.ini").string();
        setenv("ZOV_CONFIG", config.c_str(), 1);
        // TrophiesWindow compares a formatted date, which would otherwise depend on the machine's
        // time zone. tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        // The startup snapshot from an absent file: nothing needs a restart.
        ZovSettings::Load();
        Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
        ::testing::internal::CaptureStdout();
        // The output is kept for InitPrintsTheReadyLine, since Init runs here, before any test
        // body.
        ZovOverlay::Init(instance, kFormat, 3);
        init_output = ::testing::internal::GetCapturedStdout();
        scheduler = new Vulkan::Scheduler{instance};
    }

    // Closing comes first because it may save changes left by the previous test; removing the file
    // after that leaves no file at the start of a test.
    void SetUp() override {
        SetOpen(false);
        fs::remove(config);
        ZovSettings::Get().show_fps = false;
        ZovSettings::Get().upscaler = 1;
    }

    // A validation message raised by any of the test's frames fails the test, even where its own
    // checks pass.
    void TearDown() override {
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // One overlay frame over a target cleared to `clear`; the target's bytes.
    std::vector<u8> Frame(u32 width = kWidth, u32 height = kHeight,
                          std::array<float, 4> clear = {0.0f, 0.0f, 1.0f, 1.0f},
                          vk::Format format = kFormat) {
        const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
        // RunPass wants an input image, but the overlay samples none: a single texel is enough,
        // and the recording callback never touches it.
        TestImage input = PassTest::MakeImage(instance, vk::Format::eR16G16B16A16Sfloat, 1, 1,
                                              vk::ImageUsageFlagBits::eSampled |
                                                  vk::ImageUsageFlagBits::eTransferDst);
        TestImage target = PassTest::MakeImage(
            instance, format, width, height,
            vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferDst |
                vk::ImageUsageFlagBits::eTransferSrc);
        // One RGBA texel of four half floats, all zero, to fill the 1 x 1 input.
        const std::vector<_Float16> texel(4, static_cast<_Float16>(0.0f));
        // The layout given here is the one the callback's last barrier leaves the target in, so
        // the two must change together.
        std::vector<u8> bytes = PassTest::RunPass(
            *scheduler, instance, texel, input, target, 4,
            vk::ImageLayout::eColorAttachmentOptimal, [&](vk::CommandBuffer cmd) {
                // Starting from UNDEFINED discards whatever the new image held, which is fine
                // because the clear covers all of it.
                PassTest::Barrier(cmd, target.image.image, vk::PipelineStageFlagBits2::eNone, {},
                                  vk::PipelineStageFlagBits2::eClear,
                                  vk::AccessFlagBits2::eTransferWrite,
                                  vk::ImageLayout::eUndefined,
                                  vk::ImageLayout::eTransferDstOptimal);
                cmd.clearColorImage(target.image.image, vk::ImageLayout::eTransferDstOptimal,
                                    vk::ClearColorValue{clear}, PassTest::kColor);
                // The overlay blends over the clear, so attachment reads as well as writes have to
                // wait for it.
                PassTest::Barrier(cmd, target.image.image, vk::PipelineStageFlagBits2::eClear,
                                  vk::AccessFlagBits2::eTransferWrite,
                                  vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                  vk::AccessFlagBits2::eColorAttachmentRead |
                                      vk::AccessFlagBits2::eColorAttachmentWrite,
                                  vk::ImageLayout::eTransferDstOptimal,
                                  vk::ImageLayout::eColorAttachmentOptimal);
                ZovOverlay::Render(cmd, *target.view, {width, height});
            });
        // Each frame's target is a new view: its framebuffer goes with it.
        ZovOverlay::DropTargets(format);
        return bytes;
    }

    // Clicks the item drawn under `label` in the last frame, first scrolling
    // its window with the wheel until the item lies inside the window.
    void Click(const std::string& label) {
        // The rectangle comes from frames already drawn, so callers draw two frames after opening
        // the menu before their first click.
        const ZovWidgets::Rect* rect = ZovWidgets::Find(label);
        ASSERT_NE(rect, nullptr) << label;
        // The bound keeps an item that never comes into view from looping forever.
        for (int scrolls = 0; scrolls < 40; ++scrolls) {
            const int x = static_cast<int>((rect->x0 + rect->x1) / 2);
            const int y = static_cast<int>((rect->y0 + rect->y1) / 2);
            // Wheel steps go to the window under the pointer, so the pointer must stay on the
            // screen even when the item is scrolled off it. An item centred at y = 900 puts the
            // pointer at 700, one at y = -50 puts it at 60.
            ZovOverlay::HandleEvent(Mouse(SDL_MOUSEMOTION, x, std::clamp<int>(y, 60, kHeight - 20)));
            Frame();
            // The hovered window is known only after a frame has processed the move. With no
            // window there, scrolling would do nothing, so the loop ends and the click is tried
            // where the item is.
            const ImGuiWindow* window = ImGui::GetCurrentContext()->HoveredWindow;
            if (window == nullptr) {
                break;
            }
            // An item above the visible part needs a step up (1), one below it a step down (-1).
            // The loop ends once both its top and bottom edges lie inside the clip rectangle.
            const bool above = rect->y0 < window->InnerClipRect.Min.y;
            if (!above && rect->y1 <= window->InnerClipRect.Max.y) {
                break;
            }
            ZovOverlay::HandleEvent(Mouse(SDL_MOUSEWHEEL, 0, 0, above ? 1 : -1));
            // One frame applies the wheel, and a second is needed because the recorded rectangles
            // lag a frame behind. The lookup is then repeated to get the item's new place.
            Frame();
            Frame();
            rect = ZovWidgets::Find(label);
            ASSERT_NE(rect, nullptr) << label;
        }
        // Computed afresh, since scrolling has moved the item since the loop's first pass.
        const int x = static_cast<int>((rect->x0 + rect->x1) / 2);
        const int y = static_cast<int>((rect->y0 + rect->y1) / 2);
        ZovOverlay::HandleEvent(Mouse(SDL_MOUSEMOTION, x, y));
        // Move, press and release each get a frame of their own, so ImGui sees the item hovered,
        // then held, then let go. Sent within one frame, the press could be lost.
        Frame();
        ZovOverlay::HandleEvent(Mouse(SDL_MOUSEBUTTONDOWN, x, y));
        Frame();
        ZovOverlay::HandleEvent(Mouse(SDL_MOUSEBUTTONUP, x, y));
        Frame();
        // The recorded rectangles are those of the frame before the last.
        Frame();
    }

    // Path of the settings file; its presence on disk is how the tests tell whether the overlay
    // saved.
    static inline std::string config;
    static inline std::string init_output;
    // Made in SetUpTestSuite, after the overlay, and used by every Frame.
    static inline Vulkan::Scheduler* scheduler = nullptr;
};

TEST_F(Overlay, InitPrintsTheReadyLine) {
    EXPECT_EQ(init_output, "Overlay: menu ready (Insert or L3+R3)\n");
}

// Closed, only Insert (not repeated) is taken; open, every key and mouse event is.
TEST_F(Overlay, EventTable) {
    // The event is sent with the menu in the state open_before; consumed is the expected return
    // value and open_after the expected state afterwards.
    struct Case {
        const char* name;
        bool open_before;
        SDL_Event event;
        bool consumed;
        bool open_after;
    };
    const Case cases[] = {
        {"Insert opens", false, Key(SDLK_INSERT), true, true},
        {"Insert closes", true, Key(SDLK_INSERT), true, false},
        {"Insert repeat, closed", false, Key(SDLK_INSERT, true, true), false, false},
        {"Insert repeat, open", true, Key(SDLK_INSERT, true, true), true, true},
        {"Insert up, open", true, Key(SDLK_INSERT, false), true, true},
        {"Escape, closed", false, Key(SDLK_ESCAPE), false, false},
        {"Escape closes", true, Key(SDLK_ESCAPE), true, false},
        {"Escape repeat, open", true, Key(SDLK_ESCAPE, true, true), true, true},
        {"letter, closed", false, Key(SDLK_a), false, false},
        {"letter, open", true, Key(SDLK_a), true, true},
        {"unmapped key, open", true, Key(SDLK_F5), true, true},
        {"mouse move, closed", false, Mouse(SDL_MOUSEMOTION, 5, 5), false, false},
        {"mouse move, open", true, Mouse(SDL_MOUSEMOTION, 5, 5), true, true},
        {"mouse button, open", true, Mouse(SDL_MOUSEBUTTONUP), true, true},
        {"wheel, closed", false, Mouse(SDL_MOUSEWHEEL), false, false},
        {"wheel, open", true, Mouse(SDL_MOUSEWHEEL), true, true},
        {"pad south, closed", false, Button(SDL_CONTROLLER_BUTTON_A, true), false, false},
        {"pad south, open", true, Button(SDL_CONTROLLER_BUTTON_A, false), true, true},
    };
    for (const Case& c : cases) {
        // Each case sets its own starting state, so it does not depend on how the previous one
        // ended.
        SetOpen(c.open_before);
        EXPECT_EQ(ZovOverlay::HandleEvent(c.event), c.consumed) << c.name;
        EXPECT_EQ(Open(), c.open_after) << c.name;
        EXPECT_EQ(ZovOverlay::CapturesInput(), c.open_after) << c.name;
    }
    // The last case leaves the menu open, so this shows that even an open menu lets a quit event
    // through.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    EXPECT_FALSE(ZovOverlay::HandleEvent(quit));
}

// R3 while L3 is held toggles once; releasing and pressing again toggles again.
TEST_F(Overlay, StickChordTogglesOnce) {
    // L3 alone is not taken, because it may be no more than a normal press; only the R3 press that
    // completes the chord is.
    EXPECT_FALSE(ZovOverlay::HandleEvent(Button(SDL_CONTROLLER_BUTTON_LEFTSTICK, true)));
    EXPECT_TRUE(ZovOverlay::HandleEvent(Button(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true)));
    EXPECT_TRUE(Open());
    // Open: the sticks' releases are taken, and nothing toggles.
    EXPECT_TRUE(ZovOverlay::HandleEvent(Button(SDL_CONTROLLER_BUTTON_RIGHTSTICK, false)));
    EXPECT_TRUE(Open());
    // L3 has been held since the start, so a fresh R3 press is enough to toggle again, this time
    // to closed.
    EXPECT_TRUE(ZovOverlay::HandleEvent(Button(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true)));
    EXPECT_FALSE(Open());
    // The menu is closed by now, so the same releases are no longer taken.
    EXPECT_FALSE(ZovOverlay::HandleEvent(Button(SDL_CONTROLLER_BUTTON_LEFTSTICK, false)));
    EXPECT_FALSE(ZovOverlay::HandleEvent(Button(SDL_CONTROLLER_BUTTON_RIGHTSTICK, false)));
    EXPECT_FALSE(Open());
}

// Texels of a frame that differ from the cleared texel, inside the settings
// window's rectangle (as ImGui has it) and outside; and the texels inside.
struct Changed {
    // The first two count changed texels only, while area counts the window's texels whether
    // changed or not, so inside / area is the share of the window that was drawn.
    std::size_t inside = 0;
    std::size_t outside = 0;
    std::size_t area = 0;
};
// Takes a frame of kWidth x kHeight with four bytes per texel. The cleared texel is passed as raw
// bytes because the same colour is stored differently in each format.
Changed ChangedAroundTheMenu(const std::vector<u8>& bytes, std::array<u8, 4> cleared) {
    Changed changed;
    // ImGui hashes a name only from "###" on, so this finds the window whatever title stands
    // before it.
    const ImGuiWindow* window = ImGui::FindWindowByName("###zov_settings");
    EXPECT_NE(window, nullptr);
    // EXPECT does not leave the function, so the null case returns by hand; the zero counts then
    // fail the caller's check on inside as well.
    if (window == nullptr) {
        return changed;
    }
    const int x0 = static_cast<int>(window->Pos.x), y0 = static_cast<int>(window->Pos.y);
    const int x1 = static_cast<int>(window->Pos.x + window->Size.x);
    const int y1 = static_cast<int>(window->Pos.y + window->Size.y);
    // A collapsed or barely opened window would make the share of drawn texels say little.
    EXPECT_GT(x1 - x0, 100);
    EXPECT_GT(y1 - y0, 100);
    for (u32 y = 0; y < kHeight; ++y) {
        for (u32 x = 0; x < kWidth; ++x) {
            // Rows are tightly packed: texel (10, 2) starts at byte (2 * 1280 + 10) * 4 = 10280.
            const u8* texel = &bytes[(y * kWidth + x) * 4];
            const bool same = std::equal(cleared.begin(), cleared.end(), texel);
            // Left and top edges count as inside, right and bottom as outside, so a window from
            // 100 to 600 is 500 texels wide.
            const bool in = static_cast<int>(x) >= x0 && static_cast<int>(x) < x1 &&
                            static_cast<int>(y) >= y0 && static_cast<int>(y) < y1;
            changed.area += in ? 1 : 0;
            (in ? changed.inside : changed.outside) += same ? 0 : 1;
        }
    }
    return changed;
}

TEST_F(Overlay, DrawsTheMenuOverTheImageAndLeavesTheRest) {
    // SetUp turned the frame counter off, so the menu is the only thing drawn; the counter would
    // show up as changed texels outside it.
    SetOpen(true);
    Frame();
    // The first frame lets ImGui lay the window out; the second is the one measured.
    const Changed changed = ChangedAroundTheMenu(Frame(), {0, 0, 255, 255});
    // A window of 500 x 400 has 200000 texels, of which more than 180000 must differ from the
    // clear.
    EXPECT_GT(changed.inside, changed.area * 9 / 10);
    EXPECT_EQ(changed.outside, 0u);
}

// An HDR switch gives the swapchain images another format: the overlay draws
// into it (a render pass of the old format would fail validation), and back.
TEST_F(Overlay, FollowsTheImagesIntoAnotherFormat) {
    struct Case {
        vk::Format format;
        std::array<u8, 4> cleared; // (0, 0, 1, 1) in the format
    };
    // This format packs alpha in bits 30-31, blue in 20-29, green in 10-19 and red in 0-9. Full
    // blue and alpha give 0x3FF00000 + 0xC0000000 = 0xFFF00000, which is 00 00 F0 FF in
    // little-endian memory. The second case returns to the format that Init was given.
    const Case cases[] = {{vk::Format::eA2B10G10R10UnormPack32, {0x00, 0x00, 0xF0, 0xFF}},
                          {kFormat, {0, 0, 255, 255}}};
    SetOpen(true);
    for (const Case& c : cases) {
        // Tells the overlay of the format before any frame is drawn in it; the check after it
        // shows that the overlay is still up.
        ZovOverlay::DropTargets(c.format);
        EXPECT_TRUE(ZovOverlay::Visible()) << vk::to_string(c.format);
        Frame(kWidth, kHeight, {0.0f, 0.0f, 1.0f, 1.0f}, c.format);
        const Changed changed =
            ChangedAroundTheMenu(Frame(kWidth, kHeight, {0.0f, 0.0f, 1.0f, 1.0f}, c.format),
                                 c.cleared);
        EXPECT_GT(changed.inside, changed.area * 9 / 10) << vk::to_string(c.format);
        EXPECT_EQ(changed.outside, 0u) << vk::to_string(c.format);
        // Taken inside the loop so that a message is reported with the format that caused it,
        // rather than at TearDown.
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "")
            << vk::to_string(c.format);
    }
}

// Changes made while open are saved once, on closing; no change, no write.
TEST_F(Overlay, ClosingSavesOnlyAfterAChange) {
    SetOpen(true);
    Frame();
    Frame();
    Click("FPS counter in corner");
    EXPECT_TRUE(ZovSettings::Get().show_fps);
    // The second click restores the first value, yet closing must still save: it is the act of
    // changing that counts, not a difference from the file.
    Click("FPS counter in corner");
    EXPECT_FALSE(ZovSettings::Get().show_fps);
    EXPECT_FALSE(fs::exists(config));
    SetOpen(false);
    EXPECT_TRUE(fs::exists(config));
    // With the file gone, its absence at the end proves that opening and closing without a change
    // writes nothing.
    fs::remove(config);
    SetOpen(true);
    Frame();
    SetOpen(false);
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(Overlay, DeltaAfterAPauseAndScaleFollowTheHeight) {
    ZovSettings::Get().show_fps = true;
    Frame();
    Frame();
    // Taken after two frames, as a frame time needs a previous frame to measure from.
    const float average = ZovOverlay::Detail::Get().frame_ms_avg;
    EXPECT_GT(average, 0.0f);
    // Longer than a second, so that the overlay treats the gap as a pause: the next frame gets a
    // delta of 1/60 s instead of about 1.1 s, and the average stays exactly as it was.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Frame();
    EXPECT_FLOAT_EQ(ImGui::GetIO().DeltaTime, 1.0f / 60.0f);
    EXPECT_EQ(ZovOverlay::Detail::Get().frame_ms_avg, average);
    // The scale is the height over 1000 with a floor of 0.75: 720 would give 0.72 and is raised,
    // while 2160 gives 2.16. The width plays no part, as the 640-wide frames show.
    EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 0.75f);
    Frame(640, 2160);
    EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 2.16f);
    Frame(640, 720);
    EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 0.75f);
    // The frame counter sits at the top right, 12 x scale in.
    const ImGuiWindow* fps = ImGui::FindWindowByName("##fps");
    ASSERT_NE(fps, nullptr);
    // At scale 0.75 the margin is 12 * 0.75 = 9, so the right edge is expected at 631 on a
    // 640-wide image. One pixel of tolerance allows for rounding.
    EXPECT_NEAR(fps->Pos.x + fps->Size.x, 640.0f - 9.0f, 1.0f);
    EXPECT_NEAR(fps->Pos.y, 9.0f, 1.0f);
}

TEST_F(Overlay, LanguageSwitchKeepsTheWindowAndSavesAtOnce) {
    SetOpen(true);
    Frame();
    Frame();
    const ImGuiWindow* before = ImGui::FindWindowByName("###zov_settings");
    ASSERT_NE(before, nullptr);
    // Copied out rather than read through the pointer later, because ImGui updates the window in
    // place and the old values would be lost.
    const ImGuiID id = before->ID;
    const ImVec2 pos = before->Pos;
    // The first click opens the list of languages, the second picks an entry from it.
    Click("Language");
    Click("Русский");
    EXPECT_EQ(ZovSettings::Get().menu_language, ZovSettings::MenuLanguage::Russian);
    // The menu is still open here, so the file can only come from the switch itself and not from
    // closing.
    EXPECT_TRUE(fs::exists(config));
    Frame();
    const ImGuiWindow* after = ImGui::FindWindowByName("###zov_settings");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->ID, id);
    EXPECT_EQ(after->Pos.x, pos.x);
    EXPECT_EQ(after->Pos.y, pos.y);
    // ImGui 1.86 keeps the first title in Name (it copies a changed title
    // only for the Ctrl+Tab list); the window's rows show the new language.
    EXPECT_NE(ZovWidgets::Find("Закрыть"), nullptr);
    EXPECT_EQ(ZovWidgets::Find("Close"), nullptr);
    // Set directly, which does not count as a change made in the menu. With the file removed,
    // closing must write nothing: the save at the switch left no change pending.
    ZovSettings::Get().menu_language = ZovSettings::MenuLanguage::English;
    fs::remove(config);
    SetOpen(false);
    EXPECT_FALSE(fs::exists(config));
}

// "off" disables every upscaler row; "taa" the preset and the reactive mask only.
TEST_F(Overlay, OffAndTaaDisableTheirRows) {
    ZovSettings::Values& values = ZovSettings::Get();
    // With the mask on, a disabled "Scale" row must come from the choice of upscaler and not from
    // the mask being off.
    values.reactive = true;
    SetOpen(true);
    // The label to look up, and whether its row should be usable with the upscaler off and with
    // TAA.
    struct Row {
        const char* label;
        bool enabled_off;
        bool enabled_taa;
    };
    const Row rows[] = {
        {"Upscaler", true, true},         {"Preset", false, false},
        {"Sharpening (RCAS)", false, true}, {"Enable mask", false, false},
        {"Scale", false, false},          {"Character motion vectors", false, true},
        {"Output resolution", true, true},
    };
    // 0 is "off" and 4 is "taa".
    for (const int upscaler : {0, 4}) {
        values.upscaler = upscaler;
        Frame();
        Frame();
        for (const Row& row : rows) {
            const ZovWidgets::Rect* rect = ZovWidgets::Find(row.label);
            ASSERT_NE(rect, nullptr) << row.label;
            EXPECT_EQ(rect->enabled, upscaler == 0 ? row.enabled_off : row.enabled_taa)
                << row.label << " with upscaler " << upscaler;
        }
    }
    // SetUp does not reset this value, so it is put back for the tests that follow.
    values.reactive = false;
}

TEST_F(Overlay, RestartNoticeComesAndGoes) {
    ZovSettings::Values& values = ZovSettings::Get();
    SetOpen(true);
    Frame();
    Frame();
    EXPECT_EQ(ZovWidgets::Find("Changes apply after restarting the game"), nullptr);
    // The camera rows say what becomes of them, and send nobody to an option
    // the launcher does not have.
    EXPECT_NE(ZovWidgets::Find("Saved in the settings file with the other settings."), nullptr);
    // Taken from the settings table, so the test keeps finding the row if its wording changes.
    const char* effect = ZovSettings::Effects[0].label;
    Click(effect);
    // The notice depends on a comparison with the values held at startup, so the effect must first
    // differ from its startup value.
    EXPECT_NE(values.effects[0].load(), values.startup_effects[0]);
    EXPECT_NE(ZovWidgets::Find("Changes apply after restarting the game"), nullptr);
    // Clicking back restores the startup value and the notice goes, although the setting has been
    // changed twice.
    Click(effect);
    EXPECT_EQ(ZovWidgets::Find("Changes apply after restarting the game"), nullptr);
    // A debug view changes nothing that needs a restart and marks nothing dirty.
    values.upscaler = 1;
    Frame();
    Click("Show motion vectors (debug)");
    // Each debug view has its own number; this row selects 2.
    EXPECT_EQ(values.debug_view, 2);
    EXPECT_EQ(ZovWidgets::Find("Changes apply after restarting the game"), nullptr);
    values.debug_view = 0;
    // Nothing has been saved so far, but removing the file makes sure that the one found below was
    // written by this closing.
    fs::remove(config);
    SetOpen(false);
    // The two effect clicks made it dirty.
    EXPECT_TRUE(fs::exists(config));
}

// The trophy service's answers: every trophy locked unless listed here.
std::array<long long, 40> unlock_times{};

// Answers for ids 0 to 39 and returns 0 for any other without touching the outputs. Trophy 0 alone
// has grade 4; the rest cycle through 1 to 3, so id 5 gets 1 + 5 % 3 = 3. Only id 7 is hidden, and
// the time comes from unlock_times, which a test may change between frames.
int FakeTrophy(int id, const char** name, const char** description, int* grade, int* hidden,
               long long* unlock_time) {
    if (id < 0 || id >= 40) {
        return 0;
    }
    *name = "A trophy";
    *description = "";
    *grade = id == 0 ? 4 : 1 + id % 3;
    *hidden = id == 7 ? 1 : 0;
    *unlock_time = unlock_times[id];
    return 1;
}

TEST_F(Overlay, TrophiesWindow) {
    // Installed before the menu opens, so that the first trophies frame already reads from the
    // table above.
    ZovOverlay::SetServiceHooks(FakeTrophy, nullptr);
    SetOpen(true);
    Frame();
    Frame();
    Click("Trophies");
    Frame();
    ASSERT_NE(ImGui::FindWindowByName("###zov_trophies"), nullptr);
    // Nothing earned: "0%", and both sections listed.
    EXPECT_NE(ZovWidgets::Find("0%"), nullptr);
    // Section rows appear here with nothing earned, since the window starts on the full list.
    EXPECT_NE(ZovWidgets::Find("Base game"), nullptr);
    EXPECT_NE(ZovWidgets::Find("Add-on"), nullptr);

    // A stored 0 comes as 1: earned without a date.
    unlock_times[3] = 1;
    // 1700000000 seconds after the epoch is 22:13:20 on that day in UTC; the window shows it
    // without the seconds.
    unlock_times[5] = 1700000000;
    Frame();
    // Filters the list to earned trophies. Only 3 and 5 are left, both in the base game, which is
    // why the other section goes too.
    Click("Earned");
    EXPECT_NE(ZovWidgets::Find("date 3: Earned"), nullptr);
    EXPECT_NE(ZovWidgets::Find("date 5: 2023-11-14 22:13"), nullptr); // TZ is UTC
    EXPECT_EQ(ZovWidgets::Find("date 4: Not earned"), nullptr);
    // No add-on trophy earned: no empty "Add-on" row.
    EXPECT_EQ(ZovWidgets::Find("Add-on"), nullptr);
    // The same row that the filter hid is back, so its absence came from the filter and not from
    // missing data.
    Click("All");
    EXPECT_NE(ZovWidgets::Find("date 4: Not earned"), nullptr);
    // The table is global, so it is cleared for any test that reads trophies later.
    unlock_times = {};
    SetOpen(false);
}

} // namespace
