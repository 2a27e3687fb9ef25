#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <string_view>
#include <utility>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format_table.h"

namespace Shader::Gcn {

namespace {

constexpr u32 Bits(u64 value, u32 high, u32 low) {
    return static_cast<u32>((value >> low) & ((u64{1} << (high - low + 1)) - 1));
}

constexpr bool Bit(u64 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}

// omod: none, times 2, times 4, divided by 2.
constexpr float kOutputMultipliers[] = {0.0f, 2.0f, 4.0f, 0.5f};

constexpr float OutputMultiplier(u32 omod) {
    return kOutputMultipliers[omod & 3];
}

// Whole modifier records, each written with one store on a fresh record;
// set flag by flag, every flag would be a store of its own. The layouts they
// assume (member offsets, a true bool as the byte 1) are checked below.
constexpr InputModifiers InputModifiersOf(bool neg, bool neg_hi, bool abs, bool sext) {
    return std::bit_cast<InputModifiers>(u32{neg} | u32{neg_hi} << 8 | u32{abs} << 16 |
                                         u32{sext} << 24);
}

constexpr OperandSelection OperandSelectionOf(bool op_sel, bool op_sel_hi) {
    return std::bit_cast<OperandSelection>(static_cast<u16>(u32{op_sel} | u32{op_sel_hi} << 8));
}

constexpr OutputModifiers OutputModifiersOf(bool clamp, float multiplier) {
    return std::bit_cast<OutputModifiers>(u64{clamp} |
                                          u64{std::bit_cast<u32>(multiplier)} << 32);
}

// The modifiers of source i out of a word that holds each source's flags
// side by side, source i's at bit i of each byte (of the neg, neg_hi, abs,
// sext bytes; of the op_sel, op_sel_hi bytes): a shift and a mask per source.
constexpr InputModifiers InputModifiersAt(u32 flags, u32 i) {
    return std::bit_cast<InputModifiers>((flags >> i) & 0x01010101);
}

constexpr OperandSelection OperandSelectionAt(u32 flags, u32 i) {
    return std::bit_cast<OperandSelection>(static_cast<u16>((flags >> i) & 0x0101));
}

static_assert([] {
    const InputModifiers in = InputModifiersAt(0x01000100u << 2, 2);
    const OperandSelection sel = OperandSelectionAt(0x0100u << 1, 1);
    return !in.neg && in.neg_hi && !in.abs && in.sext && !sel.op_sel && sel.op_sel_hi &&
           !InputModifiersAt(0x01000100u << 2, 1).neg_hi;
}());

static_assert([] {
    for (u32 flags = 0; flags < 16; ++flags) {
        const bool f[] = {(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0};
        const InputModifiers in = InputModifiersOf(f[0], f[1], f[2], f[3]);
        const OperandSelection sel = OperandSelectionOf(f[0], f[1]);
        const OutputModifiers out = OutputModifiersOf(f[0], f[1] ? 0.5f : 0.0f);
        if (in.neg != f[0] || in.neg_hi != f[1] || in.abs != f[2] || in.sext != f[3] ||
            sel.op_sel != f[0] || sel.op_sel_hi != f[1] || out.clamp != f[0] ||
            out.multiplier != (f[1] ? 0.5f : 0.0f)) {
            return false;
        }
    }
    return true;
}());

// The operand setters write into a freshly reset record: only the fields they
// name change, so a decode writes each operand once.

void SetOperand(InstOperand& operand, OperandField field, u32 code) {
    operand.field = field;
    operand.code = code;
}

// A 7-bit scalar destination: registers, or the raw value (no constants).
void SetScalarDst(InstOperand& operand, u32 value) {
    SetOperand(operand, value <= ScalarGPRMax ? OperandField::ScalarGPR : OperandField{value},
               value);
}

void SetVectorReg(InstOperand& operand, u32 number) {
    SetOperand(operand, OperandField::VectorGPR, number);
}

void SetScalarReg(InstOperand& operand, u32 number) {
    SetOperand(operand, OperandField::ScalarGPR, number);
}

// The fatal stops live out of line: formatting their messages inline would
// weigh on every decode (bench/shader_frontend).

[[noreturn, gnu::cold, gnu::noinline]] void StopIllegal(u32 token) {
    ASSERT_MSG(false, "illegal encoding: {:#x}", token);
}

[[noreturn, gnu::cold, gnu::noinline]] void StopCutOff(u32 token) {
    ASSERT_MSG(false, "instruction {:#x} is cut off by the end of the code", token);
}

[[noreturn, gnu::cold, gnu::noinline]] void StopExtraWordCutOff(Opcode opcode) {
    ASSERT_MSG(false, "the extra word of {} is cut off by the end of the code", NameOf(opcode));
}

[[noreturn, gnu::cold, gnu::noinline]] void StopNoFormat(Opcode opcode, InstEncoding encoding) {
    ASSERT_MSG(false, "Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})",
               NameOf(opcode), static_cast<u32>(opcode), static_cast<u32>(encoding));
}

// The instruction's own words, known from its first word.
void RequireWords(const GcnCodeSlice& code, std::size_t words, u32 token) {
    if (code.remaining() < words) [[unlikely]] {
        StopCutOff(token);
    }
}

// A literal, SDWA or DPP word after the decoded instruction.
void RequireExtraWord(const GcnCodeSlice& code, Opcode opcode) {
    if (code.atEnd()) [[unlikely]] {
        StopExtraWordCutOff(opcode);
    }
}

// The operand rule: registers and integer constants by range, any other
// value stored as the field itself.
constexpr OperandField FieldByRule(u32 value) {
    if (value <= ScalarGPRMax) {
        return OperandField::ScalarGPR;
    }
    if (value >= SignedConstIntPosMin && value <= SignedConstIntPosMax) {
        return OperandField::SignedConstIntPos;
    }
    if (value >= SignedConstIntNegMin && value <= SignedConstIntNegMax) {
        return OperandField::SignedConstIntNeg;
    }
    if (value >= VectorGPRMin && value <= VectorGPRMax) {
        return OperandField::VectorGPR;
    }
    return OperandField{value};
}

// The rule as a table over the 9-bit operand values: operands are as good as
// random, so range tests would mispredict.
constexpr std::array<OperandField, VectorGPRMax + 1> kFieldByValue = [] {
    std::array<OperandField, VectorGPRMax + 1> fields{};
    for (u32 value = 0; value < fields.size(); ++value) {
        fields[value] = FieldByRule(value);
    }
    return fields;
}();

constexpr OperandField FieldOf(u32 value) {
    return value <= VectorGPRMax ? kFieldByValue[value] : OperandField{value};
}

// A scalar-capable 8-bit source: the field by the operand rule, the raw value.
void SetScalarSrc(InstOperand& operand, u32 value) {
    SetOperand(operand, FieldOf(value), value);
}

// A 9-bit vector source: bit 8 selects a vector register.
void SetVectorSrc(InstOperand& operand, u32 value) {
    SetOperand(operand, kFieldByValue[value], value >= VectorGPRMin ? value - VectorGPRMin : value);
}

// The MIMG modifier set of each sample and gather opcode, read from the
// suffixes of its name.
constexpr u32 ModifiersOfName(std::string_view name) {
    constexpr std::string_view kPrefixes[] = {"IMAGE_SAMPLE", "IMAGE_GATHER4"};
    std::string_view rest;
    for (const std::string_view prefix : kPrefixes) {
        if (name.starts_with(prefix)) {
            rest = name.substr(prefix.size());
        }
    }
    constexpr struct {
        std::string_view suffix;
        MimgModifier modifier;
    } kSuffixes[] = {
        {"CL", MimgModifier::LodClamp},
        {"D", MimgModifier::Derivative},
        {"CD", MimgModifier::CoarseDerivative},
        {"L", MimgModifier::Lod},
        {"B", MimgModifier::LodBias},
        {"LZ", MimgModifier::Level0},
        {"C", MimgModifier::Pcf},
        {"O", MimgModifier::Offset},
    };
    u32 mask = 0;
    while (rest.starts_with('_')) {
        rest.remove_prefix(1);
        const std::string_view token = rest.substr(0, rest.find('_'));
        for (const auto& entry : kSuffixes) {
            if (token == entry.suffix) {
                mask |= 1u << static_cast<u32>(entry.modifier);
            }
        }
        rest.remove_prefix(token.size());
    }
    return mask;
}

constexpr u32 kMimgFirstModified = 33;
constexpr u32 kMimgLastModified = 111;

constexpr std::array<u32, kMimgLastModified + 1> BuildMimgModifiers() {
    std::array<u32, kMimgLastModified + 1> modifiers{};
    const auto add = [&](InstEncoding encoding, u32 opcode, std::string_view name) {
        if (encoding == InstEncoding::MIMG && opcode >= kMimgFirstModified &&
            opcode <= kMimgLastModified) {
            modifiers[opcode] = ModifiersOfName(name);
        }
    };
#define GCN_OP(encoding, opcode, name, ...) add(InstEncoding::encoding, opcode, #name);
#include "shader_recompiler/frontend/opcodes.inc"
    return modifiers;
}

constexpr auto kMimgModifiers = BuildMimgModifiers();
static_assert(kMimgModifiers[59] == 0b11001100); // IMAGE_SAMPLE_C_D_CL_O

// Dwords each SMRD load reads; 0 for the opcodes that load nothing, which
// keep the instruction's own bits.
constexpr std::array<u8, 32> kSmrdDwords = [] {
    std::array<u8, 32> dwords{};
    for (u32 op = 0; op < dwords.size(); ++op) {
        if (op <= 4) {
            dwords[op] = static_cast<u8>(1u << op);
        } else if (op >= 8 && op <= 12) {
            dwords[op] = static_cast<u8>(1u << (op - 8));
        }
    }
    return dwords;
}();

// The sources whose type the format rows get wrong.
struct OperandRepair {
    u8 source = 0;
    ScalarType type = ScalarType::Undefined; // Undefined: nothing to repair
};

constexpr OperandRepair RepairOf(Opcode opcode) {
    switch (opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        return {2, ScalarType::Uint64};
    case Opcode::V_MAD_I64_I32:
        return {2, ScalarType::Sint64};
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        return {0, ScalarType::Any};
    default:
        return {};
    }
}

// As a table, so that the common case costs one well-predicted branch.
constexpr std::array<OperandRepair, OpcodeCount> kRepairByOpcode = [] {
    std::array<OperandRepair, OpcodeCount> repairs{};
    for (u32 opcode = 0; opcode < repairs.size(); ++opcode) {
        repairs[opcode] = RepairOf(Opcode{opcode});
    }
    return repairs;
}();

// Recognition by the encodings' masks, wider masks first: a narrower mask
// also matches the encodings whose values it contains (SOPK's 0xB0000000
// under 0xF0000000 holds SOP1's 0xBE800000).
constexpr InstEncoding ClassifyEncoding(u32 token) {
    for (u32 width = 32; width > 0; --width) {
        for (const EncodingInfo& info : kEncodings) {
            if (static_cast<u32>(std::popcount(info.mask)) == width &&
                (token & info.mask) == static_cast<u32>(info.encoding)) {
                return info.encoding;
            }
        }
    }
    return InstEncoding::ILLEGAL;
}

// The masks look only at bits 31..23, so recognition is a table over them.
static_assert(std::ranges::all_of(
    kEncodings, [](const EncodingInfo& info) { return (info.mask & ~MASK_9bit) == 0; }));

constexpr std::array<InstEncoding, 512> kEncodingByTopBits = [] {
    std::array<InstEncoding, 512> table{};
    for (u32 top = 0; top < table.size(); ++top) {
        table[top] = ClassifyEncoding(top << 23);
    }
    return table;
}();

constexpr u32 OpMapOffsetOf(InstEncoding encoding) {
    const std::size_t index = EncodingIndex(encoding);
    return index < kEncodingCount ? kEncodings[index].flat_base : 0;
}

// An encoding's length by the top 9 bits of its value, as the other tables
// here: with the encoding a constant, the lookup folds away.
constexpr std::array<u8, 512> kLengthByTopBits = [] {
    std::array<u8, 512> lengths{};
    for (const EncodingInfo& info : kEncodings) {
        lengths[static_cast<u32>(info.encoding) >> 23] = static_cast<u8>(info.length);
    }
    return lengths;
}();

constexpr bool IsVop3B(Opcode opcode) {
    return (opcode >= Opcode::V_ADD_I32 && opcode <= Opcode::V_SUBBREV_U32) ||
           opcode == Opcode::V_DIV_SCALE_F32 || opcode == Opcode::V_DIV_SCALE_F64 ||
           opcode == Opcode::V_MAD_U64_U32 || opcode == Opcode::V_MAD_I64_I32;
}

// What a VOP3 opcode number decodes to. The numbers mix the 64-bit forms of
// the VOPC, VOP2 and VOP1 instructions with VOP3's own, and a few take other
// destinations; worked out once per number, the decoder needs no tests of
// ranges that would mispredict.
enum class Vop3Form : u8 {
    Plain,
    ScalarDst1,  // VOP3b: bits 14..8 hold a scalar destination, no abs or clamp
    LaneMask,    // a compare: its lane mask goes to a scalar register pair
    ScalarDst0,  // V_READLANE_B32 and V_READFIRSTLANE_B32: a scalar destination
};

struct Vop3Opcode {
    u16 flat = 0;
    Vop3Form form = Vop3Form::Plain;
    u8 dst_count = 1;
};

constexpr Vop3Opcode Vop3OpcodeOf(u32 vop3_op) {
    u32 flat = OP_MAP_VOP3 + vop3_op;
    if (vop3_op < 248) {
        flat = OP_MAP_VOPC + vop3_op;
    } else if (vop3_op >= 256 && vop3_op < 316) {
        flat = OP_MAP_VOP2 - 256 + vop3_op;
    } else if (vop3_op >= 384 && vop3_op < 470) {
        flat = OP_MAP_VOP1 - 384 + vop3_op;
    }
    Vop3Form form = Vop3Form::Plain;
    if (IsVop3B(Opcode{flat})) {
        form = Vop3Form::ScalarDst1;
    } else if (vop3_op < 248) {
        form = Vop3Form::LaneMask;
    } else if (vop3_op == 257 || vop3_op == 386) {
        form = Vop3Form::ScalarDst0;
    }
    // A VOP3b instruction has its scalar destination as a second one.
    const u8 dst_count =
        (vop3_op >= 293 && vop3_op <= 366) || form == Vop3Form::ScalarDst1 ? 2 : 1;
    return {static_cast<u16>(flat), form, dst_count};
}

constexpr std::array<Vop3Opcode, 1024> kVop3Opcodes = [] {
    std::array<Vop3Opcode, 1024> opcodes{};
    for (u32 vop3_op = 0; vop3_op < opcodes.size(); ++vop3_op) {
        opcodes[vop3_op] = Vop3OpcodeOf(vop3_op);
    }
    return opcodes;
}();

// Whether the encoding can decode to an opcode whose types need a repair; the
// others skip the step.
constexpr bool MayNeedRepair(InstEncoding encoding) {
    const u32 base = OpMapOffsetOf(encoding);
    u32 end = OpcodeCount;
    for (const EncodingInfo& other : kEncodings) {
        if (other.flat_base > base && other.flat_base < end) {
            end = other.flat_base;
        }
    }
    // VOP3 also carries the VOPC, VOP2 and VOP1 opcodes.
    const u32 first = encoding == InstEncoding::VOP3 ? u32{OP_MAP_VOPC} : base;
    for (u32 opcode = first; opcode < end; ++opcode) {
        if (kRepairByOpcode[opcode].type != ScalarType::Undefined) {
            return true;
        }
    }
    return false;
}

static_assert(MayNeedRepair(InstEncoding::VOP2) && MayNeedRepair(InstEncoding::VOP3) &&
              MayNeedRepair(InstEncoding::MIMG) && !MayNeedRepair(InstEncoding::VOP1) &&
              !MayNeedRepair(InstEncoding::SOP2));

} // namespace

InstEncoding GetInstructionEncoding(u32 token) {
    return kEncodingByTopBits[token >> 23];
}

bool IsVop3BEncoding(Opcode opcode) {
    return IsVop3B(opcode);
}

constexpr u32 GcnDecodeContext::getEncodingLength(InstEncoding encoding) {
    return kLengthByTopBits[static_cast<u32>(encoding) >> 23];
}

constexpr GcnDecodeStep GcnDecodeContext::StepFor(InstEncoding encoding) {
    constexpr auto kSteps = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<GcnDecodeStep, kEncodingCount>{&decodeAs<kEncodings[I].encoding>...};
    }(std::make_index_sequence<kEncodingCount>{});
    const std::size_t index = EncodingIndex(encoding);
    return index < kEncodingCount ? kSteps[index] : &decodeIllegal;
}

GcnDecodeStepResult GcnDecodeContext::decodeIllegal(GcnDecodeContext&, const u32* ptr,
                                                    const u32*, GcnInst&) {
    StopIllegal(*ptr);
}

void GcnDecodeContext::stopPastEnd() {
    ASSERT_MSG(false, "decoding past the end of the code");
}

template <InstEncoding Encoding>
GcnDecodeStepResult GcnDecodeContext::decodeAs(GcnDecodeContext& context, const u32* ptr,
                                               const u32* end, GcnInst& record) {
    // The record's address and the cursor stay in registers for the whole
    // decode: the next instruction's dispatch waits on the cursor, and every
    // store and reload of either would lengthen that wait.
    context.m_instruction = &record;
    // The record arrives fresh (decodeInstruction makes it). Said here, the
    // tests of the fields that this encoding never sets fold away.
    static_assert(InstOperand{}.field == OperandField::Undefined &&
                  InstOperand{}.type == ScalarType::Undefined);
    if (record.src[0].field != OperandField::Undefined ||
        record.src[1].field != OperandField::Undefined || record.dst_count != 0 ||
        record.dst[0].type != ScalarType::Undefined || record.dst[1].type != ScalarType::Undefined) {
        __builtin_unreachable();
    }
    GcnCodeSlice code(ptr, end);
    const u32 token = code.at(0);
    constexpr u32 length = getEncodingLength(Encoding);
    RequireWords(code, length / 4, token);
    // The next instruction's step, looked up before the decode, where an
    // extra word (a literal, SDWA or DPP) is not yet known: the rare
    // instruction with one looks again.
    const u32* const next = ptr + length / 4;
    GcnDecodeStep next_step = stepAt(next, end);
    if constexpr (length == 4) {
        context.decodeInstruction32(Encoding, code);
    } else {
        context.decodeInstruction64(Encoding, code);
    }
    if constexpr (MayNeedRepair(Encoding)) {
        context.repairOperandType();
    }
    context.m_instruction = nullptr;
    if (code.m_ptr != next) [[unlikely]] {
        next_step = stepAt(code.m_ptr, end);
    }
    return {code.m_ptr, next_step};
}

// One indirect call on the encoding: each target decodes with the encoding
// known, so the steps' own tests of it fold away. In a real program the
// encoding changes from one instruction to the next almost at random, and
// every further test of it would be a likely misprediction.
constinit const std::array<GcnDecodeStep, 512> GcnDecodeContext::kStepByTopBits =
    [] {
        std::array<GcnDecodeStep, 512> steps{};
        for (u32 top = 0; top < steps.size(); ++top) {
            steps[top] = StepFor(ClassifyEncoding(top << 23));
        }
        return steps;
    }();

const InstFormat& GcnDecodeContext::updateInstructionMeta(InstEncoding encoding, u32 row) {
    const Opcode opcode = m_instruction->opcode;
    const InstFormat& format = FormatRow(encoding, row);
    if (format.src_type == ScalarType::Undefined || format.dst_type == ScalarType::Undefined)
        [[unlikely]] {
        StopNoFormat(opcode, encoding);
    }
    m_instruction->inst_class = format.inst_class;
    m_instruction->category = format.inst_category;
    m_instruction->encoding = encoding;
    m_instruction->src_count = format.src_count;
    m_instruction->length = getEncodingLength(encoding);
    // Only the sources still Undefined take the row's type. No decoder types
    // a source below the row's count, and only SMRD types one beyond it (its
    // offset register, source 1, which no SMRD row counts: the format tables
    // check that); so every other encoding writes all four types, a fresh
    // source's Undefined beyond the count. The types come as the bytes of one
    // word, with no test of the count: counts differ at random from one
    // instruction to the next, and tests of them (which a select per source
    // compiles back into) mispredict (bench/shader_frontend).
    // format_rows_test checks the types of every row.
    static_assert(static_cast<u8>(ScalarType::Undefined) == 0);
    const u64 types = (u64{static_cast<u8>(format.src_type)} * 0x01010101) &
                      ((u64{1} << (8 * format.src_count)) - 1);
    const u32 typed_sources = encoding == InstEncoding::SMRD ? 1 : 4;
#pragma GCC unroll 4
    for (u32 i = 0; i < typed_sources; ++i) {
        m_instruction->src[i].type = static_cast<ScalarType>(types >> (8 * i));
    }
    // A second destination is a lane mask or a carry: the decoders that
    // type one type it Uint64, so the fill needs no test of its type.
    const u32 dst_count = m_instruction->dst_count;
    if (dst_count == 2) {
        m_instruction->dst[1].type = ScalarType::Uint64;
    }
    if ((dst_count == 1 || dst_count == 2) && m_instruction->dst[0].type == ScalarType::Undefined) {
        m_instruction->dst[0].type = format.dst_type;
    }
    return format;
}

u32 GcnDecodeContext::getMimgModifier(Opcode opcode) {
    const u32 op = static_cast<u32>(opcode) - OP_MAP_MIMG;
    return op < kMimgModifiers.size() ? kMimgModifiers[op] : 0;
}

void GcnDecodeContext::repairOperandType() {
    const OperandRepair repair = kRepairByOpcode[static_cast<u32>(m_instruction->opcode)];
    if (repair.type != ScalarType::Undefined) [[unlikely]] {
        m_instruction->src[repair.source].type = repair.type;
    }
}

OperandField GcnDecodeContext::getOperandField(u32 code) {
    return FieldOf(code);
}

void GcnDecodeContext::decodeInstruction32(InstEncoding encoding, GcnCodeSlice& code) {
    const u32 hex = code.readu32();
    u32 row = 0;
    switch (encoding) {
#define GCN_ENCODING32(name, ...)                                                                  \
    case InstEncoding::name:                                                                       \
        row = decodeInstruction##name(hex);                                                        \
        break;
#include "shader_recompiler/frontend/encodings.inc"
    default:
        UNREACHABLE();
    }
    const InstFormat& format = updateInstructionMeta(encoding, row);

    if (HasAdditionalLiteral(encoding, m_instruction->opcode)) {
        RequireExtraWord(code, m_instruction->opcode);
        InstOperand& literal = m_instruction->src[m_instruction->src_count];
        literal.field = OperandField::LiteralConst;
        literal.type = format.src_type;
        literal.code = code.readu32();
        m_instruction->src_count += 1;
        m_instruction->length += 4;
    } else {
        decodeLiteralConstant(encoding, code);
    }
    // The rare extra words are read here and decoded out of line, so that
    // the cursor can stay in registers.
    if (m_instruction->src[0].field == OperandField::Sdwa) [[unlikely]] {
        RequireExtraWord(code, m_instruction->opcode);
        decodeSubDwordAddressing(encoding, code.readu32());
    }
    if (m_instruction->src[0].field == OperandField::Dpp) [[unlikely]] {
        RequireExtraWord(code, m_instruction->opcode);
        decodeDataParallelPrimitive(code.readu32());
    }
}

void GcnDecodeContext::decodeInstruction64(InstEncoding encoding, GcnCodeSlice& code) {
    const u64 hex = code.readu64();
    u32 row = 0;
    switch (encoding) {
#define GCN_ENCODING64(name, ...)                                                                  \
    case InstEncoding::name:                                                                       \
        row = decodeInstruction##name(hex);                                                        \
        break;
#include "shader_recompiler/frontend/encodings.inc"
    default:
        UNREACHABLE();
    }
    updateInstructionMeta(encoding, row);
}

void GcnDecodeContext::decodeLiteralConstant(InstEncoding, GcnCodeSlice& code) {
    // The first of the four sources that names a literal takes it. The 32-bit
    // decoders set only sources 0 and 1 (format_rows_test checks that 2 and 3
    // stay Undefined for every row), so only those two are looked at: the
    // other two cost 4% of the decoder's time (bench/shader_frontend). One
    // test for the common case of no literal at all.
    const u32 literal_sources =
        u32{m_instruction->src[0].field == OperandField::LiteralConst} |
        u32{m_instruction->src[1].field == OperandField::LiteralConst} << 1;
    if (literal_sources == 0) {
        return;
    }
    RequireExtraWord(code, m_instruction->opcode);
    m_instruction->src[std::countr_zero(literal_sources)].code = code.readu32();
    m_instruction->length += 4;
}

void GcnDecodeContext::decodeSubDwordAddressing(InstEncoding encoding, u32 word) {
    m_instruction->src[0].code = word;
    m_instruction->length += 4;
    if (encoding != InstEncoding::VOP1 && encoding != InstEncoding::VOP2 &&
        encoding != InstEncoding::VOPC) {
        LOG_WARNING("Render.Recompiler", "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return;
    }
    const auto sdwa = std::bit_cast<SdwaVop12>(word);
    InstOperand& src0 = m_instruction->src[0];
    src0.field = sdwa.s0 ? getOperandField(sdwa.src0) : OperandField::VectorGPR;
    src0.code = sdwa.src0;
    src0.sdwa_sel = static_cast<SdwaSelector>(sdwa.src0_sel);
    src0.input_modifier = InputModifiersOf(sdwa.src0_neg, false, sdwa.src0_abs, sdwa.src0_sext);
    InstOperand& src1 = m_instruction->src[1];
    src1.field = sdwa.s1 ? getOperandField(src1.code) : OperandField::VectorGPR;
    src1.sdwa_sel = static_cast<SdwaSelector>(sdwa.src1_sel);
    src1.input_modifier = InputModifiersOf(sdwa.src1_neg, false, sdwa.src1_abs, sdwa.src1_sext);

    InstOperand& dst0 = m_instruction->dst[0];
    if (encoding == InstEncoding::VOPC) {
        const auto vopc = std::bit_cast<SdwaVopc>(word);
        dst0.field = vopc.sd ? OperandField::ScalarGPR : OperandField::VccLo;
        dst0.code = vopc.sdst;
        return;
    }
    dst0.sdwa_sel = static_cast<SdwaSelector>(sdwa.dst_sel);
    dst0.sdwa_dst = static_cast<SdwaDstUnused>(sdwa.dst_u);
    dst0.output_modifier = OutputModifiersOf(sdwa.clamp, OutputMultiplier(sdwa.omod));
}

void GcnDecodeContext::decodeDataParallelPrimitive(u32 word) {
    const auto dpp = std::bit_cast<Dpp>(word);
    m_instruction->length += 4;
    InstOperand& src0 = m_instruction->src[0];
    src0.field = OperandField::VectorGPR;
    src0.code = dpp.src0;
    src0.input_modifier = InputModifiersOf(dpp.src0_neg, false, dpp.src0_abs, false);
    m_instruction->src[1].input_modifier =
        InputModifiersOf(dpp.src1_neg, false, dpp.src1_abs, false);
    const DppOperation operation = dpp.GetOperation();
    LOG_ERROR(
        "Render.Recompiler",
        "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, bank_mask {:#b}",
        NameOf(operation.op), static_cast<u16>(operation.op), operation.value, operation.bc,
        operation.row_mask, operation.bank_mask);
    src0.dpp = operation;
}

u32 GcnDecodeContext::decodeInstructionSOP1(u32 hex) {
    const u32 op = Bits(hex, 15, 8);
    m_instruction->opcode = Opcode{OP_MAP_SOP1 + op};
    SetScalarSrc(m_instruction->src[0], Bits(hex, 7, 0));
    SetScalarDst(m_instruction->dst[0], Bits(hex, 22, 16));
    m_instruction->dst_count = 1;
    return op;
}

u32 GcnDecodeContext::decodeInstructionSOPP(u32 hex) {
    const u32 op = Bits(hex, 22, 16);
    m_instruction->opcode = Opcode{OP_MAP_SOPP + op};
    m_instruction->control.raw = hex;
    return op;
}

u32 GcnDecodeContext::decodeInstructionSOPC(u32 hex) {
    const u32 op = Bits(hex, 22, 16);
    m_instruction->opcode = Opcode{OP_MAP_SOPC + op};
    SetScalarSrc(m_instruction->src[0], Bits(hex, 7, 0));
    SetScalarSrc(m_instruction->src[1], Bits(hex, 15, 8));
    return op;
}

u32 GcnDecodeContext::decodeInstructionSOPK(u32 hex) {
    const u32 op = Bits(hex, 27, 23);
    m_instruction->opcode = Opcode{OP_MAP_SOPK + op};
    SetScalarDst(m_instruction->dst[0], Bits(hex, 22, 16));
    m_instruction->dst_count = 1;
    m_instruction->control.raw = hex;
    return op;
}

u32 GcnDecodeContext::decodeInstructionSOP2(u32 hex) {
    const u32 op = Bits(hex, 29, 23);
    m_instruction->opcode = Opcode{OP_MAP_SOP2 + op};
    SetScalarSrc(m_instruction->src[0], Bits(hex, 7, 0));
    SetScalarSrc(m_instruction->src[1], Bits(hex, 15, 8));
    SetScalarDst(m_instruction->dst[0], Bits(hex, 22, 16));
    m_instruction->dst_count = 1;
    return op;
}

u32 GcnDecodeContext::decodeInstructionVOP1(u32 hex) {
    const u32 op = Bits(hex, 16, 9);
    m_instruction->opcode = Opcode{OP_MAP_VOP1 + op};
    SetVectorSrc(m_instruction->src[0], Bits(hex, 8, 0));
    SetVectorReg(m_instruction->dst[0], Bits(hex, 24, 17));
    m_instruction->dst_count = 1;
    if (m_instruction->opcode == Opcode::V_READFIRSTLANE_B32) {
        SetScalarSrc(m_instruction->dst[0], Bits(hex, 24, 17));
        m_instruction->dst[0].type = ScalarType::Uint32;
    }
    return op;
}

u32 GcnDecodeContext::decodeInstructionVOPC(u32 hex) {
    const u32 op = Bits(hex, 24, 17);
    m_instruction->opcode = Opcode{OP_MAP_VOPC + op};
    SetVectorSrc(m_instruction->src[0], Bits(hex, 8, 0));
    SetVectorReg(m_instruction->src[1], Bits(hex, 16, 9));
    InstOperand& vcc = m_instruction->dst[1];
    vcc.field = OperandField::VccLo;
    vcc.type = ScalarType::Uint64;
    vcc.code = static_cast<u32>(OperandField::VccLo);
    return op;
}

u32 GcnDecodeContext::decodeInstructionVOP2(u32 hex) {
    const u32 op = Bits(hex, 30, 25);
    m_instruction->opcode = Opcode{OP_MAP_VOP2 + op};
    SetVectorSrc(m_instruction->src[0], Bits(hex, 8, 0));
    SetVectorReg(m_instruction->src[1], Bits(hex, 16, 9));
    SetVectorReg(m_instruction->dst[0], Bits(hex, 24, 17));
    m_instruction->dst_count = 1;
    switch (m_instruction->opcode) {
    case Opcode::V_READLANE_B32:
        SetScalarSrc(m_instruction->src[1], Bits(hex, 16, 9));
        SetScalarSrc(m_instruction->dst[0], Bits(hex, 24, 17));
        m_instruction->dst[0].type = ScalarType::Uint32;
        break;
    case Opcode::V_WRITELANE_B32:
        SetScalarSrc(m_instruction->src[1], Bits(hex, 16, 9));
        break;
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32: {
        InstOperand& carry = m_instruction->dst[1];
        carry.field = OperandField::VccLo;
        carry.type = ScalarType::Uint64;
        carry.code = static_cast<u32>(OperandField::VccLo);
        break;
    }
    default:
        break;
    }
    return op;
}

u32 GcnDecodeContext::decodeInstructionSMRD(u32 hex) {
    const u32 op = Bits(hex, 26, 22);
    m_instruction->opcode = Opcode{OP_MAP_SMRD + op};
    m_instruction->control.raw = hex;
    // The cache flush names no registers: its fields are zero, not s0.
    if (m_instruction->opcode == Opcode::S_DCACHE_INV) [[unlikely]] {
        return op;
    }
    SetScalarReg(m_instruction->src[0], Bits(hex, 14, 9));
    if (!Bit(hex, 8)) {
        SetScalarSrc(m_instruction->src[1], Bits(hex, 7, 0));
        m_instruction->src[1].type = ScalarType::Uint32;
    }
    SetScalarReg(m_instruction->dst[0], Bits(hex, 21, 15));
    m_instruction->dst_count = 1;
    // By table and select: the loads of different sizes mix in a program.
    InstControlSMRD& smrd = m_instruction->control.smrd;
    const u32 dwords = kSmrdDwords[op];
    smrd.count = dwords != 0 ? dwords : static_cast<u32>(smrd.count);
    return op;
}

u32 GcnDecodeContext::decodeInstructionVINTRP(u32 hex) {
    const u32 op = Bits(hex, 17, 16);
    m_instruction->opcode = Opcode{OP_MAP_VINTRP + op};
    SetVectorReg(m_instruction->src[0], Bits(hex, 7, 0));
    SetVectorReg(m_instruction->dst[0], Bits(hex, 25, 18));
    m_instruction->dst_count = 1;
    m_instruction->control.raw = hex;
    return op;
}

u32 GcnDecodeContext::decodeInstructionVOP3(u64 hex) {
    // Its row is the VOP3 number itself, whichever flat opcode it maps to.
    const u32 op = Bits(hex, 25, 17) | (Bits(hex, 16, 16) << 9);
    const Vop3Opcode vop3 = kVop3Opcodes[op];
    m_instruction->opcode = Opcode{vop3.flat};
    m_instruction->control.raw = hex;
    SetVectorSrc(m_instruction->src[0], Bits(hex, 40, 32));
    SetVectorSrc(m_instruction->src[1], Bits(hex, 49, 41));
    SetVectorSrc(m_instruction->src[2], Bits(hex, 58, 50));
    SetVectorReg(m_instruction->dst[0], Bits(hex, 7, 0));

    switch (vop3.form) {
    case Vop3Form::ScalarDst1:
        SetScalarDst(m_instruction->dst[1], Bits(hex, 14, 8));
        m_instruction->dst[1].type = ScalarType::Uint64;
        break;
    case Vop3Form::LaneMask:
        SetScalarSrc(m_instruction->dst[1], Bits(hex, 7, 0));
        m_instruction->dst[1].type = ScalarType::Uint64;
        break;
    case Vop3Form::ScalarDst0:
        SetScalarSrc(m_instruction->dst[0], Bits(hex, 7, 0));
        m_instruction->dst[0].type = ScalarType::Uint32;
        break;
    case Vop3Form::Plain:
        break;
    }
    // VOP3b keeps its scalar destination where the others have abs and clamp.
    const bool has_abs_clamp = vop3.form != Vop3Form::ScalarDst1;
    const u32 input_flags = Bits(hex, 63, 61) | (has_abs_clamp ? Bits(hex, 10, 8) : 0) << 16;
    const u32 op_sel_flags = Bits(hex, 14, 12);
#pragma GCC unroll 3
    for (u32 i = 0; i < 3; ++i) {
        InstOperand& source = m_instruction->src[i];
        source.input_modifier = InputModifiersAt(input_flags, i);
        source.op_sel = OperandSelectionAt(op_sel_flags, i);
    }
    InstOperand& dst0 = m_instruction->dst[0];
    dst0.output_modifier =
        OutputModifiersOf(has_abs_clamp & Bit(hex, 11), OutputMultiplier(Bits(hex, 60, 59)));
    dst0.op_sel = OperandSelectionOf(Bit(hex, 15), false);
    m_instruction->dst_count = vop3.dst_count;
    return op;
}

u32 GcnDecodeContext::decodeInstructionVOP3P(u64 hex) {
    const u32 op = Bits(hex, 22, 16);
    m_instruction->opcode = Opcode{OP_MAP_VOP3P + op};
    m_instruction->control.raw = hex;
    SetVectorSrc(m_instruction->src[0], Bits(hex, 40, 32));
    SetVectorSrc(m_instruction->src[1], Bits(hex, 49, 41));
    SetVectorSrc(m_instruction->src[2], Bits(hex, 58, 50));
    SetVectorReg(m_instruction->dst[0], Bits(hex, 7, 0));
    // op_sel_hi of sources 0 and 1 are bits 59 and 60, of source 2 bit 14.
    const u32 input_flags = Bits(hex, 63, 61) | Bits(hex, 10, 8) << 8;
    const u32 op_sel_hi = Bits(hex, 60, 59) | Bits(hex, 14, 14) << 2;
    const u32 op_sel_flags = Bits(hex, 13, 11) | op_sel_hi << 8;
#pragma GCC unroll 3
    for (u32 i = 0; i < 3; ++i) {
        InstOperand& source = m_instruction->src[i];
        source.input_modifier = InputModifiersAt(input_flags, i);
        source.op_sel = OperandSelectionAt(op_sel_flags, i);
    }
    m_instruction->dst[0].output_modifier = OutputModifiersOf(Bit(hex, 15), 0.0f);
    return op;
}

namespace {

void DecodeBufferSources(GcnInst& inst, u64 hex) {
    SetVectorReg(inst.src[0], Bits(hex, 39, 32));
    SetVectorReg(inst.src[1], Bits(hex, 47, 40));
    SetScalarReg(inst.src[2], Bits(hex, 52, 48));
    SetScalarSrc(inst.src[3], Bits(hex, 63, 56));
}

struct BufferAccess {
    u32 count;
    u32 size;
};

// Components (or dwords) and bytes a MUBUF opcode moves; none for the others.
constexpr std::optional<BufferAccess> MubufAccess(u32 op) {
    if (op <= 3) {
        return BufferAccess{op + 1, 4 * (op + 1)};
    }
    if (op <= 7) {
        return BufferAccess{op - 3, 4 * (op - 3)};
    }
    switch (op) {
    case 8:
    case 9:
    case 24:
        return BufferAccess{1, 1};
    case 10:
    case 11:
    case 25:
    case 26:
        return BufferAccess{1, 2};
    case 12:
    case 28:
        return BufferAccess{1, 4};
    case 13:
    case 29:
        return BufferAccess{2, 8};
    case 14:
    case 30:
        return BufferAccess{4, 16};
    case 15:
    case 31:
        return BufferAccess{3, 12};
    default:
        break;
    }
    if (op >= 48 && op <= 64) {
        return BufferAccess{1, 4};
    }
    if (op >= 80 && op <= 96) {
        return BufferAccess{2, 8};
    }
    return std::nullopt;
}

// The derived top byte of each MUBUF opcode's control word (count, then size),
// with bit 8 set where the opcode moves data; by table, as buffer accesses of
// different sizes mix in a program.
constexpr std::array<u16, 128> kMubufTopByte = [] {
    std::array<u16, 128> bytes{};
    for (u32 op = 0; op < bytes.size(); ++op) {
        if (const auto access = MubufAccess(op)) {
            // InstControlMUBUF: count is bits 56..58, size bits 59..63.
            bytes[op] = static_cast<u16>(0x100 | access->count | access->size << 3);
        }
    }
    return bytes;
}();

static_assert([] {
    for (u32 op = 0; op < kMubufTopByte.size(); ++op) {
        const auto access = MubufAccess(op);
        const auto control = std::bit_cast<InstControlMUBUF>(u64{kMubufTopByte[op]} << 56);
        if (access && (control.count != access->count || control.size != access->size)) {
            return false;
        }
    }
    return true;
}());

} // namespace

u32 GcnDecodeContext::decodeInstructionMUBUF(u64 hex) {
    const u32 op = Bits(hex, 24, 18);
    m_instruction->opcode = Opcode{OP_MAP_MUBUF + op};
    // The cache flushes name no registers: their fields are zero, not v0 and s0.
    if (m_instruction->opcode == Opcode::BUFFER_WBINVL1 ||
        m_instruction->opcode == Opcode::BUFFER_WBINVL1_SC) [[unlikely]] {
        m_instruction->control.raw = hex;
        return op;
    }
    DecodeBufferSources(*m_instruction, hex);
    const u32 top = kMubufTopByte[op];
    const u64 derived = (hex & ~(u64{0xFF} << 56)) | u64{top & 0xFFu} << 56;
    m_instruction->control.raw = (top & 0x100) != 0 ? derived : hex;
    return op;
}

u32 GcnDecodeContext::decodeInstructionMTBUF(u64 hex) {
    const u32 op = Bits(hex, 18, 16);
    m_instruction->opcode = Opcode{OP_MAP_MTBUF + op};
    DecodeBufferSources(*m_instruction, hex);
    m_instruction->control.raw = hex;
    m_instruction->control.mtbuf.count = op <= 3 ? op + 1 : op - 3;
    return op;
}

u32 GcnDecodeContext::decodeInstructionMIMG(u64 hex) {
    const u32 op = Bits(hex, 24, 18);
    m_instruction->opcode = Opcode{OP_MAP_MIMG + op};
    SetVectorReg(m_instruction->src[0], Bits(hex, 39, 32));
    SetScalarReg(m_instruction->src[2], Bits(hex, 52, 48));
    SetScalarReg(m_instruction->src[3], Bits(hex, 57, 53));
    SetVectorReg(m_instruction->dst[0], Bits(hex, 47, 40));
    m_instruction->control.raw = hex;
    m_instruction->control.mimg.mod = getMimgModifier(m_instruction->opcode);
    return op;
}

u32 GcnDecodeContext::decodeInstructionDS(u64 hex) {
    const u32 op = Bits(hex, 25, 18);
    m_instruction->opcode = Opcode{OP_MAP_DS + op};
    SetVectorReg(m_instruction->src[0], Bits(hex, 39, 32));
    SetVectorReg(m_instruction->src[1], Bits(hex, 47, 40));
    SetVectorReg(m_instruction->src[2], Bits(hex, 55, 48));
    SetVectorReg(m_instruction->dst[0], Bits(hex, 63, 56));
    m_instruction->dst_count = 1;

    // The derived fields fill exactly bits 18..25, the opcode's.
    static_assert([] {
        const auto ds = std::bit_cast<InstControlDS>(u64{0xFF} << 18);
        return ds.offset0 == 0 && ds.offset1 == 0 && ds.gds == 0 && ds.dual == 1 &&
               ds.sign == 1 && ds.relative == 1 && ds.stride == 1 && ds.size == 15;
    }());
    m_instruction->control.raw = hex & ~(u64{0xFF} << 18);
    InstControlDS& ds = m_instruction->control.ds;
    switch (m_instruction->opcode) {
    case Opcode::DS_WRITE2_B32:
    case Opcode::DS_WRXCHG2_RTN_B32:
    case Opcode::DS_READ2_B32:
    case Opcode::DS_WRITE2_B64:
    case Opcode::DS_WRXCHG2_RTN_B64:
    case Opcode::DS_READ2_B64:
        ds.dual = 1;
        break;
    case Opcode::DS_WRITE2ST64_B32:
    case Opcode::DS_WRXCHG2ST64_RTN_B32:
    case Opcode::DS_READ2ST64_B32:
    case Opcode::DS_WRITE2ST64_B64:
    case Opcode::DS_WRXCHG2ST64_RTN_B64:
    case Opcode::DS_READ2ST64_B64:
        ds.stride = 1;
        break;
    default:
        break;
    }
    ds.relative = op >= 128 && op <= 211;
    const ScalarType type = FormatRow(InstEncoding::DS, op).src_type;
    ds.sign = type == ScalarType::Sint32;
    switch (m_instruction->opcode) {
    case Opcode::DS_WRITE_B8:
    case Opcode::DS_READ_I8:
    case Opcode::DS_READ_U8:
        ds.size = 1;
        break;
    case Opcode::DS_WRITE_B16:
    case Opcode::DS_READ_I16:
    case Opcode::DS_READ_U16:
        ds.size = 2;
        break;
    default:
        ds.size = type == ScalarType::Uint32 || type == ScalarType::Sint32   ? 4
                  : type == ScalarType::Uint64 || type == ScalarType::Sint64 ? 8
                                                                             : 0;
        break;
    }
    return op;
}

u32 GcnDecodeContext::decodeInstructionEXP(u64 hex) {
    m_instruction->opcode = Opcode::EXP;
    SetVectorReg(m_instruction->src[0], Bits(hex, 39, 32));
    SetVectorReg(m_instruction->src[1], Bits(hex, 47, 40));
    SetVectorReg(m_instruction->src[2], Bits(hex, 55, 48));
    SetVectorReg(m_instruction->src[3], Bits(hex, 63, 56));
    m_instruction->control.raw = hex;
    return 0;
}

} // namespace Shader::Gcn
