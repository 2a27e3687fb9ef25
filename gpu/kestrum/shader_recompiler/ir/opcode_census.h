#pragma once

// A set of opcodes, one bit each. Every block keeps one of every opcode an
// instruction of it was created with or changed to, so it holds at least the
// opcodes the block holds now: a pass that acts on a few opcodes only can
// tell from the blocks' sets, without reading an instruction, that it has
// nothing to do.

#include <array>
#include <initializer_list>

#include "common/types.h"
#include "shader_recompiler/ir/opcodes.h"

namespace Shader::IR {

class OpcodeCensus {
public:
    constexpr OpcodeCensus() = default;
    constexpr OpcodeCensus(std::initializer_list<Opcode> opcodes) {
        for (const Opcode op : opcodes) {
            Add(op);
        }
    }

    // The opcodes for which `predicate` holds.
    template <typename Predicate>
    [[nodiscard]] static constexpr OpcodeCensus Where(Predicate predicate) {
        OpcodeCensus census;
        for (size_t index = 0; index < NUM_OPCODES; ++index) {
            if (predicate(static_cast<Opcode>(index))) {
                census.Add(static_cast<Opcode>(index));
            }
        }
        return census;
    }

    constexpr void Add(Opcode op) noexcept {
        const auto index = static_cast<size_t>(op);
        words[index / 64] |= u64{1} << (index % 64);
    }

    constexpr OpcodeCensus& operator|=(const OpcodeCensus& other) noexcept {
        for (size_t i = 0; i < words.size(); ++i) {
            words[i] |= other.words[i];
        }
        return *this;
    }

    [[nodiscard]] constexpr bool Holds(Opcode op) const noexcept {
        const auto index = static_cast<size_t>(op);
        return (words[index / 64] >> (index % 64) & 1) != 0;
    }

    [[nodiscard]] constexpr bool HoldsAnyOf(const OpcodeCensus& other) const noexcept {
        for (size_t i = 0; i < words.size(); ++i) {
            if ((words[i] & other.words[i]) != 0) {
                return true;
            }
        }
        return false;
    }

private:
    std::array<u64, (NUM_OPCODES + 63) / 64> words{};
};

} // namespace Shader::IR
