// The numbered slots of the texture cache's images and views: ids taken and
// given back, and values that stay where they are while the store grows far
// past its first pages.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/slot_vector.h"

namespace {

using Store = Common::SlotVector<std::string>;

TEST(SlotVector, IdsAreReusedLastReleasedFirst) {
    Store store;
    EXPECT_EQ(store.insert("a"), 0u);
    EXPECT_EQ(store.insert("b"), 1u);
    EXPECT_EQ(store.insert("c"), 2u);
    store.erase(0);
    store.erase(2);
    EXPECT_FALSE(store.contains(0));
    EXPECT_FALSE(store.contains(2));
    EXPECT_EQ(store.insert("d"), 2u);
    EXPECT_EQ(store.insert("e"), 0u);
    EXPECT_EQ(store.insert("f"), 3u);
    EXPECT_EQ(store[0], "e");
    EXPECT_EQ(store[1], "b");
    EXPECT_EQ(store[2], "d");
    // Ids never handed out, beyond the made pages or beyond every page.
    EXPECT_FALSE(store.contains(4));
    EXPECT_FALSE(store.contains(Store::PageSlots * 3));
    EXPECT_FALSE(store.contains(Store::MaxSlots));
    EXPECT_FALSE(store.contains(~Store::Id{0}));
}

// 10,000 values: past the 2,048 the image store once reserved, over many pages.
TEST(SlotVector, ValuesStayWhereTheyAreAsTheStoreGrows) {
    Store store;
    const Store::Id first = store.insert(std::string(64, 'x'));
    std::string& held = store[first];
    const std::string* const where = &held;
    for (int i = 1; i < 10'000; ++i) {
        store.insert(std::to_string(i));
    }
    EXPECT_EQ(&store[first], where);
    EXPECT_EQ(held, std::string(64, 'x'));
    EXPECT_EQ(store[9'999], "9999");
}

} // namespace
