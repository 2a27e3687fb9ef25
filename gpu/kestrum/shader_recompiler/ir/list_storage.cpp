#include "shader_recompiler/ir/list_storage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <vector>

namespace Shader::IR {

namespace {

// Classes of 32 bytes to 4 KiB; larger lists are rare and go to the heap.
constexpr std::size_t MinShift = 5;
constexpr std::size_t NumClasses = 8;
// What one thread keeps per class at most, so that a burst does not pin
// its memory for the thread's lifetime.
constexpr std::size_t MaxKept = 4096;

// The freed blocks of each class, newest last. Kept in arrays rather than
// linked through the blocks, so that taking one does not read its cold
// memory.
struct Cache {
    std::array<std::vector<void*>, NumClasses> kept;

    ~Cache();
};

// Set once the thread's cache is gone: lists freed later in the thread's
// exit go straight back to the heap.
thread_local bool cache_gone = false;
thread_local Cache cache;

Cache::~Cache() {
    cache_gone = true;
    for (const std::vector<void*>& blocks : kept) {
        for (void* const block : blocks) {
            ::operator delete(block);
        }
    }
}

// The class of a size, or NumClasses when it has none.
std::size_t ClassOf(std::size_t bytes) {
    const std::size_t shift = std::bit_width(std::max<std::size_t>(bytes, 1) - 1);
    return shift < MinShift ? 0 : shift - MinShift;
}

} // namespace

void* AllocateListStorage(std::size_t bytes) {
    const std::size_t size_class = ClassOf(bytes);
    if (size_class >= NumClasses) {
        return ::operator new(bytes);
    }
    if (!cache_gone) {
        std::vector<void*>& blocks = cache.kept[size_class];
        if (!blocks.empty()) {
            void* const block = blocks.back();
            blocks.pop_back();
            return block;
        }
    }
    return ::operator new(std::size_t{1} << (size_class + MinShift));
}

void DeallocateListStorage(void* storage, std::size_t bytes) noexcept {
    const std::size_t size_class = ClassOf(bytes);
    if (size_class >= NumClasses || cache_gone || cache.kept[size_class].size() >= MaxKept) {
        ::operator delete(storage);
        return;
    }
    std::vector<void*>& blocks = cache.kept[size_class];
    if (blocks.capacity() == 0) {
        // Reserved whole, so that keeping a block never allocates.
        blocks.reserve(MaxKept);
    }
    blocks.push_back(storage);
}

} // namespace Shader::IR
