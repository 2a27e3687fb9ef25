#include <gtest/gtest.h>

#include "common/object_pool.h"

namespace {

struct Counted {
    explicit Counted(int& live_) : live{live_} {
        ++live;
    }
    ~Counted() {
        --live;
    }
    int& live;
};

// Releasing destroys every object; the pool stays usable and a pool that
// outgrew a full first chunk serves the same load again.
TEST(ObjectPoolRelease, DestroysAllAndStaysUsable) {
    struct Case {
        int objects;
    };
    for (const Case c : {Case{0}, Case{3}, Case{4}, Case{11}}) {
        SCOPED_TRACE(c.objects);
        int live = 0;
        Common::ObjectPool<Counted> pool{4};
        for (int round = 0; round < 3; ++round) {
            std::vector<Counted*> objects;
            for (int i = 0; i < c.objects; ++i) {
                objects.push_back(pool.Create(live));
            }
            EXPECT_EQ(live, c.objects);
            for (Counted* object : objects) {
                EXPECT_EQ(&object->live, &live);
            }
            pool.ReleaseContents();
            EXPECT_EQ(live, 0);
        }
        pool.Create(live);
        EXPECT_EQ(live, 1);
    }
}

} // namespace
