// Decodes every instruction that llvm-mc assembled from the corpus and checks
// opcode, operands, modifiers, control bits and length against the text that
// llvm-mc printed for it. The expectations are read from the assembly syntax
// (AMD's documented operand order), not from the decoder's own rules.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// One instruction as text and as encoded words, with the literal, if it has one, among the words.
struct Listing {
    std::string text; // instruction as llvm-mc printed it
    std::vector<u32> words;
};

// Keeps the lines that carry an encoding and drops the rest. An unreadable file is reported here
// and yields an empty list, which the test's minimum line count then rejects.
std::vector<Listing> ReadListing(const std::string& path) {
    std::ifstream file(path);
    EXPECT_TRUE(file.good()) << path;
    std::vector<Listing> lines;
    std::string line;
    while (std::getline(file, line)) {
        const auto marker = line.find("; encoding: [");
        if (marker == std::string::npos) {
            continue;
        }
        Listing entry;
        entry.text = line.substr(0, marker);
        entry.text.erase(0, entry.text.find_first_not_of(" \t"));
        entry.text.erase(entry.text.find_last_not_of(" \t") + 1);
        std::vector<u8> bytes;
        // The marker is 13 characters long, so the list starts just behind its bracket.
        std::istringstream list(line.substr(marker + 13));
        std::string byte;
        while (std::getline(list, byte, ',')) {
            // strtoul accepts the 0x in front and stops at the first character that isn't a digit,
            // so the last entry, such as "0x7e]", needs no trimming.
            bytes.push_back(static_cast<u8>(std::strtoul(byte.c_str(), nullptr, 16)));
        }
        EXPECT_EQ(bytes.size() % 4, 0u) << line;
        // Bytes are listed lowest first: 0x01,0x02,0x00,0x7e become the word 0x7e000201. The top
        // byte is widened to u32 before its shift, because as an int it could run into the sign
        // bit.
        for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
            entry.words.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                                  static_cast<u32>(bytes[i + 3]) << 24);
        }
        lines.push_back(std::move(entry));
    }
    return lines;
}

// ---- Syntax -----------------------------------------------------------------

struct Syntax {
    std::string mnemonic;
    std::vector<std::string> operands;
    std::map<std::string, std::string> modifiers; // "offset" -> "16", "glc" -> ""
};

// Modifiers that are printed as a bare word, without a value. A flag missing from this list would
// be taken for an operand and could upset checks that go by operand position or count.
bool IsFlagModifier(const std::string& token) {
    static const char* const kFlags[] = {
        "offen",  "idxen", "glc",   "slc",  "tfe",        "lds",
        "addr64", "unorm", "da",    "r128", "lwe",        "done",
        "vm",     "compr", "clamp", "gds",  "row_mirror", "row_half_mirror"};
    return std::find(std::begin(kFlags), std::end(kFlags), token) != std::end(kFlags);
}

// Splits at top-level commas and blanks; "key:value" tokens and flag words are
// modifiers, everything else an operand.
Syntax ParseSyntax(const std::string& text) {
    Syntax syntax;
    const auto space = text.find(' ');
    // Without a blank the position is npos and substr takes the whole text, as for "s_endpgm",
    // which then has no operands.
    syntax.mnemonic = text.substr(0, space);
    std::vector<std::string> tokens;
    std::string token;
    int depth = 0;
    for (const char c : space == std::string::npos ? std::string{} : text.substr(space + 1)) {
        if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            --depth;
        }
        // Separators inside brackets don't split, so "hwreg(HW_REG_MODE, 0, 4)" and "neg_lo:[1,0]"
        // each stay one token.
        if (depth == 0 && (c == ',' || c == ' ')) {
            // A comma followed by a blank is two separators in a row; the empty token between them
            // is dropped.
            if (!token.empty()) {
                tokens.push_back(token);
            }
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty()) {
        tokens.push_back(token);
    }
    for (const std::string& t : tokens) {
        const auto colon = t.find(':');
        // The place of the bracket tells a register range from a modifier. In "v[2:3]" the bracket
        // comes before the colon, so it is an operand; in "op_sel:[0,1]" the colon comes first, so
        // it is a modifier with the value "[0,1]".
        const auto bracket = t.find_first_of("([");
        if (IsFlagModifier(t)) {
            syntax.modifiers[t] = "";
        } else if (colon != std::string::npos &&
                   (bracket == std::string::npos || colon < bracket)) {
            syntax.modifiers[t.substr(0, colon)] = t.substr(colon + 1);
        } else {
            syntax.operands.push_back(t);
        }
    }
    return syntax;
}

// Takes decimal and 0x numbers and ignores what follows them, so callers may pass "3)" or "3.x"
// and get 3. Text without a leading number gives 0.
s64 Number(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 0);
}

// Tests for presence, so a flag counts although its stored value is empty.
bool Has(const Syntax& syntax, const std::string& key) {
    return syntax.modifiers.contains(key);
}

// The fallback stands for a modifier that the text leaves out. One that is present without a value
// reads as 0, not as the fallback.
s64 ModifierNumber(const Syntax& syntax, const std::string& key, s64 fallback) {
    const auto it = syntax.modifiers.find(key);
    return it == syntax.modifiers.end() ? fallback : Number(it->second);
}

// "[1,0,1]" -> {1, 0, 1}; absent -> the fallback for every entry.
std::vector<bool> BitList(const Syntax& syntax, const std::string& key, bool fallback) {
    const auto it = syntax.modifiers.find(key);
    if (it == syntax.modifiers.end()) {
        // Three entries, one for each source an instruction can have here, so callers may index by
        // source without checking the length.
        return std::vector<bool>(3, fallback);
    }
    std::vector<bool> bits;
    for (const char c : it->second) {
        if (c == '0' || c == '1') {
            bits.push_back(c == '1');
        }
    }
    // Lists follow the instruction's source count. "[1,0]" gains a third entry from the fallback,
    // and entries past the third are dropped.
    bits.resize(3, fallback);
    return bits;
}

// What the text says a decoded operand must be. The modifiers come last and default to false, so
// {field, code} is enough to describe a plain register or constant.
struct Operand {
    OperandField field = OperandField::Undefined;
    u32 code = 0;
    bool neg = false;
    bool abs = false;
    bool sext = false;
};

// The register number of "s5", "v[2:3]", "ttmp1" and the like.
std::optional<u32> RegisterNumber(const std::string& text, const std::string& prefix) {
    // A bare prefix is no register, and the check also keeps rest[0] below within the text.
    if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size()) {
        return std::nullopt;
    }
    const std::string rest = text.substr(prefix.size());
    // A range is known by its first register: "v[2:3]" gives 2, since the conversion stops at the
    // colon.
    if (rest[0] == '[') {
        return static_cast<u32>(std::strtoul(rest.c_str() + 1, nullptr, 10));
    }
    // Insisting on digits keeps words that merely start with the prefix, such as "sext" for "s",
    // from passing as registers.
    if (!std::all_of(rest.begin(), rest.end(), ::isdigit)) {
        return std::nullopt;
    }
    return static_cast<u32>(std::strtoul(rest.c_str(), nullptr, 10));
}

// Integer constants: 0, 1..64, -1..-16 inline, anything else a literal.
Operand IntegerOperand(s64 value) {
    if (value == 0) {
        return {OperandField::ConstZero, 128};
    }
    // Source codes count up from 128 for positive values, so 64 becomes 192.
    if (value >= 1 && value <= 64) {
        return {OperandField::SignedConstIntPos, static_cast<u32>(128 + value)};
    }
    // Negative values continue above them: -1 becomes 193 and -16 becomes 208.
    if (value >= -16 && value <= -1) {
        return {OperandField::SignedConstIntNeg, static_cast<u32>(192 - value)};
    }
    // Keeps the low 32 bits, so -17 is expected as the literal 0xFFFFFFEF.
    return {OperandField::LiteralConst, static_cast<u32>(value)};
}

// Peels modifiers from the outside in, first the minus, then the bars, then sext(), and looks up
// what remains. "-|v3|" gives vector register 3 with neg and abs set.
Operand ParseOperand(std::string text) {
    Operand modifiers;
    // A minus before a digit belongs to the constant. "-1.0" and "-4" have source codes of their
    // own, so they must reach the lookups below intact and without neg.
    if (text.size() > 1 && text[0] == '-' && !std::isdigit(static_cast<unsigned char>(text[1]))) {
        modifiers.neg = true;
        text.erase(0, 1);
    }
    if (text.size() > 2 && text.front() == '|' && text.back() == '|') {
        modifiers.abs = true;
        text = text.substr(1, text.size() - 2);
    }
    if (text.rfind("sext(", 0) == 0) {
        modifiers.sext = true;
        // Cuts the five characters of "sext(" and the closing parenthesis, six in all.
        text = text.substr(5, text.size() - 6);
    }
    Operand operand;
    // Scalar registers with a fixed source code. The plain name of a pair and its _lo name share a
    // code, because a 64-bit operand is encoded by its lower half.
    static const std::map<std::string, u32> kNamed = {
        {"vcc", 106},
        {"vcc_lo", 106},
        {"vcc_hi", 107},
        {"m0", 124},
        {"exec", 126},
        {"exec_lo", 126},
        {"exec_hi", 127},
        {"flat_scratch", 104},
        {"flat_scratch_lo", 104},
        {"flat_scratch_hi", 105},
        {"tba", 108},
        {"tba_lo", 108},
        {"tba_hi", 109},
        {"tma", 110},
        {"tma_lo", 110},
        {"tma_hi", 111},
        {"src_vccz", 251},
        {"src_execz", 252},
        {"src_scc", 253},
        {"src_lds_direct", 254},
    };
    // Matched as printed text, since the integer conversion further down would stop at the decimal
    // point.
    static const std::map<std::string, u32> kFloats = {
        {"0.5", 240},  {"-0.5", 241}, {"1.0", 242},  {"-1.0", 243},       {"2.0", 244},
        {"-2.0", 245}, {"4.0", 246},  {"-4.0", 247}, {"0.15915494", 248},
    };
    if (const auto it = kNamed.find(text); it != kNamed.end()) {
        // For these registers the source code serves as the field value too, so both members get
        // the same number. General registers differ: there the field gives the kind and the code
        // gives the index.
        operand = {OperandField{it->second}, it->second};
    } else if (const auto number = RegisterNumber(text, "ttmp")) {
        // The trap registers start at code 112, so "ttmp3" is 115.
        operand = {OperandField{112 + *number}, 112 + *number};
    } else if (const auto sgpr = RegisterNumber(text, "s")) {
        operand = {OperandField::ScalarGPR, *sgpr};
    } else if (const auto vgpr = RegisterNumber(text, "v")) {
        operand = {OperandField::VectorGPR, *vgpr};
    } else if (const auto it = kFloats.find(text); it != kFloats.end()) {
        operand = {OperandField{it->second}, it->second};
    } else {
        char* end = nullptr;
        // Parsed as 64 bits so that 0xffffffff stays a large positive number and becomes a
        // literal; in 32 bits it would turn into the inline constant -1. The whole text must be
        // used up, otherwise the operand is reported as not understood.
        const s64 value = std::strtoll(text.c_str(), &end, 0);
        EXPECT_TRUE(end != nullptr && *end == '\0') << "operand not understood: " << text;
        operand = IntegerOperand(value);
    }
    // The branches above assign the whole operand, so the modifiers can be copied in only after
    // them.
    operand.neg = modifiers.neg;
    operand.abs = modifiers.abs;
    operand.sext = modifiers.sext;
    return operand;
}

// ---- Expected opcode ----------------------------------------------------------

const std::map<std::string, Opcode>& OpcodesByName() {
    // Built on the first call and shared by all later ones.
    static const std::map<std::string, Opcode> names = [] {
        std::map<std::string, Opcode> map;
        // Names are lowered to match the listing. emplace keeps an existing entry, so a name that
        // occurs twice retains the value it got first.
        const auto add = [&](u32 value, std::string name) {
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            map.emplace(name, Opcode{value});
        };
// The three row kinds of the included table all turn into the same call: the encoding's base plus
// the opcode gives the flat value under which the decoder reports the instruction. Further columns
// of GCN_OP are ignored.
#define GCN_OP(encoding, opcode, name, ...) add(OP_MAP_##encoding + (opcode), #name);
#define GCN_NAME(encoding, opcode, name) add(OP_MAP_##encoding + (opcode), #name);
#define GCN_ALIAS(encoding, opcode, name) add(OP_MAP_##encoding + (opcode), #name);
#include "shader_recompiler/frontend/opcodes.inc"
        // RDNA's names for the mixed-precision rows.
        map.emplace("v_fma_mix_f32", Opcode::V_MAD_MIX_F32);
        map.emplace("v_fma_mixlo_f16", Opcode::V_MAD_MIXLO_F16);
        map.emplace("v_fma_mixhi_f16", Opcode::V_MAD_MIXHI_F16);
        return map;
    }();
    return names;
}

// Finds the encoding whose range holds a flat opcode value. The first base not above the value
// wins, so the table has to run from the highest base to the lowest, and a new encoding must go in
// at its place in that order.
InstEncoding EncodingOfFlat(u32 flat) {
    const std::pair<u32, InstEncoding> kBases[] = {
        {OP_MAP_VOP3P, InstEncoding::VOP3P}, {OP_MAP_EXP, InstEncoding::EXP},
        {OP_MAP_MIMG, InstEncoding::MIMG},   {OP_MAP_MTBUF, InstEncoding::MTBUF},
        {OP_MAP_MUBUF, InstEncoding::MUBUF}, {OP_MAP_DS, InstEncoding::DS},
        {OP_MAP_SMRD, InstEncoding::SMRD},   {OP_MAP_VINTRP, InstEncoding::VINTRP},
        {OP_MAP_VOP3, InstEncoding::VOP3},   {OP_MAP_VOP1, InstEncoding::VOP1},
        {OP_MAP_VOP2, InstEncoding::VOP2},   {OP_MAP_VOPC, InstEncoding::VOPC},
        {OP_MAP_SOPP, InstEncoding::SOPP},   {OP_MAP_SOPC, InstEncoding::SOPC},
        {OP_MAP_SOP1, InstEncoding::SOP1},   {OP_MAP_SOPK, InstEncoding::SOPK},
        {OP_MAP_SOP2, InstEncoding::SOP2},
    };
    for (const auto& [base, encoding] : kBases) {
        if (flat >= base) {
            return encoding;
        }
    }
    return InstEncoding::ILLEGAL;
}

// Splits "v_add_f32_e64" into "v_add_f32" and the form "_e64", because the opcode table has no
// suffixes. Without a suffix the form isn't written, so the caller must pass in an empty string.
std::string StripForm(const std::string& mnemonic, std::string* form) {
    for (const char* suffix : {"_e32", "_e64", "_sdwa", "_dpp"}) {
        const std::string s = suffix;
        if (mnemonic.size() > s.size() && mnemonic.ends_with(s)) {
            *form = s;
            return mnemonic.substr(0, mnemonic.size() - s.size());
        }
    }
    return mnemonic;
}

// ---- Comparison ---------------------------------------------------------------

class Checker {
public:
    // Collects a mismatch instead of failing at once, so that one report lists everything wrong
    // with an instruction. The wanted value is converted to the decoded one's type for the
    // comparison, while the message shows it unconverted.
    template <typename T, typename U>
    void Equal(const std::string& what, const T& got, const U& want) {
        if (!(got == static_cast<T>(want))) {
            errors_ += fmt::format("  {}: decoded {}, text says {}\n", what, Show(got), Show(want));
        }
    }

    // Compares kind and index, and neg and abs on request. Callers pass false where the encoding
    // has no such bits or where they check them separately.
    void Expect(const std::string& what, const InstOperand& got, const Operand& want,
                bool check_modifiers) {
        Equal(what + ".field", got.field, want.field);
        Equal(what + ".code", got.code, want.code);
        if (check_modifiers) {
            Equal(what + ".neg", got.input_modifier.neg, want.neg);
            Equal(what + ".abs", got.input_modifier.abs, want.abs);
        }
    }

    // Empty as long as all comparisons have agreed.
    const std::string& errors() const {
        return errors_;
    }

private:
    // Enums print as hexadecimal so they can be found among the source codes. Integers go through
    // s64, which prints a bool as 0 or 1 and keeps the sign of an immediate.
    template <typename T>
    static std::string Show(const T& value) {
        if constexpr (std::is_enum_v<T>) {
            return fmt::format("{:#x}", static_cast<u64>(value));
        } else if constexpr (std::is_floating_point_v<T>) {
            return fmt::format("{}", value);
        } else {
            return fmt::format("{}", static_cast<s64>(value));
        }
    }

    std::string errors_;
};

u32 HwReg(const std::string& text) {
    static const std::map<std::string, u32> kIds = {
        {"HW_REG_MODE", 1},   {"HW_REG_STATUS", 2},    {"HW_REG_TRAPSTS", 3},
        {"HW_REG_HW_ID", 4},  {"HW_REG_GPR_ALLOC", 5}, {"HW_REG_LDS_ALLOC", 6},
        {"HW_REG_IB_STS", 7},
    };
    // Drops the six characters of "hwreg(" and the closing parenthesis.
    std::string inner = text.substr(6, text.size() - 7); // hwreg(...)
    std::replace(inner.begin(), inner.end(), ',', ' ');
    std::istringstream fields(inner);
    std::string id;
    // The text may give the register name alone; these defaults then survive the reads below and
    // mean the full 32 bits.
    u32 offset = 0;
    u32 size = 32;
    fields >> id >> offset >> size;
    EXPECT_TRUE(kIds.contains(id)) << text;
    // Register, first bit and width less one share the 16-bit immediate. MODE with offset 4 and
    // size 2 is 1 + 256 + 2048 = 0x901. A full width sets the top bit, which is why callers
    // convert the result to s16.
    return kIds.at(id) | offset << 6 | (size - 1) << 11;
}

// Builds the s_waitcnt immediate. A counter that the text leaves out keeps its largest value,
// which asks for no wait: "vmcnt(0)" alone gives 0 | 7 << 4 | 15 << 8 = 0xF70.
u32 Waitcnt(const std::vector<std::string>& counters) {
    u32 vm = 15;
    u32 exp = 7;
    u32 lgkm = 15;
    for (const std::string& counter : counters) {
        const u32 value = static_cast<u32>(Number(counter.substr(counter.find('(') + 1)));
        if (counter.rfind("vmcnt", 0) == 0) {
            vm = value;
        } else if (counter.rfind("expcnt", 0) == 0) {
            exp = value;
        } else {
            lgkm = value;
        }
    }
    return vm | exp << 4 | lgkm << 8;
}

// The output factor written as mul:2, mul:4 or div:2. A result of 0 stands for no modifier, not
// for a multiplication by zero.
float Multiplier(const Syntax& syntax) {
    if (ModifierNumber(syntax, "mul", 1) == 2) {
        return 2.0f;
    }
    if (ModifierNumber(syntax, "mul", 1) == 4) {
        return 4.0f;
    }
    return Has(syntax, "div") ? 0.5f : 0.0f;
}

// An absent selector means the whole dword, so the fallback equals the code of "DWORD". An unknown
// name throws from at().
u32 Selector(const Syntax& syntax, const std::string& key) {
    static const std::map<std::string, u32> kSelectors = {
        {"BYTE_0", 0}, {"BYTE_1", 1}, {"BYTE_2", 2}, {"BYTE_3", 3},
        {"WORD_0", 4}, {"WORD_1", 5}, {"DWORD", 6},
    };
    const auto it = syntax.modifiers.find(key);
    return it == syntax.modifiers.end() ? 6 : kSelectors.at(it->second);
}

bool NameHas(const std::string& name, const std::string& part) {
    return name.find(part) != std::string::npos;
}

// Dwords per element of a buffer instruction from its name.
std::pair<u32, u32> BufferCountAndSize(const std::string& name) {
    for (const char* format : {"format_xyzw", "format_xyz", "format_xy", "format_x"}) {
        if (name.ends_with(format)) {
            // "format_" has seven characters and the letters after it are the components:
            // "format_xyz" gives 10 - 7 = 3, thus 12 bytes.
            const u32 count = static_cast<u32>(std::string(format).size() - 7);
            return {count, 4 * count};
        }
    }
    // Sub-dword accesses still count as one element; just the size in bytes tells them apart.
    if (NameHas(name, "byte")) {
        return {1, 1};
    }
    if (NameHas(name, "short")) {
        return {1, 2};
    }
    // "_x2" covers the 64-bit atomics, whose names don't end in "dwordx2".
    for (const auto& [suffix, count] :
         {std::pair{"dwordx2", 2u}, {"dwordx3", 3u}, {"dwordx4", 4u}, {"_x2", 2u}}) {
        if (name.ends_with(suffix)) {
            return {count, 4 * count};
        }
    }
    // What is left moves a single dword, such as buffer_load_dword.
    return {1, 4};
}

// The MIMG modifier bits named by a sample or gather mnemonic's suffixes.
u32 ImageModifiers(const std::string& name) {
    // Bit positions by suffix. image_sample_c_lz_o sets bits 6, 5 and 7, which gives 0xE0.
    static const std::map<std::string, u32> kBits = {
        {"l", 0}, {"b", 1}, {"cl", 2}, {"d", 3}, {"cd", 4}, {"lz", 5}, {"c", 6}, {"o", 7},
    };
    // Stays empty for loads, stores and other names without these prefixes, so their result is 0.
    std::string rest;
    for (const std::string prefix : {"image_sample", "image_gather4"}) {
        if (name.rfind(prefix, 0) == 0) {
            rest = name.substr(prefix.size());
        }
    }
    u32 bits = 0;
    std::istringstream parts(rest);
    std::string part;
    while (std::getline(parts, part, '_')) {
        // The remainder starts with an underscore, so the first part is empty and must not reach
        // the lookup, which throws on an unknown suffix.
        if (!part.empty()) {
            bits |= 1u << kBits.at(part);
        }
    }
    return bits;
}

// Compares scalar instructions and does nothing for other encodings, so the caller can run it on
// any instruction. It follows the decoded encoding; the caller has by then recorded whether that
// is the right one.
void CheckScalar(Checker& check, const GcnInst& inst, const Syntax& syntax,
                 const std::string& name) {
    const auto& ops = syntax.operands;
    // Parses an operand on demand. at() throws if the text has fewer operands than the encoding
    // calls for.
    auto op = [&](std::size_t i) {
        return ParseOperand(ops.at(i));
    };
    switch (inst.encoding) {
    case InstEncoding::SOP2:
        // The fork writes no register, so its two operands are both sources and sit one place
        // earlier than in the other SOP2 rows.
        if (name == "s_cbranch_g_fork") {
            check.Expect("src0", inst.src[0], op(0), false);
            check.Expect("src1", inst.src[1], op(1), false);
        } else {
            check.Expect("dst0", inst.dst[0], op(0), false);
            check.Expect("src0", inst.src[0], op(1), false);
            check.Expect("src1", inst.src[1], op(2), false);
        }
        break;
    case InstEncoding::SOP1:
        // A lone operand doesn't say whether it is read or written. s_getpc_b64 writes it; in the
        // other one-operand forms, such as s_setpc_b64, it is a source.
        if (name == "s_getpc_b64") {
            check.Expect("dst0", inst.dst[0], op(0), false);
        } else if (ops.size() == 1) {
            check.Expect("src0", inst.src[0], op(0), false);
        } else {
            check.Expect("dst0", inst.dst[0], op(0), false);
            check.Expect("src0", inst.src[0], op(1), false);
        }
        break;
    case InstEncoding::SOPC:
        check.Expect("src0", inst.src[0], op(0), false);
        check.Expect("src1", inst.src[1], op(1), false);
        break;
    case InstEncoding::SOPK:
        // The text names the hardware register first. The general register is read, but it sits in
        // the encoding's destination field, so the decoder reports it as dst0.
        if (name == "s_setreg_b32") {
            check.Equal("simm", inst.control.sopk.simm, static_cast<s16>(HwReg(ops[0])));
            check.Expect("dst0", inst.dst[0], op(1), false);
        } else if (name == "s_setreg_imm32_b32") {
            check.Equal("simm", inst.control.sopk.simm, static_cast<s16>(HwReg(ops[0])));
            // Built by hand because this form carries its value as a literal, even a small one:
            // ParseOperand would turn 1 into the inline constant 129.
            check.Expect("src0", inst.src[0],
                         {OperandField::LiteralConst, static_cast<u32>(Number(ops[1]))}, false);
        } else if (name == "s_getreg_b32") {
            check.Expect("dst0", inst.dst[0], op(0), false);
            check.Equal("simm", inst.control.sopk.simm, static_cast<s16>(HwReg(ops[1])));
        } else {
            check.Expect("dst0", inst.dst[0], op(0), false);
            check.Equal("simm", inst.control.sopk.simm, static_cast<s16>(Number(ops[1])));
        }
        break;
    case InstEncoding::SOPP:
        if (name == "s_waitcnt") {
            check.Equal("simm", inst.control.sopp.simm, static_cast<s16>(Waitcnt(ops)));
        } else if (!ops.empty() && !NameHas(name, "sendmsg")) {
            check.Equal("simm", inst.control.sopp.simm, static_cast<s16>(Number(ops[0])));
        }
        break;
    case InstEncoding::SMRD: {
        check.Expect("dst0", inst.dst[0], op(0), false);
        // Forms such as s_memtime have a destination alone, with no base or offset to compare.
        if (ops.size() < 3) {
            break;
        }
        // The base is encoded in pairs of registers, so s[4:5] is expected as 2.
        check.Expect("src0", inst.src[0], {OperandField::ScalarGPR, op(1).code / 2}, false);
        const Operand offset = op(2);
        // A leading digit means a constant offset; otherwise the offset is in a register.
        const bool immediate = std::isdigit(static_cast<unsigned char>(ops[2][0]));
        // The immediate field has eight bits. 0xFF still fits and leaves src1 undefined, while
        // 0x100 has to follow as a literal in src1 with imm clear.
        if (immediate && Number(ops[2]) <= 0xFF) {
            check.Equal("imm", inst.control.smrd.imm, 1);
            check.Equal("offset", inst.control.smrd.offset, Number(ops[2]));
            check.Equal("src1.field", inst.src[1].field, OperandField::Undefined);
        } else {
            check.Equal("imm", inst.control.smrd.imm, 0);
            check.Expect("src1", inst.src[1],
                         immediate
                             ? Operand{OperandField::LiteralConst, static_cast<u32>(Number(ops[2]))}
                             : offset,
                         false);
        }
        check.Equal("count", inst.control.smrd.count,
                    NameHas(name, "x16")  ? 16
                    : NameHas(name, "x8") ? 8
                    : NameHas(name, "x4") ? 4
                    : NameHas(name, "x2") ? 2
                                          : 1);
        break;
    }
    default:
        break;
    }
}

// Checks the extra fields of the SDWA and DPP forms and does nothing for the rest. first_source is
// the index of the first operand that is read, which depends on how many destinations the text
// prints.
void CheckSdwaDpp(Checker& check, const GcnInst& inst, const Syntax& syntax,
                  const std::string& form, std::size_t first_source) {
    const auto& ops = syntax.operands;
    const std::size_t sources = ops.size() - first_source;
    if (form == "_sdwa") {
        // SDWA selects apply to src0 and src1, so a further printed source is passed over.
        for (std::size_t i = 0; i < sources && i < 2; ++i) {
            const std::string key = fmt::format("src{}_sel", i);
            check.Equal(key, inst.src[i].sdwa_sel, Selector(syntax, key));
            check.Equal(fmt::format("src{}.sext", i), inst.src[i].input_modifier.sext,
                        ParseOperand(ops[first_source + i]).sext);
        }
        // Compares write a lane mask, so they have no destination selector, padding rule or output
        // modifier to check.
        if (inst.encoding != InstEncoding::VOPC) {
            static const std::map<std::string, u32> kUnused = {
                {"UNUSED_PAD", 0}, {"UNUSED_SEXT", 1}, {"UNUSED_PRESERVE", 2}};
            check.Equal("dst_sel", inst.dst[0].sdwa_sel, Selector(syntax, "dst_sel"));
            const auto unused = syntax.modifiers.find("dst_unused");
            check.Equal("dst_unused", inst.dst[0].sdwa_dst,
                        unused == syntax.modifiers.end() ? 2 : kUnused.at(unused->second));
            check.Equal("clamp", inst.dst[0].output_modifier.clamp, Has(syntax, "clamp"));
            check.Equal("multiplier", inst.dst[0].output_modifier.multiplier, Multiplier(syntax));
        }
    } else if (form == "_dpp") {
        const InstOperand& src0 = inst.src[0];
        // Without DPP data there is nothing to dereference below. The false against true records
        // the mismatch before leaving.
        if (!src0.dpp) {
            check.Equal("dpp present", false, true);
            return;
        }
        DppCtrl op = DppCtrl::DppQuadPerm;
        u32 value = 0;
        if (const auto it = syntax.modifiers.find("quad_perm"); it != syntax.modifiers.end()) {
            u32 shift = 0;
            // Two bits for each lane, the first lane lowest: [3,2,1,0] gives 3 + 8 + 16 + 0 = 27.
            // Brackets and commas are skipped.
            for (const char c : it->second) {
                if (std::isdigit(static_cast<unsigned char>(c))) {
                    value |= static_cast<u32>(c - '0') << shift;
                    shift += 2;
                }
            }
        }
        // A shift or rotate names its distance as the value, which replaces the lane pattern.
        for (const auto& [key, ctrl] : {std::pair{"row_shl", DppCtrl::DppRowShl},
                                        {"row_shr", DppCtrl::DppRowShr},
                                        {"row_ror", DppCtrl::DppRowRor}}) {
            if (Has(syntax, key)) {
                op = ctrl;
                value = static_cast<u32>(ModifierNumber(syntax, key, 0));
            }
        }
        // The mirror modes are bare flags, so the value stays 0.
        if (Has(syntax, "row_mirror")) {
            op = DppCtrl::DppRowMirror;
        }
        if (Has(syntax, "row_half_mirror")) {
            op = DppCtrl::DppRowHalfMirror;
        }
        check.Equal("dpp.op", src0.dpp->op, op);
        check.Equal("dpp.value", src0.dpp->value, value);
        check.Equal("dpp.bc", src0.dpp->bc, Has(syntax, "bound_ctrl"));
        // A mask that isn't printed enables all four rows or banks.
        check.Equal("dpp.row_mask", src0.dpp->row_mask, ModifierNumber(syntax, "row_mask", 0xF));
        check.Equal("dpp.bank_mask", src0.dpp->bank_mask, ModifierNumber(syntax, "bank_mask", 0xF));
    }
}

// Compares the vector ALU encodings. The destinations are settled first, because their number
// decides where the sources begin; then come the sources, the output modifiers and the SDWA or DPP
// fields.
void CheckVector(Checker& check, const GcnInst& inst, const Syntax& syntax, const std::string& name,
                 const std::string& form) {
    const auto& ops = syntax.operands;
    const bool vop3 = inst.encoding == InstEncoding::VOP3;
    // A compare in VOP3 form keeps its compare number, which lies below the base of VOP2, so the
    // opcode tells it from other VOP3 instructions.
    const bool is_compare = inst.encoding == InstEncoding::VOPC ||
                            (vop3 && static_cast<u32>(inst.opcode) < OP_MAP_VOP2);
    std::size_t first_source = 1;
    if (ops.empty()) {
        return; // v_nop
    }
    if (is_compare) {
        const Operand sdst = ParseOperand(ops[0]);
        // The decoder puts a compare's result in dst1 for the ordinary forms. For SDWA it is in
        // dst0, with dst1 fixed at vcc, and the register number matters only when the result isn't
        // vcc.
        if (form == "_sdwa") {
            check.Equal("dst0.field", inst.dst[0].field,
                        sdst.field == OperandField::VccLo ? OperandField::VccLo
                                                          : OperandField::ScalarGPR);
            if (sdst.field != OperandField::VccLo) {
                check.Equal("dst0.code", inst.dst[0].code, sdst.code);
            }
            check.Equal("dst1.field", inst.dst[1].field, OperandField::VccLo);
        } else {
            check.Expect("dst1", inst.dst[1], sdst, false);
        }
    } else if (IsVop3BEncoding(inst.opcode) || (!vop3 && inst.opcode >= Opcode::V_ADD_I32 &&
                                                inst.opcode <= Opcode::V_SUBBREV_U32)) {
        // These instructions print a second destination, such as a carry-out in vcc, ahead of the
        // sources. The sources therefore start at operand 2.
        check.Expect("dst0", inst.dst[0], ParseOperand(ops[0]), false);
        check.Expect("dst1", inst.dst[1], ParseOperand(ops[1]), false);
        first_source = 2;
    } else {
        check.Expect("dst0", inst.dst[0], ParseOperand(ops[0]), false);
    }

    std::vector<std::string> sources(ops.begin() + first_source, ops.end());
    if (name == "v_madmk_f32") {
        std::swap(sources[1], sources[2]); // d = s0 * K + s1: the literal is source 2
    }
    const bool packed = inst.encoding == InstEncoding::VOP3P;
    const bool mix = NameHas(name, "_mix");
    const auto neg_lo = BitList(syntax, "neg_lo", false);
    const auto neg_hi = BitList(syntax, "neg_hi", false);
    const auto op_sel = BitList(syntax, "op_sel", false);
    // Packed instructions take the high half for the upper result unless told otherwise, so an
    // absent list means ones. For the mix rows it means zeros.
    const auto op_sel_hi = BitList(syntax, "op_sel_hi", !mix);
    // The 32-bit forms can print an implicit vcc behind their encoded sources, as
    // v_cndmask_b32_e32 does. The decoder's source count leaves it out of the comparison.
    const std::size_t row_sources =
        (inst.encoding == InstEncoding::VOP2 || inst.encoding == InstEncoding::VOPC)
            ? std::min<std::size_t>(sources.size(), inst.src_count)
            : sources.size();
    for (std::size_t i = 0; i < row_sources; ++i) {
        Operand want = ParseOperand(sources[i]);
        const std::string what = fmt::format("src{}", i);
        // The constant of these two is encoded as a literal whatever its value, so one that
        // ParseOperand would take for an inline constant must be overridden.
        if ((name == "v_madmk_f32" && i == 2) || (name == "v_madak_f32" && i == 2)) {
            want = {OperandField::LiteralConst, static_cast<u32>(Number(sources[i]))};
        }
        if (packed) {
            check.Expect(what, inst.src[i], want, false);
            // Mix rows write a sign as "-v1" and packed rows write it in neg_lo. Both end up in
            // the same bit, so either one sets the expectation.
            check.Equal(what + ".neg", inst.src[i].input_modifier.neg, neg_lo[i] || want.neg);
            // In the same way "|v1|" of a mix row shares its bit with neg_hi, so abs is looked for
            // here.
            check.Equal(what + ".neg_hi", inst.src[i].input_modifier.neg_hi, neg_hi[i] || want.abs);
            check.Equal(what + ".op_sel", inst.src[i].op_sel.op_sel, op_sel[i]);
            check.Equal(what + ".op_sel_hi", inst.src[i].op_sel.op_sel_hi, op_sel_hi[i]);
        } else {
            // Neg and abs are compared for VOP3 and for names with a form suffix. With "_e32" the
            // text has neither, so both are expected to be clear.
            check.Expect(what, inst.src[i], want, vop3 || !form.empty());
        }
    }
    // VOP3B instructions have a second scalar destination, and clamp isn't compared for them.
    if (vop3 && !IsVop3BEncoding(inst.opcode)) {
        check.Equal("clamp", inst.dst[0].output_modifier.clamp, Has(syntax, "clamp"));
    }
    if (vop3) {
        check.Equal("multiplier", inst.dst[0].output_modifier.multiplier, Multiplier(syntax));
    }
    if (packed) {
        check.Equal("clamp", inst.dst[0].output_modifier.clamp, Has(syntax, "clamp"));
    }
    CheckSdwaDpp(check, inst, syntax, form, first_source);
}

// Compares interpolation, data share, buffer, image and export instructions. For scalar encodings
// it falls through to the default and adds nothing, since CheckScalar has dealt with them.
void CheckMemory(Checker& check, const GcnInst& inst, const Syntax& syntax,
                 const std::string& name) {
    const auto& ops = syntax.operands;
    // Reduces an operand to its first vector register, so v[4:7] is expected as code 4.
    auto vreg = [](const std::string& text) {
        return Operand{OperandField::VectorGPR, ParseOperand(text).code};
    };
    switch (inst.encoding) {
    case InstEncoding::VINTRP: {
        // v_interp_mov_f32 names a parameter where the others name a register. Its number stands
        // in the same field, so it is expected as a vector register code.
        static const std::map<std::string, u32> kParams = {{"p10", 0}, {"p20", 1}, {"p0", 2}};
        check.Expect("dst0", inst.dst[0], vreg(ops[0]), false);
        const auto param = kParams.find(ops[1]);
        check.Expect("src0", inst.src[0],
                     param != kParams.end() ? Operand{OperandField::VectorGPR, param->second}
                                            : vreg(ops[1]),
                     false);
        const std::string& attr = ops[2]; // attrN.c
        // From "attr3.x" the number after "attr" gives 3, and the place of the last letter in
        // "xyzw" gives channel 0.
        check.Equal("attr", inst.control.vintrp.attr, Number(attr.substr(4)));
        check.Equal("chan", inst.control.vintrp.chan, std::string("xyzw").find(attr.back()));
        break;
    }
    case InstEncoding::DS: {
        // The text doesn't mark its first operand as read or written, so the name decides. If it
        // is a destination, the sources begin one operand later.
        const bool returns = NameHas(name, "rtn") || NameHas(name, "read") ||
                             NameHas(name, "swizzle") || NameHas(name, "append") ||
                             NameHas(name, "consume");
        std::size_t next = 0;
        if (returns) {
            check.Expect("dst0", inst.dst[0], vreg(ops[next++]), false);
        }
        for (u32 i = 0; next < ops.size(); ++i, ++next) {
            check.Expect(fmt::format("src{}", i), inst.src[i], vreg(ops[next]), false);
        }
        // A single offset is 16 bits wide and is split over the two byte fields: 0x1234 gives 0x34
        // in offset0 and 0x12 in offset1. Two-address forms print both fields by name, and an
        // omitted one is 0.
        if (Has(syntax, "offset")) {
            const std::string& text = syntax.modifiers.at("offset");
            // A parenthesis marks a symbolic swizzle pattern, which isn't compared.
            if (text.find('(') == std::string::npos) {
                const s64 offset = Number(text);
                check.Equal("offset0", inst.control.ds.offset0, offset & 0xFF);
                check.Equal("offset1", inst.control.ds.offset1, offset >> 8);
            }
        } else {
            check.Equal("offset0", inst.control.ds.offset0, ModifierNumber(syntax, "offset0", 0));
            check.Equal("offset1", inst.control.ds.offset1, ModifierNumber(syntax, "offset1", 0));
        }
        check.Equal("gds", inst.control.ds.gds, Has(syntax, "gds"));
        // The closing underscore keeps the 2st64 names out: ds_read2st64_b32 is expected to set
        // stride and not dual.
        const bool two =
            NameHas(name, "write2_") || NameHas(name, "read2_") || NameHas(name, "wrxchg2_");
        check.Equal("dual", inst.control.ds.dual, two);
        check.Equal("stride", inst.control.ds.stride, NameHas(name, "2st64_"));
        check.Equal("relative", inst.control.ds.relative, NameHas(name, "_src2_"));
        check.Equal("sign", inst.control.ds.sign,
                    (NameHas(name, "_i32") || NameHas(name, "_i8") || NameHas(name, "_i16")));
        // Bytes per element for integer data; float data has no size.
        const u32 size = name.ends_with("_f32") || name.ends_with("_f64") ? 0
                         : NameHas(name, "8")                             ? 1
                         : NameHas(name, "16")                            ? 2
                         : name.ends_with("64")                           ? 8
                                                                          : 4;
        // The element width is read from the end of the name where 64 is concerned, so
        // ds_read2st64_b32 gives 4 and not 8.
        check.Equal("size", inst.control.ds.size, size);
        break;
    }
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF: {
        check.Expect("src1", inst.src[1], vreg(ops[0]), false);
        // "off" is printed when no vector register takes part in the address, and src0 then goes
        // unchecked.
        if (ops[1] != "off") {
            check.Expect("src0", inst.src[0], vreg(ops[1]), false);
        }
        // Resource descriptors are encoded in groups of four registers, so s[8:11] is expected as
        // 2.
        check.Expect("src2", inst.src[2], {OperandField::ScalarGPR, ParseOperand(ops[2]).code / 4},
                     false);
        check.Expect("src3", inst.src[3], ParseOperand(ops[3]), false);
        // The typed form is read through the same control view for the fields that both encodings
        // share.
        const InstControlMUBUF& c = inst.control.mubuf;
        check.Equal("offset", c.offset, ModifierNumber(syntax, "offset", 0));
        check.Equal("offen", c.offen, Has(syntax, "offen"));
        check.Equal("idxen", c.idxen, Has(syntax, "idxen"));
        check.Equal("glc", c.glc, Has(syntax, "glc"));
        check.Equal("addr64", c.addr64, Has(syntax, "addr64"));
        check.Equal("slc", c.slc, Has(syntax, "slc"));
        check.Equal("tfe", c.tfe, Has(syntax, "tfe"));
        const auto [count, size] = BufferCountAndSize(name);
        // Untyped instructions end here. The format fields below belong to MTBUF.
        if (inst.encoding == InstEncoding::MUBUF) {
            check.Equal("lds", c.lds, Has(syntax, "lds"));
            check.Equal("count", c.count, count);
            check.Equal("size", c.size, size);
            break;
        }
        static const std::map<std::string, u32> kFormats = {
            {"BUF_DATA_FORMAT_INVALID", 0},      {"BUF_DATA_FORMAT_8", 1},
            {"BUF_DATA_FORMAT_16", 2},           {"BUF_DATA_FORMAT_8_8", 3},
            {"BUF_DATA_FORMAT_32", 4},           {"BUF_DATA_FORMAT_16_16", 5},
            {"BUF_DATA_FORMAT_10_11_11", 6},     {"BUF_DATA_FORMAT_11_11_10", 7},
            {"BUF_DATA_FORMAT_10_10_10_2", 8},   {"BUF_DATA_FORMAT_2_10_10_10", 9},
            {"BUF_DATA_FORMAT_8_8_8_8", 10},     {"BUF_DATA_FORMAT_32_32", 11},
            {"BUF_DATA_FORMAT_16_16_16_16", 12}, {"BUF_DATA_FORMAT_32_32_32", 13},
            {"BUF_DATA_FORMAT_32_32_32_32", 14}, {"BUF_DATA_FORMAT_RESERVED_15", 15},
            {"BUF_NUM_FORMAT_UNORM", 0},         {"BUF_NUM_FORMAT_SNORM", 1},
            {"BUF_NUM_FORMAT_USCALED", 2},       {"BUF_NUM_FORMAT_SSCALED", 3},
            {"BUF_NUM_FORMAT_UINT", 4},          {"BUF_NUM_FORMAT_SINT", 5},
            {"BUF_NUM_FORMAT_FLOAT", 7},
        };
        // The values that hold when the text leaves a format out.
        u32 dfmt = 1;
        u32 nfmt = 0;
        std::string format = syntax.modifiers.count("format") ? syntax.modifiers.at("format") : "";
        // Turns "[A,B]" into blank-separated names for the stream below.
        std::replace_if(
            format.begin(), format.end(), [](char c) { return c == '[' || c == ']' || c == ','; },
            ' ');
        std::istringstream names(format);
        std::string part;
        // The two names may come in either order or alone; "DATA" in the name tells which field it
        // sets.
        while (names >> part) {
            (NameHas(part, "DATA") ? dfmt : nfmt) = kFormats.at(part);
        }
        check.Equal("dfmt", inst.control.mtbuf.dfmt, dfmt);
        check.Equal("nfmt", inst.control.mtbuf.nfmt, nfmt);
        check.Equal("count", inst.control.mtbuf.count, count);
        break;
    }
    // The resource and sampler registers are again counted in fours, so s[8:15] is expected as 2.
    case InstEncoding::MIMG: {
        check.Expect("dst0", inst.dst[0], vreg(ops[0]), false);
        check.Expect("src0", inst.src[0], vreg(ops[1]), false);
        check.Expect("src2", inst.src[2], {OperandField::ScalarGPR, ParseOperand(ops[2]).code / 4},
                     false);
        // Loads and stores print no sampler.
        if (ops.size() > 3) {
            check.Expect("src3", inst.src[3],
                         {OperandField::ScalarGPR, ParseOperand(ops[3]).code / 4}, false);
        }
        // The image operands occupy src0, src2 and src3, so the slot between them has to stay
        // unused.
        check.Equal("src1.field", inst.src[1].field, OperandField::Undefined);
        const InstControlMIMG& c = inst.control.mimg;
        check.Equal("dmask", c.dmask, ModifierNumber(syntax, "dmask", 0));
        check.Equal("unrm", c.unrm, Has(syntax, "unorm"));
        check.Equal("glc", c.glc, Has(syntax, "glc"));
        check.Equal("da", c.da, Has(syntax, "da"));
        check.Equal("slc", c.slc, Has(syntax, "slc"));
        check.Equal("mod", c.mod, ImageModifiers(name));
        break;
    }
    case InstEncoding::EXP: {
        const std::string& target = ops[0];
        u32 number = 0;
        // Tested before the "mrt" prefix, which would match it as well. Colour targets start at 0,
        // positions at 12 and parameters at 32, so "pos1" is 13 and "param3" is 35.
        if (target == "mrtz") {
            number = 8;
        } else if (target == "null") {
            number = 9;
        } else if (target.rfind("mrt", 0) == 0) {
            number = static_cast<u32>(Number(target.substr(3)));
        } else if (target.rfind("pos", 0) == 0) {
            number = 12 + static_cast<u32>(Number(target.substr(3)));
        } else {
            number = 32 + static_cast<u32>(Number(target.substr(5)));
        }
        const bool compr = Has(syntax, "compr");
        u32 enable = 0;
        // A component is enabled unless it is printed as "off": "v1, off, v2, off" gives bits 0
        // and 2, that is 5.
        for (u32 i = 0; i < 4; ++i) {
            if (ops[1 + i] != "off") {
                enable |= 1u << i;
            }
        }
        // Compressed exports name each packed register twice; the encoding
        // holds them in the first two source fields.
        const std::vector<std::size_t> fields =
            compr ? std::vector<std::size_t>{1, 3} : std::vector<std::size_t>{1, 2, 3, 4};
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // The register field of a disabled component carries no meaning, so it isn't compared.
            if (ops[fields[i]] != "off") {
                check.Expect(fmt::format("src{}", i), inst.src[i], vreg(ops[fields[i]]), false);
            }
        }
        check.Equal("target", inst.control.exp.target, number);
        check.Equal("en", inst.control.exp.en, enable);
        check.Equal("compr", inst.control.exp.compr, compr);
        check.Equal("done", inst.control.exp.done, Has(syntax, "done"));
        check.Equal("vm", inst.control.exp.vm, Has(syntax, "vm"));
        break;
    }
    default:
        break;
    }
}

// Returns one line for each disagreement between a decoded instruction and its text, or nothing
// when they agree. Opcode, encoding and length are compared first, then the operands by the kind
// of encoding.
std::string CompareWithText(const GcnInst& inst, const Listing& line) {
    Checker check;
    const Syntax syntax = ParseSyntax(line.text);
    std::string form;
    const std::string name = StripForm(syntax.mnemonic, &form);
    const auto found = OpcodesByName().find(name);
    // Without an opcode there is no expected encoding either, so the other checks are left out.
    if (found == OpcodesByName().end()) {
        return "  mnemonic not in the opcode table\n";
    }
    check.Equal("opcode", inst.opcode, found->second);
    // The _e64 suffix moves an instruction into VOP3 although its flat opcode still lies in the
    // range of its short encoding.
    const InstEncoding encoding =
        form == "_e64" ? InstEncoding::VOP3 : EncodingOfFlat(static_cast<u32>(found->second));
    check.Equal("encoding", inst.encoding, encoding);
    // The decoder counts its length in bytes, and literals are included.
    check.Equal("length", inst.length, line.words.size() * 4);
    CheckScalar(check, inst, syntax, name);
    switch (inst.encoding) {
    case InstEncoding::VOP1:
    case InstEncoding::VOP2:
    case InstEncoding::VOPC:
    case InstEncoding::VOP3:
    case InstEncoding::VOP3P:
        CheckVector(check, inst, syntax, name, form);
        break;
    default:
        CheckMemory(check, inst, syntax, name);
        break;
    }
    return check.errors();
}

class CorpusTest : public testing::TestWithParam<const char*> {};

// Decodes each listed instruction by itself and then all of them as one stream. The parameter is
// the stem of a listing's file name.
TEST_P(CorpusTest, EveryLineDecodesToWhatItsTextSays) {
    const auto lines = ReadListing(std::string(SHADER_CORPUS_DIR) + "/" + GetParam() + ".txt");
    // Stops on a missing or nearly empty listing, which would otherwise pass without testing much.
    ASSERT_GT(lines.size(), 50u);
    GcnDecodeContext context;
    std::vector<u32> program;
    for (const Listing& line : lines) {
        // The slice ends with the instruction's own words, so a decoder that takes too few leaves
        // some over and is caught below.
        GcnCodeSlice code(line.words.data(), line.words.data() + line.words.size());
        const GcnInst inst = context.decodeInstruction(code);
        EXPECT_TRUE(code.atEnd()) << line.text << ": words left over";
        const std::string errors = CompareWithText(inst, line);
        EXPECT_TRUE(errors.empty()) << line.text << "\n" << errors;
        program.insert(program.end(), line.words.begin(), line.words.end());
    }
    // The whole listing as one program: one record per line, every byte used.
    GcnCodeSlice code(program.data(), program.data() + program.size());
    std::size_t count = 0;
    u32 bytes = 0;
    while (!code.atEnd()) {
        // In one stream nothing marks where an instruction ends. A wrong length shifts all that
        // follows, which the two totals are there to show.
        bytes += context.decodeInstruction(code).length;
        ++count;
    }
    EXPECT_EQ(count, lines.size());
    // The program is counted in dwords and the lengths in bytes.
    EXPECT_EQ(bytes, program.size() * 4);
}

INSTANTIATE_TEST_SUITE_P(Llvm, CorpusTest, testing::Values("bonaire", "gfx1010"));

} // namespace
} // namespace Shader::Gcn
