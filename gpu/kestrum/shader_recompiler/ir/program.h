#pragma once

// The result of a translation: the blocks in emission order (the first is
// the entry), their post order, the structured control flow and the shader
// record it fills. Blocks and instructions belong to the translation's pools.

#include <map>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/opcode_census.h"

namespace Shader {
struct Info;
}

namespace Shader::IR {

struct Program {
    explicit Program(Info& info_) : info{info_} {}

    AbstractSyntaxList syntax_list;
    BlockList blocks;
    BlockList post_order_blocks;
    // The decoded guest instructions that the blocks' cfg_block ranges index.
    std::vector<Gcn::GcnInst> ins_list;
    u32 next_reg_index = 0;
    Info& info;
};

// The opcodes the program's blocks may hold: all those they hold, perhaps
// more.
OpcodeCensus CensusOf(const Program& program);

// The IR file's text: every block of the program with one empty line after
// it. Numbers blocks into block_to_index and instructions into
// inst_to_index, instructions after the blocks.
std::string DumpProgramText(const Program& program, std::map<const Inst*, size_t>& inst_to_index,
                            std::map<const Block*, size_t>& block_to_index);

// The syntax-list file's text, one node per line, with the numbers the IR
// text gave.
std::string DumpSyntaxListText(const Program& program,
                               const std::map<const Inst*, size_t>& inst_to_index,
                               const std::map<const Block*, size_t>& block_to_index);

// Writes one text file into the shader directory's "dumps" folder.
void WriteShaderDump(const std::string& file_name, const std::string& text);

// Writes the IR and syntax-list files of the program when ZOV_DUMP_SHADERS
// is set; nothing otherwise.
void DumpProgram(const Program& program, const Info& info, const std::string& prefix = "");

} // namespace Shader::IR
