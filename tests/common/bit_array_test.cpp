// Run queries of the page-bit arrays: first and last runs, the run iterator
// and range edits across word boundaries.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/bit_array.h"

namespace {

using Bits = Common::BitArray<1024>;
using Runs = std::vector<std::pair<size_t, size_t>>;

// Each pair is a half-open run, so {5, 6} sets bit 5 alone.
Bits FromRuns(const Runs& runs) {
    Bits bits;
    for (const auto& [start, end] : runs) {
        bits.SetRange(start, end);
    }
    return bits;
}

TEST(BitArrayTest, RunsAreFoundInAddressOrder) {
    const struct {
        const char* name;
        Runs runs;
        std::pair<size_t, size_t> last;
    } rows[] = {
        {"empty", {}, {0, 0}},
        {"one bit", {{5, 6}}, {5, 6}},
        {"two runs across a word edge", {{0, 10}, {60, 70}}, {60, 70}},
        {"to the last bit", {{3, 4}, {128, 1024}}, {128, 1024}},
        {"every word full", {{0, 1024}}, {0, 1024}},
        {"runs ending on word edges", {{64, 128}, {192, 256}}, {192, 256}},
    };
    for (const auto& row : rows) {
        const Bits bits = FromRuns(row.runs);
        Runs found;
        for (const auto& run : bits) {
            found.push_back(run);
        }
        // Iterating must give back the very runs that were set, in rising order, with a run over a
        // word edge such as 60 to 70 unsplit.
        EXPECT_EQ(found, row.runs) << row.name;
        // With no bit set, FirstRange gives the array's size twice, while LastRange gives {0, 0}.
        EXPECT_EQ(bits.FirstRange(),
                  row.runs.empty() ? std::make_pair(size_t{1024}, size_t{1024}) : row.runs[0])
            << row.name;
        EXPECT_EQ(bits.LastRange(), row.last) << row.name;
        EXPECT_EQ(bits.Any(), !row.runs.empty()) << row.name;
    }
}

TEST(BitArrayTest, RangeEditsAndQueriesStayInsideTheirBounds) {
    Bits bits;
    bits.Fill();
    // Clears bits 63 to 128, which is 66 bits: the last of one word, a whole word and the first of
    // the next.
    bits.UnsetRange(63, 129);
    // A search that starts inside a run reports it from the starting bit, not from its real
    // beginning at 0.
    EXPECT_EQ(bits.FirstRangeFrom(10), std::make_pair(size_t{10}, size_t{63}));
    EXPECT_EQ(bits.FirstRangeFrom(63), std::make_pair(size_t{129}, size_t{1024}));
    EXPECT_FALSE(bits.AnyInRange(63, 129));
    EXPECT_TRUE(bits.AnyInRange(62, 129));
    // The end is exclusive, so 130 is the first end that takes in the set bit 129.
    EXPECT_TRUE(bits.AnyInRange(63, 130));
    EXPECT_EQ(bits.Count(), 1024u - 66u);
    const Bits inverse = ~bits;
    EXPECT_EQ((inverse | bits).Count(), 1024u);
    EXPECT_TRUE((inverse & bits).None());
    EXPECT_EQ(inverse ^ bits, ~Bits{});
}

} // namespace
