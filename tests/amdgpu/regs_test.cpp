/*
 * Checks the register file's layout, its default state and the dirty-block record that goes with
 * it. Regs can be reached both as a flat array of words and through typed fields, so the layout
 * tests write raw words and read the fields back. RegDirty takes half-open word ranges and turns
 * them into marks on 32-word blocks. The bit-field tests go both ways, from raw word to field and
 * from field to raw word, to catch a field that is shifted or has the wrong width.
 */
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "video_core/amdgpu/regs.h"

namespace AmdGpu {
namespace {

TEST(Regs, DefaultsSetTheListedWordsOnly) {
    auto regs = std::make_unique<Regs>();
    // A pattern that matches no expected value, so any word SetDefaults fails to reset shows up in
    // the checks below.
    regs->reg_array.fill(0x12345678);
    regs->SetDefaults();

    EXPECT_EQ(regs->reg_array[0xA0D4], 0x2A00161Au);
    EXPECT_EQ(regs->viewport_depths[15].zmin, 0.0f);
    EXPECT_EQ(regs->viewport_depths[15].zmax, 1.0f);
    EXPECT_EQ(regs->viewport_scissors[0].top_left, 0x80000000u);
    EXPECT_EQ(regs->color_target_mask, 0xDEADBEEFu);
    EXPECT_EQ(regs->num_interp.num_interp, 2u);
    EXPECT_EQ(regs->clipper_control, 0x00090000u);

    // Everything outside the default table and the single registers is 0.
    const std::pair<u32, u32> listed[] = {
        {0xA00D, 0x40004000}, {0xA1B6, 2},          {0xA204, 0x00090000}, {0xA205, 4},
        {0xA295, 0x100},      {0xA296, 0x80},       {0xA297, 2},          {0xA2AA, 0x1000},
        {0xA2F7, 0x1000},     {0xA2F9, 5},          {0xA2FA, 0x3F800000}, {0xA2FB, 0x3F800000},
        {0xA2FC, 0x3F800000}, {0xA2FD, 0x3F800000}, {0xA316, 0xE},        {0xA317, 0x10},
    };
    for (const auto& [word, value] : listed) {
        EXPECT_EQ(regs->reg_array[word], value) << std::hex << word;
    }
    for (u32 word = 0; word < kNumRegs; ++word) {
        // Words 0xA080 to 0xA0D4 come from the default table and are sampled by the checks above,
        // so the sweep skips them here.
        const bool in_table = word >= 0xA080 && word <= 0xA0D4;
        const bool single = std::any_of(std::begin(listed), std::end(listed),
                                        [word](const auto& entry) { return entry.first == word; });
        if (!in_table && !single) {
            // ASSERT stops at the first bad word; otherwise a broken reset could print tens of
            // thousands of failures.
            ASSERT_EQ(regs->reg_array[word], 0u) << std::hex << word;
        }
    }
}

// Word indices as AMD's public register headers give them.
TEST(Regs, FieldsSitAtTheirRegisterWords) {
    auto regs = std::make_unique<Regs>();
    // Colour targets are 15 words apart, so target 2 starts at 0xA318 + 30 = 0xA336. Its info word
    // lies 4 words further on, as 0xA31C shows.
    regs->reg_array[0xA318 + 2 * 15] = 0x1000; // mmCB_COLOR0_BASE, target 2
    regs->reg_array[0xA31C + 2 * 15] = (10u << 2) | (1u << 11);
    regs->reg_array[0xA010] = 3;                // mmDB_Z_INFO
    regs->reg_array[0x2E00 + 64 + 15] = 77;     // COMPUTE_USER_DATA_15
    regs->reg_array[0x2E12] = 0x3F | (5u << 6); // COMPUTE_PGM_RSRC1
    // Neighbouring fields get different values, and lds_dwords has all 9 bits set, so a field that
    // is misplaced or too narrow reads back wrong.
    regs->reg_array[0x2E13] = (1u << 0) | (12u << 1) | (3u << 7) | (0x1FFu << 15);
    regs->reg_array[0xC24D] = 9;

    EXPECT_EQ(regs->color_buffers[2].base_address, 0x1000u);
    EXPECT_EQ(regs->color_buffers[2].info.format, 10u);
    EXPECT_EQ(regs->color_buffers[2].info.comp_swap, 1u);
    EXPECT_EQ(regs->depth_buffer.z_info.format, 3u);
    EXPECT_EQ(regs->cs_program.user_data[15], 77u);
    EXPECT_EQ(regs->cs_program.settings.num_vgprs, 0x3Fu);
    EXPECT_EQ(regs->cs_program.settings.num_sgprs, 5u);
    EXPECT_EQ(regs->cs_program.settings.scratch_en, 1u);
    EXPECT_EQ(regs->cs_program.settings.num_user_regs, 12u);
    EXPECT_EQ(regs->cs_program.settings.tgid_enable, 3u);
    EXPECT_EQ(regs->cs_program.settings.lds_dwords, 0x1FFu);
    EXPECT_EQ(regs->num_instances.num_instances, 9u);
}

TEST(Regs, DirtyMarksAreClampedToTheFile) {
    RegDirty dirty;
    // The end is exclusive and may lie past the file. This range starts on the last valid word, so
    // the last block is still marked.
    dirty.MarkWords(0xCFFF, 0xD000 + 40);
    EXPECT_TRUE(dirty.blocks.Test(kNumRegBlocks - 1));
    dirty.Clear();
    // A range that starts past the last word marks nothing, rather than being pulled back onto the
    // last block.
    dirty.MarkWords(0xD000, 0xD010);
    EXPECT_FALSE(dirty.blocks.Any());
    // Words 31 and 32 lie on either side of a block boundary, so two blocks are marked for two
    // words.
    dirty.MarkWords(31, 33);
    EXPECT_TRUE(dirty.blocks.Test(0));
    EXPECT_TRUE(dirty.blocks.Test(1));
    EXPECT_FALSE(dirty.blocks.Test(2));
}

TEST(Regs, DirtyMarksCoverExactlyTheirBlocksAcrossWords) {
    // Word ranges inside one 64-block word, across one and two boundaries,
    // and the whole file.
    const std::pair<u32, u32> ranges[] = {
        {0, 1}, {2047, 2049}, {63 * 32, 65 * 32 + 1}, {60 * 32 + 5, 130 * 32}, {0, kNumRegs}};
    // The marks are held in 64-block words. Range {2047, 2049} touches blocks 63 and 64, on both
    // sides of one boundary, while {60 * 32 + 5, 130 * 32} covers blocks 60 to 129 and crosses
    // those at 64 and 128.
    for (const auto& [first, end] : ranges) {
        RegDirty dirty;
        dirty.MarkWords(first, end);
        for (u32 block = 0; block < kNumRegBlocks; ++block) {
            // The last block comes from end - 1 because end is exclusive. This needs a non-empty
            // range: an end of 0 would wrap to the largest u32.
            const bool inside = block >= first / 32 && block <= (end - 1) / 32;
            ASSERT_EQ(dirty.blocks.Test(block), inside) << first << ".." << end << " " << block;
        }
    }
}

// Each typed field against its mask and shift in AMD's gfx7 register headers
// (CB_BLEND0_CONTROL, CB_COLOR_CONTROL): a value written at the field's bits
// reads back through the field and nothing else, and a field write lands
// only on those bits.
struct FieldCase {
    const char* name;
    u32 shift;
    u32 width;
    // Plain function pointers suffice, because the lambdas that fill them capture nothing.
    u32 (*get)(u32 raw);
    u32 (*set)(u32 raw, u32 value);
};

// Builds one FieldCase for a bit-field. C++ has no pointers to bit-field members, so the field
// name has to be pasted into the two lambdas by a macro. The cast through decltype lets the setter
// assign to enum-typed fields as well as integer ones.
#define ZOV_FIELD(Reg, field, shift, width)                                                        \
    FieldCase {                                                                                    \
        #field, shift, width,                                                                      \
            [](u32 raw) {                                                                          \
                Reg reg{};                                                                         \
                reg.raw = raw;                                                                     \
                return static_cast<u32>(reg.field);                                                \
            },                                                                                     \
            [](u32 raw, u32 value) {                                                               \
                Reg reg{};                                                                         \
                reg.raw = raw;                                                                     \
                reg.field = static_cast<decltype(reg.field)>(value);                               \
                return reg.raw;                                                                    \
            }                                                                                      \
    }

TEST(Regs, BlendAndColorControlFieldsPackAtTheirMasks) {
    const FieldCase cases[] = {
        ZOV_FIELD(BlendControl, color_src_factor, 0, 5),
        ZOV_FIELD(BlendControl, color_func, 5, 3),
        ZOV_FIELD(BlendControl, color_dst_factor, 8, 5),
        ZOV_FIELD(BlendControl, alpha_src_factor, 16, 5),
        ZOV_FIELD(BlendControl, alpha_func, 21, 3),
        ZOV_FIELD(BlendControl, alpha_dst_factor, 24, 5),
        ZOV_FIELD(BlendControl, separate_alpha_blend, 29, 1),
        ZOV_FIELD(BlendControl, enable, 30, 1),
        ZOV_FIELD(BlendControl, disable_rop3, 31, 1),
        ZOV_FIELD(ColorControl, degamma_enable, 3, 1),
        ZOV_FIELD(ColorControl, mode, 4, 3),
        ZOV_FIELD(ColorControl, rop3, 16, 8),
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // This holds for widths below 32; shifting a 32-bit value by 32 would be undefined.
        const u32 max = (1u << c.width) - 1;
        // For color_func, shift 5 and width 3 give max 7 and mask 0xE0.
        const u32 mask = max << c.shift;
        EXPECT_EQ(c.get(mask), max);
        // With every bit outside the field set, the field must still read 0, so it can't overlap
        // its neighbours.
        EXPECT_EQ(c.get(~mask), 0u);
        EXPECT_EQ(c.set(0, max), mask);
        // Clearing the field in an all-ones word must leave the other bits set: for color_func the
        // result is 0xFFFFFF1F.
        EXPECT_EQ(c.set(~0u, 0), ~mask);
    }
}
#undef ZOV_FIELD

TEST(Regs, BlendControlReadsTheRegisterWord) {
    auto regs = std::make_unique<Regs>();
    // mmCB_BLEND3_CONTROL: SrcAlpha, Max, OneMinusSrcAlpha; alpha One, Add, Zero; separate, on.
    regs->reg_array[0xA1E0 + 3] = 4u | (3u << 5) | (5u << 8) | (1u << 16) | (0u << 21) |
                                  (0u << 24) | (1u << 29) | (1u << 30);
    regs->reg_array[0xA202] = 0xCCu << 16; // mmCB_COLOR_CONTROL.ROP3 = copy
    // A reference into the register file, so the fields are read straight from the word written
    // above, with no decoding step between.
    const BlendControl& control = regs->blend_control[3];
    EXPECT_EQ(control.color_src_factor, BlendControl::BlendFactor::SrcAlpha);
    EXPECT_EQ(control.color_func, BlendControl::BlendFunc::Max);
    EXPECT_EQ(control.color_dst_factor, BlendControl::BlendFactor::OneMinusSrcAlpha);
    // The alpha factors differ from the colour ones, so swapped halves of the word would be
    // noticed.
    EXPECT_EQ(control.alpha_src_factor, BlendControl::BlendFactor::One);
    EXPECT_EQ(control.alpha_func, BlendControl::BlendFunc::Add);
    EXPECT_EQ(control.alpha_dst_factor, BlendControl::BlendFactor::Zero);
    EXPECT_EQ(control.separate_alpha_blend, 1u);
    EXPECT_EQ(control.enable, 1u);
    EXPECT_EQ(regs->color_control.rop3, ColorControl::LogicOp::Copy);
}

} // namespace
} // namespace AmdGpu
