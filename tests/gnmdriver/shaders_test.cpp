/*
 * Checks the shader setters dword by dword: the exact packets they write for known register
 * blocks, the refusals that must leave the buffer alone, and the built-in shaders. A setter takes
 * a command buffer, its size in dwords and, unless the shader is built in, a register block that
 * begins with the two words of the program address. Expected regions are joined from literal
 * packets, a filler made by Nop and sometimes an Untouched tail, and CheckWriterCases compares
 * them with what the call left behind.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/builtin_shaders.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "region.h"

namespace {

using namespace Libraries::GnmDriver;
using GnmTest::S;
using GnmTest::Untouched;

// Words 4, 5 and 6 do not go out in order: the expected packets send 0x43 to 0x207 first, then
// 0x41 to 0x1B1 and 0x42 to 0x1C3.
const u32 vs[] = {0xA1, 0, 0x2C0, 0x14, 0x41, 0x42, 0x43};
const u32 ps[] = {0xB1, 0, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB};
// The bits of 0x2C0 in word 2 all lie in the field a modifier replaces, so SetCsWithModifier 0x80
// turns the word into 0x80.
const u32 cs[] = {0xC1, 0, 0x2C0, 0xC3, 64, 2, 1};
const u32 gs[] = {0xD1, 0, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6};
// Words 5 and 6 go out as a pair at 0x286 before word 4 goes to 0x2DB. The last argument, 0x77, is
// written to 0x2D6 as a value of its own and leaves word 2 alone.
const u32 hs[] = {0xE1, 0, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6};
// Word 2 has bits 24 and 25 set. The LS keeps them with modifier 0x40, giving 0x03000040, but
// replaces them when the modifier has a bit there: 0x01000040 gives 0x01000040.
const u32 es_ls[] = {0xF1, 0, 0x03000000, 0xF3};
// With every bit of word 2 set, the golden row shows what a VS modifier clears: 0x40 gives
// 0xFCFFFC7F, so bits 6 to 9 and 24 to 25 are dropped and then bit 6 is set again.
const u32 all_ones_rsrc1[] = {0xA1, 0, 0xFFFFFFFF, 0x14, 0x41, 0x42, 0x43};

// The lengths must add up to the region size, because CheckWriterCases allocates as many dwords as
// are expected. The row for SetVs in 40 dwords is 17 of packets, 12 of filler and 11 untouched.
std::vector<u32> Concat(std::initializer_list<std::vector<u32>> parts) {
    std::vector<u32> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A filler NOP of n dwords as it is left in a sentinel region.
std::vector<u32> Nop(u32 n) {
    // The count field from bit 16 up holds the packet's length minus two, so 12 dwords give
    // 0xC00A1000. n must be at least 2, or the unsigned subtraction wraps.
    std::vector<u32> out = {0xC0001000u | ((n - 2) << 16), 0};
    out.resize(n, S);
    return out;
}

// Update rows carry the registers after the program words differently from Set rows: for one
// value, a 0xC0011000 packet whose second dword has 0xC01E above the register number replaces the
// 0xC0016900 one. The UpdatePs350 null row is the exception and keeps 0xC0016900 for 0x08F.
TEST(GnmShaders, GoldenSequences) {
    GnmTest::CheckWriterCases({
        {"SetVs in 40 dwords", [](u32* b) { return sceGnmSetVsShader(b, 40, vs, 0); }, 0,
         Concat({{0xC0027600, 0x48, 0xA1, 0, 0xC0027600, 0x4A, 0x2C0, 0x14, 0xC0016900, 0x207, 0x43,
                  0xC0016900, 0x1B1, 0x41, 0xC0016900, 0x1C3, 0x42},
                 Nop(12), Untouched(11)})},
        {"UpdateVs", [](u32* b) { return sceGnmUpdateVsShader(b, 29, vs, 0); }, 0,
         Concat({{0xC0027600, 0x48, 0xA1, 0, 0xC0027600, 0x4A, 0x2C0, 0x14, 0xC0011000, 0xC01E0207,
                  0x43, 0xC0011000, 0xC01E01B1, 0x41, 0xC0011000, 0xC01E01C3, 0x42},
                 Nop(12)})},
        {"SetVs modifier 0x40",
         [](u32* b) { return sceGnmSetVsShader(b, 29, all_ones_rsrc1, 0x40); }, 0,
         Concat({{0xC0027600, 0x48, 0xA1, 0, 0xC0027600, 0x4A, 0xFCFFFC7F, 0x14, 0xC0016900, 0x207,
                  0x43, 0xC0016900, 0x1B1, 0x41, 0xC0016900, 0x1C3, 0x42},
                 Nop(12)})},
        {"SetPs", [](u32* b) { return sceGnmSetPsShader(b, 40, ps); }, 0,
         Concat({{0xC0027600, 0x08, 0xB1, 0, 0xC0027600, 0x0A, 0xB2, 0xB3, 0xC0026900, 0x1C4, 0xB4,
                  0xB5, 0xC0026900, 0x1B3, 0xB6, 0xB7, 0xC0016900, 0x1B6, 0xB8, 0xC0016900, 0x1B8,
                  0xB9, 0xC0016900, 0x203, 0xBA, 0xC0016900, 0x08F, 0xBB},
                 Nop(12)})},
        {"SetPs null", [](u32* b) { return sceGnmSetPsShader(b, 40, nullptr); }, 0,
         Concat({{0xC0027600, 0x08, 0, 0, 0xC0016900, 0x203, 0}, Nop(33)})},
        {"SetPs350 null", [](u32* b) { return sceGnmSetPsShader350(b, 40, nullptr); }, 0,
         Concat({{0xC0027600, 0x08, 0, 0, 0xC0016900, 0x203, 0, 0xC0016900, 0x08F, 0xF}, Nop(30)})},
        {"UpdatePs null", [](u32* b) { return sceGnmUpdatePsShader(b, 40, nullptr); }, 0,
         Concat({{0xC0027600, 0x08, 0, 0, 0xC0011000, 0xC01E0203, 0}, Nop(33)})},
        {"UpdatePs350 null", [](u32* b) { return sceGnmUpdatePsShader350(b, 40, nullptr); }, 0,
         Concat({{0xC0027600, 0x08, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC0016900, 0x08F, 0xF},
                 Nop(30)})},
        {"UpdatePs350", [](u32* b) { return sceGnmUpdatePsShader350(b, 40, ps); }, 0,
         Concat({{0xC0027600, 0x08, 0xB1, 0, 0xC0027600, 0x0A, 0xB2, 0xB3, 0xC0021000, 0xC01E01C4,
                  0xB4, 0xB5, 0xC0021000, 0xC01E01B3, 0xB6, 0xB7, 0xC0011000, 0xC01E01B6, 0xB8,
                  0xC0011000, 0xC01E01B8, 0xB9, 0xC0011000, 0xC01E0203, 0xBA, 0xC0011000,
                  0xC01E008F, 0xBB},
                 Nop(12)})},
        {"SetCs", [](u32* b) { return sceGnmSetCsShader(b, 25, cs); }, 0,
         Concat({{0xC0027600, 0x20C, 0xC1, 0, 0xC0027600, 0x212, 0x2C0, 0xC3, 0xC0037600, 0x207, 64,
                  2, 1},
                 Nop(12)})},
        {"SetCsWithModifier 0x80", [](u32* b) { return sceGnmSetCsShaderWithModifier(b, 25, cs, 0x80); },
         0,
         Concat({{0xC0027600, 0x20C, 0xC1, 0, 0xC0027600, 0x212, 0x80, 0xC3, 0xC0037600, 0x207, 64,
                  2, 1},
                 Nop(12)})},
        {"SetEs", [](u32* b) { return sceGnmSetEsShader(b, 20, es_ls, 0x01000040); }, 0,
         Concat({{0xC0027600, 0xC8, 0xF1, 0, 0xC0027600, 0xCA, 0x01000040, 0xF3}, Nop(12)})},
        {"SetGs", [](u32* b) { return sceGnmSetGsShader(b, 29, gs); }, 0,
         Concat({{0xC0027600, 0x88, 0xD1, 0, 0xC0027600, 0x8A, 0xD2, 0xD3, 0xC0016900, 0x2E5, 0xD4,
                  0xC0016900, 0x29B, 0xD5, 0xC0016900, 0x2E4, 0xD6},
                 Nop(12)})},
        {"UpdateGs", [](u32* b) { return sceGnmUpdateGsShader(b, 29, gs); }, 0,
         Concat({{0xC0027600, 0x88, 0xD1, 0, 0xC0027600, 0x8A, 0xD2, 0xD3, 0xC0011000, 0xC01E02E5,
                  0xD4, 0xC0011000, 0xC01E029B, 0xD5, 0xC0011000, 0xC01E02E4, 0xD6},
                 Nop(12)})},
        {"SetHs", [](u32* b) { return sceGnmSetHsShader(b, 30, hs, 0x77); }, 0,
         Concat({{0xC0027600, 0x108, 0xE1, 0, 0xC0027600, 0x10A, 0xE2, 0xE3, 0xC0026900, 0x286, 0xE5,
                  0xE6, 0xC0016900, 0x2DB, 0xE4, 0xC0016900, 0x2D6, 0x77},
                 Nop(12)})},
        {"UpdateHs 30", [](u32* b) { return sceGnmUpdateHsShader(b, 30, hs, 0x77); }, 0,
         Concat({{0xC0027600, 0x108, 0xE1, 0, 0xC0027600, 0x10A, 0xE2, 0xE3, 0xC0021000, 0xC01E0286,
                  0xE5, 0xE6, 0xC0011000, 0xC01E02DB, 0xE4, 0xC0011000, 0xC01E02D6, 0x77},
                 Nop(12)})},
        // 29 dwords: the filler ends one dword earlier, inside the region.
        {"UpdateHs 29", [](u32* b) { return sceGnmUpdateHsShader(b, 29, hs, 0x77); }, 0,
         Concat({{0xC0027600, 0x108, 0xE1, 0, 0xC0027600, 0x10A, 0xE2, 0xE3, 0xC0021000, 0xC01E0286,
                  0xE5, 0xE6, 0xC0011000, 0xC01E02DB, 0xE4, 0xC0011000, 0xC01E02D6, 0x77},
                 Nop(11), Untouched(1)})},
        {"SetLs modifier 0x40", [](u32* b) { return sceGnmSetLsShader(b, 23, es_ls, 0x40); }, 0,
         Concat({{0xC0027600, 0x148, 0xF1, 0, 0xC0017600, 0x14B, 0xF3, 0xC0027600, 0x14A, 0x03000040,
                  0xF3},
                 Nop(12)})},
        {"SetLs modifier 0x01000040",
         [](u32* b) { return sceGnmSetLsShader(b, 23, es_ls, 0x01000040); }, 0,
         Concat({{0xC0027600, 0x148, 0xF1, 0, 0xC0017600, 0x14B, 0xF3, 0xC0027600, 0x14A, 0x01000040,
                  0xF3},
                 Nop(12)})},
    });
}

// Word 1 is the upper half of the program address, and a value other than zero there is refused.
// Twelve words make the block long enough for the PS, which has the longest one here.
const u32 bad_address[] = {0xA1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(GnmShaders, RefusalsWriteNothingAndSayWhy) {
    struct Refusal {
        const char* name;
        s32 (*call)(u32*);
        const char* line; // empty: no line
    };
    // The first five rows, with a buffer one dword too small or null, are refused in silence. Bad
    // blocks, modifiers and addresses log a line, and so do the built-in setters even for a short
    // or null buffer. The sizes mark the minimum: 29 for SetVs and UpdateHs, 40 for SetPs, 30 for
    // SetHs.
    const Refusal refusals[] = {
        {"SetVs 28", [](u32* b) { return sceGnmSetVsShader(b, 28, vs, 0); }, ""},
        {"SetVs null cmdbuf", [](u32*) { return sceGnmSetVsShader(nullptr, 29, vs, 0); }, ""},
        {"SetPs 39", [](u32* b) { return sceGnmSetPsShader(b, 39, nullptr); }, ""},
        {"UpdateHs 28", [](u32* b) { return sceGnmUpdateHsShader(b, 28, hs, 0); }, ""},
        {"SetHs 29", [](u32* b) { return sceGnmSetHsShader(b, 29, hs, 0); }, ""},
        {"SetVs null", [](u32* b) { return sceGnmSetVsShader(b, 29, nullptr, 0); },
         "Null pointer passed as argument"},
        {"SetGs null", [](u32* b) { return sceGnmSetGsShader(b, 29, nullptr); },
         "Null pointer passed as argument"},
        {"SetCs null", [](u32* b) { return sceGnmSetCsShader(b, 25, nullptr); },
         "Null pointer in shader registers."},
        {"SetVs modifier 0x400", [](u32* b) { return sceGnmSetVsShader(b, 29, vs, 0x400); },
         "Invalid modifier mask"},
        {"SetCsWithModifier 0x01000000",
         [](u32* b) { return sceGnmSetCsShaderWithModifier(b, 25, cs, 0x01000000); },
         "Invalid modifier mask."},
        {"SetVs address", [](u32* b) { return sceGnmSetVsShader(b, 29, bad_address, 0); },
         "Invalid shader address"},
        {"SetLs address", [](u32* b) { return sceGnmSetLsShader(b, 23, bad_address, 0); },
         "Invalid shader address"},
        {"SetPs address", [](u32* b) { return sceGnmSetPsShader(b, 40, bad_address); },
         "Invalid shader address."},
        {"SetCs address", [](u32* b) { return sceGnmSetCsShader(b, 25, bad_address); },
         "Invalid shader address."},
        {"Embedded Vs short", [](u32* b) { return sceGnmSetEmbeddedVsShader(b, 28, 0, 0); },
         "Command buffer of 28 dwords cannot hold the built-in shader's 29"},
        {"Embedded Ps null", [](u32*) { return sceGnmSetEmbeddedPsShader(nullptr, 40, 0, 0); },
         "Null pointer passed as argument"},
    };
    for (const Refusal& row : refusals) {
        // 44 dwords is four more than the largest size passed, so a write just past the given size
        // would show too.
        std::vector<u32> region(44, S);
        testing::internal::CaptureStderr();
        EXPECT_EQ(row.call(region.data()), -1) << row.name;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(region, Untouched(44)) << row.name;
        if (row.line[0] == '\0') {
            EXPECT_EQ(err, "") << row.name;
        } else {
            EXPECT_NE(err.find("<Error>"), std::string::npos) << row.name << ": " << err;
            // The newline is part of the match, so a final full stop counts: the compute and PS
            // texts have one where the VS texts have none.
            EXPECT_NE(err.find(std::string(": ") + row.line + "\n"), std::string::npos)
                << row.name << ": " << err;
        }
    }
    // The VS, ES and LS accept what the compute entry refuses.
    std::vector<u32> region(29, S);
    EXPECT_EQ(sceGnmSetVsShader(region.data(), 29, vs, 0x01000000), 0);
}

TEST(GnmShaders, UnknownBuiltinIds) {
    // These are the first ids past the known ones: the VS accepts 0, the PS accepts 0 and 1.
    for (const auto& [call, id] : {std::pair{&sceGnmSetEmbeddedVsShader, 1u},
                                   std::pair{&sceGnmSetEmbeddedPsShader, 2u}}) {
        std::vector<u32> region(40, S);
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(region.data(), 40, id, 0), static_cast<s32>(0x8EEE00FF));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(": Unknown shader id " + std::to_string(id) + "\n"), std::string::npos)
            << err;
        EXPECT_EQ(region, Untouched(40));
    }
}

// Words 2 and 3 are the low and high halves in the first packet, in units of 256 bytes: 0xA1
// stands for address 0xA100. The high half is widened first, since shifting a 32-bit value by 32
// is undefined.
u64 ProgramAddress(const std::vector<u32>& region) {
    return ((u64{region[3]} << 32) | region[2]) << 8;
}

TEST(GnmShaders, BuiltinShadersPointAtTheirCode) {
    std::vector<u32> vs_region(29, S), ps0(40, S), ps1(40, S), ps1_again(40, S);
    ASSERT_EQ(sceGnmSetEmbeddedVsShader(vs_region.data(), 29, 0, 0x1234), 0);
    ASSERT_EQ(sceGnmSetEmbeddedPsShader(ps0.data(), 40, 0, 0), 0);
    ASSERT_EQ(sceGnmSetEmbeddedPsShader(ps1.data(), 40, 1, 0), 0);
    ASSERT_EQ(sceGnmSetEmbeddedPsShader(ps1_again.data(), 40, 1, 0), 0);
    EXPECT_EQ(ps1, ps1_again);
    using namespace BuiltinShaders;
    // ProgramAddress shifts by 8, so its result is a multiple of 256; equality with the host
    // pointer therefore holds only if the code array starts on such a boundary.
    EXPECT_EQ(ProgramAddress(vs_region), reinterpret_cast<u64>(shader_code.data()));
    EXPECT_EQ(ProgramAddress(ps0), reinterpret_cast<u64>(ps0_code.data()));
    EXPECT_EQ(ProgramAddress(ps1), reinterpret_cast<u64>(ps1_code.data()));
    EXPECT_NE(ProgramAddress(ps0), ProgramAddress(ps1));
    for (const u64 address : {ProgramAddress(vs_region), ProgramAddress(ps0), ProgramAddress(ps1)}) {
        EXPECT_EQ(address % 256, 0u);
    }
    // The register values of the blocks (words 2 onward).
    EXPECT_EQ(std::vector<u32>(vs_region.begin() + 6, vs_region.begin() + 17),
              (std::vector<u32>{0x000C0000, 4, 0xC0016900, 0x207, 0, 0xC0016900, 0x1B1, 0,
                                0xC0016900, 0x1C3, 4}));
    // Picks the values and skips headers and register numbers: two each from the packets at 4, 8
    // and 12, then one each from the three-dword packets at 16, 19, 22 and 25.
    const auto ps_values = [](const std::vector<u32>& r) {
        return std::vector<u32>{r[6], r[7], r[10], r[11], r[14], r[15], r[18], r[21], r[24], r[27]};
    };
    EXPECT_EQ(ps_values(ps0), (std::vector<u32>{0x000C0000, 4, 0, 4, 2, 2, 0, 0, 0x10, 0xF}));
    EXPECT_EQ(ps_values(ps1), (std::vector<u32>{0x2000, 0, 0, 2, 2, 2, 0, 0, 0x10, 3}));
}

} // namespace
