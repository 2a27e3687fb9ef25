#pragma once

// The byte layer of the disk pipeline cache: little-endian values one after
// another without padding, lists as a u64 count and their elements, texts as
// a u64 length and their bytes. A reader trusts nothing: every read is
// bounded by the bytes left, every list by what its container holds.

#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/types.h"

namespace Serialization {

// Pipeline records; readers also accept PipelineKeyVersionOld.
inline constexpr u32 PipelineKeyVersion = 6;
inline constexpr u32 PipelineKeyVersionOld = 5;
// Shader metadata records; the only one accepted.
inline constexpr u32 ShaderMetaVersion = 9;
// Generations of a permutation's SPIR-V, named in its metadata record.
inline constexpr u32 ShaderBinaryVersion = 7;
inline constexpr u32 MotionShaderBinaryVersion = 8;

inline constexpr const char* TruncatedRecord = "Truncated pipeline cache record";
inline constexpr const char* InvalidElementCount = "Invalid pipeline cache element count";
inline constexpr const char* InvalidVertexInputCount = "Invalid cached vertex input count";
// A record whose values would index past the arrays they describe.
inline constexpr const char* InvalidShaderRecord = "Invalid cached shader record";

class CorruptData : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Archive {
public:
    Archive() = default;
    explicit Archive(std::vector<u8>&& data) : container{std::move(data)} {}

    void Grow(size_t n) {
        container.resize(container.size() + n);
    }
    u8* CurrPtr() {
        return container.data() + offset;
    }
    size_t Remaining() const {
        return container.size() - offset;
    }
    void Require(size_t n) const {
        if (Remaining() < n) {
            throw CorruptData(TruncatedRecord);
        }
    }
    void Advance(size_t n) {
        Require(n);
        offset += n;
    }
    // The bytes written, to be moved into the store.
    std::vector<u8> TakeOff() {
        offset = 0;
        return std::move(container);
    }

    u64 offset = 0;
    std::vector<u8> container;
};

// How many elements a container can take: fixed-capacity lists say so.
template <typename Container>
constexpr size_t MaxElements(const Container& c) {
    if constexpr (requires { c.static_capacity; }) {
        return Container::static_capacity;
    } else {
        return c.max_size();
    }
}

class Writer {
public:
    explicit Writer(Archive& ar_) : ar{ar_} {}

    template <typename T>
    void Write(const T* ptr, size_t size) {
        if (ar.offset + size > ar.container.size()) {
            ar.Grow(ar.offset + size - ar.container.size());
        }
        if (size != 0) {
            std::memcpy(ar.CurrPtr(), ptr, size);
        }
        ar.Advance(size);
    }

    template <typename T>
        requires std::is_trivially_copyable_v<T>
    void Write(const T& value) {
        Write(&value, sizeof(T));
    }

    void Write(const std::string& text) {
        Write(static_cast<u64>(text.size()));
        Write(text.data(), text.size());
    }

    template <typename Container>
        requires requires(const Container& c) {
            c.size();
            c.begin();
            typename Container::value_type;
        } && (!std::is_trivially_copyable_v<Container>)
    void Write(const Container& list) {
        Write(static_cast<u64>(list.size()));
        for (const auto& element : list) {
            Write(element);
        }
    }

private:
    Archive& ar;
};

class Reader {
public:
    explicit Reader(Archive& ar_) : ar{ar_} {}

    template <typename T>
    void Read(T* ptr, size_t size) {
        ar.Require(size);
        if (size != 0) {
            std::memcpy(static_cast<void*>(ptr), ar.CurrPtr(), size);
        }
        ar.Advance(size);
    }

    template <typename T>
        requires std::is_trivially_copyable_v<T>
    void Read(T& value) {
        Read(&value, sizeof(T));
    }

    void Read(std::string& text) {
        u64 length = 0;
        Read(length);
        ar.Require(length);
        text.assign(reinterpret_cast<const char*>(ar.CurrPtr()), length);
        ar.Advance(length);
    }

    template <typename Container>
        requires requires(Container& c) {
            c.clear();
            c.emplace_back();
            typename Container::value_type;
        } && (!std::is_trivially_copyable_v<Container>)
    void Read(Container& list) {
        using T = typename Container::value_type;
        u64 count = 0;
        Read(count);
        if (count > ar.Remaining() / sizeof(T) || count > MaxElements(list)) {
            throw CorruptData(InvalidElementCount);
        }
        list.clear();
        // Plain elements lie one after another: one copy for all of them.
        if constexpr (std::is_trivially_copyable_v<T> && requires {
                          list.resize(count);
                          list.data();
                      }) {
            list.resize(static_cast<size_t>(count));
            Read(list.data(), static_cast<size_t>(count) * sizeof(T));
        } else {
            for (u64 i = 0; i < count; ++i) {
                Read(list.emplace_back());
            }
        }
    }

private:
    Archive& ar;
};

} // namespace Serialization
