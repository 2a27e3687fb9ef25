/*
 * Turns one node of the structured control-flow list into a single line of text for a dump. The
 * node's type selects which member of its data union is read, and two maps supplied by the caller
 * translate block and condition pointers into numbers. The maps are looked up and not extended
 * here, so blocks and instructions must be numbered before the nodes are printed. Blocks print
 * behind a "$" and conditions behind a "%", the same marks DumpBlock uses.
 */
#include "shader_recompiler/ir/abstract_syntax_list.h"

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

namespace {

// A node may name a block outside the program or a condition that is not a
// numbered instruction (a folded immediate); those print as "?".
template <typename Key>
std::string NumberText(const std::map<const Key*, size_t>& index, const Key* key) {
    const auto it = index.find(key);
    return it != index.end() ? fmt::format("{}", it->second) : "?";
}

} // namespace

std::string DumpASLNode(const AbstractSyntaxNode& node,
                        const std::map<const Block*, size_t>& block_to_index,
                        const std::map<const Inst*, size_t>& inst_to_index) {
    const auto block = [&](const Block* target) { return NumberText(block_to_index, target); };
    const auto cond = [&](const U1& value) {
        // A condition without an instruction gives a null key, which the lookup treats like one
        // missing from the map.
        return NumberText<Inst>(inst_to_index, value.TryInst());
    };
    const auto& data = node.data;
    // The type is the union's tag: reading a member that does not belong to it would take
    // unrelated bytes for pointers.
    switch (node.type) {
    case AbstractSyntaxNode::Type::Block:
        return fmt::format("Block: ${}", block(data.block));
    case AbstractSyntaxNode::Type::If:
        return fmt::format("If: cond = %{}, body = ${}, merge = ${}", cond(data.if_node.cond),
                           block(data.if_node.body), block(data.if_node.merge));
    case AbstractSyntaxNode::Type::EndIf:
        return fmt::format("EndIf: merge = ${}", block(data.end_if.merge));
    case AbstractSyntaxNode::Type::Loop:
        return fmt::format("Loop: body = ${}, continue = ${}, merge = ${}", block(data.loop.body),
                           block(data.loop.continue_block), block(data.loop.merge));
    case AbstractSyntaxNode::Type::Repeat:
        return fmt::format("Repeat: cond = %{}, header = ${}, merge = ${}",
                           cond(data.repeat.cond), block(data.repeat.loop_header),
                           block(data.repeat.merge));
    case AbstractSyntaxNode::Type::Break:
        return fmt::format("Break: cond = %{}, merge = ${}, skip = ${}",
                           cond(data.break_node.cond), block(data.break_node.merge),
                           block(data.break_node.skip));
    case AbstractSyntaxNode::Type::Return:
        return "Return";
    case AbstractSyntaxNode::Type::Unreachable:
        return "Unreachable";
    }
    // Every enumerator returns above, so this is reached by a type value outside the enum.
    UNREACHABLE();
}

} // namespace Shader::IR
