/*
 * Tests the video-out entries one call at a time: opening and closing, the status records,
 * argument checks, event decoding, colour and output settings, and flip events on a queue. Each
 * test starts with a fresh driver whose port is closed, and opens it only where the calls need
 * that. Most checks compare a return code or a filled record, and records are often preset with a
 * pattern to show which bytes a call wrote. The last test follows a flip through the driver's
 * threads, so it has to wait for the flip to be shown before closing the port.
 */
#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

#include "fixture.h"

namespace {

using namespace VideoOutTest;
using Libraries::Kernel::OrbisKernelEvent;

using Entries = Driver;

TEST_F(Entries, OpenCloseAndReopen) {
    // The refused opens must not take the port, or the valid open after them would not get handle
    // 1.
    EXPECT_EQ(sceVideoOutOpen(0, 0, 1, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutOpen(0, 1, 0, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY);
    EXPECT_EQ(sceVideoOutClose(1), ORBIS_OK);
    EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    // Of two concurrent opens exactly one takes the port.
    for (int round = 0; round < 200; ++round) {
        // The port is open at the start of each round, first from the call above the loop and then
        // from the winner of the round before.
        EXPECT_EQ(sceVideoOutClose(1), ORBIS_OK);
        std::atomic<int> opened{0};
        // Counts only a result of 1; the thread that loses the race gets some other value and adds
        // nothing.
        const auto open = [&opened] { opened += sceVideoOutOpen(0, 0, 0, nullptr) == 1 ? 1 : 0; };
        std::thread other{open};
        open();
        other.join();
        // Read after the join, when both attempts are over. It stops the test on failure because
        // the next round's close relies on one open port.
        ASSERT_EQ(opened, 1) << round;
    }
}

TEST_F(Entries, StatusRecords) {
    SceVideoOutResolutionStatus res{};
    EXPECT_EQ(sceVideoOutGetResolutionStatus(1, &res), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    // The pattern shows which bytes the call leaves alone. Offset 44 is the first one past the
    // written part and must still hold 0xAB.
    std::memset(&res, 0xAB, sizeof(res));
    ASSERT_EQ(sceVideoOutGetResolutionStatus(1, &res), ORBIS_OK);
    EXPECT_EQ(res.full_width, 1920);
    EXPECT_EQ(res.full_height, 1080);
    EXPECT_EQ(res.pane_width, 1920);
    EXPECT_EQ(res.refresh_rate, 3u);
    EXPECT_EQ(res.screen_size_in_inch, 50.0f);
    EXPECT_EQ(res.flags, 0);
    EXPECT_EQ(reinterpret_cast<const u8*>(&res)[44], 0xAB) << "only 44 bytes are written";

    // The null test comes first, whatever the handle.
    EXPECT_EQ(sceVideoOutGetFlipStatus(2, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
    FlipStatus flip{};
    EXPECT_EQ(sceVideoOutGetFlipStatus(2, &flip), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    ASSERT_EQ(sceVideoOutGetFlipStatus(1, &flip), ORBIS_OK);
    // Before the first flip the count is 0, and the argument and buffer index are both -1.
    EXPECT_EQ(flip.count, 0u);
    EXPECT_EQ(flip.flip_arg, -1);
    EXPECT_EQ(flip.current_buffer, -1);
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 0);

    u64 labels = 0;
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(1, &labels), 16);
    EXPECT_NE(labels, 0u);
    EXPECT_LT(labels, u64{1} << 48);
}

TEST_F(Entries, NullRecordsAndWrongHandles) {
    // The calls run while the table is built, so the loop only compares stored results. The port
    // stays closed here. The last row passes both a closed handle and a null record, and there the
    // handle error wins.
    const struct {
        const char* name;
        s32 result;
        s32 expected;
    } rows[] = {
        {"vblank status null", sceVideoOutGetVblankStatus(1, nullptr),
         ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS},
        {"label address null", sceVideoOutGetBufferLabelAddress(1, nullptr),
         ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS},
        {"event id null", sceVideoOutGetEventId(nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS},
        {"event data null", sceVideoOutGetEventData(nullptr, nullptr),
         ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS},
        {"event count null", sceVideoOutGetEventCount(nullptr),
         ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS},
        {"gamma null", sceVideoOutColorSettingsSetGamma(nullptr, 1.0f),
         ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS},
        {"adjust null", sceVideoOutAdjustColor(1, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS},
        {"capability null", sceVideoOutGetDeviceCapabilityInfo(1, nullptr),
         ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS},
        {"output mode null", sceVideoOutConfigureOutputMode_(1, 0, nullptr, nullptr, 0, 0),
         ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS},
        {"register null", sceVideoOutRegisterBuffers(2, 0, nullptr, 1, nullptr),
         ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS},
        {"flip rate handle", sceVideoOutSetFlipRate(2, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE},
        {"wait vblank handle", sceVideoOutWaitVblank(0), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE},
        {"pending handle", sceVideoOutIsFlipPending(2), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE},
        {"resolution closed", sceVideoOutGetResolutionStatus(1, nullptr),
         ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.result, row.expected) << row.name;
    }
    // The void entries write nothing through a null record.
    sceVideoOutModeSetAny_(nullptr, 32);
    // With no result to compare, this call and the one above pass by returning without a crash.
    sceVideoOutSetBufferAttribute(nullptr, PixelFormat::Unknown, 0, 0, 0, 0, 0);
}

TEST_F(Entries, EventIdsAndData) {
    // Several idents can share an id: 7 and 99 both give 1. Ident 0x10006 gives 0 just as 6 does,
    // and 5 is refused as unknown.
    const struct {
        u64 ident;
        s32 id;
    } rows[] = {{6, 0},  {7, 1},  {99, 1}, {89, 2}, {81, 8},  {88, 12},
                {0x10006, 0}, {5, ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT}};
    for (const auto& row : rows) {
        const OrbisKernelEvent ev{row.ident, OrbisKernelEvent::VideoOut, 0, 0, 0, nullptr};
        EXPECT_EQ(sceVideoOutGetEventId(&ev), row.id) << row.ident;
    }
    // Ident 6 is accepted in the table above, so here the filter alone causes the refusals.
    const OrbisKernelEvent other{6, OrbisKernelEvent::User, 0, 0, 0, nullptr};
    s64 data = 0;
    EXPECT_EQ(sceVideoOutGetEventId(&other), ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT);
    EXPECT_EQ(sceVideoOutGetEventData(&other, &data), ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT);
    EXPECT_EQ(sceVideoOutGetEventCount(&other), ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT);

    // The flip argument sits above bit 16: shifting 0xFFFF0000002A3FFF right by 16 leaves
    // 0xFFFF0000002A. A signed shift would fill the top bits with ones instead. The low 16 bits,
    // 0x3FFF, hold a count of 3 in bits 12 to 15 and the time below it.
    const OrbisKernelEvent flip{6, OrbisKernelEvent::VideoOut, 0, 0, 0xFFFF'0000'002A'3FFF,
                                nullptr};
    ASSERT_EQ(sceVideoOutGetEventData(&flip, &data), ORBIS_OK);
    EXPECT_EQ(data, 0xFFFF'0000'002Al) << "no sign extension, time and count dropped";
    EXPECT_EQ(sceVideoOutGetEventCount(&flip), 0);
}

// The port is not opened in this test; the entries called here accept handle 1 all the same.
TEST_F(Entries, ColourFlipRateAndOutputMode) {
    SceVideoOutColorSettings settings{};
    // Both limits belong to the allowed range; the next loop tries values just outside them.
    for (const float gamma : {0.1f, 2.0f}) {
        EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, gamma), ORBIS_OK) << gamma;
        EXPECT_EQ(settings.gamma, gamma);
    }
    for (const float gamma : {0.09f, 2.01f}) {
        EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, gamma),
                  ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE)
            << gamma;
    }
    settings.gamma = 1.5f;
    EXPECT_EQ(sceVideoOutAdjustColor(1, &settings), ORBIS_OK);
    // The adjusted gamma must reach the presenter's own setting, not merely be accepted.
    EXPECT_EQ(Vulkan::presenter->pp_settings.gamma.load(), 1.5f);

    // Starts with all bits set, so a capability of 0 must come from the call.
    SceVideoOutDeviceCapabilityInfo info{~u64{0}};
    EXPECT_EQ(sceVideoOutGetDeviceCapabilityInfo(1, &info), ORBIS_OK);
    EXPECT_EQ(info.capability, 0u);

    // One line is expected from three calls: repeating the rate prints nothing, and neither does
    // the refusal. The printed speed fits 60 / (rate + 1), so rate 1 gives 30 and rate 59 gives 1.
    const std::string printed = CaptureStdout([] {
        EXPECT_EQ(sceVideoOutSetFlipRate(1, 1), ORBIS_OK);
        EXPECT_EQ(sceVideoOutSetFlipRate(1, 1), ORBIS_OK);
        // A negative rate would divide by zero: refused, the rate kept.
        EXPECT_EQ(sceVideoOutSetFlipRate(1, -1), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    });
    EXPECT_EQ(printed, "VideoOut: game flip rate 1 (30 FPS)\n");
    // A rate past one frame a second is capped there (rate + 1 must not wrap).
    EXPECT_EQ(CaptureStdout([] { EXPECT_EQ(sceVideoOutSetFlipRate(1, INT32_MAX), ORBIS_OK); }),
              "VideoOut: game flip rate 59 (1 FPS)\n");

    Mode mode{};
    sceVideoOutModeSetAny_(&mode, sizeof(mode));
    EXPECT_EQ(mode.size, 32u);
    const auto* bytes = reinterpret_cast<const u8*>(&mode);
    // Starts at 4 to skip the size; the other 28 bytes must all be 0xFF.
    for (std::size_t i = 4; i < sizeof(mode); ++i) {
        EXPECT_EQ(bytes[i], 0xFF) << i;
    }
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, 32, 0), ORBIS_OK);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 1, &mode, nullptr, 32, 0),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(2, 0, &mode, nullptr, 32, 0),
              ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    // Only this field differs from the mode accepted above, so the refusal is due to it.
    mode.colorimetry = 3;
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, 32, 0),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutSetWindowModeMargins(1, 4, 5), ORBIS_OK);
}

TEST_F(Entries, FlipEventsAreAddedDeletedAndRemovedByClose) {
    const auto eq = NewQueue();
    // The queue object is looked up so that the test can ask it directly which events are
    // registered.
    const auto queue = Libraries::Kernel::GetEqueue(eq);
    const s16 filter = OrbisKernelEvent::VideoOut;
    EXPECT_EQ(sceVideoOutAddFlipEvent(eq, 2, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    // No queue was created under this handle.
    EXPECT_EQ(sceVideoOutAddFlipEvent(eq + 1, 1, nullptr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE);
    // Adding works although the port has not been opened yet. Ident 6 is the flip event and 7,
    // checked further down, the vblank event.
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, nullptr), ORBIS_OK);
    EXPECT_TRUE(queue->EventExists(6, filter));
    ASSERT_EQ(sceVideoOutDeleteFlipEvent(eq, 1), ORBIS_OK);
    EXPECT_FALSE(queue->EventExists(6, filter));
    // Deleting again changes nothing.
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(eq, 1), ORBIS_OK);

    ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, nullptr), ORBIS_OK);
    ASSERT_EQ(sceVideoOutAddVblankEvent(eq, 1, nullptr), ORBIS_OK);
    // Index -1 asks for a black frame, so no buffers need to be registered.
    ASSERT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 5), ORBIS_OK);
    // Without this wait the count could still be 0 at the close, and the checks for a reset status
    // would prove nothing.
    ASSERT_TRUE(WaitShown(1));
    ASSERT_EQ(sceVideoOutClose(1), ORBIS_OK);
    EXPECT_FALSE(queue->EventExists(6, filter));
    EXPECT_FALSE(queue->EventExists(7, filter));
    // The status can still be read after the close, and it is back at its starting values instead
    // of a count of 1 and argument 5.
    const FlipStatus status = Status();
    EXPECT_EQ(status.count, 0u);
    EXPECT_EQ(status.flip_arg, -1);
    // The fixture does not delete queues, so a test that creates one deletes it itself.
    EXPECT_EQ(Libraries::Kernel::sceKernelDeleteEqueue(eq), 0);
}

} // namespace
