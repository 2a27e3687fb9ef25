// The replayer's reflection of pass shaders, on a module assembled by
// spirv-as, and on broken instruction streams made by appending raw words.

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "fsr411_reflect.h"

namespace {

// Feeds SPIR-V word streams to Fsr411::Reflect and checks the entry name, sizes, bindings and
// matrix flag it reports, or that it refuses them. Module() reads the assembled file anew on each
// call, so a test can append words to its own copy and leave the next one whole. Bytes() turns
// such words back into bytes for LooksLikeSpirv, which is tested on size and magic alone.
std::vector<uint32_t> Module() {
    std::ifstream file(REFLECT_MODULE_SPV, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// memcpy keeps the host's byte order, so the magic word comes out just as it stood in the file
// Module() read.
std::vector<uint8_t> Bytes(std::vector<uint32_t> words) {
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

TEST(Fsr411Reflect, ReadsTheInterfaceByName) {
    Fsr411::Reflection refl;
    ASSERT_TRUE(Fsr411::Reflect(Module(), refl));
    EXPECT_EQ(refl.entry, "replay_main");
    EXPECT_EQ(refl.local_size[0], 64u);
    EXPECT_EQ(refl.local_size[1], 2u);
    EXPECT_EQ(refl.local_size[2], 1u);
    EXPECT_FALSE(refl.matrices);
    // In order of the variables; the second binding 3, the variable without a
    // binding, the combined image sampler and the workgroup word are skipped;
    // "_1" goes only when its first occurrence ends the name.
    const std::vector<std::tuple<uint32_t, VkDescriptorType, std::string>> expected{
        {3, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, "r_input_color"},
        {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, "r_depth"},
        {40, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, "rw_rcas_output"},
        {35, VK_DESCRIPTOR_TYPE_SAMPLER, "linear"},
        {7, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, "ScratchBuffer"},
        {8, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, "cbRCAS"},
        {9, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, "r_texel_1_1"},
        {10, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, "rw_texel"},
    };
    // Must stop the test on a mismatch: the loop indexes refl.bindings by the length of the
    // expected list.
    ASSERT_EQ(refl.bindings.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(refl.bindings[i].binding, std::get<0>(expected[i]));
        EXPECT_EQ(refl.bindings[i].type, std::get<1>(expected[i]));
        EXPECT_EQ(refl.bindings[i].name, std::get<2>(expected[i]));
    }
}

TEST(Fsr411Reflect, CooperativeMatricesAreNoted) {
    auto words = Module();
    // The high half of the first word is the word count (2), the low half the opcode (0x11). The
    // capability stands after everything else here, so Reflect has to scan to the end of the
    // stream to find it.
    words.insert(words.end(), {0x00020011, 6022}); // OpCapability CooperativeMatrixKHR
    Fsr411::Reflection refl;
    ASSERT_TRUE(Fsr411::Reflect(words, refl));
    EXPECT_TRUE(refl.matrices);
}

// Each row is appended to the valid module; every one is malformed.
TEST(Fsr411Reflect, BrokenInstructionsAreMalformed) {
    // The first word of a row is word count << 16 | opcode. 0x00040047 claims four words where two
    // are left, so it runs past the end. From the third row on the count matches the words given,
    // so those rows test missing or bad operands: 0x61616161 is four non-zero bytes, a string with
    // no terminator inside its instruction.
    const std::vector<std::pair<const char*, std::vector<uint32_t>>> rows{
        {"word count zero", {0x00000000}},
        {"truncated last instruction", {0x00040047, 5}},
        {"OpName without its string", {0x00020005, 5}},
        {"OpName string not terminated", {0x00030005, 5, 0x61616161}},
        {"OpEntryPoint without its name", {0x0003000f, 5, 1}},
        {"LocalSize with one size", {0x00040010, 1, 17, 64}},
        {"LocalSize of zero", {0x00060010, 1, 17, 0, 1, 1}},
        {"OpCapability without operand", {0x00010011}},
        {"OpTypeImage without Sampled", {0x00070019, 90, 3, 1, 0, 0, 0}},
        {"OpTypePointer without pointee", {0x00030020, 91, 0}},
        {"OpVariable without storage class", {0x0003003b, 91, 92}},
        {"Binding without its number", {0x00030047, 5, 33}},
        {"OpDecorate without decoration", {0x00020047, 5}},
    };
    for (const auto& [what, tail] : rows) {
        SCOPED_TRACE(what);
        auto words = Module();
        words.insert(words.end(), tail.begin(), tail.end());
        Fsr411::Reflection refl;
        EXPECT_FALSE(Fsr411::Reflect(words, refl));
    }
}

TEST(Fsr411Reflect, SpirvFilesAreRecognisedBySizeAndMagic) {
    const auto module = Bytes(Module());
    EXPECT_TRUE(Fsr411::LooksLikeSpirv(module));
    std::vector<uint8_t> odd = module;
    odd.push_back(0);
    EXPECT_FALSE(Fsr411::LooksLikeSpirv(odd));
    // Sixteen bytes are whole words but less than the five-word SPIR-V header; twenty bytes, the
    // header alone, are enough.
    EXPECT_FALSE(Fsr411::LooksLikeSpirv(std::span(module).first(16)));
    EXPECT_TRUE(Fsr411::LooksLikeSpirv(std::span(module).first(20)));
    std::vector<uint8_t> wrong = module;
    // One flipped bit spoils the magic while the size stays valid, so only the magic check can
    // refuse this.
    wrong[0] ^= 1;
    EXPECT_FALSE(Fsr411::LooksLikeSpirv(wrong));
    // Eighteen bytes: not a multiple of four.
    EXPECT_FALSE(Fsr411::LooksLikeSpirv(std::span(module).first(18)));
}

} // namespace
