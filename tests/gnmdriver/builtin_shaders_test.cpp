/*
 * Checks the embedded shader binaries in two independent ways. One compares their instruction
 * words with a reference assembled from the fixture listings, the other decodes them and compares
 * the length with the footer found by the binary search. Both are driven by the builtins table, so
 * a changed shader needs its lengths updated there.
 */
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/builtin_shaders.h"
#include "llvm_listing.h"
#include "shader_recompiler/frontend/decode.h"
#include "video_core/amdgpu/binary_info.h"

namespace {

using namespace Libraries::GnmDriver::BuiltinShaders;

std::vector<u32> Assembled(const char* name) {
    return TestSupport::AssembledCode(std::string{GNM_FIXTURE_DIR} + "/" + name + ".txt");
}

// code_bytes covers the instructions through S_ENDPGM, and footer_dword is the index where the
// BinaryInfo starts. In all three entries the footer follows the code directly, as in 64 / 4 = 16.
struct Builtin {
    const char* name;
    std::span<const u32> code;
    u32 code_bytes;
    u32 footer_dword;
};

const Builtin builtins[] = {
    {"builtin_vs", shader_code, 64, 16},
    {"builtin_ps0", ps0_code, 32, 8},
    {"builtin_ps1", ps1_code, 24, 6},
};

TEST(GnmBuiltinShaders, ReassembledWordForWord) {
    for (const Builtin& shader : builtins) {
        // Dwords 0-1 are s_mov_b32 vcc_hi with its literal, which the
        // assembler would encode inline.
        EXPECT_EQ(shader.code[0], 0xBEEB03FFu) << shader.name;
        // Leaves out the first instruction and the footer; for builtin_vs this compares dwords 2
        // to 15.
        std::vector<u32> ours(shader.code.begin() + 2,
                              shader.code.begin() + shader.code_bytes / 4);
        std::vector<u32> reference = Assembled(shader.name);
        if (std::string(shader.name) == "builtin_ps1") {
            // The disabled channels' register fields of the export.
            ours[2] &= 0xFFFF;
            reference[2] &= 0xFFFF;
        }
        EXPECT_EQ(ours, reference) << shader.name;
    }
}

TEST(GnmBuiltinShaders, DecodeToEndAndFooterLengths) {
    for (const Builtin& shader : builtins) {
        SCOPED_TRACE(shader.name);
        // The hardware takes program addresses in units of 256 bytes.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(shader.code.data()) % 256, 0u);
        const AmdGpu::BinaryInfo& info =
            AmdGpu::SearchBinaryInfo(shader.code.data(), shader.code.size_bytes());
        // Compares addresses, so an equal footer found elsewhere would not pass.
        EXPECT_EQ(reinterpret_cast<const u32*>(&info), shader.code.data() + shader.footer_dword);
        EXPECT_EQ(info.length, shader.code_bytes);
        Shader::Gcn::GcnCodeSlice slice(shader.code.data(),
                                        shader.code.data() + shader.code.size());
        Shader::Gcn::GcnDecodeContext decoder;
        u32 bytes = 0;
        Shader::Gcn::Opcode last{};
        while (last != Shader::Gcn::Opcode::S_ENDPGM) {
            const Shader::Gcn::GcnInst inst = decoder.decodeInstruction(slice);
            bytes += inst.length;
            last = inst.opcode;
        }
        EXPECT_EQ(bytes, shader.code_bytes);
    }
}

} // namespace
