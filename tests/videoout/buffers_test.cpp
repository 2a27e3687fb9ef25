/*
 * Tests how display buffers are registered on an open video-out port: which bad requests are
 * refused, in what order and with which log line, and how slots, groups and labels are taken and
 * given back. The fixture opens the port and keeps a table of made-up addresses, which its helper
 * hands to the driver. Results and captured log lines are compared row by row, while state the
 * entries do not return is read from the recording presenter or the port. Within a test the steps
 * build on each other, so their order matters.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "fixture.h"

namespace {

using namespace VideoOutTest;

class Buffers : public Driver {
protected:
    // The base set-up has to run first, because it creates the driver that the open call reaches.
    void SetUp() override {
        Driver::SetUp();
        ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            // Entries lie 0x400000 apart, so entry 2 is 0x10800000. The tests use them only as
            // distinct values to compare.
            addresses[i] = reinterpret_cast<void*>(0x1000'0000 + i * 0x40'0000);
        }
    }
    // The table is passed from its first entry whatever start is: Register(4, 4, attr) puts
    // entries 0 to 3 into slots 4 to 7. The result is the group number or an error code. A count
    // above 16 goes past the table, so it suits only calls refused before the addresses are read.
    s32 Register(s32 start, s32 count, const BufferAttribute& attr) {
        return sceVideoOutRegisterBuffers(1, start, addresses.data(), count, &attr);
    }
    std::array<void*, 16> addresses{};
};

TEST_F(Buffers, SetAttributeZeroesTheReservedFields) {
    BufferAttribute attr;
    // A non-zero fill makes a field the call forgot to write show up in the checks below.
    std::memset(&attr, 0xCD, sizeof(attr));
    sceVideoOutSetBufferAttribute(&attr, static_cast<PixelFormat>(0x12345678), 1, 0, 1280, 720,
                                  1280);
    EXPECT_EQ(attr.option, 0u);
    EXPECT_EQ(attr.reserved0, 0u);
    EXPECT_EQ(attr.reserved1, 0u);
    EXPECT_EQ(attr.pitch_in_pixel, 1280u);
    EXPECT_EQ(GetPixelFormatString(attr.pixel_format), "Unknown");
    EXPECT_EQ(GetPixelFormatString(PixelFormat::A16R16G16B16Float), "A16R16G16B16Float");
}

TEST_F(Buffers, RefusedRegistrationsInCheckOrder) {
    // Starts from an attribute that passes and changes it, so that a row fails only through what
    // it names.
    const auto with = [](auto change) {
        BufferAttribute attr = Attribute();
        change(attr);
        return attr;
    };
    // The first three rows probe the limit of 16 slots: 10 + 7 is 17, a count of -1 is logged as
    // unsigned 4294967295, and start 17 is refused even with nothing to register.
    const struct {
        const char* name;
        s32 start;
        s32 count;
        BufferAttribute attr;
        s32 expected;
        const char* line;
    } rows[] = {
        {"10 + 7", 10, 7, Attribute(), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE,
         "<Error> Attempted to register too many buffers startIndex = 10, bufferNum = 7"},
        {"negative count", 0, -1, Attribute(), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE,
         "<Error> Attempted to register too many buffers startIndex = 0, bufferNum = 4294967295"},
        {"start 17", 17, 0, Attribute(), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE,
         "<Error> Attempted to register too many buffers startIndex = 17, bufferNum = 0"},
        {"reserved1", 0, 1, with([](auto& a) { a.reserved1 = 1; }),
         ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE, "<Error> Invalid reserved members"},
        {"aspect", 0, 1, with([](auto& a) { a.aspect_ratio = 1; }),
         ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO, "<Error> Invalid aspect ratio = 1"},
        {"pitch", 0, 1, Attribute(1921, 1080, 1920), ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH,
         "<Error> Buffer width 1921 is larger than pitch 1920"},
        {"tiling", 0, 1, with([](auto& a) { a.tiling_mode = static_cast<TilingMode>(2); }),
         ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE, "<Error> Invalid tilingMode = 2"},
        {"aspect before pitch", 0, 1, with([](auto& a) {
             // Two faults at once: the aspect ratio is wrong and width 4000 exceeds the default
             // pitch of 1280. Only the aspect error may appear, which fixes the order of the two
             // checks.
             a.aspect_ratio = 1;
             a.width = 4000;
         }),
         ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO, "<Error> Invalid aspect ratio = 1"},
    };
    for (const auto& row : rows) {
        s32 result = 0;
        const auto lines =
            CaptureLogLines([&] { result = Register(row.start, row.count, row.attr); });
        EXPECT_EQ(result, row.expected) << row.name;
        // Comparing the whole list also catches a second message after the first refusal.
        EXPECT_EQ(lines, std::vector<std::string>{row.line}) << row.name;
    }
    // Nothing was taken by the refusals.
    EXPECT_EQ(CaptureLogLines([&] { EXPECT_EQ(Register(16, 0, Attribute()), 0) << "16 + 0"; }),
              std::vector<std::string>{});
    // Handle 2 is wrong as well, but the null attribute is reported first.
    EXPECT_EQ(CaptureLogLines([&] {
                  EXPECT_EQ(sceVideoOutRegisterBuffers(2, 0, addresses.data(), 1, nullptr),
                            ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
              }),
              std::vector<std::string>{"<Error> Addresses are null"});
    // The close comes last because the steps above need the open port. The arguments that follow
    // are otherwise valid, leaving the handle as the only reason to refuse.
    sceVideoOutClose(1);
    EXPECT_EQ(CaptureLogLines([&] {
                  EXPECT_EQ(Register(0, 1, Attribute()), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
              }),
              std::vector<std::string>{"<Error> Invalid handle = 1"});
}

TEST_F(Buffers, SlotsGroupsAndLabels) {
    u64 labels_address = 0;
    ASSERT_EQ(sceVideoOutGetBufferLabelAddress(1, &labels_address), 16);
    auto* labels = reinterpret_cast<u64*>(labels_address);
    // Marks each label, so that the zeroes found after the registration must have been written by
    // it.
    for (u32 i = 0; i < 16; ++i) {
        labels[i] = 7;
    }
    BufferAttribute attr = Attribute();
    // The unusual format is accepted and serves as a marker when the presenter's record is
    // searched below.
    attr.pixel_format = PixelFormat::Unknown;
    ASSERT_EQ(Register(0, 16, attr), 0);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(labels[i], 0u) << i;
    }
    // An occupied slot is refused without a line.
    EXPECT_EQ(CaptureLogLines([&] {
                  EXPECT_EQ(Register(0, 1, Attribute()), ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED);
              }),
              std::vector<std::string>{});
    const auto registered = TestSupport::Recording().Registered();
    for (const void* address : addresses) {
        const u64 a = reinterpret_cast<u64>(address);
        EXPECT_TRUE(Vulkan::FrameCapture::IsDisplayBuffer(a));
        // Searched by address, so the test does not depend on the order in which buffers were
        // recorded.
        const auto buffer = std::find_if(registered.begin(), registered.end(),
                                         [a](const auto& b) { return b.address == a; });
        ASSERT_NE(buffer, registered.end());
        EXPECT_EQ(buffer->attribute.pixel_format, PixelFormat::Unknown);
    }

    EXPECT_EQ(CaptureLogLines([] {
                  // Group 1 is a possible number that is not in use yet; 4 and -1 lie outside 0 to
                  // 3. All three get the same error.
                  for (const s32 group : {4, 1, -1}) {
                      EXPECT_EQ(sceVideoOutUnregisterBuffers(1, group),
                                ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE)
                          << group;
                  }
              }),
              (std::vector<std::string>{"<Error> Invalid attribute index 4",
                                        "<Error> Invalid attribute index 1",
                                        "<Error> Invalid attribute index -1"}));
    ASSERT_EQ(sceVideoOutUnregisterBuffers(1, 0), ORBIS_OK);
    // Slots and group are free again; the fifth group finds no room.
    EXPECT_EQ(Register(0, 4, Attribute()), 0);
    // Four groups of four slots use up both the 16 slots and the group numbers 0 to 3.
    EXPECT_EQ(Register(4, 4, Attribute()), 1);
    EXPECT_EQ(Register(8, 4, Attribute()), 2);
    EXPECT_EQ(Register(12, 4, Attribute()), 3);
    EXPECT_EQ(CaptureLogLines([&] {
                  // Start, count and pitch are all wrong too, so this error shows that the search
                  // for a free group comes before those checks.
                  EXPECT_EQ(Register(20, 99, Attribute(5, 5, 1)),
                            ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT);
              }),
              std::vector<std::string>{});

    BufferAttribute reserved = Attribute();
    reserved.reserved0 = 1;
    const BufferAttribute narrow = Attribute(1921, 1080, 1920);
    // The accepted change must stay first. Group 1 was registered with the default format, so
    // finding Unknown there at the end proves that this row took effect and that the later
    // refusals did not undo it.
    const struct {
        s32 group;
        const BufferAttribute* attr;
        s32 expected;
        std::vector<std::string> lines;
    } changes[] = {
        {1, &attr, ORBIS_OK, {}},
        {4, &attr, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE, {"<Error> Invalid attribute index 4"}},
        {1, nullptr, ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS, {}},
        {1, &reserved, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE, {"<Error> Invalid reserved members"}},
        {1,
         &narrow,
         ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH,
         {"<Error> Buffer width 1921 is larger than pitch 1920"}},
    };
    for (const auto& row : changes) {
        s32 result = 0;
        const auto lines = CaptureLogLines(
            [&] { result = sceVideoOutSubmitChangeBufferAttribute(1, row.group, row.attr); });
        EXPECT_EQ(result, row.expected) << row.group;
        EXPECT_EQ(lines, row.lines) << row.group;
    }
    // The refused changes left the accepted one in place.
    EXPECT_EQ(driver->GetPort(1)->groups[1].attrib.pixel_format, PixelFormat::Unknown);
}

} // namespace
