/*
 * Turns a list of opcode cases into one compute program, runs it once and cuts the output buffer
 * back into a result per case. For each case RunCases loads or encodes the operands, adds the
 * instruction and has CaseBuilder store the result. The builder's input list and output counter
 * supply the word indices written into the instructions, so operands and results must be added in
 * the order in which the buffers are laid out. Emission waits until all cases are in, and a module
 * that fails validation is not run. Matches and Describe then work on the returned words.
 */
#include "op_cases.h"

#include <bit>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "compute_harness.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "test_program.h"

namespace SpirvTest {

namespace {

using IR::Opcode;
using IR::Type;
using IR::Value;

u32 NumWords(Type type) {
    switch (type) {
    case Type::U64:
    case Type::F64:
    case Type::U32x2:
    case Type::F32x2:
        return 2;
    case Type::U32x3:
    case Type::F32x3:
        return 3;
    case Type::U32x4:
    case Type::F32x4:
        return 4;
    // Types narrower than 32 bits still take a whole word, as the buffers are addressed in 32-bit
    // words.
    default:
        return 1;
    }
}

class CaseBuilder {
public:
    // On a fresh program the input buffer gets handle 0 and the output buffer handle 1, an order
    // RunCases relies on when it passes and reads the buffers. The initializers run in the order
    // the members are declared, so block must stay after program, and in before out.
    explicit CaseBuilder(TestProgram& program_)
        : program{program_}, block{program_.SingleBlock()},
          in{program_.AddBuffer(Type::U32 | Type::F32, false)},
          out{program_.AddBuffer(Type::U32 | Type::F32, true)} {}

    Value Load(Type type, const u32* words) {
        // The operand's index is the number of words queued before it: after a U64 and an F32, the
        // next operand starts at word 3.
        const u32 index = static_cast<u32>(inputs.size());
        inputs.insert(inputs.end(), words, words + NumWords(type));
        const auto load = [&](Opcode op) { return Op(op, {Value{in}, Value{index}}); };
        switch (type) {
        case Type::U1:
            return Op(Opcode::INotEqual32, {load(Opcode::LoadBufferU32), Value{0U}});
        case Type::U8:
            return Op(Opcode::ConvertU8U32, {load(Opcode::LoadBufferU32)});
        case Type::U16:
            return Op(Opcode::ConvertU16U32, {load(Opcode::LoadBufferU32)});
        // The half float is loaded as an integer and bit cast, so its exact pattern reaches the
        // opcode, NaN payloads included.
        case Type::F16:
            return Op(Opcode::BitCastF16U16,
                      {Op(Opcode::ConvertU16U32, {load(Opcode::LoadBufferU32)})});
        case Type::F32:
            return load(Opcode::LoadBufferF32);
        case Type::U64:
            return Op(Opcode::PackUint2x32, {load(Opcode::LoadBufferU32x2)});
        case Type::F64:
            return Op(Opcode::PackDouble2x32, {load(Opcode::LoadBufferU32x2)});
        case Type::U32x2:
            return load(Opcode::LoadBufferU32x2);
        case Type::U32x3:
            return load(Opcode::LoadBufferU32x3);
        case Type::U32x4:
            return load(Opcode::LoadBufferU32x4);
        case Type::F32x2:
            return load(Opcode::LoadBufferF32x2);
        case Type::F32x3:
            return load(Opcode::LoadBufferF32x3);
        case Type::F32x4:
            return load(Opcode::LoadBufferF32x4);
        default:
            return load(Opcode::LoadBufferU32);
        }
    }

    // Builds the operand without touching the input buffer. Types not listed here become a plain
    // 32-bit value from the first word.
    static Value Immediate(Type type, const u32* words) {
        switch (type) {
        case Type::U1:
            return Value{words[0] != 0};
        case Type::F32:
            return Value{std::bit_cast<f32>(words[0])};
        case Type::U64:
            // The high word is widened before the shift, since shifting a 32-bit value by 32 is
            // undefined. Words {1, 2} give 0x200000001.
            return Value{u64{words[0]} | (u64{words[1]} << 32)};
        case Type::F64:
            return Value{std::bit_cast<f64>(u64{words[0]} | (u64{words[1]} << 32))};
        default:
            return Value{words[0]};
        }
    }

    // Returns the first output word index.
    u32 Store(Opcode op, const Value& value) {
        const u32 index = num_outputs;
        // IAddCarry32 gets its layout here and not from TypeOf, so its result takes two output
        // words.
        const Type type = op == Opcode::IAddCarry32 ? Type::U32x2 : IR::TypeOf(op);
        num_outputs += NumWords(type);
        const auto store = [&](Opcode store_op, const Value& data) {
            block.AppendNewInst(store_op, {Value{out}, Value{index}, data});
        };
        switch (type) {
        // A boolean has no buffer form here, so it is stored as 1 or 0, the encoding the cases
        // use.
        case Type::U1:
            store(Opcode::StoreBufferU32, Op(Opcode::SelectU32, {value, Value{1U}, Value{0U}}));
            break;
        case Type::U8:
            store(Opcode::StoreBufferU32, Op(Opcode::ConvertU32U8, {value}));
            break;
        case Type::U16:
            store(Opcode::StoreBufferU32, Op(Opcode::ConvertU32U16, {value}));
            break;
        case Type::F16:
            store(Opcode::StoreBufferU32,
                  Op(Opcode::ConvertU32U16, {Op(Opcode::BitCastU16F16, {value})}));
            break;
        case Type::F32:
            store(Opcode::StoreBufferF32, value);
            break;
        case Type::U64:
            store(Opcode::StoreBufferU32x2, Op(Opcode::UnpackUint2x32, {value}));
            break;
        case Type::F64:
            store(Opcode::StoreBufferU32x2, Op(Opcode::UnpackDouble2x32, {value}));
            break;
        case Type::U32x2:
            store(Opcode::StoreBufferU32x2, value);
            break;
        case Type::U32x3:
            store(Opcode::StoreBufferU32x3, value);
            break;
        case Type::U32x4:
            store(Opcode::StoreBufferU32x4, value);
            break;
        case Type::F32x2:
            store(Opcode::StoreBufferF32x2, value);
            break;
        case Type::F32x3:
            store(Opcode::StoreBufferF32x3, value);
            break;
        case Type::F32x4:
            store(Opcode::StoreBufferF32x4, value);
            break;
        default:
            store(Opcode::StoreBufferU32, value);
            break;
        }
        return index;
    }

    Value Op(Opcode op, std::initializer_list<Value> args) {
        return program.Op(block, op, args);
    }

    TestProgram& program;
    IR::Block& block;
    const u32 in;
    const u32 out;
    // Becomes the contents of the input buffer, in the order of the Load calls.
    std::vector<u32> inputs;
    u32 num_outputs = 0;
};

} // namespace

u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

// Low word first, as the 64-bit loads and stores expect: 0x100000002 gives {2, 1}.
std::vector<u32> Words(u64 value) {
    return {static_cast<u32>(value), static_cast<u32>(value >> 32)};
}

std::vector<u32> Words(double value) {
    return Words(std::bit_cast<u64>(value));
}

// The args of a case must hold the words of all its arguments back to back, because the read
// pointer moves on without a bounds check.
CaseRun RunCases(std::span<const OpCase> cases, const Profile& profile) {
    TestProgram program;
    program.profile = profile;
    CaseBuilder builder{program};
    std::vector<u32> first_output;
    for (const OpCase& op_case : cases) {
        std::vector<Value> args;
        const u32* words = op_case.args.data();
        for (size_t k = 0; k < IR::NumArgsOf(op_case.op); ++k) {
            const Type type = IR::ArgTypeOf(op_case.op, k);
            // The flags add up over all cases and have to be set before Emit: one F16 or F64
            // operand turns the feature on for the whole module.
            program.info.uses_fp16 |= type == Type::F16 || IR::TypeOf(op_case.op) == Type::F16;
            program.info.uses_fp64 |= type == Type::F64 || IR::TypeOf(op_case.op) == Type::F64;
            // With immediates = 2 (binary 10), argument 0 is loaded and argument 1 is an
            // immediate.
            const bool immediate = (op_case.immediates >> k) & 1;
            args.push_back(immediate ? CaseBuilder::Immediate(type, words)
                                     : builder.Load(type, words));
            words += immediate ? (type == Type::U64 || type == Type::F64 ? 2 : 1) : NumWords(type);
        }
        program.info.uses_pack_10_11_11 |= op_case.op == IR::Opcode::PackUfloat10_11_11;
        program.info.uses_unpack_10_11_11 |= op_case.op == IR::Opcode::UnpackUfloat10_11_11;
        // Inserting before end() appends the instruction. The argument list is built at run time,
        // so it cannot go through Op, which takes an initializer_list.
        IR::Inst* inst = &*builder.block.PrependNewInst(builder.block.end(), op_case.op,
                                                         std::span<const Value>(args));
        first_output.push_back(builder.Store(op_case.op, Value{inst}));
    }

    const std::vector<u32> code = program.Emit();
    CaseRun run;
    run.spirv_errors = ValidationErrors(code);
    // The results stay empty here, so a caller has to check spirv_errors before indexing them.
    if (!run.spirv_errors.empty()) {
        return run;
    }
    // The output starts filled with a marker, so a word the shader fails to write shows up as
    // 0xDEADBEEF and not as a plausible zero.
    const ComputeRun compute =
        RunCompute(code, {builder.inputs, std::vector<u32>(builder.num_outputs, 0xDEADBEEF)});
    run.validation = compute.validation;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto begin = compute.buffers[1].begin() + first_output[i];
        // The slice is as long as the expected words, which therefore must match the size of the
        // opcode's result.
        run.results.emplace_back(begin, begin + cases[i].expected.size());
    }
    return run;
}

bool Matches(const OpCase& op_case, const std::vector<u32>& result) {
    if (result.size() != op_case.expected.size()) {
        return false;
    }
    for (size_t i = 0; i < result.size(); ++i) {
        // Neighbouring floats of the same sign have bit patterns one apart, so 0x3F800001 against
        // 0x3F800000 is a distance of 1. Widening to 64 bits first keeps the subtraction from
        // overflowing. With ulps 0 the words must be equal.
        const s64 distance = static_cast<s64>(static_cast<s32>(result[i])) -
                             static_cast<s64>(static_cast<s32>(op_case.expected[i]));
        if (std::abs(distance) > op_case.ulps) {
            return false;
        }
    }
    return true;
}

std::string Describe(const OpCase& op_case, const std::vector<u32>& result) {
    return fmt::format("{}({:#x}) gave {:#x}, expected {:#x}", op_case.op,
                       fmt::join(op_case.args, ", "), fmt::join(result, ", "),
                       fmt::join(op_case.expected, ", "));
}

} // namespace SpirvTest
