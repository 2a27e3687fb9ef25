#pragma once

// The decoded GCN instruction record that every later stage of the front end
// reads: operands with their kinds and modifiers, the encoding's control bits
// and the format row's class and category. It owns no code and no pointers.

#include <array>
#include <bit>
#include <cstddef>
#include <optional>

#include "common/types.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

// Masks that recognise an encoding from the high bits of its first word.
enum EncodingMask : u32 {
    MASK_1bit = 0x80000000,
    MASK_2bit = 0xC0000000,
    MASK_4bit = 0xF0000000,
    MASK_5bit = 0xF8000000,
    MASK_6bit = 0xFC000000,
    MASK_7bit = 0xFE000000,
    MASK_9bit = 0xFF800000,
};

// An operand's kind. The named values are the raw operand values they stand
// for; any other raw value (trap registers, unnamed constants) is stored as is.
enum class OperandField : u32 {
    ScalarGPR = 0,
    VccLo = 106,
    VccHi = 107,
    M0 = 124,
    ExecLo = 126,
    ExecHi = 127,
    ConstZero = 128,
    SignedConstIntPos = 129,
    SignedConstIntNeg = 193,
    ConstFloatPos_0_5 = 240,
    ConstFloatNeg_0_5 = 241,
    ConstFloatPos_1_0 = 242,
    ConstFloatNeg_1_0 = 243,
    ConstFloatPos_2_0 = 244,
    ConstFloatNeg_2_0 = 245,
    ConstFloatPos_4_0 = 246,
    ConstFloatNeg_4_0 = 247,
    Inv2Pi = 248,
    Sdwa = 249,
    Dpp = 250,
    VccZ = 251,
    ExecZ = 252,
    Scc = 253,
    LdsDirect = 254,
    LiteralConst = 255,
    VectorGPR = 256,
    Undefined = 0xFFFFFFFF,
};

enum OperandFieldRange : u32 {
    ScalarGPRMin = 0,
    ScalarGPRMax = 103,
    SignedConstIntPosMin = 129,
    SignedConstIntPosMax = 192,
    SignedConstIntNegMin = 193,
    SignedConstIntNegMax = 208,
    ConstFloatMin = 240,
    VectorGPRMin = 256,
    VectorGPRMax = 511,
};

enum class SdwaSelector : u8 {
    Byte0 = 0,
    Byte1 = 1,
    Byte2 = 2,
    Byte3 = 3,
    Word0 = 4,
    Word1 = 5,
    Dword = 6,
    Invalid = 7,
};

enum class SdwaDstUnused : u8 {
    Pad = 0,
    Sext = 1,
    Preserve = 2,
    Invalid = 3,
};

enum class DppCtrl : u16 {
    DppQuadPerm = 0,
    DppRowShl = 0x101,
    DppRowShr = 0x111,
    DppRowRor = 0x121,
    DppRowMirror = 0x140,
    DppRowHalfMirror = 0x141,
};

// The enumerator's name, for log lines.
std::string_view NameOf(DppCtrl op);

struct DppOperation {
    DppCtrl op = DppCtrl::DppQuadPerm;
    u16 value = 0;
    bool bc = false;
    u8 row_mask = 0;
    u8 bank_mask = 0;
};

struct InputModifiers {
    bool neg = false;
    bool neg_hi = false;
    bool abs = false;
    bool sext = false;
};

struct OutputModifiers {
    bool clamp = false;
    float multiplier = 0.0f; // 0 means no output multiplier
};

struct OperandSelection {
    bool op_sel = false;
    bool op_sel_hi = false;
};

// A default-constructed operand is the fresh one: kind and code Undefined
// (0xFFFFFFFF), type Undefined, no modifiers, no output multiplier, both SDWA
// fields Invalid, no DPP.
// Ordered for packing: the decoder writes one record of six operands per
// instruction, and the record's size is most of the decoder's time.
struct InstOperand {
    OperandField field = OperandField::Undefined;
    u32 code = 0xFFFFFFFF; // register number, raw operand value or literal
    OutputModifiers output_modifier{};
    InputModifiers input_modifier{};
    std::optional<DppOperation> dpp{};
    OperandSelection op_sel{};
    ScalarType type = ScalarType::Undefined;
    SdwaDstUnused sdwa_dst = SdwaDstUnused::Invalid;
    SdwaSelector sdwa_sel = SdwaSelector::Invalid;
};

// The fresh operand, built once: records copy it whole. Its value is out of
// the compiler's sight on purpose: seen, a record of six operands compiles to
// a clear (rep stos) followed by patches, which halves the decoder's speed
// (bench/shader_frontend; the decoder makes one record per instruction).
extern const InstOperand kFreshOperand;

// Bit numbers of the MIMG modifier set in InstControlMIMG::mod.
enum class MimgModifier : u32 {
    Lod = 0,
    LodBias = 1,
    LodClamp = 2,
    Derivative = 3,
    CoarseDerivative = 4,
    Level0 = 5,
    Pcf = 6,
    Offset = 7,
};

// Control words: views of the instruction's own bits (first word in the low
// half); the decoder rewrites the fields marked derived.
struct InstControlSOPK {
    s64 simm : 16;
    u64 : 48;
};

struct InstControlSOPP {
    s64 simm : 16;
    u64 : 48;
};

struct InstControlVOP3 {
    u64 : 8;
    u64 abs : 3;
    u64 clmp : 1;
    u64 op_sel : 4;
    u64 : 43;
    u64 omod : 2;
    u64 neg : 3;
};

struct InstControlVOP3P {
    u64 : 8;
    u64 neg_hi : 3;
    u64 op_sel : 3;
    u64 op_sel_hi_2 : 1;
    u64 clamp : 1;
    u64 : 43;
    u64 op_sel_hi_01 : 2;
    u64 neg : 3;

    bool get_op_sel_hi(int source) const {
        return source == 2 ? op_sel_hi_2 != 0 : ((op_sel_hi_01 >> source) & 1) != 0;
    }
};

struct InstControlSMRD {
    u64 offset : 8;
    u64 imm : 1;
    u64 count : 5; // derived: dwords loaded
    u64 : 50;
};

struct InstControlMUBUF {
    u64 offset : 12;
    u64 offen : 1;
    u64 idxen : 1;
    u64 glc : 1;
    u64 addr64 : 1;
    u64 lds : 1;
    u64 : 37;
    u64 slc : 1;
    u64 tfe : 1;
    u64 count : 3; // derived: components or dwords
    u64 size : 5;  // derived: bytes
};

struct InstControlMTBUF {
    u64 offset : 12;
    u64 offen : 1;
    u64 idxen : 1;
    u64 glc : 1;
    u64 addr64 : 1;
    u64 : 3;
    u64 dfmt : 4;
    u64 nfmt : 3;
    u64 : 28;
    u64 slc : 1;
    u64 tfe : 1;
    u64 count : 3; // derived: components
    u64 size : 5;
};

struct InstControlMIMG {
    u64 : 8;
    u64 dmask : 4;
    u64 unrm : 1;
    u64 glc : 1;
    u64 da : 1;
    u64 r128 : 1;
    u64 tfe : 1;
    u64 lwe : 1;
    u64 : 7;
    u64 slc : 1;
    u64 mod : 32; // derived: MimgModifier bits
    u64 : 6;
};

struct InstControlDS {
    u64 offset0 : 8;
    u64 offset1 : 8;
    u64 : 1;
    u64 gds : 1;
    u64 dual : 1;     // derived
    u64 sign : 1;     // derived
    u64 relative : 1; // derived
    u64 stride : 1;   // derived
    u64 size : 4;     // derived: bytes per element
    u64 : 38;
};

struct InstControlVINTRP {
    u64 : 8;
    u64 chan : 2;
    u64 attr : 6;
    u64 : 48;
};

struct InstControlEXP {
    u64 en : 4;
    u64 target : 6;
    u64 compr : 1;
    u64 done : 1;
    u64 vm : 1;
    u64 reserved : 51;
};

union InstControl {
    u64 raw;
    InstControlSOPK sopk;
    InstControlSOPP sopp;
    InstControlVOP3 vop3;
    InstControlVOP3P vop3p;
    InstControlSMRD smrd;
    InstControlMUBUF mubuf;
    InstControlMTBUF mtbuf;
    InstControlMIMG mimg;
    InstControlDS ds;
    InstControlVINTRP vintrp;
    InstControlEXP exp;
};
static_assert(sizeof(InstControl) == 8);
// Bit-fields fill a word from bit 0 up: the views above sit on the
// instruction's bits only in that order (probed at each view's last field).
static_assert(std::bit_cast<InstControlSOPP>(u64{0x8000}).simm == -0x8000 &&
              std::bit_cast<InstControlVOP3>(u64{7} << 61).neg == 7 &&
              std::bit_cast<InstControlVOP3P>(u64{7} << 61).neg == 7 &&
              std::bit_cast<InstControlSMRD>(u64{31} << 9).count == 31 &&
              std::bit_cast<InstControlMUBUF>(u64{31} << 59).size == 31 &&
              std::bit_cast<InstControlMTBUF>(u64{31} << 59).size == 31 &&
              std::bit_cast<InstControlMIMG>(u64{0xFFFFFFFF} << 26).mod == 0xFFFFFFFF &&
              std::bit_cast<InstControlDS>(u64{15} << 22).size == 15 &&
              std::bit_cast<InstControlVINTRP>(u64{63} << 10).attr == 63 &&
              std::bit_cast<InstControlEXP>(u64{1} << 12).vm == 1);

// Extra words of the 32-bit vector encodings.
struct SdwaVop12 {
    u32 src0 : 8;
    u32 dst_sel : 3;
    u32 dst_u : 2;
    u32 clamp : 1;
    u32 omod : 2;
    u32 src0_sel : 3;
    u32 src0_sext : 1;
    u32 src0_neg : 1;
    u32 src0_abs : 1;
    u32 : 1;
    u32 s0 : 1;
    u32 src1_sel : 3;
    u32 src1_sext : 1;
    u32 src1_neg : 1;
    u32 src1_abs : 1;
    u32 : 1;
    u32 s1 : 1;
};

struct SdwaVopc {
    u32 src0 : 8;
    u32 sdst : 7;
    u32 sd : 1;
    u32 src0_sel : 3;
    u32 src0_sext : 1;
    u32 src0_neg : 1;
    u32 src0_abs : 1;
    u32 : 1;
    u32 s0 : 1;
    u32 src1_sel : 3;
    u32 src1_sext : 1;
    u32 src1_neg : 1;
    u32 src1_abs : 1;
    u32 : 1;
    u32 s1 : 1;
};

struct Dpp {
    u32 src0 : 8;
    u32 dpp_ctrl : 9;
    u32 : 1;
    u32 fi : 1;
    u32 bc : 1;
    u32 src0_neg : 1;
    u32 src0_abs : 1;
    u32 src1_neg : 1;
    u32 src1_abs : 1;
    u32 bank_mask : 4;
    u32 row_mask : 4;

    // The operation named by dpp_ctrl; a value outside the known ranges stops
    // with "malformed dpp_ctrl".
    DppOperation GetOperation() const;
};
static_assert(sizeof(SdwaVop12) == 4 && sizeof(SdwaVopc) == 4 && sizeof(Dpp) == 4);
static_assert(std::bit_cast<SdwaVop12>(u32{1} << 31).s1 == 1 &&
              std::bit_cast<SdwaVopc>(u32{1} << 15).sd == 1 &&
              std::bit_cast<Dpp>(u32{15} << 28).row_mask == 15);

// A default-constructed record is the decoder's fresh record.
struct GcnInst {
    Opcode opcode{};
    InstEncoding encoding{};
    InstClass inst_class = InstClass::Undefined;
    InstCategory category = InstCategory::Undefined;
    InstControl control{.raw = 0};
    u32 length = 0; // bytes, extra words included
    u32 src_count = 0;
    u32 dst_count = 0;
    std::array<InstOperand, 4> src{kFreshOperand, kFreshOperand, kFreshOperand, kFreshOperand};
    std::array<InstOperand, 2> dst{kFreshOperand, kFreshOperand};

    // The byte offset a SOPP branch at byte offset pc jumps to.
    u32 BranchTarget(u32 pc) const;
    bool IsTerminateInstruction() const;
    bool IsUnconditionalBranch() const;
    // Stops on the debugger branches, which the translator does not support.
    bool IsConditionalBranch() const;
    // A vector compare that also writes EXEC.
    bool IsCmpx() const;
};

// The 32-bit pattern of an inline constant or literal; empty for other
// operands.
std::optional<u32> Pattern32(const InstOperand& operand);

} // namespace Shader::Gcn
