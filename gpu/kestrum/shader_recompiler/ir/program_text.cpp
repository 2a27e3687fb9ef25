/*
 * Builds the two dump texts of a program over shared block and instruction numbers, which the IR
 * text assigns and the syntax-list text looks up.
 */
#include <map>
#include <string>

#include "shader_recompiler/ir/program.h"

namespace Shader::IR {

std::string DumpProgramText(const Program& program, std::map<const Inst*, size_t>& inst_to_index,
                            std::map<const Block*, size_t>& block_to_index) {
    // Numbers each block before the first is printed, so a block's text can refer to a later
    // block. The map must come in empty: its size is the next number, 0 for the entry.
    for (const Block* block : program.blocks) {
        block_to_index.emplace(block, block_to_index.size());
    }
    // Instruction numbers continue after the block numbers.
    size_t inst_index = program.blocks.size();
    std::string text;
    for (const Block* block : program.blocks) {
        text += DumpBlock(*block, block_to_index, inst_to_index, inst_index);
        text += '\n';
    }
    return text;
}

std::string DumpSyntaxListText(const Program& program,
                               const std::map<const Inst*, size_t>& inst_to_index,
                               const std::map<const Block*, size_t>& block_to_index) {
    std::string text;
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        text += DumpASLNode(node, block_to_index, inst_to_index);
        text += '\n';
    }
    return text;
}

} // namespace Shader::IR
