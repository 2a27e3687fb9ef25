// Random programs placed flush against an unreadable page: any read past the
// end of the code faults. Each child process decodes programs until one stops
// on a fatal check (exit 23) or all are done (exit 0); a signal fails.

#include <cstring>
#include <random>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// Two pages, the second one unreadable; programs end where it begins.
class GuardedCode {
public:
    GuardedCode() {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<u8*>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
    ~GuardedCode() {
        munmap(base_, 2 * page_);
    }

    GcnCodeSlice Place(const std::vector<u32>& words) {
        u32* end = reinterpret_cast<u32*>(base_ + page_);
        u32* begin = end - words.size();
        std::memcpy(begin, words.data(), words.size() * sizeof(u32));
        return GcnCodeSlice(begin, end);
    }

private:
    std::size_t page_ = 0;
    u8* base_ = nullptr;
};

// Where each encoding keeps its opcode (AMD's instruction-set layouts).
struct Layout {
    InstEncoding encoding;
    u32 fixed_mask; // encoding bits and opcode field
    u32 op_low;     // first bit of the opcode field
    u32 words;      // without extra words
};

constexpr Layout kLayouts[] = {
    {InstEncoding::SOP2, 0xFF800000, 23, 1},  {InstEncoding::SOPK, 0xFF800000, 23, 1},
    {InstEncoding::SOP1, 0xFF80FF00, 8, 1},   {InstEncoding::SOPC, 0xFFFF0000, 16, 1},
    {InstEncoding::SOPP, 0xFFFF0000, 16, 1},  {InstEncoding::VOPC, 0xFFFE0000, 17, 1},
    {InstEncoding::VOP2, 0xFE000000, 25, 1},  {InstEncoding::VOP1, 0xFE01FE00, 9, 1},
    {InstEncoding::VOP3, 0xFFFF0000, 17, 2},  {InstEncoding::VINTRP, 0xFC030000, 16, 1},
    {InstEncoding::SMRD, 0xFFC00000, 22, 1},  {InstEncoding::DS, 0xFFFC0000, 18, 2},
    {InstEncoding::MUBUF, 0xFDFC0000, 18, 2}, {InstEncoding::MTBUF, 0xFC070000, 16, 2},
    {InstEncoding::MIMG, 0xFDFC0000, 18, 2},  {InstEncoding::EXP, 0xFC000000, 0, 2},
    {InstEncoding::VOP3P, 0xFC7F0000, 16, 2},
};

// Per-encoding opcodes whose rows decode.
std::vector<u32> DecodableOpcodes(InstEncoding encoding) {
    std::vector<u32> opcodes;
    for (u32 op = 0; op < 1024; ++op) {
        const InstFormat row = InstructionFormat(encoding, op);
        if (row.src_type != ScalarType::Undefined && row.dst_type != ScalarType::Undefined) {
            opcodes.push_back(op);
        }
    }
    return opcodes;
}

class ProgramGenerator {
public:
    explicit ProgramGenerator(u32 seed) : rng_{seed} {
        for (const Layout& layout : kLayouts) {
            opcodes_.push_back(DecodableOpcodes(layout.encoding));
        }
    }

    // Mostly decodable instructions (their extra-word selectors and literals
    // included) with random words in their other fields, now and then a
    // random word in place of one, and a random cut at the end of some.
    std::vector<u32> Next() {
        std::vector<u32> words;
        const u32 instructions = 1 + rng_() % 12;
        for (u32 i = 0; i < instructions; ++i) {
            if (rng_() % 64 == 0) {
                words.push_back(static_cast<u32>(rng_()));
                continue;
            }
            const auto [first, size] = Instruction();
            words.push_back(first);
            for (u32 extra = 1; extra < size; ++extra) {
                words.push_back(static_cast<u32>(rng_()));
            }
        }
        if (rng_() % 8 == 0) {
            words.resize(1 + rng_() % words.size());
        }
        return words;
    }

private:
    // A first word and the number of words the instruction takes.
    std::pair<u32, u32> Instruction() {
        const std::size_t index = rng_() % std::size(kLayouts);
        const Layout& layout = kLayouts[index];
        const auto& opcodes = opcodes_[index];
        const u32 op = opcodes[rng_() % opcodes.size()];
        u32 field = op << layout.op_low;
        if (layout.encoding == InstEncoding::VOP3) {
            field = (op & 0x1FF) << 17 | (op >> 9) << 16; // bit 16 is opcode bit 9
        }
        u32 word = (static_cast<u32>(rng_()) & ~layout.fixed_mask) |
                   static_cast<u32>(layout.encoding) | field;
        const bool vop32 = layout.encoding == InstEncoding::VOP1 ||
                           layout.encoding == InstEncoding::VOP2 ||
                           layout.encoding == InstEncoding::VOPC;
        if (vop32 && rng_() % 2 == 0) {
            constexpr u32 kExtraWordSources[] = {249, 250, 255}; // SDWA, DPP, literal
            word = (word & ~0x1FFu) | kExtraWordSources[rng_() % 3];
            return {word, 2};
        }
        return {word, layout.words};
    }

    std::mt19937 rng_;
    std::vector<std::vector<u32>> opcodes_;
};

[[noreturn]] void DecodeUntilFatal(u32 seed, u32 programs) {
    GuardedCode memory;
    ProgramGenerator generator(seed);
    GcnDecodeContext context;
    for (u32 p = 0; p < programs; ++p) {
        const std::vector<u32> words = generator.Next();
        GcnCodeSlice code = memory.Place(words);
        u32 bytes = 0;
        while (!code.atEnd()) {
            bytes += context.decodeInstruction(code).length;
        }
        if (bytes != words.size() * 4) {
            _exit(1); // a length that disagrees with the words consumed
        }
    }
    _exit(0);
}

bool ExitedCleanlyOrFatally(int status) {
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 23);
}

TEST(DecodeFuzzDeathTest, RandomProgramsNeverReadPastTheirEnd) {
    for (u32 seed = 1; seed <= 100; ++seed) {
        EXPECT_EXIT(DecodeUntilFatal(seed, 1000), ExitedCleanlyOrFatally, "") << "seed " << seed;
    }
}

} // namespace
} // namespace Shader::Gcn
