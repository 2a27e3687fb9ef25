#pragma once

// Encodes one instruction at the end of a word vector: the first word (word
// count and opcode) is completed when the writer goes out of scope.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sirit/sirit.h"

namespace Sirit {

class Writer {
public:
    Writer(std::vector<std::uint32_t>& words, spv::Op op) : words_{words}, start_{words.size()} {
        words.push_back(static_cast<std::uint32_t>(op));
    }
    ~Writer() {
        const std::size_t count = words_.size() - start_;
        // The word count has 16 bits; a longer instruction cannot be encoded,
        // and truncating it would corrupt every instruction after it.
        if (count > 0xFFFF) {
            std::fprintf(stderr, "SPIR-V instruction of %zu words cannot be encoded\n", count);
            std::abort();
        }
        words_[start_] |= static_cast<std::uint32_t>(count) << 16;
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    template <LiteralWord T>
    Writer& operator<<(T word) {
        words_.push_back(static_cast<std::uint32_t>(word));
        return *this;
    }
    Writer& operator<<(Id id) {
        words_.push_back(id.value);
        return *this;
    }
    Writer& operator<<(std::span<const Id> ids) {
        for (const Id id : ids) {
            words_.push_back(id.value);
        }
        return *this;
    }
    Writer& operator<<(std::span<const std::uint32_t> words) {
        words_.insert(words_.end(), words.begin(), words.end());
        return *this;
    }
    // A literal string: UTF-8 bytes, nul-terminated, zero-padded to a word,
    // the first byte in the lowest-order bits (a plain copy on this host).
    Writer& operator<<(std::string_view text) {
        static_assert(std::endian::native == std::endian::little);
        const std::size_t at = words_.size();
        words_.resize(at + text.size() / 4 + 1, 0);
        if (!text.empty()) {
            std::memcpy(words_.data() + at, text.data(), text.size());
        }
        return *this;
    }

private:
    std::vector<std::uint32_t>& words_;
    std::size_t start_;
};

} // namespace Sirit
