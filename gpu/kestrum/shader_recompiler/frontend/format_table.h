#pragma once

// The format rows of every encoding end to end, for the decoder's inlined
// lookup: where an encoding's rows lie is a constant, so a lookup is one load
// and no dispatch on the encoding.

#include <array>

#include "common/types.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

// One more than the largest opcode with a row in the encoding's table.
constexpr u32 FormatTableSize(InstEncoding table) {
    u32 size = 0;
    const auto see = [&](InstEncoding encoding, u32 opcode) {
        if (encoding == table && opcode + 1 > size) {
            size = opcode + 1;
        }
    };
#define GCN_OP(encoding, opcode, ...) see(InstEncoding::encoding, opcode);
#define GCN_ROW(encoding, opcode, ...) see(InstEncoding::encoding, opcode);
#include "shader_recompiler/frontend/opcodes.inc"
    return size;
}

// The order of the encodings' tables among all rows.
inline constexpr InstEncoding kFormatTableOrder[] = {
    InstEncoding::SOP2, InstEncoding::SOPK,   InstEncoding::SOP1, InstEncoding::SOPC,
    InstEncoding::SOPP, InstEncoding::VOPC,   InstEncoding::VOP2, InstEncoding::VOP1,
    InstEncoding::VOP3, InstEncoding::VINTRP, InstEncoding::SMRD, InstEncoding::DS,
    InstEncoding::MUBUF, InstEncoding::MTBUF, InstEncoding::MIMG, InstEncoding::EXP,
    InstEncoding::VOP3P,
};

// Where one encoding's rows lie among all rows.
struct InstFormatPlace {
    u32 first = 0;
    u32 size = 0;
};

// Indexed by bits 31..23 of the encoding's value: every encoding differs
// there (ILLEGAL aside, which has no table).
inline constexpr std::array<InstFormatPlace, 512> kInstFormatPlaceByTopBits = [] {
    std::array<InstFormatPlace, 512> places{};
    u32 first = 0;
    for (const InstEncoding encoding : kFormatTableOrder) {
        const u32 size = FormatTableSize(encoding);
        places[static_cast<u32>(encoding) >> 23] = {first, size};
        first += size;
    }
    return places;
}();

inline constexpr u32 kInstFormatRowCount = [] {
    u32 count = 0;
    for (const InstEncoding encoding : kFormatTableOrder) {
        count += FormatTableSize(encoding);
    }
    return count;
}();

extern const std::array<InstFormat, kInstFormatRowCount> kInstFormatRows;

// Row `opcode` of the encoding's table; beyond the table's end an undefined
// row. The encoding must not be ILLEGAL (it shares its index with VOP2).
inline const InstFormat& FormatRow(InstEncoding encoding, u32 opcode) {
    static constexpr InstFormat kUndefinedRow{};
    const InstFormatPlace place = kInstFormatPlaceByTopBits[static_cast<u32>(encoding) >> 23];
    return opcode < place.size ? kInstFormatRows[place.first + opcode] : kUndefinedRow;
}

} // namespace Shader::Gcn
