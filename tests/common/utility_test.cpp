/*
 * Checks the shared helpers against fixed inputs: text conversion, instruction decoding,
 * fault-context reading, object pooling and the game record. The first two tests walk tables of
 * rows; the others build a small state by hand and read it back. They keep no state between them,
 * apart from the decoder's singleton.
 */
#include <cstring>
#include <string>
#include <ucontext.h>

#include <gtest/gtest.h>

#include "common/decoder.h"
#include "common/elf_info.h"
#include "common/object_pool.h"
#include "common/signal_context.h"
#include "common/singleton.h"
#include "common/string_util.h"

namespace {

TEST(UtilityTest, Utf8ToUtf16) {
    // Each malformed byte gets its own replacement character: the cut E2 82 gives two, the encoded
    // surrogate ED A0 80 three. The valid four-byte row becomes two UTF-16 units, a surrogate
    // pair.
    const struct {
        const char* utf8;
        std::u16string utf16;
    } rows[] = {
        {"", u""},
        {"zov:window", u"zov:window"},
        {"\xd0\x9a\xd0\xb0", u"\u041a\u0430"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x8e\xae", u"\U0001F3AE"},
        // Malformed: stray continuation, overlong form, cut sequence, surrogate.
        {"a\x80z", u"a\ufffdz"},
        {"\xc0\xaf", u"\ufffd\ufffd"},
        {"\xe2\x82", u"\ufffd\ufffd"},
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Common::UTF8ToUTF16W(row.utf8), row.utf16) << &row - rows;
    }
}

TEST(UtilityTest, DecoderFormatsIntelSyntaxAtRuntimeAddress) {
    // Relative operands print as absolute addresses, counted from the instruction's end: 0x1000 +
    // 7 + 0x10 = 0x1017 for the load, 0x2000 + 2 - 2 = 0x2000 for the jump.
    const struct {
        std::vector<u8> bytes;
        u64 address;
        const char* text;
        u8 length;
    } rows[] = {
        {{0x89, 0x48, 0x10}, 0x1000, "mov [rax+0x10], ecx", 3},
        {{0x48, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00}, 0x1000, "mov rax, [0x0000000000001017]", 7},
        {{0xeb, 0xfe}, 0x2000, "jmp 0x0000000000002000", 2},
        {{0xc5, 0xfc, 0x28, 0xc1}, 0, "vmovaps ymm0, ymm1", 4},
    };
    auto* decoder = Common::Singleton<Common::DecoderImpl>::Instance();
    EXPECT_EQ(decoder, Common::Singleton<Common::DecoderImpl>::Instance());
    for (const auto& row : rows) {
        ZydisDecodedInstruction instruction;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        std::vector<u8> bytes = row.bytes;
        // A failed decode must end the test here, because the checks below read its results.
        ASSERT_TRUE(ZYAN_SUCCESS(
            decoder->decodeInstruction(instruction, operands, bytes.data(), bytes.size())));
        EXPECT_EQ(instruction.length, row.length);
        EXPECT_EQ(decoder->disassembleInst(instruction, operands, row.address), row.text);
    }
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    // The seven-byte load from the table, cut inside its displacement.
    u8 truncated[] = {0x48, 0x8b, 0x05, 0x10};
    EXPECT_FALSE(ZYAN_SUCCESS(decoder->decodeInstruction(instruction, operands, truncated, 4)));
}

TEST(UtilityTest, FaultContextGivesRipAndAccessKind) {
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RIP] = 0x7000'1234;
    context.uc_mcontext.gregs[REG_ERR] = 4 | 1; // user-mode read of a present page
    EXPECT_EQ(Common::GetRip(&context), reinterpret_cast<void*>(0x7000'1234));
    EXPECT_FALSE(Common::IsWriteError(&context));
    context.uc_mcontext.gregs[REG_ERR] = 4 | 2 | 1;
    EXPECT_TRUE(Common::IsWriteError(&context));
}

// Counts destructor runs through a pointer, so the counter must outlive the pool.
struct Counted {
    explicit Counted(int* destroyed_, int value_) : destroyed{destroyed_}, value{value_} {}
    ~Counted() {
        ++*destroyed;
    }
    int* destroyed;
    int value;
};

TEST(UtilityTest, ObjectPoolKeepsObjectsAcrossChunksUntilItEnds) {
    int destroyed = 0;
    {
        Common::ObjectPool<Counted> pool{4};
        std::vector<Counted*> objects;
        for (int i = 0; i < 10; ++i) {
            objects.push_back(pool.Create(&destroyed, i));
        }
        // Read back only after all ten creations, so that a pool which moved earlier objects while
        // growing would show up.
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(objects[i]->value, i);
        }
        EXPECT_EQ(objects[1], objects[0] + 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 10);
}

TEST(UtilityDeathTest, GameRecordBeforeStartIsFatal) {
    Common::ElfInfo info;
    // The call runs in a child process, so its exit leaves this process and `info` as they were
    // for the checks below.
    EXPECT_EXIT(info.GameSerial(), testing::ExitedWithCode(23), "Assertion Failed!");
    info.initialized = true;
    info.game_serial = "CUSA58213";
    info.psf_attributes.raw = 1u << 29;
    EXPECT_EQ(info.GameSerial(), "CUSA58213");
    EXPECT_EQ(info.GetPSFAttributes().support_hdr, 1u);
}

} // namespace
