/*
 * Unites the opcode sets of a program's blocks and, when shader dumping is on, writes the
 * program's IR and its syntax list as two text files. DumpProgram makes both texts over one pair
 * of numbering maps: the IR text fills them and the syntax-list text only reads them, so the IR
 * text has to be made first.
 */
#include "shader_recompiler/ir/program.h"

#include <filesystem>
#include <map>
#include <span>

#include <fmt/format.h>

#include "common/io_file.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "shader_recompiler/info.h"

namespace Shader::IR {

OpcodeCensus CensusOf(const Program& program) {
    OpcodeCensus census;
    for (const Block* const block : program.blocks) {
        census |= block->census;
    }
    return census;
}

void WriteShaderDump(const std::string& file_name, const std::string& text) {
    const auto dump_dir = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    if (!std::filesystem::exists(dump_dir)) {
        std::filesystem::create_directories(dump_dir);
    }
    const Common::FS::IOFile file{dump_dir / file_name, Common::FS::FileAccessMode::Create,
                                  Common::FS::FileType::TextFile,
                                  Common::FS::FileShareFlag::ShareReadOnly};
    // The length comes from the string, so the file gets no terminating zero.
    file.WriteSpan(std::span{reinterpret_cast<const u8*>(text.data()), text.size()});
}

void DumpProgram(const Program& program, const Info& info, const std::string& prefix) {
    if (!EmulatorSettingsImpl::IsDumpShaders()) {
        return;
    }
    std::map<const Inst*, size_t> inst_to_index;
    std::map<const Block*, size_t> block_to_index;
    const std::string ir_text = DumpProgramText(program, inst_to_index, block_to_index);
    // The width of 18 counts the "0x", so a hash is padded to 16 digits: 0x1f becomes
    // 0x000000000000001f.
    WriteShaderDump(fmt::format("{}_{:#018x}.{}irprogram.txt", info.hw_stage, info.pgm_hash,
                                prefix),
                    ir_text);
    WriteShaderDump(fmt::format("{}_{:#018x}.{}asl.txt", info.hw_stage, info.pgm_hash, prefix),
                    DumpSyntaxListText(program, inst_to_index, block_to_index));
}

} // namespace Shader::IR
