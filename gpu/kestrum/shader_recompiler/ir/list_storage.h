#pragma once

// Storage of the instructions' growable lists (uses, phi operands). A
// translation grows and drops thousands of these lists in bursts, more than
// the C library's small per-thread cache absorbs, so freed storage is kept
// per thread in power-of-two classes and handed out again.

#include <cstddef>

namespace Shader::IR {

void* AllocateListStorage(std::size_t bytes);
void DeallocateListStorage(void* storage, std::size_t bytes) noexcept;

template <typename T>
struct ListAllocator {
    using value_type = T;

    ListAllocator() noexcept = default;
    template <typename U>
    ListAllocator(const ListAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        return static_cast<T*>(AllocateListStorage(count * sizeof(T)));
    }
    void deallocate(T* storage, std::size_t count) noexcept {
        DeallocateListStorage(storage, count * sizeof(T));
    }

    template <typename U>
    bool operator==(const ListAllocator<U>&) const noexcept {
        return true;
    }
};

} // namespace Shader::IR
