#pragma once

// The format rows of every encoding end to end, for the decoder's inlined
// lookup: two loads and no dispatch on the encoding.

#include <array>

#include "common/types.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

// Where one encoding's rows lie among all rows.
struct InstFormatPlace {
    u32 first = 0;
    u32 size = 0;
};

// Indexed by bits 31..23 of the encoding's value.
extern const std::array<InstFormatPlace, 512> kInstFormatPlaceByTopBits;
// The sum of the encodings' table sizes (checked where the tables are built).
inline constexpr u32 kInstFormatRowCount = 2002;
extern const std::array<InstFormat, kInstFormatRowCount> kInstFormatRows;

// Row `opcode` of the encoding's table; beyond the table's end an undefined
// row. The encoding must not be ILLEGAL (it shares its index with VOP2).
inline const InstFormat& FormatRow(InstEncoding encoding, u32 opcode) {
    static constexpr InstFormat kUndefinedRow{};
    const InstFormatPlace place = kInstFormatPlaceByTopBits[static_cast<u32>(encoding) >> 23];
    return opcode < place.size ? kInstFormatRows[place.first + opcode] : kUndefinedRow;
}

} // namespace Shader::Gcn
