/*
 * Checks that the descriptor types decode buffers, images and samplers from raw words. Each test
 * starts from zeroed words, writes numbers at absolute bit positions with SetBits, reinterprets
 * the words through FromWords and compares fields and getters. Plain fields must return the stored
 * number, while getters may translate it, and the expected values cover both.
 */
#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "video_core/amdgpu/resource.h"

namespace AmdGpu {
namespace {

// Copies the bytes instead of casting the pointer, which avoids aliasing trouble. The assertion
// stops the build if a descriptor's size differs from its word count.
template <typename T, size_t N>
T FromWords(const std::array<u32, N>& words) {
    static_assert(sizeof(T) == N * 4);
    T result;
    std::memcpy(&result, words.data(), sizeof(T));
    return result;
}

// Words are set bit by bit at the positions the hardware documents, so a
// misplaced field reads a wrong value.
template <size_t N>
void SetBits(std::array<u32, N>& words, u32 first_bit, u32 count, u64 value) {
    for (u32 i = 0; i < count; ++i) {
        const u32 bit = first_bit + i;
        if ((value >> i) & 1) {
            // Bits are only ever set, so the array must start at zero and ranges must not overlap.
            // A range may cross words: 0xAB12345678 at bit 0 puts 0x12345678 in word 0 and 0xAB in
            // the low byte of word 1.
            words[bit / 32] |= 1u << (bit % 32);
        }
    }
}

TEST(Descriptors, BufferFieldsAtTheirBits) {
    std::array<u32, 4> w{};
    // The value uses its 40th bit, so a field declared one bit too narrow would fail.
    SetBits(w, 0, 40, 0xAB'1234'5678ull);
    SetBits(w, 48, 14, 0x2345);
    SetBits(w, 63, 1, 1);
    SetBits(w, 64, 32, 0xDEADBEEF);
    SetBits(w, 96, 3, 4);  // Red
    SetBits(w, 99, 3, 5);  // Green
    SetBits(w, 102, 3, 6); // Blue
    SetBits(w, 105, 3, 7); // Alpha
    // The getters remap this pair: Uscaled reads back as Uint, and Format11_11_10 as
    // Format10_11_11.
    SetBits(w, 108, 3, 2); // Uscaled
    SetBits(w, 111, 4, 7); // Format11_11_10
    // Encoded sizes: 3 must read back as 16, and the 2 below as 32.
    SetBits(w, 115, 2, 3);
    SetBits(w, 117, 2, 2);
    SetBits(w, 119, 1, 1);
    SetBits(w, 126, 2, 0);
    const auto buffer = FromWords<Buffer>(w);
    EXPECT_EQ(buffer.base_address, 0xAB'1234'5678ull);
    EXPECT_EQ(buffer.stride, 0x2345u);
    EXPECT_EQ(buffer.swizzle_enable, 1u);
    EXPECT_EQ(buffer.num_records, 0xDEADBEEFu);
    EXPECT_EQ(buffer.GetElementSize(), 16u);
    EXPECT_EQ(buffer.GetIndexStride(), 32u);
    EXPECT_EQ(buffer.add_tid_enable, 1u);
    EXPECT_EQ(buffer.GetDataFmt(), DataFormat::Format10_11_11);
    EXPECT_EQ(buffer.GetNumberFmt(), NumberFormat::Uint);
    // Format11_11_10 exchanges the red and blue selectors.
    const CompMapping expected{CompSwizzle::Blue, CompSwizzle::Green, CompSwizzle::Red,
                               CompSwizzle::Alpha};
    EXPECT_EQ(buffer.DstSelect(), expected);
}

TEST(Descriptors, ImageFieldsAtTheirBits) {
    std::array<u32, 8> w{};
    SetBits(w, 0, 38, 0x23'4567'89ABull);
    SetBits(w, 52, 6, 1); // Format8
    SetBits(w, 58, 4, 9); // Srgb
    // Width and height are stored less one, so these describe 1920 by 1080; the fields return the
    // stored numbers.
    SetBits(w, 64, 14, 1919);
    SetBits(w, 78, 14, 1079);
    // Three selectors ask for alpha and must come back as red. The fourth is the constant one and
    // stays as it is.
    SetBits(w, 96, 3, 7);
    SetBits(w, 99, 3, 7);
    SetBits(w, 102, 3, 7);
    SetBits(w, 105, 3, 1);
    SetBits(w, 108, 4, 2);
    SetBits(w, 112, 4, 9);
    SetBits(w, 116, 5, 14);
    SetBits(w, 124, 4, 13); // Color2DArray
    SetBits(w, 128, 13, 5);
    SetBits(w, 141, 14, 2047);
    SetBits(w, 160, 13, 3);
    SetBits(w, 173, 13, 7);
    SetBits(w, 216, 1, 1);
    const auto image = FromWords<Image>(w);
    EXPECT_EQ(image.base_address, 0x23'4567'89ABull);
    EXPECT_EQ(image.width, 1919u);
    EXPECT_EQ(image.height, 1079u);
    EXPECT_EQ(image.base_level, 2u);
    EXPECT_EQ(image.last_level, 9u);
    EXPECT_EQ(image.tiling_index, 14u);
    EXPECT_EQ(image.depth, 5u);
    EXPECT_EQ(image.pitch, 2047u);
    EXPECT_EQ(image.base_array, 3u);
    EXPECT_EQ(image.last_array, 7u);
    EXPECT_EQ(image.alt_tile_mode, 1u);
    EXPECT_EQ(image.GetType(), ImageType::Color2DArray);
    EXPECT_EQ(image.GetViewType(false), ImageType::Color2D);
    EXPECT_EQ(image.GetViewType(true), ImageType::Color2DArray);
    EXPECT_EQ(image.GetNumberFmt(), NumberFormat::Srgb);
    // Single-channel formats read alpha from red.
    const CompMapping expected{CompSwizzle::Red, CompSwizzle::Red, CompSwizzle::Red,
                               CompSwizzle::One};
    EXPECT_EQ(image.DstSelect(), expected);
}

TEST(Descriptors, SamplerFieldsAtTheirBits) {
    std::array<u32, 4> w{};
    SetBits(w, 0, 3, 2);
    SetBits(w, 3, 3, 6);
    SetBits(w, 6, 3, 1);
    // The ratio is stored as a power of two: 3 gives 8.
    SetBits(w, 9, 3, 3);
    SetBits(w, 16, 3, 5);
    SetBits(w, 32, 12, 0xABC);
    // Positions from 64 on count from the sampler's second half.
    SetBits(w, 64 + 26, 2, 2);
    SetBits(w, 64 + 62, 2, 3);
    const auto sampler = FromWords<Sampler>(w);
    EXPECT_EQ(sampler.clamp_x, 2u);
    EXPECT_EQ(sampler.clamp_y, 6u);
    EXPECT_EQ(sampler.clamp_z, 1u);
    EXPECT_EQ(sampler.MaxAniso(), 8.0f);
    EXPECT_EQ(sampler.aniso_threshold, 5u);
    EXPECT_EQ(sampler.min_lod, 0xABCu);
    EXPECT_EQ(sampler.mip_filter, 2u);
    EXPECT_EQ(sampler.border_color_type, 3u);
}

// Passing false reduces a 2D array to a plain 2D view, but a cube must stay an array.
TEST(Descriptors, ViewTypeOfCubeIsArray) {
    std::array<u32, 8> w{};
    SetBits(w, 124, 4, 11);
    const auto image = FromWords<Image>(w);
    EXPECT_TRUE(image.IsCube());
    EXPECT_EQ(image.GetViewType(false), ImageType::Color2DArray);
}

} // namespace
} // namespace AmdGpu
