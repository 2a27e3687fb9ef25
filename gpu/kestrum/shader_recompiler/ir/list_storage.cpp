#include "shader_recompiler/ir/list_storage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <new>

namespace Shader::IR {

namespace {

// Classes of 32 bytes to 4 KiB; larger lists are rare and go to the heap.
constexpr std::size_t MinShift = 5;
constexpr std::size_t NumClasses = 8;
// What one thread keeps per class at most, so that a burst does not pin
// its memory for the thread's lifetime.
constexpr std::size_t MaxKept = 4096;

struct FreeNode {
    FreeNode* next;
};

struct Cache {
    std::array<FreeNode*, NumClasses> heads{};
    std::array<std::size_t, NumClasses> counts{};

    ~Cache();
};

// Set once the thread's cache is gone: lists freed later in the thread's
// exit go straight back to the heap.
thread_local bool cache_gone = false;
thread_local Cache cache;

Cache::~Cache() {
    cache_gone = true;
    for (FreeNode* node : heads) {
        while (node != nullptr) {
            FreeNode* const next = node->next;
            ::operator delete(node);
            node = next;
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
        if (FreeNode* const node = cache.heads[size_class]) {
            cache.heads[size_class] = node->next;
            --cache.counts[size_class];
            return node;
        }
    }
    return ::operator new(std::size_t{1} << (size_class + MinShift));
}

void DeallocateListStorage(void* storage, std::size_t bytes) noexcept {
    const std::size_t size_class = ClassOf(bytes);
    if (size_class >= NumClasses || cache_gone || cache.counts[size_class] >= MaxKept) {
        ::operator delete(storage);
        return;
    }
    FreeNode* const node = ::new (storage) FreeNode{cache.heads[size_class]};
    cache.heads[size_class] = node;
    ++cache.counts[size_class];
}

} // namespace Shader::IR
