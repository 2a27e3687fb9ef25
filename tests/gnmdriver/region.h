#pragma once

// A sentinel-filled command region: what a writer leaves untouched keeps the
// sentinel, so golden tables show exactly which dwords were written.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.h"

namespace GnmTest {

inline constexpr u32 S = 0x5E5E5E5E;

struct WriterCase {
    const char* name;
    std::function<s64(u32*)> call;
    s64 result;
    std::vector<u32> dwords; // the whole region afterwards; S where untouched
};

inline void CheckWriterCases(const std::vector<WriterCase>& cases) {
    for (const WriterCase& row : cases) {
        std::vector<u32> region(row.dwords.size(), S);
        EXPECT_EQ(row.call(region.data()), row.result) << row.name;
        EXPECT_EQ(region, row.dwords) << row.name;
    }
}

// n untouched dwords.
inline std::vector<u32> Untouched(std::size_t n) {
    return std::vector<u32>(n, S);
}

} // namespace GnmTest
