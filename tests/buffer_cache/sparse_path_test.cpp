// The sparse path through a recording fake of its device calls (lavapipe has
// no sparse binding): arenas over 4 GiB pages and their merging, residency
// from 64 MiB chunks with the spare ahead, binds queued per arena and handed
// to the next submission, and page-table entries read back from the device.

#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "cache_parts.h"
#include "video_core/buffer_cache/buffer_cache.h"

namespace {

using VideoCore::Buffer;
using VideoCore::BufferCache;
using VideoCore::MemoryType;

// The fake reports this as its sparse alignment, and the cache takes it as its block size. Block
// numbers in the tests times this value give byte offsets.
constexpr u64 kBlock = 65536;
constexpr u64 kPage = u64{1} << 32;
constexpr u64 kMiB = u64{1} << 20;

// One bind taken out of the nested bind info and copied by value, so a test can inspect it after
// the call that passed the pointers has returned.
struct RecordedBind {
    vk::Buffer arena;
    u64 resource_offset;
    u64 size;
    VkDeviceMemory memory;
    u64 memory_offset;
};

// Stands in for the sparse device calls. It hands out numbered memory handles and records what was
// allocated, bound and signalled, while the arenas' device addresses still come from real buffers.
class RecordingSparse final : public VideoCore::SparseDevice {
public:
    explicit RecordingSparse(const Vulkan::Instance& instance_) : instance{instance_} {}

    vk::MemoryRequirements Requirements(const vk::BufferCreateInfo& info) override {
        EXPECT_TRUE(info.flags & vk::BufferCreateFlagBits::eSparseResidency);
        // The mask has one bit set for each memory type of the instance, so no type is ruled out;
        // with 3 types it is 0b111.
        return {info.size, kBlock, (1u << instance.GetMemoryProperties().memoryTypeCount) - 1};
    }
    // A small real buffer that claims the arena's place and size: only its
    // device address and handle are used on this path.
    std::unique_ptr<Buffer> CreateArena(u64 cpu_addr, u64 size) override {
        auto arena = std::make_unique<Buffer>(instance, 0, kBlock, MemoryType::DeviceLocal);
        arena->cpu_addr = cpu_addr;
        // Overwritten after construction, so the arena reports the requested size, for example 8
        // GiB, while only 64 KiB really exist.
        arena->size_bytes = size;
        return arena;
    }
    vk::DeviceMemory Allocate(u64 size, u32) override {
        // The spare chunk is allocated behind a future, so this can run at the same time as the
        // test's own thread.
        std::scoped_lock lock{mutex};
        allocations.push_back(size);
        // The handle is the number of allocations so far. The first chunk is therefore Memory(1),
        // which lets a recorded bind be traced to its chunk.
        return vk::DeviceMemory{reinterpret_cast<VkDeviceMemory>(allocations.size())};
    }
    // The handles are plain numbers with nothing behind them, so there is nothing to release.
    void Free(vk::DeviceMemory) override {}
    vk::Result BindSparse(const vk::BindSparseInfo& info) override {
        // Relies on the timeline info being first in the pNext chain and holding at least one
        // signal value. That value is kept so a test can match it with the tick the submission
        // waits for.
        const auto* timeline = static_cast<const vk::TimelineSemaphoreSubmitInfo*>(info.pNext);
        signals.push_back(timeline->pSignalSemaphoreValues[0]);
        for (u32 i = 0; i < info.bufferBindCount; ++i) {
            const vk::SparseBufferMemoryBindInfo& buffer = info.pBufferBinds[i];
            for (u32 j = 0; j < buffer.bindCount; ++j) {
                const vk::SparseMemoryBind& bind = buffer.pBinds[j];
                binds.push_back({buffer.buffer, bind.resourceOffset, bind.size, bind.memory,
                                 bind.memoryOffset});
            }
        }
        return result;
    }

    // Returns a copy made under the lock, so the caller can compare it while a spare allocation
    // may still be adding to the list.
    std::vector<u64> Allocations() {
        std::scoped_lock lock{mutex};
        return allocations;
    }

    const Vulkan::Instance& instance;
    // Guards the allocations list; binds and signals are written without it.
    std::mutex mutex;
    std::vector<u64> allocations;
    std::vector<RecordedBind> binds;
    std::vector<u64> signals;
    // What BindSparse answers after recording the binds; a test changes it to make a bind fail.
    vk::Result result = vk::Result::eSuccess;
};

VkDeviceMemory Memory(u64 id) {
    return reinterpret_cast<VkDeviceMemory>(id);
}

class SparsePathTest : public testing::Test, protected BufferCacheSupport::CacheParts {
protected:
    // Ownership goes to the cache's constructor, so fake is only a borrowed pointer for looking at
    // the records.
    std::unique_ptr<RecordingSparse> MakeDevice() {
        auto device = std::make_unique<RecordingSparse>(instance);
        fake = device.get();
        return device;
    }
    // This body runs before the members are destroyed. A spare allocation still in flight calls
    // into the fake device, so it has to end before the cache goes away.
    ~SparsePathTest() override {
        scheduler.Finish();
        if (cache->spare_residency.valid()) {
            cache->spare_residency.wait();
        }
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Hands the pending binds to a submission and runs its bind callback.
    Vulkan::SubmitInfo Submit() {
        // Starts from an empty submission, so the waits and callbacks in it come from this call
        // alone. It is returned for tests to check its wait ticks.
        Vulkan::SubmitInfo info{};
        cache->SubmitPendingArenaBinds(info);
        for (auto& callback : info.before_submit) {
            callback();
        }
        return info;
    }

    // Reads count page-table entries from the device, starting at entry first. Entries are 8 bytes
    // wide, so entry 9 lies at byte 72.
    std::vector<u64> PageTable(u64 first, u64 count) {
        Buffer host{instance, 0, count * 8, MemoryType::HostCached};
        const vk::BufferCopy copy{first * 8, 0, count * 8};
        runtime.CopyBuffer(&cache->PageTable(), &host, std::span{&copy, 1});
        // The copy must have finished on the device before the mapping is invalidated and read, or
        // the entries could be stale.
        scheduler.Finish();
        host.Invalidate(0, count * 8);
        std::vector<u64> entries(count);
        std::memcpy(entries.data(), host.mapped_data.data(), count * 8);
        return entries;
    }

    // Must stay declared before cache. MakeDevice sets it while cache is being initialised, and a
    // later declaration would reset it to null afterwards.
    RecordingSparse* fake = nullptr;
    // The two caches refer to each other; neither uses the other while being built.
    std::unique_ptr<BufferCache> cache = std::make_unique<BufferCache>(
        instance, scheduler, runtime, nullptr, texture_cache, page_manager, MakeDevice());
    // Declared after cache because its constructor takes *cache. The cache was given a reference
    // to this member before it existed, which is allowed as long as it is only stored.
    VideoCore::TextureCache texture_cache{instance, scheduler, runtime, nullptr, *cache,
                                          page_manager};
};

TEST_F(SparsePathTest, ConstructionTakesTheBlockSizeFromTheSparseAlignment) {
    EXPECT_FALSE(cache->IsDense());
    EXPECT_EQ(cache->block_size, kBlock);
    // A 4 GiB page holds 65536 blocks of 64 KiB, which is 1 << 16.
    EXPECT_EQ(cache->blocks_per_arena_page_shift, 16u);
    // In these rows the block is the alignment with a floor of 16384: 0 and 4096 are raised to it,
    // while 3 << 13 = 24576 is kept although it is not a power of two.
    const struct {
        u64 alignment;
        u64 block;
    } rows[] = {{65536, 65536}, {4096, 16384}, {16384, 16384}, {0, 16384}, {3 << 13, 24576}};
    for (const auto& row : rows) {
        EXPECT_EQ(BufferCache::SparseBlockSize(row.alignment), row.block) << row.alignment;
    }
}

TEST_F(SparsePathTest, ArenasCoverPagesAndMergeWithTheirBindings) {
    const u64 per_page = kPage / kBlock;
    // Two pages without arenas: one 8 GiB arena from the first page's start.
    const u64 p = 3;
    // Both block arguments are inclusive. The request is the last block of page 3 and the first of
    // page 4, so it touches two pages with just two blocks.
    const Buffer* both = cache->GetArena(p * per_page + per_page - 1, (p + 1) * per_page);
    EXPECT_EQ(both->cpu_addr, p * kPage);
    EXPECT_EQ(both->SizeBytes(), 2 * kPage);
    EXPECT_EQ(cache->GetArena((p + 1) * per_page + 5, (p + 1) * per_page + 6), both);

    // Pages q and q + 1 with arenas of their own, then a request over both.
    const u64 q = 7;
    const Buffer* a = cache->GetArena(q * per_page, q * per_page);
    // Two blocks become resident here and one in the next page. They are carved in order from the
    // same chunk, so they get memory offsets 0 and 2 * kBlock.
    cache->EnsureResident(a, q * per_page + 1, q * per_page + 2, false);
    const Buffer* b = cache->GetArena((q + 1) * per_page, (q + 1) * per_page);
    cache->EnsureResident(b, (q + 1) * per_page, (q + 1) * per_page, false);
    Submit();
    // Drops the binds of the two original arenas, so that only those caused by the merge are
    // counted below.
    fake->binds.clear();
    const Buffer* merged = cache->GetArena(q * per_page + per_page - 1, (q + 1) * per_page);
    EXPECT_NE(merged, a);
    EXPECT_NE(merged, b);
    EXPECT_EQ(merged->cpu_addr, q * kPage);
    EXPECT_EQ(merged->SizeBytes(), 2 * kPage);
    EXPECT_EQ(cache->address_space[q], merged);
    EXPECT_EQ(cache->address_space[q + 1], merged);
    // Merging keeps the replaced arenas in the list: both, a, b and merged make four.
    EXPECT_EQ(cache->arenas.size(), 4u);
    Submit();
    // The resident blocks, bound again at the same memory offsets.
    ASSERT_EQ(fake->binds.size(), 2u);
    EXPECT_EQ(fake->binds[0].arena, merged->Handle());
    EXPECT_EQ(fake->binds[0].resource_offset, kBlock);
    EXPECT_EQ(fake->binds[0].size, 2 * kBlock);
    EXPECT_EQ(fake->binds[0].memory, Memory(1));
    EXPECT_EQ(fake->binds[0].memory_offset, 0u);
    // Page q + 1 begins 4 GiB into the merged arena, so its first block moves from offset 0 to
    // kPage while its memory offset stays the same.
    EXPECT_EQ(fake->binds[1].resource_offset, kPage);
    EXPECT_EQ(fake->binds[1].size, kBlock);
    EXPECT_EQ(fake->binds[1].memory_offset, 2 * kBlock);
}

TEST_F(SparsePathTest, MissingBlocksShareOneAllocationAndTheirEntriesAreWritten) {
    const Buffer* arena = cache->GetArena(10, 20);
    cache->EnsureResident(arena, 12, 14, false);
    Submit();
    fake->binds.clear();
    // Blocks 12 to 14 are already resident, so 10 to 11 and 15 to 20 are missing. Their 2 + 6
    // blocks come from one piece of memory starting at block 3 of the chunk, and the second run
    // starts at 3 + 2 = 5.
    cache->EnsureResident(arena, 10, 20, false);
    // Both requests came from the first 64 MiB chunk.
    EXPECT_EQ(fake->Allocations(), std::vector<u64>{64 * kMiB});
    const Vulkan::SubmitInfo info = Submit();
    ASSERT_EQ(fake->binds.size(), 2u);
    EXPECT_EQ(fake->binds[0].resource_offset, 10 * kBlock);
    EXPECT_EQ(fake->binds[0].size, 2 * kBlock);
    EXPECT_EQ(fake->binds[0].memory_offset, 3 * kBlock);
    EXPECT_EQ(fake->binds[1].resource_offset, 15 * kBlock);
    EXPECT_EQ(fake->binds[1].size, 6 * kBlock);
    EXPECT_EQ(fake->binds[1].memory_offset, 5 * kBlock);
    // One wait, for the value the bind batch signals.
    EXPECT_EQ(info.num_wait_semas, 1u);
    EXPECT_EQ(info.wait_ticks[0], fake->signals.back());

    // Reads entries 9 to 21, one more on each side than the request, to show that the neighbours
    // stay 0.
    const std::vector<u64> entries = PageTable(9, 13);
    EXPECT_EQ(entries[0], 0u);
    for (u64 block = 10; block <= 20; ++block) {
        // This arena starts at address 0, so a block's entry is the arena's device address plus
        // the block number times the block size.
        EXPECT_EQ(entries[block - 9], arena->BufferDeviceAddress() + block * kBlock) << block;
    }
    EXPECT_EQ(entries[12], 0u);
    // Nothing missing: no allocation, no bind, no wait.
    cache->EnsureResident(arena, 11, 19, false);
    EXPECT_EQ(Submit().num_wait_semas, 0u);
}

TEST_F(SparsePathTest, ChunksAndTheSpare) {
    // The rows share one cache and depend on their order. After 31 + 1 MiB the first chunk is half
    // used and the spare starts; 1 MiB more leaves 31 MiB, so 40 MiB moves to the spare. That
    // passes half of the new chunk at once and starts the third allocation.
    const struct {
        const char* what;
        u64 bytes;
        std::vector<u64> allocations;
        u64 offset;
    } rows[] = {
        {"below half: one chunk", 31 * kMiB, {64 * kMiB}, 0},
        {"reaching half starts the spare", 1 * kMiB, {64 * kMiB, 64 * kMiB}, 31 * kMiB},
        {"a pending spare starts nothing more", 1 * kMiB, {64 * kMiB, 64 * kMiB}, 32 * kMiB},
        {"not fitting takes the spare", 40 * kMiB, {64 * kMiB, 64 * kMiB, 64 * kMiB}, 0},
        {"above 64 MiB is dedicated", 65 * kMiB, {64 * kMiB, 64 * kMiB, 64 * kMiB, 65 * kMiB}, 0},
    };
    for (const auto& row : rows) {
        const auto [memory, offset] = cache->AllocateResidency(row.bytes);
        // Waits for a started spare, so that its allocation is in the list before the comparison.
        if (cache->spare_residency.valid()) {
            cache->spare_residency.wait();
        }
        EXPECT_EQ(offset, row.offset) << row.what;
        EXPECT_EQ(fake->Allocations(), row.allocations) << row.what;
    }
    // The dedicated chunk is the current one, and full.
    EXPECT_EQ(cache->residency_size, 65 * kMiB);
}

TEST_F(SparsePathTest, AFailedBindIsTheAssertionStop) {
    const Buffer* arena = cache->GetArena(1, 1);
    cache->EnsureResident(arena, 1, 1, false);
    // The failure ends the process, so it is provoked in a child whose exit code and error output
    // are checked. Setting result inside the lambda leaves this process's fake succeeding.
    const auto child = TestSupport::RunToExit([this] {
        fake->result = vk::Result::eErrorOutOfDeviceMemory;
        Submit();
    });
    // The child consumed only its own copy of the queue. The bind is still pending here and is
    // dropped so none is left for teardown.
    cache->pending_binds.clear();
    EXPECT_NE(child.code, 0);
    EXPECT_NE(child.err.find("Sparse bind failed: ErrorOutOfDeviceMemory"), std::string::npos)
        << child.err;
}

} // namespace
