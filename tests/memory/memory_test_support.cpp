/*
 * Gives the memory tests a known starting point: a listener empties the memory table at the start
 * of each test, so the helpers can map at fixed addresses without meeting older mappings. It is
 * registered during static initialisation, before the tests run. One helper allocates and maps
 * direct memory through the runtime's own calls; the other reads back what the kernel reports,
 * which doesn't depend on the runtime's table.
 */
#include "memory_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <utility>
#include <vector>

#include "proc_maps.h"
#include "runtime_memory.h"
#include "runtime_memory_table.h"

namespace {

// Every test starts from an empty memory table: whatever the previous test
// mapped is unmapped and its direct memory released, so the tests pass the
// same run alone or together in one process.
class EmptyTableBeforeEachTest : public testing::EmptyTestEventListener {
    // The ranges are copied under the read lock and unmapped only after it is released, since
    // unmapping alters the table being walked.
    void OnTestStart(const testing::TestInfo&) override {
        using guest_memory::memory_table;
        runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
        runtime_memory_set_note_write_hook(nullptr);
        std::vector<std::pair<uint64_t, uint64_t>> mapped, blocks;
        guest_memory::read_lock();
        for (size_t i = 0; i < memory_table.vma_count; i++) {
            mapped.emplace_back(memory_table.vmas[i].start, memory_table.vmas[i].end);
        }
        for (const guest_memory::Block& block : memory_table.blocks) {
            if (block.used) {
                blocks.emplace_back(block.start, block.size);
            }
        }
        guest_memory::read_unlock();
        for (const auto& [start, end] : mapped) {
            direct_unmap(start, end - start);
        }
        for (const auto& [start, size] : blocks) {
            direct_release(int64_t(start), size);
        }
    }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new EmptyTableBeforeEachTest);
    return true;
}();

}  // namespace

int64_t map_direct_at(uint64_t address, uint64_t size, int prot) {
    int64_t phys = -1;
    EXPECT_EQ(direct_allocate(0, static_cast<int64_t>(direct_size()), size, 0, 0, &phys), 0);
    uint64_t at = address;
    EXPECT_EQ(direct_map(&at, size, prot, kFixed, phys, 0), 0);
    EXPECT_EQ(at, address);
    return phys;
}

std::string kernel_perms(uint64_t start, uint64_t end) {
    std::string text;
    for (const MapsEntry& entry : proc_maps(start, end)) {
        // A space, 0x, 16 digits and the terminator take 20 bytes, so every 64-bit size fits.
        char size[32];
        std::snprintf(size, sizeof(size), " %#llx",
                      static_cast<unsigned long long>(entry.end - entry.start));
        text += (text.empty() ? "" : " ") + entry.perms + size;
    }
    return text;
}
