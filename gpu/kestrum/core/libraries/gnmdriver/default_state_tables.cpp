// The default-state tables as rows of {packet kind, absolute register word,
// values}; the packets carry the offset from their register space's base.

#include <array>
#include <vector>

#include "core/libraries/gnmdriver/default_state_tables.h"

namespace Libraries::GnmDriver {

namespace {

enum class Kind : u8 { Sh, Context, Uconfig, NumInstances };

// A row with more than one value must set count, since the default of 1 makes Emit drop the rest.
// count may not exceed the three slots of values.
struct Row {
    Kind kind;
    u32 reg; // absolute register word; unused for NumInstances
    std::array<u32, 3> values;
    u32 count = 1;
};

// Bits 16 to 29 of these packet headers hold the number of following dwords minus one:
// kContextControl is followed by two, kClearState by one.
constexpr u32 kContextControl = 0xC0012800;
constexpr u32 kClearState = 0xC0001200;

// Appends two dwords for NumInstances and count + 2 for a register row. The row for 0xA295 with
// its three values becomes 0xC0036900, 0x295, 0x100, 0x100, 4.
void Emit(std::vector<u32>& out, const Row& row) {
    if (row.kind == Kind::NumInstances) {
        out.insert(out.end(), {0xC0002F00u, row.values[0]});
        return;
    }
    // reg must not lie below the base of its kind, or the unsigned subtraction further down wraps.
    const u32 base = row.kind == Kind::Sh ? 0x2C00u : row.kind == Kind::Context ? 0xA000u : 0xC000u;
    const u32 header = row.kind == Kind::Sh ? 0xC0007600u
                       : row.kind == Kind::Context ? 0xC0006900u
                                                   : 0xC0007900u;
    // The body is the offset plus the values, count + 1 dwords, and the header field holds that
    // less one, hence plain count.
    out.push_back(header | (row.count << 16));
    out.push_back(row.reg - base);
    out.insert(out.end(), row.values.begin(), row.values.begin() + row.count);
}

// The rows of the plain table, numbered as in its documentation from 1.
std::vector<Row> BaseRows() {
    return {
        {Kind::Sh, 0x2E16, {0xFFFFFFFF}},
        {Kind::Sh, 0x2E17, {0xFFFFFFFF}},
        {Kind::Sh, 0x2E15, {0}}, // cs_program resource_limits
        {Kind::Context, 0xA2F9, {0x0000002D}},
        {Kind::Context, 0xA282, {0x00000008}}, // line_control
        {Kind::Context, 0xA280, {0x00080008}},
        {Kind::Context, 0xA281, {0xFFFF0000}},
        {Kind::Context, 0xA204, {0}},          // clipper_control
        {Kind::Context, 0xA206, {0x0000043F}}, // viewport_control
        {Kind::Context, 0xA083, {0x0000FFFF}},
        {Kind::Context, 0xA317, {0x00000010}},
        {Kind::Context, 0xA2FA, {0x3F800000}},
        {Kind::Context, 0xA2FC, {0x3F800000}},
        {Kind::Context, 0xA2FB, {0x3F800000}},
        {Kind::Context, 0xA2FD, {0x3F800000}},
        {Kind::Context, 0xA202, {0x00CC0010}}, // color_control
        {Kind::Context, 0xA30E, {0xFFFFFFFF}},
        {Kind::Context, 0xA30F, {0xFFFFFFFF}},
        {Kind::NumInstances, 0, {1}},
        {Kind::Sh, 0x2C07, {0x000001FF}},
        {Kind::Sh, 0x2C46, {0x000001FF}},
        {Kind::Sh, 0x2C87, {0x000001FF}},
        {Kind::Sh, 0x2CC7, {0x000001FF}},
        {Kind::Sh, 0x2D07, {0}},
        {Kind::Sh, 0x2D47, {0x000001FF}},
        {Kind::Context, 0xA1B1, {0x00000002}}, // vs_output_config
        {Kind::Context, 0xA101, {0}},
        {Kind::Context, 0xA100, {0xFFFFFFFF}},
        {Kind::Context, 0xA103, {0}}, // primitive_restart_index
        {Kind::Context, 0xA284, {0}},
        {Kind::Context, 0xA290, {0}}, // vgt_gs_mode
        {Kind::Context, 0xA2AE, {0}},
        {Kind::Context, 0xA292, {0}}, // mode_control
        {Kind::Context, 0xA293, {0x06000000}},
        {Kind::Context, 0xA2F8, {0}}, // aa_config
        {Kind::Context, 0xA2DE, {0x000001E9}},
        {Kind::Context, 0xA295, {0x00000100, 0x00000100, 0x00000004}, 3},
        {Kind::Uconfig, 0xC200, {0xE0000000}},
    };
}

// Numbers start at 1 and fit the layout of BaseRows. An insertion shifts the rows behind it, so
// values are changed by number before rows are inserted.
Row& Numbered(std::vector<Row>& rows, std::size_t number) {
    return rows[number - 1];
}

std::vector<Row> Rows175() {
    std::vector<Row> rows = BaseRows();
    // Row 34 is register 0xA293. Only its value changes, so the table keeps its 117 dwords.
    Numbered(rows, 34).values[0] = 0x06020000;
    return rows;
}

std::vector<Row> Rows200() {
    std::vector<Row> rows = Rows175();
    constexpr std::array<u32, 6> user_data_limits = {0x001701FF, 0x001701FD, 0x001701FF,
                                                     0x001701FD, 0x00000017, 0x001701FD};
    // Covers rows 20 to 25, the Sh registers from 0x2C07 to 0x2D47 in table order.
    for (std::size_t i = 0; i < user_data_limits.size(); ++i) {
        Numbered(rows, 20 + i).values[0] = user_data_limits[i];
    }
    // Index 25 lies just behind row 25, so the new row becomes the 26th and the old rows 26 to 38
    // move down by one. Its three dwords take the table from 117 to 120.
    rows.insert(rows.begin() + 25, Row{Kind::Sh, 0x2C47, {0x0000001C}});
    return rows;
}

// Two more rows of three dwords each bring 120 to 126. The first goes directly ahead of
// mode_control, the second to the very end.
std::vector<Row> Rows350() {
    std::vector<Row> rows = Rows200();
    // Row 33 (mode_control) sits one further down after the insertion above.
    rows.insert(rows.begin() + 33, Row{Kind::Context, 0xA102, {0}}); // index_offset
    rows.push_back(Row{Kind::Context, 0xA2AA, {0x000000FF}});
    return rows;
}

std::vector<u32> Sequence(std::vector<u32> out, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        Emit(out, row);
    }
    return out;
}

std::vector<u32> InitTable(const std::vector<Row>& rows) {
    return Sequence({kClearState, 0}, rows);
}

} // namespace

std::span<const u32> ClearStateSequence() {
    // The last header has 5 in its count field, so six dwords follow it; the packets add up to 3 +
    // 2 + 7 = 12.
    static constexpr std::array<u32, 12> sequence = {
        kContextControl, 0x80000000, 0x80000000, kClearState, 0,          0xC0055800,
        0x2EC47FC0,      0xFFFFFFFF, 0,          0,           0,          10};
    return sequence;
}

std::span<const u32> InitSequence() {
    // The span points into this vector, which must be static: a plain local would be gone when the
    // caller reads it.
    static const std::vector<u32> sequence = InitTable(BaseRows());
    return sequence;
}

std::span<const u32> InitSequence175() {
    static const std::vector<u32> sequence = InitTable(Rows175());
    return sequence;
}

std::span<const u32> InitSequence200() {
    static const std::vector<u32> sequence = InitTable(Rows200());
    return sequence;
}

std::span<const u32> InitSequence350() {
    static const std::vector<u32> sequence = InitTable(Rows350());
    return sequence;
}

std::span<const u32> CtxInitSequence() {
    static const std::vector<u32> sequence = [] {
        std::vector<u32> out =
            Sequence({kContextControl, 0x80000000, 0x80000000, kClearState, 0},
                     {{Kind::NumInstances, 0, {1}},
                      {Kind::Context, 0xA102, {0}},
                      {Kind::Context, 0xA202, {0x00CC0010}}});
        // Thirteen dwords precede this NOP. Its count field 0x11 means 18 body dwords, 19 with the
        // header, so it ends at 13 + 19 = 32. Only the first body dword is part of the table.
        out.insert(out.end(), {0xC0111000u, 0});
        return out;
    }();
    return sequence;
}

std::span<const u32> CtxInitSequence400() {
    static const std::vector<u32> sequence = [] {
        std::vector<Row> rows;
        // Sh and Uconfig rows are left out. What remains of Rows350 is 29 context rows and the
        // instance count, 91 dwords together.
        for (const Row& row : Rows350()) {
            if (row.kind == Kind::Context || row.kind == Kind::NumInstances) {
                rows.push_back(row);
            }
        }
        std::vector<u32> out =
            Sequence({kContextControl, 0x80000000, 0x80000000, kClearState, 0}, rows);
        // The 5 opening dwords and the 91 of the rows lie before this NOP. Its count field 0x9E
        // means 159 body dwords, so it ends at 96 + 160 = 256.
        out.insert(out.end(), {0xC09E1000u, 0});
        return out;
    }();
    return sequence;
}

} // namespace Libraries::GnmDriver
