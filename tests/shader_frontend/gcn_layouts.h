#pragma once

// Where each encoding keeps its opcode (AMD's instruction-set layouts), for
// tests that build instructions of any opcode.

#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {

struct Layout {
    InstEncoding encoding;
    u32 fixed_mask; // encoding bits and opcode field
    u32 op_low;     // first bit of the opcode field
    u32 op_bits;    // width of the opcode field
    u32 words;      // without extra words
};

inline constexpr Layout kLayouts[] = {
    {InstEncoding::SOP2, 0xFF800000, 23, 7, 1},   {InstEncoding::SOPK, 0xFF800000, 23, 5, 1},
    {InstEncoding::SOP1, 0xFF80FF00, 8, 8, 1},    {InstEncoding::SOPC, 0xFFFF0000, 16, 7, 1},
    {InstEncoding::SOPP, 0xFFFF0000, 16, 7, 1},   {InstEncoding::VOPC, 0xFFFE0000, 17, 8, 1},
    {InstEncoding::VOP2, 0xFE000000, 25, 6, 1},   {InstEncoding::VOP1, 0xFE01FE00, 9, 8, 1},
    {InstEncoding::VOP3, 0xFFFF0000, 17, 10, 2},  {InstEncoding::VINTRP, 0xFC030000, 16, 2, 1},
    {InstEncoding::SMRD, 0xFFC00000, 22, 5, 1},   {InstEncoding::DS, 0xFFFC0000, 18, 8, 2},
    {InstEncoding::MUBUF, 0xFDFC0000, 18, 7, 2},  {InstEncoding::MTBUF, 0xFC070000, 16, 3, 2},
    {InstEncoding::MIMG, 0xFDFC0000, 18, 7, 2},   {InstEncoding::EXP, 0xFC000000, 0, 0, 2},
    {InstEncoding::VOP3P, 0xFC7F0000, 16, 7, 2},
};

// The first word of the encoding's instruction `op`, other fields `rest`.
constexpr u32 FirstWord(const Layout& layout, u32 op, u32 rest) {
    u32 field = op << layout.op_low;
    if (layout.encoding == InstEncoding::VOP3) {
        field = (op & 0x1FF) << 17 | (op >> 9) << 16; // bit 16 is opcode bit 9
    }
    return (rest & ~layout.fixed_mask) | static_cast<u32>(layout.encoding) | field;
}

} // namespace Shader::Gcn
