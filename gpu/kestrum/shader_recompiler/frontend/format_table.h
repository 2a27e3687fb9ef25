#pragma once

// The format rows of every encoding end to end, for the decoder's inlined
// lookup: where an encoding's rows lie is a constant, so a lookup is one load
// and no dispatch on the encoding.

#include <array>

#include "common/types.h"
#include "shader_recompiler/frontend/encodings.h"

namespace Shader::Gcn {

// Where one encoding's rows lie among all rows.
struct InstFormatPlace {
    u32 first = 0;
    u32 size = 0;
};

// The encodings' tables in the order of kEncodings.
inline constexpr std::array<InstFormatPlace, kEncodingCount> kInstFormatPlaces = [] {
    std::array<InstFormatPlace, kEncodingCount> places{};
    u32 first = 0;
    for (std::size_t i = 0; i < kEncodingCount; ++i) {
        places[i] = {first, kEncodings[i].format_rows};
        first += kEncodings[i].format_rows;
    }
    return places;
}();

inline constexpr u32 kInstFormatRowCount =
    kInstFormatPlaces.back().first + kInstFormatPlaces.back().size;

// Indexed by bits 31..23 of the encoding's value: every encoding differs
// there (ILLEGAL aside, which has no table).
inline constexpr std::array<InstFormatPlace, 512> kInstFormatPlaceByTopBits = [] {
    std::array<InstFormatPlace, 512> places{};
    for (std::size_t i = 0; i < kEncodingCount; ++i) {
        places[static_cast<u32>(kEncodings[i].encoding) >> 23] = kInstFormatPlaces[i];
    }
    return places;
}();

static_assert([] {
    for (std::size_t i = 0; i < kEncodingCount; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if ((static_cast<u32>(kEncodings[i].encoding) >> 23) ==
                (static_cast<u32>(kEncodings[j].encoding) >> 23)) {
                return false;
            }
        }
    }
    return true;
}());

extern const std::array<InstFormat, kInstFormatRowCount> kInstFormatRows;

// Row `opcode` of the encoding's table; beyond the table's end an undefined
// row. The encoding must not be ILLEGAL (it shares its index with VOP2).
inline const InstFormat& FormatRow(InstEncoding encoding, u32 opcode) {
    static constexpr InstFormat kUndefinedRow{};
    const InstFormatPlace place = kInstFormatPlaceByTopBits[static_cast<u32>(encoding) >> 23];
    return opcode < place.size ? kInstFormatRows[place.first + opcode] : kUndefinedRow;
}

} // namespace Shader::Gcn
