#include <algorithm>
#include <array>
#include <span>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format_table.h"

namespace Shader::Gcn {

namespace {

constexpr InstFormat Row(InstClass cls, InstCategory category, u32 sources, ScalarType src_type,
                         ScalarType dst_type) {
    return {cls, category, sources, 1, src_type, dst_type};
}

template <InstEncoding Table>
using FormatTable = std::array<InstFormat, FormatTableSize(Table)>;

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

// The SMRD decoder types its offset register (source 1) itself, and the
// decoder fills source types without testing them; so no SMRD row may count
// that source.
static_assert(std::ranges::all_of(kSmrd, [](const InstFormat& row) { return row.src_count <= 1; }));

static_assert(kSop2.size() == 45 && kSopk.size() == 22 && kSop1.size() == 54 &&
              kSopc.size() == 17 && kSopp.size() == 27 && kVopc.size() == 248 &&
              kVop2.size() == 59 && kVop1.size() == 86 && kVop3.size() == 883 &&
              kVintrp.size() == 3 && kSmrd.size() == 32 && kDs.size() == 256 &&
              kMubuf.size() == 114 && kMtbuf.size() == 8 && kMimg.size() == 112 &&
              kExp.size() == 1 && kVop3p.size() == 35);

constexpr std::span<const InstFormat> TableOf(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP2:
        return kSop2;
    case InstEncoding::SOPK:
        return kSopk;
    case InstEncoding::SOP1:
        return kSop1;
    case InstEncoding::SOPC:
        return kSopc;
    case InstEncoding::SOPP:
        return kSopp;
    case InstEncoding::VOPC:
        return kVopc;
    case InstEncoding::VOP2:
        return kVop2;
    case InstEncoding::VOP1:
        return kVop1;
    case InstEncoding::VOP3:
        return kVop3;
    case InstEncoding::VINTRP:
        return kVintrp;
    case InstEncoding::SMRD:
        return kSmrd;
    case InstEncoding::DS:
        return kDs;
    case InstEncoding::MUBUF:
        return kMubuf;
    case InstEncoding::MTBUF:
        return kMtbuf;
    case InstEncoding::MIMG:
        return kMimg;
    case InstEncoding::EXP:
        return kExp;
    case InstEncoding::VOP3P:
        return kVop3p;
    case InstEncoding::ILLEGAL:
        break;
    }
    return {};
}

} // namespace

constinit const std::array<InstFormat, kInstFormatRowCount> kInstFormatRows = [] {
    std::array<InstFormat, kInstFormatRowCount> rows{};
    std::size_t next = 0;
    for (const InstEncoding encoding : kFormatTableOrder) {
        for (const InstFormat& row : TableOf(encoding)) {
            rows[next++] = row;
        }
    }
    return rows;
}();

const InstFormat& InstructionFormat(InstEncoding encoding, u32 opcode) {
    if (encoding == InstEncoding::ILLEGAL) [[unlikely]] {
        UNREACHABLE();
    }
    return FormatRow(encoding, opcode);
}

} // namespace Shader::Gcn
