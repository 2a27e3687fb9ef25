#include <array>
#include <span>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {

namespace {

constexpr InstFormat Row(InstClass cls, InstCategory category, u32 sources, ScalarType src_type,
                         ScalarType dst_type) {
    return {cls, category, sources, 1, src_type, dst_type};
}

// One more than the largest opcode with a row in the encoding's table.
constexpr u32 TableSize(InstEncoding table) {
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

template <InstEncoding Table>
using FormatTable = std::array<InstFormat, TableSize(Table)>;

template <InstEncoding Table>
constexpr void ApplyRows(FormatTable<Table>& rows) {
    const auto set = [&](InstEncoding encoding, u32 opcode, InstFormat row) {
        if (encoding == Table) {
            rows[opcode] = row;
        }
    };
#define GCN_OP(encoding, opcode, name, cls, category, sources, src_type, dst_type)                 \
    set(InstEncoding::encoding, opcode,                                                            \
        Row(InstClass::cls, InstCategory::category, sources, ScalarType::src_type,                 \
            ScalarType::dst_type));
#define GCN_ROW(encoding, opcode, cls, category, sources, src_type, dst_type)                      \
    set(InstEncoding::encoding, opcode,                                                            \
        Row(InstClass::cls, InstCategory::category, sources, ScalarType::src_type,                 \
            ScalarType::dst_type));
#include "shader_recompiler/frontend/opcodes.inc"
}

template <InstEncoding Table>
constexpr FormatTable<Table> BuildTable() {
    FormatTable<Table> rows{};
    ApplyRows<Table>(rows);
    return rows;
}

constexpr auto kSop2 = BuildTable<InstEncoding::SOP2>();
constexpr auto kSopk = BuildTable<InstEncoding::SOPK>();
constexpr auto kSop1 = BuildTable<InstEncoding::SOP1>();
constexpr auto kSopc = BuildTable<InstEncoding::SOPC>();
constexpr auto kSopp = BuildTable<InstEncoding::SOPP>();
constexpr auto kVopc = BuildTable<InstEncoding::VOPC>();
constexpr auto kVop2 = BuildTable<InstEncoding::VOP2>();
constexpr auto kVop1 = BuildTable<InstEncoding::VOP1>();
constexpr auto kVintrp = BuildTable<InstEncoding::VINTRP>();
constexpr auto kSmrd = BuildTable<InstEncoding::SMRD>();
constexpr auto kDs = BuildTable<InstEncoding::DS>();
constexpr auto kMubuf = BuildTable<InstEncoding::MUBUF>();
constexpr auto kMtbuf = BuildTable<InstEncoding::MTBUF>();
constexpr auto kMimg = BuildTable<InstEncoding::MIMG>();
constexpr auto kExp = BuildTable<InstEncoding::EXP>();
constexpr auto kVop3p = BuildTable<InstEncoding::VOP3P>();

// VOP3 opcodes 0..247, 256..315 and 384..469 are the VOPC, VOP2 and VOP1
// instructions in 64-bit form: their rows repeat the 32-bit rows, then the
// listed differences and the VOP3-only rows apply.
constexpr FormatTable<InstEncoding::VOP3> BuildVop3Table() {
    FormatTable<InstEncoding::VOP3> rows{};
    const auto copy = [&](std::span<const InstFormat> from, u32 first) {
        for (u32 i = 0; i < from.size(); ++i) {
            rows[first + i] = from[i];
        }
    };
    copy(kVopc, 0);
    copy(kVop2, 256);
    copy(kVop1, 384);
    ApplyRows<InstEncoding::VOP3>(rows);
#define GCN_VOP3_SOURCES(opcode, sources) rows[opcode].src_count = sources;
#define GCN_VOP3_CLASS(opcode, cls) rows[opcode].inst_class = InstClass::cls;
#define GCN_VOP3_TYPES(opcode, src, dst)                                                           \
    rows[opcode].src_type = ScalarType::src;                                                       \
    rows[opcode].dst_type = ScalarType::dst;
#define GCN_VOP3_UNDEFINED(opcode) rows[opcode] = InstFormat{};
#include "shader_recompiler/frontend/opcodes.inc"
    return rows;
}

constexpr auto kVop3 = BuildVop3Table();

static_assert(kSop2.size() == 45 && kSopk.size() == 22 && kSop1.size() == 54 &&
              kSopc.size() == 17 && kSopp.size() == 27 && kVopc.size() == 248 &&
              kVop2.size() == 59 && kVop1.size() == 86 && kVop3.size() == 883 &&
              kVintrp.size() == 3 && kSmrd.size() == 32 && kDs.size() == 256 &&
              kMubuf.size() == 114 && kMtbuf.size() == 8 && kMimg.size() == 112 &&
              kExp.size() == 1 && kVop3p.size() == 35);

// An opcode beyond its table's end has no row: it reads as an undefined row,
// which the decoder refuses like any other.
template <std::size_t Size>
InstFormat RowOf(const std::array<InstFormat, Size>& table, u32 opcode) {
    return opcode < Size ? table[opcode] : InstFormat{};
}

} // namespace

InstFormat InstructionFormat(InstEncoding encoding, u32 opcode) {
    switch (encoding) {
    case InstEncoding::SOP2:
        return RowOf(kSop2, opcode);
    case InstEncoding::SOPK:
        return RowOf(kSopk, opcode);
    case InstEncoding::SOP1:
        return RowOf(kSop1, opcode);
    case InstEncoding::SOPC:
        return RowOf(kSopc, opcode);
    case InstEncoding::SOPP:
        return RowOf(kSopp, opcode);
    case InstEncoding::VOPC:
        return RowOf(kVopc, opcode);
    case InstEncoding::VOP2:
        return RowOf(kVop2, opcode);
    case InstEncoding::VOP1:
        return RowOf(kVop1, opcode);
    case InstEncoding::VOP3:
        return RowOf(kVop3, opcode);
    case InstEncoding::VINTRP:
        return RowOf(kVintrp, opcode);
    case InstEncoding::SMRD:
        return RowOf(kSmrd, opcode);
    case InstEncoding::DS:
        return RowOf(kDs, opcode);
    case InstEncoding::MUBUF:
        return RowOf(kMubuf, opcode);
    case InstEncoding::MTBUF:
        return RowOf(kMtbuf, opcode);
    case InstEncoding::MIMG:
        return RowOf(kMimg, opcode);
    case InstEncoding::EXP:
        return RowOf(kExp, opcode);
    case InstEncoding::VOP3P:
        return RowOf(kVop3p, opcode);
    case InstEncoding::ILLEGAL:
        break;
    }
    UNREACHABLE();
}

} // namespace Shader::Gcn
