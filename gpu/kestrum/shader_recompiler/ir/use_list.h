#pragma once

// The argument slots that use an instruction's result, oldest first. An
// entry packs the user's address and the slot's number into one word, so
// three entries fit in the room a heap pointer and the counts leave inside
// the instruction: most results have three uses or fewer, and a smaller
// instruction makes every walk over the program cheaper.

#include <cstddef>
#include <ranges>
#include <span>

#include "common/types.h"

namespace Shader::IR {

class Inst;

// One argument slot that refers to an instruction.
struct Use {
    Inst* user;
    u32 operand;

    bool operator==(const Use&) const = default;
};

class UseList {
public:
    UseList() noexcept = default;
    ~UseList();

    UseList(const UseList&) = delete;
    UseList& operator=(const UseList&) = delete;

    [[nodiscard]] u32 Size() const noexcept {
        return size;
    }
    [[nodiscard]] auto NewestFirst() const noexcept {
        return Entries() | std::views::reverse | std::views::transform(Unpacked{});
    }
    [[nodiscard]] auto OldestFirst() const noexcept {
        return Entries() | std::views::transform(Unpacked{});
    }

    void Append(Use use);
    // Takes out the entry of one slot; a slot is listed once at most.
    void Remove(Use use) noexcept;
    // Appends the entries of `other` newest first; `other` is left as is.
    void AppendReversed(const UseList& other);
    // Keeps the room for the next uses.
    void Clear() noexcept {
        size = 0;
    }

    // Users are aligned to this many low zero bits (a cache line).
    static constexpr u32 UserAlignmentBits = 6;
    // Far more than a block can have predecessors: a branch reaches 2^16
    // words at most.
    static constexpr u32 MaxOperand = (1u << 23) - 1;

private:
    static constexpr u32 InlineRoom = 3;
    // Host addresses of this process stay below 2^47: shifted left past the
    // slot number, the aligned address still fits the word.
    static constexpr u32 OperandBits = 23;
    static constexpr u32 AddressShift = OperandBits - UserAlignmentBits;
    static constexpr u64 OperandMask = (u64{1} << OperandBits) - 1;

    // A function object rather than a function, so that the views inline it.
    struct Unpacked {
        Use operator()(u64 entry) const noexcept {
            return Use{reinterpret_cast<Inst*>((entry & ~OperandMask) >> AddressShift),
                       static_cast<u32>(entry & OperandMask)};
        }
    };

    // Stops on a use that does not fit an entry.
    [[nodiscard]] static u64 Pack(Use use);
    [[nodiscard]] static u64 PackUnchecked(Use use) noexcept {
        return (reinterpret_cast<u64>(use.user) << AddressShift) | use.operand;
    }

    [[nodiscard]] std::span<const u64> Entries() const noexcept {
        return {capacity == InlineRoom ? inline_entries : heap_entries, size};
    }
    [[nodiscard]] u64* Data() noexcept {
        return capacity == InlineRoom ? inline_entries : heap_entries;
    }
    // Makes room for `count` entries in all.
    void Reserve(u32 count);

    union {
        u64 inline_entries[InlineRoom];
        u64* heap_entries;
    };
    u32 size = 0;
    u32 capacity = InlineRoom;
};
static_assert(sizeof(UseList) == 32);

} // namespace Shader::IR
