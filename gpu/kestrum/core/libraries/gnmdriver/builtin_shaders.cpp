/*
 * Holds three ready-made shader programs as dword arrays and hands out a register block for each.
 * A lookup by id goes through a static array that is filled on first use, combining fixed register
 * words with the address of the matching code. The returned pointers stay valid until the program
 * exits and the words behind them are const, so callers may keep them. Vertex blocks are 8 words
 * long and pixel blocks 13; the pointer carries no length, so the caller has to know it.
 */
#include "core/libraries/gnmdriver/builtin_shaders.h"

namespace Libraries::GnmDriver::BuiltinShaders {

// Programs are addressed in 256-byte units.
alignas(256) const std::array<u32, 32> shader_code = {
    0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1, 0x4A0000C1, 0x7E020B01,
    0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF, 0x03020001, 0xF800020F, 0x03030303, 0xBF810000,
    0x5362724F, 0x07726468, 0x00004047, 0x00000000, 0x47F8C29F, 0x9B2DA5CF, 0xFF7C5B7D, 0x00000017,
    0x0FE000F1, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000000, 0x00000007,
};

alignas(256) const std::array<u32, 32> ps0_code = {
    0xBEEB03FF, 0x00000003, 0x7E000280, 0x5E000100, 0xBF800000, 0xF8001C0F, 0x00000000, 0xBF810000,
    0x5362724F, 0x07726468, 0x00002043, 0x00000000, 0xB0A45B2B, 0x1D39766D, 0x72044B7B, 0x0000000F,
    0x0FE000F0, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000002, 0x00000002,
    0x00000000, 0x00000000, 0x00000010, 0x0000000F, 0x0000000C, 0x00000000, 0x00000000, 0x00000000,
};

alignas(256) const std::array<u32, 27> ps1_code = {
    0xBEEB03FF, 0x00000003, 0x7E040280, 0xF8001803, 0x02020202, 0xBF810000, 0x5362724F,
    0x07726468, 0x00001841, 0x04080002, 0x98B9CB94, 0x00000000, 0x6F130734, 0x0000000F,
    0x0FE000F2, 0x00000000, 0x00002000, 0x00000000, 0x00000000, 0x00000002, 0x00000002,
    0x00000002, 0x00000000, 0x00000000, 0x00000010, 0x00000003, 0x0000000C,
};

namespace {

// Takes words by value and overwrites the first two, so the zeros passed there are placeholders.
// Code at 0x1234567800 gives 0x12345678 in words[0] and 0 in words[1].
template <std::size_t N, std::size_t M>
std::array<u32, N> Block(const std::array<u32, M>& code, std::array<u32, N> words) {
    // The shift loses no address bits only because the code arrays are declared alignas(256).
    const u64 address = reinterpret_cast<u64>(code.data()) >> 8;
    words[0] = static_cast<u32>(address);
    words[1] = static_cast<u32>(address >> 32);
    return words;
}

// Static locals: the first caller fills them, concurrent callers wait.
const std::array<u32, 8>& vs_regs() {
    static const std::array<u32, 8> regs =
        Block(shader_code, std::array<u32, 8>{0, 0, 0x000C0000, 4, 0, 4, 0, 7});
    return regs;
}

const std::array<u32, 13>& ps0_regs() {
    static const std::array<u32, 13> regs =
        Block(ps0_code, std::array<u32, 13>{0, 0, 0x000C0000, 4, 0, 4, 2, 2, 0, 0, 0x10, 0xF, 0});
    return regs;
}

const std::array<u32, 13>& ps1_regs() {
    static const std::array<u32, 13> regs =
        Block(ps1_code, std::array<u32, 13>{0, 0, 0x2000, 0, 0, 2, 2, 2, 0, 0, 0x10, 3, 0});
    return regs;
}

} // namespace

const u32* VsRegs(u32 shader_id) {
    return shader_id == 0 ? vs_regs().data() : nullptr;
}

const u32* PsRegs(u32 shader_id) {
    switch (shader_id) {
    case 0:
        return ps0_regs().data();
    case 1:
        return ps1_regs().data();
    default:
        return nullptr;
    }
}

} // namespace Libraries::GnmDriver::BuiltinShaders
