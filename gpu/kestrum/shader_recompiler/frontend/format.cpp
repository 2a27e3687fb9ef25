#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format_table.h"

namespace Shader::Gcn {

namespace {

constexpr InstFormat Row(InstClass cls, InstCategory category, u32 sources, ScalarType src_type,
                         ScalarType dst_type) {
    return {cls, category, sources, 1, src_type, dst_type};
}

constexpr const InstFormatPlace& PlaceOf(InstEncoding encoding) {
    return kInstFormatPlaces[EncodingIndex(encoding)];
}

// Every table from opcodes.inc. VOP3 opcodes 0..247, 256..315 and 384..469
// are the VOPC, VOP2 and VOP1 instructions in 64-bit form: their rows repeat
// the 32-bit rows, then the VOP3 rows and the listed differences apply.
// A row outside its table, or a table that does not end with its last
// listed row, does not compile.
constexpr std::array<InstFormat, kInstFormatRowCount> BuildRows() {
    std::array<InstFormat, kInstFormatRowCount> rows{};
    std::array<u32, kEncodingCount> listed_end{};
    const auto set = [&](bool vop3_pass, InstEncoding encoding, u32 opcode, InstFormat row) {
        if ((encoding == InstEncoding::VOP3) != vop3_pass) {
            return;
        }
        const InstFormatPlace& place = PlaceOf(encoding);
        if (opcode >= place.size) {
            throw "a format row beyond the size of its table in encodings.inc";
        }
        rows[place.first + opcode] = row;
        u32& end = listed_end[EncodingIndex(encoding)];
        end = opcode + 1 > end ? opcode + 1 : end;
    };
    const auto apply = [&](bool vop3_pass) {
#define GCN_OP(encoding, opcode, name, cls, category, sources, src_type, dst_type)                 \
    set(vop3_pass, InstEncoding::encoding, opcode,                                                 \
        Row(InstClass::cls, InstCategory::category, sources, ScalarType::src_type,                 \
            ScalarType::dst_type));
#define GCN_ROW(encoding, opcode, cls, category, sources, src_type, dst_type)                      \
    set(vop3_pass, InstEncoding::encoding, opcode,                                                 \
        Row(InstClass::cls, InstCategory::category, sources, ScalarType::src_type,                 \
            ScalarType::dst_type));
#include "shader_recompiler/frontend/opcodes.inc"
    };
    apply(false);
    const u32 vop3 = PlaceOf(InstEncoding::VOP3).first;
    const auto copy = [&](InstEncoding from, u32 first) {
        const InstFormatPlace& place = PlaceOf(from);
        for (u32 i = 0; i < place.size; ++i) {
            rows[vop3 + first + i] = rows[place.first + i];
        }
    };
    copy(InstEncoding::VOPC, 0);
    copy(InstEncoding::VOP2, 256);
    copy(InstEncoding::VOP1, 384);
    apply(true);
#define GCN_VOP3_SOURCES(opcode, sources) rows[vop3 + (opcode)].src_count = sources;
#define GCN_VOP3_CLASS(opcode, cls) rows[vop3 + (opcode)].inst_class = InstClass::cls;
#define GCN_VOP3_TYPES(opcode, src, dst)                                                           \
    rows[vop3 + (opcode)].src_type = ScalarType::src;                                              \
    rows[vop3 + (opcode)].dst_type = ScalarType::dst;
#define GCN_VOP3_UNDEFINED(opcode) rows[vop3 + (opcode)] = InstFormat{};
#include "shader_recompiler/frontend/opcodes.inc"
    for (std::size_t i = 0; i < kEncodingCount; ++i) {
        if (listed_end[i] != kEncodings[i].format_rows) {
            throw "a format table whose size in encodings.inc is not its last listed row + 1";
        }
    }
    return rows;
}

constexpr auto kRows = BuildRows();

constexpr const InstFormat& RowOf(InstEncoding encoding, u32 opcode) {
    return kRows[PlaceOf(encoding).first + opcode];
}

// The decoder types SMRD's offset register (source 1) itself and fills the
// counted sources' types without testing them; so no SMRD row may count that
// source.
static_assert([] {
    const InstFormatPlace& smrd = PlaceOf(InstEncoding::SMRD);
    for (u32 i = 0; i < smrd.size; ++i) {
        if (kRows[smrd.first + i].src_count > 1) {
            return false;
        }
    }
    return true;
}());

// The literal that HasAdditionalLiteral appends (S_SETREG_IMM32_B32,
// V_MADMK_F32, V_MADAK_F32) becomes source src_count, which must be one of
// the four sources.
static_assert([] {
    u32 rows_with_literal = 0;
    for (const EncodingInfo& info : kEncodings) {
        for (u32 opcode = 0; opcode < info.format_rows; ++opcode) {
            if (HasAdditionalLiteral(info.encoding, Opcode{info.flat_base + opcode})) {
                ++rows_with_literal;
                if (RowOf(info.encoding, opcode).src_count >= 4) {
                    return false;
                }
            }
        }
    }
    return rows_with_literal == 3;
}());

} // namespace

constinit const std::array<InstFormat, kInstFormatRowCount> kInstFormatRows = kRows;

const InstFormat& InstructionFormat(InstEncoding encoding, u32 opcode) {
    if (encoding == InstEncoding::ILLEGAL) [[unlikely]] {
        UNREACHABLE();
    }
    return FormatRow(encoding, opcode);
}

} // namespace Shader::Gcn
