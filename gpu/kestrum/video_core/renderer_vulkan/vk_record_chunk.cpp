#include "video_core/renderer_vulkan/vk_record_chunk.h"

#include <algorithm>
#include <limits>

#include <immintrin.h>

#include "common/assert.h"
#include "zov_toggles.h"

namespace Vulkan {

// The producer mostly writes lines that a recorder worker on another core read
// last, so each store waits for that core to give the line up. Asking for the
// lines exclusive well ahead of the cursor overlaps those hand-overs. PREFETCHW
// is spelled out because baseline x86-64 turns a write prefetch into
// prefetcht0, which fetches the line shared and leaves the wait to the store.
__attribute__((target("prfchw"))) void RecordChunk::PrefetchAhead() {
    const std::size_t target = std::min(used + PrefetchDistance, Capacity);
    if (prefetched >= target || ZovToggle::Disabled(ZovToggle::RecordPrefetch)) {
        return;
    }
    std::size_t line = std::max(prefetched, used & ~std::size_t{63});
    for (; line < target; line += 64) {
        _m_prefetchw(storage + line);
    }
    prefetched = line;
}

bool RecordChunk::ReserveData(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max() - CommandReserve) {
        return false;
    }
    if (used > InlinePayloadLimit) {
        return false; // the command reserve is already being eaten
    }
    if (spill_cursor != nullptr && spill_remaining >= bytes) {
        return true;
    }
    if (bytes <= InlinePayloadLimit - used) {
        spill_cursor = nullptr;
        spill_remaining = 0;
        return true;
    }
    if (bytes <= InlinePayloadLimit) {
        return false; // fits an empty chunk
    }
    spill_blocks.push_back(std::make_unique_for_overwrite<u8[]>(bytes));
    spill_cursor = spill_blocks.back().get();
    spill_remaining = bytes;
    return true;
}

void* RecordChunk::Allocate(std::size_t size, std::size_t align) {
    const bool spill = spill_cursor != nullptr;
    const std::size_t room = spill ? spill_remaining : Capacity - used;
    const auto base = reinterpret_cast<std::uintptr_t>(spill ? spill_cursor : storage + used);
    const std::uintptr_t aligned = (base + align - 1) & ~(std::uintptr_t{align} - 1);
    const std::size_t gap = aligned - base;
    const bool fits = room >= size && gap <= room - size && aligned != 0 &&
                      (!spill || spill_used <= std::numeric_limits<std::size_t>::max() - gap - size);
    ASSERT_MSG(fits, "Cannot allocate {} recorded bytes, alignment {}", size, align);
    if (spill) {
        spill_used += gap + size;
        spill_cursor += gap + size;
        spill_remaining -= gap + size;
    } else {
        used += gap + size;
        PrefetchAhead();
    }
    return reinterpret_cast<void*>(aligned);
}

void RecordChunk::Execute(vk::CommandBuffer cmdbuf) {
    while (first != nullptr) {
        CommandBase* const next = first->next;
        first->Execute(cmdbuf);
        first->~CommandBase();
        first = next;
    }
    Reset();
}

void RecordChunk::DestroyCommands() {
    while (first != nullptr) {
        CommandBase* const next = first->next;
        first->~CommandBase();
        first = next;
    }
}

void RecordChunk::Reset() {
    DestroyCommands();
    last = nullptr;
    used = 0;
    prefetched = 0;
    spill_cursor = nullptr;
    spill_remaining = 0;
    spill_used = 0;
    while (!spill_blocks.empty()) {
        spill_blocks.pop_back(); // newest first
    }
}

} // namespace Vulkan
