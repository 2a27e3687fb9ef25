/*
 * Checks the conversions from packed numbers to f32 against independent results. Half floats are
 * compared with a reference file over all 65536 patterns, the 11- and 10-bit floats with a formula
 * computed in double, and normalised integers with chosen rows. Comparisons are exact apart from
 * NaNs and one rounded decimal.
 */
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/number_utils.h"

namespace {

TEST(NumberUtilsTest, HalfFloatMatchesPythonForEveryValue) {
    std::ifstream in(HALF_REFERENCE, std::ios::binary);
    std::vector<u32> reference(65536);
    in.read(reinterpret_cast<char*>(reference.data()), 65536 * sizeof(u32));
    // A short file fails here as well as a missing one, because read sets the fail bit when it
    // gets fewer bytes than asked.
    ASSERT_TRUE(in) << HALF_REFERENCE;
    int mismatches = 0;
    for (u32 bits = 0; bits < 65536; ++bits) {
        const f32 ours = NumberUtils::Uf16ToF32(static_cast<u16>(bits));
        const f32 python = std::bit_cast<f32>(reference[bits]);
        // Python does not keep NaN payloads; NaN-ness and sign are what it shows.
        const bool same = std::isnan(python)
                              ? std::isnan(ours) && std::signbit(ours) == ((bits & 0x8000) != 0)
                              : std::bit_cast<u32>(ours) == reference[bits];
        // Every mismatch is counted, but only the first five are printed.
        if (!same && ++mismatches <= 5) {
            ADD_FAILURE() << std::hex << "half 0x" << bits << ": " << ours << " vs " << python;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The Vulkan definition of the unsigned 11- and 10-bit floats, in double.
double VulkanSmallFloat(u32 value, int mantissa_bits) {
    // The low bits are the mantissa and the five above them the exponent, with no sign bit. With 6
    // mantissa bits, 15 << 6 | 32 gives e = 15 and m = 32, so 1.5 * 2^0 = 1.5; value 1 has e = 0
    // and gives 1/64 * 2^-14.
    const u32 m = value & ((1u << mantissa_bits) - 1);
    const u32 e = value >> mantissa_bits;
    const double scale = 1u << mantissa_bits;
    if (e == 0) {
        return std::ldexp(m / scale, -14);
    }
    if (e == 31) {
        return m == 0 ? std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::quiet_NaN();
    }
    return std::ldexp(1.0 + m / scale, static_cast<int>(e) - 15);
}

TEST(NumberUtilsTest, PackedSmallFloatsMatchVulkanDefinition) {
    const struct {
        f32 (*convert)(u16);
        int mantissa_bits;
    } formats[] = {{NumberUtils::Uf11ToF32, 6}, {NumberUtils::Uf10ToF32, 5}};
    for (const auto& format : formats) {
        // Five exponent bits on top of the mantissa make 2048 or 1024 values, all tried.
        for (u32 value = 0; value < (1u << (format.mantissa_bits + 5)); ++value) {
            const f32 ours = format.convert(static_cast<u16>(value));
            const double expected = VulkanSmallFloat(value, format.mantissa_bits);
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(ours)) << format.mantissa_bits << ":" << value;
            } else {
                // Widening f32 to double loses nothing, so this equality is exact.
                EXPECT_EQ(static_cast<double>(ours), expected) << format.mantissa_bits << ":" << value;
            }
        }
    }
    // Exponent 31 keeps the mantissa as the NaN's low bits.
    EXPECT_EQ(std::bit_cast<u32>(NumberUtils::Uf11ToF32(31u << 6 | 5)), 0x7F800005u);
    EXPECT_EQ(NumberUtils::Uf11ToF32(15u << 6), 1.0f);
}

// Expected values multiply by the rounded reciprocal, as a direct division could differ in the
// last bit. The lowest signed value is not clamped: -128 gives about -1.0079.
TEST(NumberUtilsTest, NormalisedIntegersUseNearestFloatFactor) {
    const struct {
        f32 actual;
        f32 expected;
    } rows[] = {
        {NumberUtils::U2ToUnorm(3), 3 * (1.0f / 3.0f)},
        {NumberUtils::U2ToUnorm(1), 1.0f / 3.0f},
        {NumberUtils::S2ToSnorm(-2), -2.0f},
        {NumberUtils::U4ToUnorm(15), 1.0f},
        {NumberUtils::U5ToUnorm(31), 31 * (1.0f / 31.0f)},
        {NumberUtils::U6ToUnorm(63), 63 * (1.0f / 63.0f)},
        {NumberUtils::U8ToUnorm(255), 1.0f},
        {NumberUtils::U8ToUnorm(0), 0.0f},
        {NumberUtils::S8ToSnorm(127), 1.0f},
        {NumberUtils::S8ToSnorm(-128), -128 * (1.0f / 127.0f)},
        // Ten-bit values are not masked.
        {NumberUtils::U10ToUnorm(2046), 2046 * (1.0f / 1023.0f)},
        {NumberUtils::S10ToSnorm(-512), -512 * (1.0f / 511.0f)},
        {NumberUtils::U16ToUnorm(65535), 1.0f},
        {NumberUtils::S16ToSnorm(-32768), -32768 * (1.0f / 32767.0f)},
    };
    for (const auto& row : rows) {
        // The pointer difference is the row's index, printed on failure.
        EXPECT_EQ(row.actual, row.expected) << &row - rows;
    }
    EXPECT_NEAR(NumberUtils::S8ToSnorm(-128), -1.0079, 1e-4);
    EXPECT_EQ(NumberUtils::U8ToUnorm(255), 1.0f);
}

} // namespace
