// The memory calls read and write the game's in/out addresses, query records
// and batch entries. A pointer the host may not touch is the bad-address
// error (EFAULT) with one log line, before anything is mapped; null keeps its meaning.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <functional>
#include <string>
#include <vector>

#include "guest_pages.h"
#include "memory_test_support.h"
#include "runtime_memory.h"
#include "runtime_memory_table.h"

namespace {

using TestSupport::GuestPages;

constexpr int32_t kEfault = static_cast<int32_t>(0x8002000E);

struct Row {
    const char* entry;
    std::function<int32_t(void*)> call;
    bool read_only = false;  // the entry only reads through the pointer
};

// Every row must be refused on the page without access and straddling into
// the next page, and a row that writes on the read-only page too. The in/out
// addresses there read 0x4141...: a hint the maps would place elsewhere and
// then write back.
std::vector<Row> Rows(int64_t phys) {
    using P = void*;
    return {
        {"sceKernelAllocateDirectMemory",
         [](P p) {
             return direct_allocate(0, int64_t(direct_size()), kPage, 0, 0, static_cast<int64_t*>(p));
         }},
        {"sceKernelMapDirectMemory",
         [phys](P p) { return direct_map(static_cast<uint64_t*>(p), kPage, kReadWrite, 0, phys, 0); }},
        {"sceKernelMapFlexibleMemory",
         [](P p) { return map_flexible(static_cast<uint64_t*>(p), kPage, kReadWrite, 0); }},
        {"sceKernelReserveVirtualRange",
         [](P p) { return reserve_range(static_cast<uint64_t*>(p), kPage, 0, 0); }},
        {"sceKernelQueryMemoryProtection",
         [](P p) { return query_protection(kBase, static_cast<uint64_t*>(p), nullptr, nullptr); }},
        {"sceKernelQueryMemoryProtection",
         [](P p) { return query_protection(kBase, nullptr, nullptr, static_cast<int*>(p)); }},
        {"sceKernelVirtualQuery",
         [](P p) {
             return virtual_query(kBase, 0, static_cast<VirtualQueryInfo*>(p), sizeof(VirtualQueryInfo));
         }},
        {"sceKernelGetDirectMemoryType",
         [phys](P p) { return direct_memory_type(phys, nullptr, static_cast<uint64_t*>(p), nullptr); }},
        {"sceKernelBatchMap",
         [](P p) { return batch_map2(static_cast<BatchEntry*>(p), 1, nullptr, 0); }, true},
        {"sceKernelBatchMap",
         [](P p) {
             BatchEntry none{};
             return batch_map2(&none, 0, static_cast<int*>(p), 0);
         }},
    };
}

TEST(MemoryGuestPointers, BadPointersAreFaultsAndChangeNothing) {
    map_direct_at(kBase, kPage, kReadWrite);
    int64_t phys = -1;
    ASSERT_EQ(direct_allocate(0, int64_t(direct_size()), kPage, 0, 0, &phys), 0);
    const GuestPages pages{0x41};
    std::string wrong;
    testing::internal::CaptureStderr();
    for (const Row& row : Rows(phys)) {
        const std::vector<void*> pointers =
            row.read_only ? std::vector<void*>{pages.NoAccess(), pages.NoAccess() - 2}
                          : std::vector<void*>{pages.NoAccess(), pages.ReadOnly(), pages.ReadOnly() - 2};
        for (void* p : pointers) {
            if (const int32_t result = row.call(p); result != kEfault) {
                wrong += std::string(row.entry) + ": " + std::to_string(result) + "\n";
            }
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    for (const Row& row : Rows(phys)) {
        if (err.find(std::string(row.entry) + ": bad guest pointer") == std::string::npos) {
            wrong += std::string(row.entry) + " logged nothing\n";
        }
    }
    EXPECT_EQ(wrong, "");
    // Nothing was mapped, reserved or allocated by the refusals.
    guest_memory::read_lock();
    const size_t records = guest_memory::memory_table.vma_count;
    guest_memory::read_unlock();
    EXPECT_EQ(records, 1u);
    int64_t next = -1;
    ASSERT_EQ(direct_allocate(0, int64_t(direct_size()), kPage, 0, 0, &next), 0);
    EXPECT_EQ(next, phys + int64_t(kPage));
}

TEST(MemoryGuestPointers, ABatchMapWhoseEntryCannotTakeItsAddressMapsNothing) {
    // A read-only batch may unmap or protect; a map must write its address.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto* entries = static_cast<BatchEntry*>(page);
    entries[0] = BatchEntry{};
    entries[0].start = kBase;
    entries[0].length = kPage;
    entries[0].prot = kReadWrite;
    entries[0].operation = 3;  // flexible map
    entries[1] = entries[0];
    entries[1].operation = 1;  // unmap
    ASSERT_EQ(mprotect(page, 4096, PROT_READ), 0);
    int processed = -1;
    EXPECT_EQ(batch_map2(entries, 1, &processed, kFixed), kEfault);
    EXPECT_EQ(processed, -1);
    EXPECT_EQ(batch_map2(entries + 1, 1, &processed, kFixed), 0);
    EXPECT_EQ(processed, 1);
    guest_memory::read_lock();
    const size_t records = guest_memory::memory_table.vma_count;
    guest_memory::read_unlock();
    EXPECT_EQ(records, 0u);
    munmap(page, 4096);
}

TEST(MemoryGuestPointers, NullOutputsOfQueriesStayAllowed) {
    const int64_t phys = map_direct_at(kBase, kPage, kReadWrite);
    EXPECT_EQ(query_protection(kBase, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(direct_memory_type(phys, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(batch_map2(nullptr, 0, nullptr, 0), kEinval);
    EXPECT_EQ(map_flexible(nullptr, kPage, kReadWrite, 0), kEinval);
}

} // namespace
