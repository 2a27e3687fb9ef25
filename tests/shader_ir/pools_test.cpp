#include <cstdint>

#include <malloc.h>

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

// Bytes the allocator has handed out, small blocks and mapped ones; under a
// sanitizer, whose allocator replaces malloc's, its runtime's own count (GCC
// ships no header declaring it).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();

long long HeapInUse() {
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
}
#else
long long HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}
#endif

// A pool that never creates an object holds no chunk: the pipeline cache
// keeps pools that a warm-up from disk records never fills.
TEST(ObjectPoolChunks, FirstChunkComesWithFirstObject) {
    constexpr size_t ChunkObjects = 1 << 20; // 8 MB of 8-byte objects
    constexpr long long ChunkBytes = ChunkObjects * sizeof(std::uint64_t);
    const long long before = HeapInUse();
    Common::ObjectPool<std::uint64_t> pool{ChunkObjects};
    pool.ReleaseContents();
    EXPECT_LT(HeapInUse() - before, ChunkBytes / 8);
    EXPECT_EQ(*pool.Create(std::uint64_t{7}), 7u);
    EXPECT_GE(HeapInUse() - before, ChunkBytes);
}

} // namespace
