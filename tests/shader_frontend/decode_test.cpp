/*
 * Checks the Gcn shader decoder on hand-assembled instruction words: which encoding a word belongs
 * to, how long an instruction is, which operand slots it fills, and how bad input stops it. Most
 * tests pass one instruction through DecodeOne, which also checks that the reported length matches
 * the words consumed. Tests about state carried from one instruction to the next keep a single
 * GcnCodeSlice and GcnDecodeContext over a whole program, and there the order of the decode calls
 * is the program order. Fatal cases run as death tests, since the decoder ends the process on
 * them.
 */
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// Decodes the first instruction in words with a fresh context, so nothing carries over between
// calls. Words left over after the instruction are allowed, as long as length accounts for the
// ones taken.
GcnInst DecodeOne(const std::vector<u32>& words) {
    GcnCodeSlice code(words.data(), words.data() + words.size());
    GcnDecodeContext context;
    const GcnInst inst = context.decodeInstruction(code);
    // The slice counts 32-bit words while length counts bytes, hence the factors of 4. A two-word
    // instruction given exactly two words must leave 0 and report 8.
    EXPECT_EQ(code.remaining() * 4, words.size() * 4 - inst.length);
    return inst;
}

// Several encodings are carved out of a shorter prefix, so the longer prefixes must win. VOP2
// needs only a clear top bit, yet its opcode values 62 and 63 (0x7C and 0x7E in the top byte)
// belong to VOPC and VOP1, while 61 (0x7A) is still VOP2. Unassigned prefixes come back as ILLEGAL
// here; the stop happens only when such a word is decoded.
TEST(DecodeTest, EncodingRecognition) {
    const struct {
        u32 token;
        InstEncoding encoding;
    } rows[] = {
        {0xBF810000, InstEncoding::SOPP},    {0xBE800000, InstEncoding::SOP1},
        {0xBF000000, InstEncoding::SOPC},    {0xBA800000, InstEncoding::SOPK},
        {0xAF800000, InstEncoding::SOP2},    {0x80000000, InstEncoding::SOP2},
        {0x7E000000, InstEncoding::VOP1},    {0x7C000000, InstEncoding::VOPC},
        {0x7A000000, InstEncoding::VOP2},    {0x00000000, InstEncoding::VOP2},
        {0xC4000000, InstEncoding::SMRD},    {0xC0000000, InstEncoding::SMRD},
        {0xC8000000, InstEncoding::VINTRP},  {0xCC000000, InstEncoding::VOP3P},
        {0xD0000000, InstEncoding::VOP3},    {0xD8000000, InstEncoding::DS},
        {0xE0000000, InstEncoding::MUBUF},   {0xE8000000, InstEncoding::MTBUF},
        {0xF0000000, InstEncoding::MIMG},    {0xF8000000, InstEncoding::EXP},
        {0xD4000000, InstEncoding::ILLEGAL}, {0xF4000000, InstEncoding::ILLEGAL},
        {0xFC000000, InstEncoding::ILLEGAL}, {0xE4000000, InstEncoding::ILLEGAL},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(GetInstructionEncoding(row.token), row.encoding) << std::hex << row.token;
    }
}

TEST(DecodeTest, ShapeOfSingleInstructions) {
    const struct {
        const char* what;
        std::vector<u32> words;
        Opcode opcode;
        // The length is in bytes and includes any extra word. A literal selected by a source field
        // (255) replaces that source, so V_ADD_F32 stays at 2 sources, whereas the constant
        // appended to V_MADMK_F32 counts as a third.
        u32 length, src_count, dst_count;
    } rows[] = {
        {"s_endpgm", {0xBF810000}, Opcode::S_ENDPGM, 4, 0, 0},
        {"literal source", {0x060206FF, 0x3F800001}, Opcode::V_ADD_F32, 8, 2, 1},
        {"madmk literal appended", {0x40020702, 0x41200000}, Opcode::V_MADMK_F32, 8, 3, 1},
        {"setreg imm32 literal", {0xBA801801, 5}, Opcode::S_SETREG_IMM32_B32, 8, 1, 1},
        {"smrd literal offset", {0xC00282FF, 0x12345}, Opcode::S_LOAD_DWORD, 8, 1, 1},
        {"vop3 compare", {0xD0040006, 0x40020501}, Opcode::V_CMP_EQ_F32, 8, 2, 1},
        {"vop3b carry", {0xD24A0801, 0x00020702}, Opcode::V_ADD_I32, 8, 3, 2},
        {"vop3b 64-bit multiply-add", {0xD2EC0A04, 0x040A0300}, Opcode::V_MAD_U64_U32, 8, 3, 2},
        {"sdwa word", {0x7E0202F9, 0x00021502}, Opcode::V_MOV_B32, 8, 1, 1},
        {"dpp word", {0x7E0202FA, 0xA508B102}, Opcode::V_MOV_B32, 8, 1, 1},
        {"exp", {0xF800180F, 0x03020100}, Opcode::EXP, 8, 4, 0},
    };
    for (const auto& row : rows) {
        const GcnInst inst = DecodeOne(row.words);
        EXPECT_EQ(inst.opcode, row.opcode) << row.what;
        EXPECT_EQ(inst.length, row.length) << row.what;
        EXPECT_EQ(inst.src_count, row.src_count) << row.what;
        EXPECT_EQ(inst.dst_count, row.dst_count) << row.what;
    }
}

// Expects the state of an operand nobody has written. Unset differs from a plausible value: code
// is all ones because 0 is a real register number, and the multiplier is 0.0 rather than 1.0.
void ExpectFresh(const InstOperand& operand) {
    EXPECT_EQ(operand.field, OperandField::Undefined);
    EXPECT_EQ(operand.type, ScalarType::Undefined);
    EXPECT_FALSE(operand.input_modifier.neg || operand.input_modifier.neg_hi ||
                 operand.input_modifier.abs || operand.input_modifier.sext);
    EXPECT_FALSE(operand.output_modifier.clamp);
    EXPECT_EQ(operand.output_modifier.multiplier, 0.0f);
    EXPECT_FALSE(operand.op_sel.op_sel || operand.op_sel.op_sel_hi);
    EXPECT_EQ(operand.sdwa_dst, SdwaDstUnused::Invalid);
    EXPECT_EQ(operand.sdwa_sel, SdwaSelector::Invalid);
    EXPECT_FALSE(operand.dpp.has_value());
    EXPECT_EQ(operand.code, 0xFFFFFFFFu);
}

// Every record starts fresh: nothing of the instruction before it (here a
// VOP3 with every modifier, a DPP word and an SDWA word) shows in operands the
// next one does not set.
TEST(DecodeTest, OperandsNotSetKeepFreshValues) {
    const std::vector<u32> program = {
        0xD206FF01, 0xF8020702, // v_add_f32_e64 with every abs, neg, op_sel bit, clamp, div:2
        0x020206FA, 0x00FF1B02, // v_add_f32_dpp v1, v2, v3 quad_perm:[2,2,1,0]
        0x020206F9, 0x06060602, // v_add_f32_sdwa v1, v2, v3
        0xBF8C0070,             // s_waitcnt vmcnt(0) lgkmcnt(0)
    };
    GcnCodeSlice code(program.data(), program.data() + program.size());
    // One context serves all four instructions on purpose; a new one for each would hide leftovers
    // from the previous record.
    GcnDecodeContext context;
    const GcnInst vop3 = context.decodeInstruction(code);
    // Proves that the modifiers really were set in the first record, the third source slot
    // included. Without this, the fresh values expected later would show nothing.
    EXPECT_TRUE(vop3.src[2].input_modifier.neg && vop3.src[2].input_modifier.abs &&
                vop3.src[2].op_sel.op_sel && vop3.dst[0].output_modifier.clamp);
    // The output modifier sits in bits 27 and 28 of the second word; 0xF8020702 has both set,
    // which is 3, a division by 2, held as the factor 0.5.
    EXPECT_EQ(vop3.dst[0].output_modifier.multiplier, 0.5f);
    // Each call moves the slice on, so this line takes the DPP instruction, the next the SDWA one
    // and the one after that s_waitcnt. They can't be reordered.
    EXPECT_TRUE(context.decodeInstruction(code).src[0].dpp.has_value());
    EXPECT_EQ(context.decodeInstruction(code).src[0].sdwa_sel, SdwaSelector::Dword);
    const GcnInst waitcnt = context.decodeInstruction(code);
    EXPECT_EQ(waitcnt.opcode, Opcode::S_WAITCNT);
    // Walks the whole array rather than stopping at src_count, because stale data would sit in the
    // slots beyond the count.
    for (const InstOperand& operand : waitcnt.src) {
        ExpectFresh(operand);
    }
    for (const InstOperand& operand : waitcnt.dst) {
        ExpectFresh(operand);
    }
    ExpectFresh(InstOperand{});
    const GcnInst fresh{};
    EXPECT_EQ(fresh.control.raw, 0u);
    EXPECT_EQ(fresh.length + fresh.src_count + fresh.dst_count, 0u);
    EXPECT_EQ(fresh.inst_class, InstClass::Undefined);
    ExpectFresh(fresh.dst[1]);
}

// The decoder looks up the next instruction's encoding ahead of time; a word
// the caller reads itself between two decodes moves the next instruction on,
// and the next decode follows.
TEST(DecodeTest, ReadBetweenDecodesMovesTheNextInstruction) {
    const std::vector<u32> program = {
        0xBF8C0070, // s_waitcnt vmcnt(0) lgkmcnt(0)
        0xBE84047E, // s_mov_b64 s[4:5], exec (read by the caller)
        0x06020702, // v_add_f32 v1, v2, v3
    };
    GcnCodeSlice code(program.data(), program.data() + program.size());
    GcnDecodeContext context;
    EXPECT_EQ(context.decodeInstruction(code).opcode, Opcode::S_WAITCNT);
    // Takes the SOP1 word out of the slice, so an encoding looked up for it beforehand no longer
    // fits the word that comes next.
    EXPECT_EQ(code.readu32(), 0xBE84047Eu);
    const GcnInst add = context.decodeInstruction(code);
    EXPECT_EQ(add.opcode, Opcode::V_ADD_F32);
    // A stale lookup would give SOP1 here.
    EXPECT_EQ(add.encoding, InstEncoding::VOP2);
    EXPECT_TRUE(code.atEnd());
}

TEST(DecodeTest, LiteralAfterLastRowSourceTakesRowType) {
    const GcnInst madak = DecodeOne({0x42020702, 0x41200000});
    // The two sources of the row fill slots 0 and 1, so the appended constant lands in slot 2. Its
    // bits are kept raw (0x41200000 is 10.0), and it must still get the row's Float32 type
    // although it is not one of the row's own sources.
    EXPECT_EQ(madak.src[2].field, OperandField::LiteralConst);
    EXPECT_EQ(madak.src[2].code, 0x41200000u);
    EXPECT_EQ(madak.src[2].type, ScalarType::Float32);
    EXPECT_EQ(madak.src[3].field, OperandField::Undefined);
}

TEST(DecodeTest, Vop3CompareAndCarryDestinations) {
    // v_cmp_eq_f32_e64 s[6:7], v1, -v2: keeps the VOPC flat value.
    const GcnInst cmp = DecodeOne({0xD0040006, 0x40020501});
    // VOPC opcodes start at 165 in the flat numbering and this is compare number 2, so 165 + 2 =
    // 167 whether it is encoded as VOPC or VOP3.
    EXPECT_EQ(static_cast<u32>(cmp.opcode), 167u);
    // The scalar result goes to slot 1 even though dst_count is 1 for this compare, so code that
    // walks only the first dst_count slots would miss it.
    EXPECT_EQ(cmp.dst[1].field, OperandField::ScalarGPR);
    EXPECT_EQ(cmp.dst[1].code, 6u);
    EXPECT_EQ(cmp.dst[1].type, ScalarType::Uint64);
    EXPECT_TRUE(cmp.src[1].input_modifier.neg);

    // v_add_i32_e64 v1, s[8:9], v2, v3 with bits 8..11 all set: they are the
    // carry register, not abs or clamp.
    const GcnInst add = DecodeOne({0xD24A0F01, 0x00020702});
    EXPECT_EQ(add.dst[1].field, OperandField::ScalarGPR);
    // The carry register field starts at bit 8: 0x0F01 shifted right by 8 gives 15.
    EXPECT_EQ(add.dst[1].code, 15u);
    EXPECT_EQ(add.dst[1].type, ScalarType::Uint64);
    for (const InstOperand& source : add.src) {
        EXPECT_FALSE(source.input_modifier.abs);
    }
    EXPECT_FALSE(add.dst[0].output_modifier.clamp);
}

TEST(DecodeTest, OperandSelectionBits) {
    // v_add_f32_e64 v1, v2, v3 with op_sel bits 12, 14 and 15 set by hand
    // (Sea Islands assemblers have no op_sel syntax).
    const GcnInst vop3 = DecodeOne({0xD2060001 | 1u << 12 | 1u << 14 | 1u << 15, 0x00020702});
    EXPECT_TRUE(vop3.src[0].op_sel.op_sel);
    EXPECT_FALSE(vop3.src[1].op_sel.op_sel);
    EXPECT_TRUE(vop3.src[2].op_sel.op_sel);
    EXPECT_TRUE(vop3.dst[0].op_sel.op_sel);
    // v_pk_mad_u16 v1, v2, v3, v4 op_sel:[1,0,1] op_sel_hi:[0,1,0]
    const GcnInst packed = DecodeOne({0xCC092801, 0x14120702});
    // The three op_sel_hi bits are not adjacent: sources 0 and 1 use bits 27 and 28 of the second
    // word, source 2 uses bit 14 of the first. The raw control accessor and the operands must both
    // put them together in source order.
    const bool hi[] = {false, true, false};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(packed.control.vop3p.get_op_sel_hi(i), hi[i]) << i;
        EXPECT_EQ(packed.src[i].op_sel.op_sel_hi, hi[i]) << i;
    }
}

TEST(DecodeTest, VopcSdwaWritesDst0AndKeepsVccInDst1) {
    // v_cmp_lt_f32_sdwa s[4:5], v1, v2 and the same into vcc with s2.
    const GcnInst to_sgpr = DecodeOne({0x7C0204F9, 0x06058401});
    EXPECT_EQ(to_sgpr.dst[0].field, OperandField::ScalarGPR);
    EXPECT_EQ(to_sgpr.dst[0].code, 4u);
    EXPECT_EQ(to_sgpr.dst[1].field, OperandField::VccLo);
    // With that byte at 0 the result falls back to vcc. The top bit of the word (0x86...) turns
    // source 1 into a scalar register, its number 2 still coming from the first word.
    const GcnInst to_vcc = DecodeOne({0x7C0204F9, 0x86050001});
    EXPECT_EQ(to_vcc.dst[0].field, OperandField::VccLo);
    EXPECT_EQ(to_vcc.dst[1].field, OperandField::VccLo);
    EXPECT_EQ(to_vcc.src[1].field, OperandField::ScalarGPR);
    EXPECT_EQ(to_vcc.src[1].code, 2u);
}

TEST(DecodeTest, ExtraWordsThatAreReportedNotRefused) {
    // Capture has to start before the decodes, because the warnings are written while they run.
    testing::internal::CaptureStderr();
    // s_add_u32 with the SDWA selector in src0: the word is consumed whole.
    const GcnInst sop2 = DecodeOne({0x800002F9, 0x12345678});
    const GcnInst dpp = DecodeOne({0x7E0202FA, 0xA508B102});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sop2.length, 8u);
    EXPECT_EQ(sop2.src[0].field, OperandField::Sdwa);
    EXPECT_EQ(sop2.src[0].code, 0x12345678u);
    EXPECT_THAT(log, testing::HasSubstr("<Warning> decode.cpp:"));
    EXPECT_THAT(log, testing::HasSubstr("illegal instruction: SDWA used outside VOP1/VOP2/VOPC"));
    // The numbers come from 0xA508B102: the nine control bits from bit 8 up are 0x0B1 = 177, bit
    // 19 is bc, and the top byte 0xA5 splits into row mask 1010 and bank mask 0101, printed
    // without its leading zero.
    EXPECT_THAT(log, testing::HasSubstr("unhandled DPP operation: DppQuadPerm (0x0), value 177, "
                                        "bc true, row_mask 0b1010, bank_mask 0b101"));
    // ASSERT rather than EXPECT, since the next line dereferences the optional.
    ASSERT_TRUE(dpp.src[0].dpp.has_value());
    EXPECT_EQ(dpp.src[0].dpp->value, 177);
}

TEST(DecodeTest, ProgramConsumesTheSumOfLengths) {
    const std::vector<u32> program = {
        0x060206FF, 0x3F800001, // v_add_f32 with a literal
        0xD24A0801, 0x00020702, // v_add_i32_e64
        0x7E0202FA, 0xA508B102, // v_mov_b32_dpp
        0x80020201,             // s_add_u32
        0xBF810000,             // s_endpgm
    };
    GcnCodeSlice code(program.data(), program.data() + program.size());
    GcnDecodeContext context;
    u32 bytes = 0;
    u32 count = 0;
    // Ends only because every decode consumes at least one word. The lengths are 8, 8, 8, 4 and 4,
    // which makes 32 bytes for 8 words.
    while (!code.atEnd()) {
        bytes += context.decodeInstruction(code).length;
        ++count;
    }
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(bytes, program.size() * 4);
}

TEST(DecodeDeathTest, FatalEncodingsAndRows) {
    const struct {
        std::vector<u32> words;
        // A regular expression searched for in the child's stderr, so literal parentheses are
        // escaped. The number in the table messages is the flat opcode, the encoding's base plus
        // its own opcode: 1586 + 29 = 1615 for SMRD and 413 + 59 = 472 for VOP2.
        const char* message;
    } rows[] = {
        {{0xD4000000, 0}, "Assertion Failed!\nillegal encoding: 0xd4000000"},
        {{0xF4000000, 0}, "illegal encoding: 0xf4000000"},
        {{0xFC000000, 0}, "illegal encoding: 0xfc000000"},
        // SMRD 29 (s_dcache_inv_vol): a row with a class but no types.
        {{0xC7400000},
         "Instruction format table incomplete for opcode  \\(1615, "
         "encoding = 0xc0000000\\)"},
        // MUBUF 16 names nothing.
        {{0xE0400000, 0},
         "Instruction format table incomplete for opcode  \\(1890, "
         "encoding = 0xe0000000\\)"},
        // V_LDEXP_F16 (VOP2 59) lies beyond the VOP2 table.
        {{0x76020302},
         "Instruction format table incomplete for opcode V_LDEXP_F16 \\(472, "
         "encoding = 0x0\\)"},
        // VOP3 opcode 600 names nothing.
        {{0xD0B10000, 0},
         "Instruction format table incomplete for opcode  \\(1159, "
         "encoding = 0xd0000000\\)"},
        // DPP controls between the known ranges.
        {{0x7E0202FA, 0xFF010002}, "Unreachable code!\nmalformed dpp_ctrl"},
        {{0x7E0202FA, 0xFF011002}, "malformed dpp_ctrl"},
        {{0x7E0202FA, 0xFF012002}, "malformed dpp_ctrl"},
        {{0x7E0202FA, 0xFF013002}, "malformed dpp_ctrl"},
    };
    for (const auto& row : rows) {
        // The decode runs in a child process and must end it with exit code 23; another code or a
        // normal return fails the row.
        EXPECT_EXIT(DecodeOne(row.words), testing::ExitedWithCode(23), row.message)
            << std::hex << row.words[0];
    }
}

// Covers each point where words can run out: before the first word, inside a two-word encoding,
// and before a literal, SDWA or DPP word. In the last case the opcode is already known, so the
// message names it.
TEST(DecodeDeathTest, CutOffInstructionsStopInsteadOfReadingPastTheEnd) {
    const struct {
        std::vector<u32> words;
        const char* message;
    } rows[] = {
        {{}, "decoding past the end of the code"},
        {{0xD24A0801}, "instruction 0xd24a0801 is cut off by the end of the code"},
        {{0x060206FF}, "the extra word of V_ADD_F32 is cut off by the end of the code"},
        {{0x40020702}, "the extra word of V_MADMK_F32 is cut off"},
        {{0x7E0202F9}, "the extra word of V_MOV_B32 is cut off"},
        {{0x7E0202FA}, "the extra word of V_MOV_B32 is cut off"},
    };
    for (const auto& row : rows) {
        // Unlike the test above, this one does not print words[0], because the first row has no
        // words.
        EXPECT_EXIT(DecodeOne(row.words), testing::ExitedWithCode(23), row.message);
    }
}

} // namespace
} // namespace Shader::Gcn
