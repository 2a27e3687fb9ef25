/*
 * Creates instructions inside a block, links blocks into a graph and prints a block as text. Each
 * way of adding an instruction ends in the span overload of PrependNewInst, which takes the
 * instruction from the pool and has it placed in the list. The dump half numbers instructions as
 * it meets them, as results or as operands, through a map and a counter that the caller owns.
 * Passing the same map and counter for block after block keeps the numbers unique over a whole
 * program.
 */
#include "shader_recompiler/ir/basic_block.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/ir/remake_inst.h"

namespace Shader::IR {

Block::Block(Common::ObjectPool<Inst>& inst_pool_) : inst_pool{&inst_pool_} {}

// The instructions belong to the pool; only the links are dropped here.
Block::~Block() = default;

Block::iterator Block::AppendNewInst(Opcode op, std::initializer_list<Value> args, u32 flags) {
    // Inserting before end() is appending, so there is one path for both.
    return PrependNewInst(end(), op, std::span<const Value>{args.begin(), args.size()}, flags);
}

Block::iterator Block::PrependNewInst(iterator position, Opcode op,
                                      std::initializer_list<Value> args, u32 flags) {
    return PrependNewInst(position, op, std::span<const Value>{args.begin(), args.size()}, flags);
}

Block::iterator Block::PrependNewInst(iterator position, Opcode op, std::span<const Value> args,
                                      u32 flags) {
    return PlaceNewInst(*this, position, *inst_pool->Create(op, flags), args);
}

// Both checks come before either push, so an edge is recorded on both blocks or on neither.
void Block::AddBranch(Block* successor) {
    if (std::ranges::find(imm_successors, successor) != imm_successors.end()) {
        UNREACHABLE_MSG("Successor already inserted");
    }
    if (std::ranges::find(successor->imm_predecessors, this) !=
        successor->imm_predecessors.end()) {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    imm_successors.push_back(successor);
    successor->imm_predecessors.push_back(this);
}

namespace {

// The instruction's dump number, given on first sight.
size_t NumberOf(const Inst* inst, std::map<const Inst*, size_t>& inst_to_index,
                size_t& inst_index) {
    // The counter holds the last number given. Starting from 0, the first instruction seen becomes
    // 1 and the counter moves to 1; seeing it again finds the entry and leaves the counter alone.
    const auto [it, inserted] = inst_to_index.try_emplace(inst, inst_index + 1);
    if (inserted) {
        ++inst_index;
    }
    return it->second;
}

std::string ArgToText(const Value& arg, std::map<const Inst*, size_t>& inst_to_index,
                      size_t& inst_index) {
    // Tested first so that an unset operand prints as such and reaches neither the instruction
    // lookup nor the type switch.
    if (arg.IsEmpty()) {
        return "<null>";
    }
    if (!arg.IsImmediate()) {
        // An operand can be met before its definition, as with a loop phi. It takes its number
        // here, and the defining line finds the same number later.
        return fmt::format("%{}", NumberOf(arg.Inst(), inst_to_index, inst_index));
    }
    switch (arg.Type()) {
    case Type::ScalarReg:
        return fmt::format("SGPR{}", static_cast<u32>(arg.ScalarReg()));
    case Type::VectorReg:
        return fmt::format("VGPR{}", static_cast<u32>(arg.VectorReg()));
    case Type::VirtualReg:
        return fmt::format("REG{}_{}", arg.VirtualReg().index, arg.VirtualReg().type);
    case Type::Attribute:
        return NameOf(arg.Attribute());
    case Type::Patch:
        return NameOf(arg.Patch());
    case Type::U1:
        return fmt::format("#{}", arg.U1() ? "true" : "false");
    case Type::U8:
        return fmt::format("#{}", arg.U8());
    case Type::U16:
        return fmt::format("#{}", arg.U16());
    case Type::U32:
        return fmt::format("#{}", arg.U32());
    case Type::U64:
        return fmt::format("#{}", arg.U64());
    case Type::F32:
        return fmt::format("#{}", arg.F32());
    default:
        // A type without a case, such as F64, gets a placeholder so the rest of the dump still
        // prints.
        return "<unknown immediate type>";
    }
}

std::string TagToText(const RegTag& tag) {
    switch (tag.type) {
    case RegType::ScalarReg:
        return fmt::format("SGPR{}", static_cast<u32>(tag.sreg));
    case RegType::VectorReg:
        return fmt::format("VGPR{}", static_cast<u32>(tag.vreg));
    case RegType::Scc:
        return "SCC";
    case RegType::Exec:
        return "EXEC";
    case RegType::VccLo:
        return "VCC_LO";
    case RegType::VccHi:
        return "VCC_HI";
    case RegType::M0:
        return "M0";
    case RegType::GotoVariable:
        return fmt::format("GOTO{}", tag.index);
    case RegType::VirtualReg:
        return fmt::format("REG{}_{}", tag.reg.index, tag.reg.type);
    default:
        // DumpBlock passes only tags that test true, so a type without a case is fatal here.
        UNREACHABLE();
    }
}

} // namespace

// `block_to_index` must hold this block and its listed predecessors, or the assertion stops the
// dump. `inst_to_index` and `inst_index` are updated along the way.
std::string DumpBlock(const Block& block, const std::map<const Block*, size_t>& block_to_index,
                      std::map<const Inst*, size_t>& inst_to_index, size_t& inst_index) {
    const auto block_number = [&](const Block* target) {
        const auto it = block_to_index.find(target);
        ASSERT(it != block_to_index.end());
        return it->second;
    };
    std::string text = fmt::format("Block ${} predecessors [", block_number(&block));
    std::string predecessors;
    for (const Block* predecessor : block.ImmPredecessors()) {
        predecessors += fmt::format("${}, ", block_number(predecessor));
    }
    if (!predecessors.empty()) {
        // Cuts the trailing separator: "$1, $2, " goes from 8 characters to 6. With no
        // predecessors, size() - 2 would wrap around, hence the test.
        predecessors.resize(predecessors.size() - 2);
    }
    text += predecessors + "]\n";

    for (const Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        // An instruction without a result takes no number and prints no use count or tag.
        const bool has_result = TypeOf(op) != Type::Void;
        text += fmt::format("[{:016x}] ", reinterpret_cast<u64>(&inst));
        if (has_result) {
            text += fmt::format("%{:<5} = {}", NumberOf(&inst, inst_to_index, inst_index), op);
        } else {
            // Nine spaces match the width of "%", a number padded to five and " = ", so opcodes
            // line up for numbers of up to five digits.
            text += fmt::format("         {}", op);
        }
        if (op == Opcode::ReadConst || op == Opcode::ImageSampleRaw) {
            text += fmt::format(" (flags={:#x}) ", inst.Flags<u32>());
        } else if (op == Opcode::ReadConstBuffer) {
            // The flags are raw bits whose layout depends on the opcode; here they are the
            // BufferInstInfo that ReadConstBuffer was emitted with.
            const auto info = inst.Flags<BufferInstInfo>();
            text += fmt::format(" (sharp_source={}, flatbuf_off_dw={:#x}) ",
                                info.sharp_source != 0, static_cast<u32>(info.flatbuf_off_dw));
        }
        for (size_t i = 0; i < inst.NumArgs(); ++i) {
            text += i == 0 ? " " : ", ";
            const Value arg = inst.Arg(i);
            const std::string arg_text = ArgToText(arg, inst_to_index, inst_index);
            // A phi operand is printed with the block it arrives from. A block without a number
            // shows its address instead of asserting, and the `continue` skips the type check
            // below.
            if (op == Opcode::Phi) {
                const Block* predecessor = inst.PhiBlock(i);
                const auto it = block_to_index.find(predecessor);
                const std::string pred_text =
                    it != block_to_index.end()
                        ? fmt::format("{{Block ${}}}", it->second)
                        : fmt::format("$<unknown block {:016x}>",
                                      reinterpret_cast<u64>(predecessor));
                text += fmt::format("[ {}, {} ]", arg_text, pred_text);
                continue;
            }
            text += arg_text;
            const Type expected = ArgTypeOf(op, i);
            const Type actual = arg.Type();
            // Opaque on either side matches every type. A mismatch is marked in the text and the
            // dump goes on, so broken IR can still be read.
            if (expected != Type::Opaque && actual != Type::Opaque && expected != actual) {
                text += fmt::format("<type error: {} != {}>", actual, expected);
            }
        }
        if (has_result) {
            text += fmt::format(" (uses: {})", inst.UseCount());
            if (const RegTag tag = inst.GetRegTag(); tag) {
                text += fmt::format(" (tag: {})", TagToText(tag));
            }
            if (op == Opcode::Phi) {
                text += fmt::format(" (scc{})", inst.scc_index);
            }
        }
        text += '\n';
    }
    return text;
}

} // namespace Shader::IR
