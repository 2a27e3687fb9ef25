#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "fixture.h"

namespace {

using namespace VideoOutTest;

class Buffers : public Driver {
protected:
    void SetUp() override {
        Driver::SetUp();
        ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            addresses[i] = reinterpret_cast<void*>(0x1000'0000 + i * 0x40'0000);
        }
    }
    s32 Register(s32 start, s32 count, const BufferAttribute& attr) {
        return sceVideoOutRegisterBuffers(1, start, addresses.data(), count, &attr);
    }
    std::array<void*, 16> addresses{};
};

TEST_F(Buffers, SetAttributeZeroesTheReservedFields) {
    BufferAttribute attr;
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
    const auto with = [](auto change) {
        BufferAttribute attr = Attribute();
        change(attr);
        return attr;
    };
    const struct {
        const char* name;
        s32 start;
        s32 count;
        BufferAttribute attr;
        s32 expected;
    } rows[] = {
        {"10 + 7", 10, 7, Attribute(), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {"negative count", 0, -1, Attribute(), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {"start 17", 17, 0, Attribute(), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {"reserved1", 0, 1, with([](auto& a) { a.reserved1 = 1; }),
         ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {"aspect", 0, 1, with([](auto& a) { a.aspect_ratio = 1; }),
         ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO},
        {"pitch", 0, 1, Attribute(1921, 1080, 1920), ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH},
        {"tiling", 0, 1, with([](auto& a) { a.tiling_mode = static_cast<TilingMode>(2); }),
         ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE},
        {"aspect before pitch", 0, 1, with([](auto& a) {
             a.aspect_ratio = 1;
             a.width = 4000;
         }),
         ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Register(row.start, row.count, row.attr), row.expected) << row.name;
    }
    // Nothing was taken by the refusals.
    EXPECT_EQ(Register(16, 0, Attribute()), 0) << "16 + 0";
    EXPECT_EQ(sceVideoOutRegisterBuffers(2, 0, addresses.data(), 1, nullptr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
    sceVideoOutClose(1);
    EXPECT_EQ(Register(0, 1, Attribute()), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
}

TEST_F(Buffers, SlotsGroupsAndLabels) {
    u64 labels_address = 0;
    ASSERT_EQ(sceVideoOutGetBufferLabelAddress(1, &labels_address), 16);
    auto* labels = reinterpret_cast<u64*>(labels_address);
    for (u32 i = 0; i < 16; ++i) {
        labels[i] = 7;
    }
    BufferAttribute attr = Attribute();
    attr.pixel_format = PixelFormat::Unknown;
    ASSERT_EQ(Register(0, 16, attr), 0);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(labels[i], 0u) << i;
    }
    EXPECT_EQ(Register(0, 1, Attribute()), ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED);
    const auto images = VideoCore::GetTextureCache().Images();
    const auto display = Vulkan::FrameCapture::DisplayBuffers();
    for (const void* address : addresses) {
        const u64 a = reinterpret_cast<u64>(address);
        EXPECT_NE(std::find(display.begin(), display.end(), a), display.end());
        const auto image = std::find_if(images.begin(), images.end(),
                                        [a](const auto& i) { return i.info.address == a; });
        ASSERT_NE(image, images.end());
        EXPECT_TRUE(image->vo_surface);
        EXPECT_GE(image->touches, 1u);
    }

    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, 4), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, 1), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, -1), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    ASSERT_EQ(sceVideoOutUnregisterBuffers(1, 0), ORBIS_OK);
    // Slots and group are free again; the fifth group finds no room.
    EXPECT_EQ(Register(0, 4, Attribute()), 0);
    EXPECT_EQ(Register(4, 4, Attribute()), 1);
    EXPECT_EQ(Register(8, 4, Attribute()), 2);
    EXPECT_EQ(Register(12, 4, Attribute()), 3);
    EXPECT_EQ(Register(20, 99, Attribute(5, 5, 1)), ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT);

    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 1, &attr), ORBIS_OK);
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 4, &attr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 1, nullptr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
}

} // namespace
