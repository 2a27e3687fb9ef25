// Random programs placed flush against an unreadable page: any read past the
// end of the code faults. A fatal stop ends only its own program (it throws,
// see fatal_stops.h), so every program is decoded up to its end or its stop.

#include <cstring>
#include <random>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fatal_stops.h"
#include "gcn_layouts.h"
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
        u32 word = FirstWord(layout, op, static_cast<u32>(rng_()));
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

TEST(DecodeFuzzTest, RandomProgramsNeverReadPastTheirEnd) {
    constexpr u32 kPrograms = 300'000;
    GuardedCode memory;
    ProgramGenerator generator(1);
    GcnDecodeContext context;
    u64 decoded = 0;
    u32 stopped = 0;
    ThrowingFatalStops stops;
    for (u32 p = 0; p < kPrograms; ++p) {
        const std::vector<u32> words = generator.Next();
        GcnCodeSlice code = memory.Place(words);
        u64 bytes = 0;
        try {
            while (!code.atEnd()) {
                bytes += context.decodeInstruction(code).length;
                ++decoded;
            }
        } catch (const FatalStop&) {
            ++stopped; // the cursor stays on the instruction that stopped
        }
        // The lengths add up to exactly the words consumed.
        ASSERT_EQ(bytes, (words.size() - code.remaining()) * 4) << "program " << p;
    }
    // Enough decodes to mean something, and both outcomes seen often.
    EXPECT_GE(decoded, 1'000'000u);
    EXPECT_GT(stopped, kPrograms / 10);
    EXPECT_LT(stopped, kPrograms / 2);
}

} // namespace
} // namespace Shader::Gcn
