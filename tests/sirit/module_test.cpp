// Module structure: header, section order, deduplication, sets, hoisting of
// function variables and deferred phis.

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

#include <gtest/gtest.h>
#include <sirit/sirit.h>

#include "spirv_tools.h"

namespace {

using Sirit::Id;
using Sirit::Module;

// Builds small SPIR-V modules through Sirit's Module and checks the assembled words. Many tests
// start from ComputeModule, emit into its open block and call Finish, which closes the function
// and assembles. Instructions then splits the words into opcodes and operands for the test to
// inspect, and ExpectValid hands the same words to the validator. Types and constants may be
// requested at any point, but body instructions must precede the end of the function, and deferred
// phis must be patched before assembly.
constexpr std::uint32_t kVersion15 = 0x00010500;

// The operands leave out the leading word with count and opcode but keep the result type and
// result id. An OpConstant is thus {type, id, value words...}, while an OpTypeInt has no result
// type and starts with its own id. The tests index operands by these positions.
struct Instruction {
    spv::Op op;
    std::vector<std::uint32_t> operands;
};

// Starts at word 5, past the header. The first word of an instruction holds its length in the high
// half, counting that word itself, and the opcode in the low half: 0x0004003B is opcode 59 with 4
// words, so 3 operands follow.
std::vector<Instruction> Instructions(const std::vector<std::uint32_t>& words) {
    std::vector<Instruction> out;
    for (std::size_t at = 5; at < words.size();) {
        const std::uint32_t count = words[at] >> 16;
        // A count of 0 would keep the loop at the same word for ever, and one past the end would
        // read outside the vector. Either records a failure, and the instructions decoded so far
        // are returned.
        if (count == 0 || at + count > words.size()) {
            ADD_FAILURE() << "bad word count at " << at;
            break;
        }
        out.push_back({static_cast<spv::Op>(words[at] & 0xFFFF),
                       {words.begin() + at + 1, words.begin() + at + count}});
        at += count;
    }
    return out;
}

std::size_t Count(const std::vector<Instruction>& instructions, spv::Op op) {
    return static_cast<std::size_t>(std::count_if(instructions.begin(), instructions.end(),
                                                   [op](const auto& i) { return i.op == op; }));
}

// Does not stop the test on failure, so later checks still run. The disassembly is produced only
// when the check fails.
void ExpectValid(const std::vector<std::uint32_t>& words) {
    const SiritTest::ToolResult result = SiritTest::Validate(words);
    EXPECT_EQ(result.status, 0) << result.output << SiritTest::Disassemble(words);
}

// A GLCompute module with an open `main` and its first block.
struct ComputeModule {
    // The member initializers run in declaration order and each one below uses m, so m must stay
    // first. The types come before the function that needs them, and entry opens the block last.
    Module m{kVersion15};
    Id void_type = m.TypeVoid();
    Id u32 = m.TypeInt(32, false);
    Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                           m.TypeFunction(void_type));
    // Label of the first block, which the phi tests name as a parent.
    Id entry = m.AddLabel();

    // Ends the open block and the function, so it is called once, after the last body instruction.
    // The interfaces are the global variables that the entry point lists.
    std::vector<std::uint32_t> Finish(std::span<const Id> interfaces = {}) {
        m.OpReturn();
        m.OpFunctionEnd();
        // Requested after the function body although these belong near the start of the module:
        // the result is valid only if Assemble puts them in their own sections.
        m.AddCapability(spv::Capability::Shader);
        m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", interfaces);
        m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 1, 1, 1);
        return m.Assemble();
    }
};

// The layout rank of an instruction at module level; function bodies rank last.
int SectionRank(spv::Op op) {
    // Ranks grow in the order in which SPIR-V requires the sections, so a well-formed module gives
    // a sequence that never falls until the first function. Opcodes that share a section share a
    // rank and may be mixed freely.
    switch (op) {
    case spv::Op::OpCapability:
        return 0;
    case spv::Op::OpExtension:
        return 1;
    case spv::Op::OpExtInstImport:
        return 2;
    case spv::Op::OpMemoryModel:
        return 3;
    case spv::Op::OpEntryPoint:
        return 4;
    case spv::Op::OpExecutionMode:
        return 5;
    case spv::Op::OpString:
        return 6;
    case spv::Op::OpName:
    case spv::Op::OpMemberName:
        return 7;
    case spv::Op::OpDecorate:
    case spv::Op::OpMemberDecorate:
        return 8;
    case spv::Op::OpFunction:
        return 10;
    default:
        return 9; // types, constants, global variables
    }
}

TEST(ModuleTest, HeaderCarriesVersionBoundAndZeroSchema) {
    ComputeModule c;
    // The constants are arguments and get their ids before the addition does, so the addition
    // holds the highest id. Finish requests no further ids.
    const Id last = c.m.OpIAdd(c.u32, c.m.Constant(c.u32, 1u), c.m.Constant(c.u32, 2u));
    const std::vector<std::uint32_t> words = c.Finish();
    // Fatal, because the checks below index the five header words.
    ASSERT_GE(words.size(), 5u);
    // The SPIR-V magic number.
    EXPECT_EQ(words[0], 0x07230203u);
    EXPECT_EQ(words[1], kVersion15);
    EXPECT_EQ(words[2], 0u); // generator
    // The bound is one more than the highest id in use: if the addition got id 9, the header must
    // say 10.
    EXPECT_EQ(words[3], last.value + 1);
    EXPECT_EQ(words[4], 0u);
    ExpectValid(words);
}

TEST(ModuleTest, SectionsFollowTheRequiredOrderWhateverTheRequestOrder) {
    // Everything module-level is requested in reverse order, much of it from
    // inside the function body.
    ComputeModule c;
    Module& m = c.m;
    const Id f32 = m.TypeFloat(32);
    const Id sum = m.OpFAdd(f32, m.Constant(f32, 1.5f), m.Constant(f32, 2.0f));
    m.Decorate(sum, spv::Decoration::NoContraction);
    // Requested while the function is open, yet it must be written before the function, among the
    // types and constants.
    const Id variable = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Private, f32),
                                            spv::StorageClass::Private);
    m.OpStore(variable, sum);
    m.Name(variable, "variable");
    m.String("source text");
    m.OpStore(variable, m.OpExtInst(f32, m.ExtInstImport("GLSL.std.450"), 4, sum)); // FAbs
    m.AddExtension("SPV_KHR_storage_buffer_storage_class");
    // From SPIR-V 1.4 on, an entry point lists the global variables it uses whatever their storage
    // class, so the Private variable is passed too.
    const std::vector<std::uint32_t> words = c.Finish(std::array{variable});

    int rank = 0;
    for (const Instruction& instruction : Instructions(words)) {
        const int now = SectionRank(instruction.op);
        if (rank == 10) {
            continue; // inside functions anything goes
        }
        EXPECT_GE(now, rank) << "opcode " << static_cast<int>(instruction.op) << " out of order";
        // Keeps the highest rank seen, so a misplaced instruction does not lower the bar for those
        // after it. With ranks 7, 9, 7, 9 only the third fails.
        rank = std::max(rank, now);
    }
    // Shows that the walk reached a function, so the order was checked over the whole module-level
    // part.
    EXPECT_EQ(rank, 10);
    ExpectValid(words);
}

TEST(ModuleTest, TypesAndConstantsGetOneIdPerDistinctRequest) {
    Module m(kVersion15);
    const Id u32 = m.TypeInt(32, false);
    const Id f32 = m.TypeFloat(32);
    const Id b = m.TypeBool();
    const Id u64 = m.TypeInt(64, false);
    // Varies only the sampled operand, so the image rows differ in that one value or in nothing.
    const auto image = [&](std::uint32_t sampled) {
        return m.TypeImage(f32, spv::Dim::Dim2D, 0, false, false, sampled,
                           spv::ImageFormat::Unknown);
    };
    // Each row makes two requests and says whether they must yield the same id. The unequal rows
    // change one aspect at a time: 1.0f and 0x3F800000u have the same bits and differ only in
    // type, while 1 << 32 and 1 as 64-bit values are the words {0, 1} and {1, 0}, so a lookup that
    // ignored part of the value would merge them.
    const struct {
        const char* what;
        std::function<Id()> first;
        std::function<Id()> second;
        bool same;
    } rows[] = {
        {"int", [&] { return m.TypeInt(32, false); }, [&] { return u32; }, true},
        {"int signedness", [&] { return m.TypeInt(32, true); }, [&] { return u32; }, false},
        {"int width", [&] { return m.TypeInt(16, false); }, [&] { return u32; }, false},
        {"float vs int", [&] { return m.TypeFloat(32); }, [&] { return u32; }, false},
        {"vector", [&] { return m.TypeVector(u32, 4); }, [&] { return m.TypeVector(u32, 4); },
         true},
        {"vector size", [&] { return m.TypeVector(u32, 3); }, [&] { return m.TypeVector(u32, 4); },
         false},
        {"pointer", [&] { return m.TypePointer(spv::StorageClass::Input, u32); },
         [&] { return m.TypePointer(spv::StorageClass::Input, u32); }, true},
        {"pointer class", [&] { return m.TypePointer(spv::StorageClass::Input, u32); },
         [&] { return m.TypePointer(spv::StorageClass::Output, u32); }, false},
        {"struct", [&] { return m.TypeStruct(u32, f32); }, [&] { return m.TypeStruct(u32, f32); },
         true},
        {"struct members", [&] { return m.TypeStruct(u32, f32); },
         [&] { return m.TypeStruct(f32, u32); }, false},
        {"runtime array", [&] { return m.TypeRuntimeArray(u32); },
         [&] { return m.TypeRuntimeArray(u32); }, true},
        {"function", [&] { return m.TypeFunction(u32, f32); },
         [&] { return m.TypeFunction(u32, f32); }, true},
        {"image", [&] { return image(1); }, [&] { return image(1); }, true},
        {"image sampled", [&] { return image(1); }, [&] { return image(2); }, false},
        {"constant", [&] { return m.Constant(u32, 7u); }, [&] { return m.Constant(u32, 7u); },
         true},
        {"constant value", [&] { return m.Constant(u32, 7u); },
         [&] { return m.Constant(u32, 8u); }, false},
        {"constant type", [&] { return m.Constant(f32, 1.0f); },
         [&] { return m.Constant(u32, 0x3F800000u); }, false},
        {"constant 64-bit", [&] { return m.Constant(u64, std::uint64_t{1} << 32); },
         [&] { return m.Constant(u64, std::uint64_t{1} << 32); }, true},
        {"constant 64-bit high word", [&] { return m.Constant(u64, std::uint64_t{1} << 32); },
         [&] { return m.Constant(u64, std::uint64_t{1}); }, false},
        {"true", [&] { return m.ConstantTrue(b); }, [&] { return m.ConstantTrue(b); }, true},
        {"true vs false", [&] { return m.ConstantTrue(b); }, [&] { return m.ConstantFalse(b); },
         false},
        {"composite",
         [&] {
             // The vector type and both constants are requested again as well, so the composites
             // can match only if their parts already got the same ids.
             return m.ConstantComposite(m.TypeVector(u32, 2), m.Constant(u32, 1u),
                                        m.Constant(u32, 2u));
         },
         [&] {
             return m.ConstantComposite(m.TypeVector(u32, 2), m.Constant(u32, 1u),
                                        m.Constant(u32, 2u));
         },
         true},
    };
    for (const auto& row : rows) {
        const Id first = row.first();
        const Id second = row.second();
        EXPECT_EQ(first == second, row.same) << row.what;
    }

    // Each distinct declaration is written once.
    std::map<std::vector<std::uint32_t>, int> seen;
    for (const Instruction& i : Instructions(m.Assemble())) {
        if (i.op == spv::Op::OpTypeInt || i.op == spv::Op::OpTypeStruct ||
            i.op == spv::Op::OpConstant) {
            // The key is the opcode followed by the operands without the result id, so two
            // declarations of the same thing collide even under different ids. An OpConstant
            // {type, id, 7} gives {opcode, type, 7}.
            std::vector<std::uint32_t> key{static_cast<std::uint32_t>(i.op)};
            // Skip the result id: word 0 for types, word 1 for constants.
            const std::size_t result = i.op == spv::Op::OpConstant ? 1 : 0;
            for (std::size_t k = 0; k < i.operands.size(); ++k) {
                if (k != result) {
                    key.push_back(i.operands[k]);
                }
            }
            // A new key starts at 0 and becomes 1 here; a repeated declaration reaches 2 and
            // fails.
            EXPECT_EQ(++seen[key], 1) << "opcode " << static_cast<int>(i.op) << " repeated";
        }
    }
}

// Constants take the width of their type whatever C++ type the value has.
TEST(ModuleTest, ConstantsAreWrittenInTheWidthOfTheirType) {
    ComputeModule c;
    Module& m = c.m;
    for (const auto capability : {spv::Capability::Int8, spv::Capability::Int16,
                                  spv::Capability::Int64, spv::Capability::Float64}) {
        // The validator rejects 8-, 16- and 64-bit types without these capabilities, and Finish
        // adds only Shader.
        m.AddCapability(capability);
    }
    const Id u8 = m.TypeInt(8, false);
    const Id s8 = m.TypeInt(8, true);
    const Id u16 = m.TypeInt(16, false);
    const Id s16 = m.TypeInt(16, true);
    const Id u64 = m.TypeInt(64, false);
    const Id s64 = m.TypeInt(64, true);
    const Id f32 = m.TypeFloat(32);
    const Id f64 = m.TypeFloat(64);
    // Integers are cut to the width of the type, then extended to whole words by the signedness of
    // the type. For example, 0x12345u as u16 leaves 0x2345, and 0x8000u as s16 becomes 0xFFFF8000.
    // Widening to 64 bits follows the C++ value instead: -1 fills both words, while 0x80000000u
    // leaves the high word 0.
    const struct {
        Id type;
        // For a float type, a C++ float or double is converted to the width of the type, while an
        // unsigned integer is taken as the bit pattern: 2.0 becomes 0x40000000, but 0x40C90FDBu
        // stays as it is.
        Sirit::Literal value;
        // The value words that follow the result id, low word first: 1 << 40 is {0, 0x100}, since
        // bit 40 is bit 8 of the high word.
        std::vector<std::uint32_t> words;
    } rows[] = {
        {c.u32, 7u, {7}},
        {c.u32, -1, {0xFFFFFFFF}},
        {c.u32, std::uint64_t{0x1'0000'0002}, {2}},
        {u64, 1, {1, 0}},
        {u64, -1, {0xFFFFFFFF, 0xFFFFFFFF}},
        {u64, 0x8000'0000u, {0x8000'0000, 0}},
        {s64, std::uint64_t{1} << 40, {0, 0x100}},
        {u16, 0x12345u, {0x2345}},
        {s16, 0x8000u, {0xFFFF'8000}},
        {s16, 0x7FFF, {0x7FFF}},
        {u8, 0x180u, {0x80}},
        {s8, -1, {0xFFFF'FFFF}},
        {f32, 1.5f, {0x3FC0'0000}},
        {f32, 2.0, {0x4000'0000}},
        {f32, 0x40C9'0FDBu, {0x40C9'0FDB}},
        {f64, 1.5f, {0, 0x3FF8'0000}},
        {f64, -2.0, {0, 0xC000'0000}},
    };
    std::vector<Id> ids;
    for (const auto& row : rows) {
        ids.push_back(m.Constant(row.type, row.value));
    }
    const std::vector<std::uint32_t> words = c.Finish();
    ExpectValid(words);
    std::map<std::uint32_t, std::vector<std::uint32_t>> written;
    for (const Instruction& i : Instructions(words)) {
        if (i.op == spv::Op::OpConstant) {
            // Indexed by result id, so the order in which the constants are written does not
            // matter.
            written[i.operands[1]] = {i.operands.begin() + 2, i.operands.end()};
        }
    }
    for (std::size_t k = 0; k < std::size(rows); ++k) {
        // An id that was not written gives an empty vector here, which no row expects.
        EXPECT_EQ(written[ids[k].value], rows[k].words) << "row " << k;
    }
    // One value, one id, however it was given.
    EXPECT_EQ(m.Constant(u64, 5), m.Constant(u64, std::uint64_t{5}));
    EXPECT_EQ(m.Constant(f32, 1.0), m.Constant(f32, 1.0f));
    EXPECT_EQ(m.Constant(f32, 1.0f), m.Constant(f32, 0x3F80'0000u));
    // Both are 0xFFFF in 16 bits and so the same sign-extended word, 0xFFFFFFFF.
    EXPECT_EQ(m.Constant(s16, -1), m.Constant(s16, 0xFFFFu));
}

// 16-bit float constants from C++ floats: the expected bits are Python's
// struct.pack('<e', value) (round to nearest even); Python refuses to pack a
// finite value that rounds past the largest half, which IEEE makes infinity.
TEST(ModuleTest, HalfConstantsRoundToNearestEven) {
    ComputeModule c;
    Module& m = c.m;
    // Needed for the validator to accept the 16-bit float type.
    m.AddCapability(spv::Capability::Float16);
    const Id f16 = m.TypeFloat(16);
    // A quiet NaN stays quiet, with all exponent bits and the top mantissa bit set (0x7E00), and
    // the negated one keeps its sign (0xFE00).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Halves near 1 are 2^-10 apart, so 1 + 2^-11 lies midway between 0x3C00 and 0x3C01 and goes
    // down to the even one, while 1 + 3 * 2^-11 lies midway between 0x3C01 and 0x3C02 and goes up.
    // Between 2048 and 4096 the step is 2, which makes 2049 and 2051 ties as well.
    const struct {
        // The step after 65504 would be 65536, so 65520 is the midpoint and already rounds to
        // infinity. At the other end the smallest half is 2^-24, and its midpoint with zero,
        // 2^-25, goes to zero.
        float value;
        // The half sits in the low 16 bits with zeros above it. Its sign bit is not extended:
        // -0.0f is 0x8000, unlike the s16 constant with the same bits.
        std::uint32_t bits;
    } rows[] = {
        {1.0f, 0x3C00},
        {-2.5f, 0xC100},
        {0.1f, 0x2E66},
        {1.0f / 3.0f, 0x3555},
        {-0.0f, 0x8000},
        // Ties go to the even neighbour, in either direction.
        {1.00048828125f, 0x3C00}, // 1 + 2^-11
        {1.00146484375f, 0x3C02}, // 1 + 3 * 2^-11
        {2049.0f, 0x6800},
        {2051.0f, 0x6802},
        // The largest half, and what still rounds down to it.
        {65504.0f, 0x7BFF},
        {65519.98828125f, 0x7BFF},
        {65520.0f, 0x7C00},
        {1e10f, 0x7C00},
        // Subnormal halves, and values that round to zero or up to the smallest.
        {6.103515625e-05f, 0x0400},         // 2^-14, the smallest normal
        {6.097555160522461e-05f, 0x03FF},   // just below it
        {5.960464477539063e-08f, 0x0001},   // 2^-24
        {2.9802322387695312e-08f, 0x0000},  // 2^-25: a tie, to even
        {2.9803231882397085e-08f, 0x0001},  // just above it
        {4.470348358154297e-08f, 0x0001},   // 1.5 * 2^-25
        {9.99999993922529e-09f, 0x0000},
        {1e-45f, 0x0000},                   // a float subnormal
        {inf, 0x7C00},
        {-inf, 0xFC00},
        {nan, 0x7E00},
        {-nan, 0xFE00},
    };
    std::vector<Id> ids;
    for (const auto& row : rows) {
        // Rows that round to the same bits, such as 1.0f and 1.00048828125f, are the same constant
        // and may share an id. The lookup by id below works either way.
        ids.push_back(m.Constant(f16, row.value));
    }
    const std::vector<std::uint32_t> words = c.Finish();
    ExpectValid(words);
    std::map<std::uint32_t, std::uint32_t> written;
    for (const Instruction& i : Instructions(words)) {
        if (i.op == spv::Op::OpConstant) {
            written[i.operands[1]] = i.operands[2];
        }
    }
    for (std::size_t k = 0; k < std::size(rows); ++k) {
        EXPECT_EQ(written[ids[k].value], rows[k].bits) << "row " << k << ": " << rows[k].value;
    }
    // A bit pattern is still taken as given.
    EXPECT_EQ(m.Constant(f16, 0x3C00u), ids[0]);
}

TEST(ModuleTest, UndefIsWrittenInPlaceAndNeverShared) {
    ComputeModule c;
    const Id first = c.m.OpUndef(c.u32);
    const Id second = c.m.OpUndef(c.u32);
    // Unlike a constant, an undefined value gets a new id for each request, even with the same
    // type.
    EXPECT_NE(first, second);
    const std::vector<std::uint32_t> words = c.Finish();
    const std::vector<Instruction> instructions = Instructions(words);
    // The first label opens the only block, and the function has no variables, so both OpUndef
    // must follow it directly rather than stand among the constants.
    const auto label = std::find_if(instructions.begin(), instructions.end(),
                                    [](const auto& i) { return i.op == spv::Op::OpLabel; });
    ASSERT_NE(label, instructions.end());
    EXPECT_EQ((label + 1)->op, spv::Op::OpUndef);
    EXPECT_EQ((label + 2)->op, spv::Op::OpUndef);
    ExpectValid(words);
}

TEST(ModuleTest, CapabilitiesExtensionsAndImportsAreSets) {
    ComputeModule c;
    Module& m = c.m;
    const Id f32 = m.TypeFloat(32);
    const Id one = m.Constant(f32, 1.0f);
    // Repeats each request three times: what is a set must not grow, while the instructions in the
    // body must.
    for (int repeat = 0; repeat < 3; ++repeat) {
        m.AddCapability(spv::Capability::Shader);
        m.AddCapability(spv::Capability::Int64);
        m.AddExtension("SPV_KHR_storage_buffer_storage_class");
        m.OpFAbs(f32, one);
        m.OpSqrt(f32, one);
        m.OpFMin3AMD(f32, one, one, one);
        m.OpDebugPrintf(m.String("value %f"), std::array{one});
    }
    const std::vector<Instruction> instructions = Instructions(c.Finish());
    // Shader and Int64. Finish requests Shader once more, which must not add a line either.
    EXPECT_EQ(Count(instructions, spv::Op::OpCapability), 2u);
    // OpFAbs and OpSqrt share the GLSL set; the AMD minimum and the debug printf each bring one of
    // their own.
    EXPECT_EQ(Count(instructions, spv::Op::OpExtInstImport), 3u);
    // Four calls in each of three rounds. Extended instructions are not merged, even with equal
    // operands.
    EXPECT_EQ(Count(instructions, spv::Op::OpExtInst), 12u);

    // The AMD set and the non-semantic set bring the extensions they need.
    std::vector<std::string> extensions;
    for (const Instruction& i : instructions) {
        if (i.op == spv::Op::OpExtension) {
            // The name is the sole operand and is nul-terminated within its words, so on a
            // little-endian host it can be read in place as a C string.
            extensions.emplace_back(reinterpret_cast<const char*>(i.operands.data()));
        }
    }
    // The order is that of the first request: the explicit extension, then the one for the AMD
    // call, then the one for the printf.
    EXPECT_EQ(extensions,
              (std::vector<std::string>{"SPV_KHR_storage_buffer_storage_class",
                                        "SPV_AMD_shader_trinary_minmax",
                                        "SPV_KHR_non_semantic_info"}));
}

// Function variables requested late (and around a deferred phi, whose words
// move with the hoisting) still open the first block.
TEST(ModuleTest, FunctionVariablesAreHoistedToTheFirstBlock) {
    ComputeModule c;
    Module& m = c.m;
    const Id pointer = m.TypePointer(spv::StorageClass::Function, c.u32);
    const Id bool_type = m.TypeBool();
    // Only reserves an id, so that the branch can name a block that does not exist yet; AddLabel
    // opens the block with it later.
    const Id then_label = m.OpLabel();
    const Id merge = m.OpLabel();
    m.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(m.ConstantTrue(bool_type), then_label, merge);
    m.AddLabel(then_label);
    // Requested inside the conditional block, where SPIR-V does not allow a function variable, so
    // it has to move to the entry block together with its initializer.
    const Id early = m.AddLocalVariable(pointer, m.Constant(c.u32, 5u));
    const Id loaded = m.OpLoad(c.u32, early);
    m.OpBranch(merge);
    m.AddLabel(merge);
    // Only the parent labels are known here. The values are filled in by PatchDeferredPhi below.
    const Id phi = m.DeferredOpPhi(c.u32, c.entry, then_label);
    const Id late = m.AddLocalVariable(pointer);
    m.OpStore(late, phi);
    // The function is closed by hand instead of through Finish, because the phi is patched after
    // the function has ended and before Assemble.
    m.OpReturn();
    m.OpFunctionEnd();
    // Index 0 is the entry block and gets the constant 1; index 1 is the conditional block and
    // gets the value loaded there. The labels are returned unchanged.
    m.PatchDeferredPhi([&](std::size_t index, Id parent) {
        return std::pair{index == 0 ? m.Constant(c.u32, 1u) : loaded, parent};
    });
    m.AddCapability(spv::Capability::Shader);
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, c.main, "main", std::span<const Id>{});
    m.AddExecutionMode(c.main, spv::ExecutionMode::LocalSize, 1, 1, 1);
    const std::vector<std::uint32_t> words = m.Assemble();

    const std::vector<Instruction> instructions = Instructions(words);
    const auto label = std::find_if(instructions.begin(), instructions.end(),
                                    [](const auto& i) { return i.op == spv::Op::OpLabel; });
    // The label and the two instructions after it must exist before they are read.
    ASSERT_GE(instructions.end() - label, 3);
    EXPECT_EQ((label + 1)->op, spv::Op::OpVariable);
    // Operand 0 is the pointer type and operand 1 the result id. The variables must appear in the
    // order of their requests, early before late.
    EXPECT_EQ((label + 1)->operands[1], early.value);
    EXPECT_EQ((label + 2)->op, spv::Op::OpVariable);
    EXPECT_EQ((label + 2)->operands[1], late.value);
    ExpectValid(words);
}

// The callback sees each phi's pairs in order, with the labels stored; the
// label it returns replaces the stored one (a predecessor that opened more
// labels of its own is left from its last label).
TEST(ModuleTest, DeferredPhisArePatchedInEmissionOrderWithReplacementLabels) {
    ComputeModule c;
    Module& m = c.m;
    const Id bool_type = m.TypeBool();
    const Id condition = m.ConstantTrue(bool_type);
    // Control goes from the entry block either straight to merge or through side and side_inner.
    // The real predecessor of merge on that path is therefore side_inner, not side.
    const Id side = m.OpLabel();
    const Id side_inner = m.OpLabel();
    const Id merge = m.OpLabel();
    m.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(condition, side, merge);
    m.AddLabel(side);
    const Id side_value = m.OpIAdd(c.u32, m.Constant(c.u32, 2u), m.Constant(c.u32, 3u));
    // `side` ends in a label of its own, as a conditional discard would.
    m.OpBranch(side_inner);
    m.AddLabel(side_inner);
    m.OpBranch(merge);
    m.AddLabel(merge);
    // Names side as the parent although side_inner is the block that branches to merge. The module
    // is valid only once the callback has replaced the label.
    const Id first = m.DeferredOpPhi(c.u32, c.entry, side);
    // Lists the parents in the opposite order, so that a patch assuming one fixed order for all
    // phis would mix up the values.
    const Id second = m.DeferredOpPhi(c.u32, side, c.entry);
    // The ids of the phis can be used before they are patched. Both phis come first because SPIR-V
    // wants them at the start of the block.
    m.OpIAdd(c.u32, first, second);

    std::vector<std::pair<std::size_t, Id>> calls;
    m.PatchDeferredPhi([&](std::size_t index, Id parent) {
        calls.emplace_back(index, parent);
        // Chooses by parent rather than by index, since the same index means a different parent in
        // each phi.
        const bool from_side = parent == side;
        return std::pair{from_side ? side_value : m.Constant(c.u32, 9u),
                         from_side ? side_inner : parent};
    });
    // The index counts pairs within one phi and starts again at 0 for the next.
    EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, Id>>{
                         {0, c.entry}, {1, side}, {0, side}, {1, c.entry}}));

    const std::vector<std::uint32_t> words = c.Finish();
    ExpectValid(words);
    std::vector<std::vector<std::uint32_t>> phis;
    for (const Instruction& i : Instructions(words)) {
        if (i.op == spv::Op::OpPhi) {
            phis.push_back(i.operands);
        }
    }
    // This constant was already requested in the callback, so the request returns the id that the
    // assembled words contain.
    const std::uint32_t nine = m.Constant(c.u32, 9u).value;
    // The operands are result type, result id, then value and label pairs in their stored order.
    // Where side was stored, side_inner must now appear.
    EXPECT_EQ(phis, (std::vector<std::vector<std::uint32_t>>{
                        {c.u32.value, first.value, nine, c.entry.value, side_value.value,
                         side_inner.value},
                        {c.u32.value, second.value, side_value.value, side_inner.value, nine,
                         c.entry.value}}));
}

// Literal strings are nul-terminated and padded to whole words; a text
// filling its last word exactly needs a word for the terminator alone.
TEST(ModuleTest, StringsOfEveryPaddingAreEncodedWhole) {
    ComputeModule c;
    // The lengths cover each remainder: "abc" and its terminator fill one word, "abcd" needs a
    // second word for the terminator, and the empty text still takes one word.
    const char* const texts[] = {"", "a", "abc", "abcd", "abcde", "abcdefgh", "GLSL.std.450"};
    for (const char* text : texts) {
        c.m.String(text);
    }
    const std::vector<std::uint32_t> words = c.Finish();
    ExpectValid(words);
    const std::string disassembly = SiritTest::Disassemble(words);
    for (const char* text : texts) {
        // The quotes and the newline anchor the match at both ends, so "abc" is not found inside
        // "abcd".
        EXPECT_NE(disassembly.find("OpString \"" + std::string{text} + "\"\n"),
                  std::string::npos)
            << text;
    }
}

// The word count has 16 bits: a longer instruction stops the process rather
// than corrupting the module.
TEST(ModuleDeathTest, InstructionTooLongToEncodeStops) {
    ComputeModule c;
    // With the leading word, the result type and the result id, the instruction has 0x10003 words.
    // Cut to 16 bits, the count would read 3, and a reader would take the constituents for
    // instructions.
    const std::vector<Id> constituents(0x10000, c.m.Constant(c.u32, 1u));
    // The statement runs in a child process, whose error output must contain the given text. The
    // vector of size 2 does not fit the constituents, but the module is never assembled.
    EXPECT_DEATH(c.m.OpCompositeConstruct(c.m.TypeVector(c.u32, 2), constituents),
                 "cannot be encoded");
}

} // namespace
