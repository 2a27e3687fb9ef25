/*
 * Builds a one-block program by hand, dumps it, and checks the names and contents of the files
 * that appear. The steps build on each other: the directory is emptied first, a second dump under
 * the same prefix must overwrite, and a last one without a prefix must add its own files.
 */
#include <filesystem>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "read_file.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/recompiler.h"

namespace Shader::IR {
namespace {

using TestSupport::ReadFile;

TEST(ShaderDump, WritesBothFilesAndReplacesThem) {
    // Read on the first dump and kept for the process.
    setenv("ZOV_DUMP_SHADERS", "1", 1);
    const auto dumps = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    // Must hold before the next line, which deletes the directory and all it contains.
    ASSERT_EQ(dumps.parent_path().parent_path(), std::filesystem::path{ZOV_TEST_USER_DIR});
    std::filesystem::remove_all(dumps);

    Pools pools;
    Info info;
    info.hw_stage = HwStage::Vertex;
    // Appears in the file names padded to 16 hexadecimal digits.
    info.pgm_hash = 0xDEADBEEF;
    Program program{info};
    Block& block = *pools.block_pool.Create(pools.inst_pool);
    program.blocks = {&block};
    block.AppendNewInst(Opcode::Epilogue);
    AbstractSyntaxNode node;
    node.type = AbstractSyntaxNode::Type::Block;
    node.data.block = &block;
    program.syntax_list.push_back(node);

    DumpProgram(program, info, "pre-res-discover.");
    const auto ir_file = dumps / "vs_0x00000000deadbeef.pre-res-discover.irprogram.txt";
    const auto asl_file = dumps / "vs_0x00000000deadbeef.pre-res-discover.asl.txt";
    EXPECT_NE(ReadFile(ir_file).find("Epilogue"), std::string::npos);
    EXPECT_EQ(ReadFile(asl_file), "Block: $0\n");

    // The same prefix again replaces the files.
    program.syntax_list.push_back({});
    // A longer listing shows whether the second dump replaced the text or appended to it.
    program.syntax_list.back().type = AbstractSyntaxNode::Type::Return;
    DumpProgram(program, info, "pre-res-discover.");
    EXPECT_EQ(ReadFile(asl_file), "Block: $0\nReturn\n");

    DumpProgram(program, info);
    EXPECT_TRUE(std::filesystem::exists(dumps / "vs_0x00000000deadbeef.irprogram.txt"));
    // Two files with the prefix and two without; the repeated dump added none.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dumps},
                            std::filesystem::directory_iterator{}),
              4);
}

} // namespace
} // namespace Shader::IR
