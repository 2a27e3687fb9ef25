#include "shader_recompiler/ir/use_list.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "shader_recompiler/ir/list_storage.h"

namespace Shader::IR {

UseList::~UseList() {
    if (capacity != InlineRoom) {
        DeallocateListStorage(heap_entries, capacity * sizeof(u64));
    }
}

u64 UseList::Pack(Use use) {
    const u64 address = reinterpret_cast<u64>(use.user);
    const u64 alignment = (u64{1} << UserAlignmentBits) - 1;
    ASSERT_MSG((address & alignment) == 0 && (address >> (64 - AddressShift)) == 0 &&
                   use.operand <= MaxOperand,
               "Use of argument {} does not fit a use list entry", use.operand);
    return PackUnchecked(use);
}

void UseList::Reserve(u32 count) {
    if (count <= capacity) {
        return;
    }
    // Doubling: a long list of a widely used value is copied seldom.
    const u32 new_capacity = std::max({count, 2 * capacity, 8u});
    u64* const entries = static_cast<u64*>(AllocateListStorage(new_capacity * sizeof(u64)));
    std::memcpy(entries, Data(), size * sizeof(u64));
    if (capacity != InlineRoom) {
        DeallocateListStorage(heap_entries, capacity * sizeof(u64));
    }
    heap_entries = entries;
    capacity = new_capacity;
}

void UseList::Append(Use use) {
    const u64 entry = Pack(use);
    if (size == capacity) {
        Reserve(size + 1);
    }
    Data()[size++] = entry;
}

void UseList::Remove(Use use) noexcept {
    // The search runs from both ends at once: a write that is dropped was
    // recorded among the oldest uses of its value, a phi operand among the
    // newest.
    const u64 wanted = PackUnchecked(use);
    u64* const first = Data();
    u64* front = first;
    u64* back = first + size;
    while (front < back) {
        u64* found = nullptr;
        if (*front == wanted) {
            found = front;
        } else if (--back != front && *back == wanted) {
            found = back;
        }
        if (found != nullptr) {
            // Mostly none or one entry follows: no call for those.
            const size_t after = static_cast<size_t>(first + size - found - 1);
            if (after == 1) {
                found[0] = found[1];
            } else if (after > 1) {
                std::memmove(found, found + 1, after * sizeof(u64));
            }
            --size;
            return;
        }
        ++front;
    }
}

void UseList::AppendReversed(const UseList& other) {
    Reserve(size + other.size);
    const std::span<const u64> entries = other.Entries();
    std::reverse_copy(entries.begin(), entries.end(), Data() + size);
    size += other.size;
}

} // namespace Shader::IR
