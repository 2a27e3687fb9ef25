/*
 * Builds the register file's reset contents and tests a block set for emptiness. SetDefaults
 * clears the file, copies a compile-time table over one dense range and then patches scattered
 * words, so a word in neither table ends up zero. It changes register words only and marks nothing
 * in RegDirty.
 */
#include "video_core/amdgpu/regs.h"

#include <algorithm>

namespace AmdGpu {

namespace {

constexpr u32 kDefaultsFirst = 0xA080;

// Context words 0xA080-0xA0D4 after a reset: window and generic scissors,
// the masks, the 16 viewport scissors and the 16 depth ranges.
constexpr std::array<u32, 85> kRegArrayDefault = [] {
    std::array<u32, 85> table{};
    table[0x01] = 0x80000000;
    table[0x02] = 0x40004000;
    table[0x03] = 0xDEADBEEF;
    for (u32 i = 0; i < 4; ++i) {
        table[0x04 + 2 * i] = 0;
        table[0x05 + 2 * i] = 0x40004000;
    }
    table[0x0C] = 0xAA99AAAA;
    table[0x0E] = 0xDEADBEEF;
    table[0x0F] = 0xDEADBEEF;
    table[0x10] = 0x80000000;
    table[0x11] = 0x40004000;
    // Table indices count from 0xA080, so 0x14 lands on word 0xA094, viewport_scissors, and 0x34
    // on 0xA0B4, viewport_depths. 0x3F800000 is 1.0f, which gives each viewport a depth range of 0
    // to 1.
    for (u32 i = 0; i < 16; ++i) {
        table[0x14 + 2 * i] = 0x80000000;
        table[0x15 + 2 * i] = 0x40004000;
        table[0x34 + 2 * i] = 0;
        table[0x35 + 2 * i] = 0x3F800000;
    }
    table[0x54] = 0x2A00161A;
    return table;
}();

struct DefaultWord {
    u32 word;
    u32 value;
};

constexpr DefaultWord kSingleDefaults[] = {
    {0xA00D, 0x40004000}, {0xA1B6, 2},          {0xA204, 0x00090000}, {0xA205, 0x00000004},
    {0xA295, 0x100},      {0xA296, 0x80},       {0xA297, 2},          {0xA2AA, 0x1000},
    {0xA2F7, 0x1000},     {0xA2F9, 5},          {0xA2FA, 0x3F800000}, {0xA2FB, 0x3F800000},
    {0xA2FC, 0x3F800000}, {0xA2FD, 0x3F800000}, {0xA316, 0xE},        {0xA317, 0x10},
};

} // namespace

void Regs::SetDefaults() {
    // The fill has to come first, since it would wipe the values of both tables.
    reg_array.fill(0);
    std::copy(kRegArrayDefault.begin(), kRegArrayDefault.end(),
              reg_array.begin() + kDefaultsFirst);
    for (const DefaultWord& entry : kSingleDefaults) {
        reg_array[entry.word] = entry.value;
    }
}

bool BlockBits::Any() const {
    return std::any_of(words.begin(), words.end(), [](u64 word) { return word != 0; });
}

} // namespace AmdGpu
