// Fast-clear colours of colour targets against values computed in Python from
// the formats' definitions (clear_values.py).

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {
namespace {

// One row of the reference table. The expected values are raw 32-bit patterns, so a float
// component of 1.0 is written as 0x3F800000. The error flag tells whether the conversion must log
// an "Unsupported" message.
struct ClearCase {
    u32 format;
    u32 number_type;
    u32 comp_swap;
    u32 c0;
    u32 c1;
    u32 expected[4];
    bool error;
};

// The included rows fill the members by position, so the order of the struct's members must match
// the generated table.
constexpr ClearCase kClearCases[] = {
#include "clear_values.h"
};

// Starts from a zeroed register block, so fields that a case does not name cannot vary between
// rows.
AmdGpu::ColorBuffer Target(const ClearCase& c) {
    AmdGpu::ColorBuffer buffer{};
    buffer.info.format = c.format;
    buffer.info.number_type = c.number_type;
    buffer.info.comp_swap = c.comp_swap;
    buffer.clear_word0 = c.c0;
    buffer.clear_word1 = c.c1;
    return buffer;
}

TEST(LiverpoolToVKClear, ClearColoursAgreeWithTheReference) {
    for (const ClearCase& c : kClearCases) {
        // Captured afresh for each row, so a message is tied to the case that caused it.
        testing::internal::CaptureStderr();
        const vk::ClearColorValue value = ColorBufferClearValue(Target(c));
        const std::string err = testing::internal::GetCapturedStderr();
        // Compares bits through the integer view whatever the component type is, so even a
        // rounding difference in the last bit fails.
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(value.uint32[i], c.expected[i])
                << "format " << c.format << " number " << c.number_type << " c0 " << std::hex
                << c.c0 << " component " << i;
        }
        // Checks both ways: a missing error fails as well as an unexpected one.
        EXPECT_EQ(err.find("Unsupported") != std::string::npos, c.error)
            << "format " << c.format << ": " << err;
    }
}

TEST(LiverpoolToVKClear, ErrorsNameTheFormatAndNumberType) {
    // Returns only the log; the clear words stay zero and the colour is dropped, as the message
    // depends on the format and number type.
    const auto error_of = [](u32 format, u32 number_type) {
        AmdGpu::ColorBuffer buffer{};
        buffer.info.format = format;
        buffer.info.number_type = number_type;
        testing::internal::CaptureStderr();
        ColorBufferClearValue(buffer);
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_NE(error_of(10, 2).find("Unsupported number type Uscaled for format Format8_8_8_8"),
              std::string::npos);
    EXPECT_NE(error_of(20, 0).find("Unsupported color buffer format: Format8_24"),
              std::string::npos);
    // A format value without an enumerator prints its number.
    EXPECT_NE(error_of(27, 0).find("Unsupported color buffer format: 27"), std::string::npos);
}

} // namespace
} // namespace Vulkan::LiverpoolToVK
