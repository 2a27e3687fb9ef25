#include "runtime_bind.h"
#include "runtime_memory.h"

#include <gtest/gtest.h>

#include <Zydis/Zydis.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint8_t read_gs0[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0};
constexpr uint64_t page = 4096;
// Where the executable page holds the read: back to back, after a stray
// 0x65, and in its last nine bytes.
constexpr uint64_t hits[] = {0, 9, 20, page - 9};

// An executable page with the reads and a near miss, and a data page that
// holds the read too but is never rewritten.
void fill(uint8_t* image, boot_file* boot) {
    std::memset(image, 0x90, 2 * page);
    for (uint64_t at : hits) std::memcpy(image + at, read_gs0, 9);
    image[19] = 0x65;
    const uint8_t near_miss[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 1, 0, 0, 0};
    std::memcpy(image + 40, near_miss, 9);
    std::memcpy(image + page + 16, read_gs0, 9);
    boot->image = image;
    boot->image_size = boot->mapped_size = 2 * page;
    boot->segment_count = 2;
    boot->segments.reset(new boot_segment[2]{{0, page, BOOT_SEGMENT_EXECUTE | BOOT_SEGMENT_READ},
                                             {page, page, BOOT_SEGMENT_WRITE | BOOT_SEGMENT_READ}});
}

struct Decoded {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
};

Decoded decode(const uint8_t* at) {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    Decoded d{};
    EXPECT_TRUE(ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, at, 15, &d.instruction, d.operands)));
    return d;
}

// A load of the 8 bytes at [segment:base + displacement] into RAX.
void expect_load(const Decoded& d, ZydisRegister segment, ZydisRegister base, int64_t displacement) {
    EXPECT_EQ(d.instruction.mnemonic, ZYDIS_MNEMONIC_MOV);
    EXPECT_EQ(d.operands[0].reg.value, ZYDIS_REGISTER_RAX);
    ASSERT_EQ(d.operands[1].type, ZYDIS_OPERAND_TYPE_MEMORY);
    EXPECT_EQ(d.operands[1].size, 64);
    EXPECT_EQ(d.operands[1].mem.segment, segment);
    EXPECT_EQ(d.operands[1].mem.base, base);
    EXPECT_EQ(d.operands[1].mem.index, ZYDIS_REGISTER_NONE);
    EXPECT_EQ(d.operands[1].mem.disp.value, displacement);
}

// Where a relative jump at `at` lands.
const uint8_t* jump_target(const uint8_t* at) {
    const Decoded d = decode(at);
    EXPECT_EQ(d.instruction.mnemonic, ZYDIS_MNEMONIC_JMP);
    ZyanU64 target = 0;
    ZydisCalcAbsoluteAddress(&d.instruction, &d.operands[0], reinterpret_cast<ZyanU64>(at), &target);
    return reinterpret_cast<const uint8_t*>(target);
}

TEST(ThreadPointerRewrite, LowSlotsAreReadStraightFromTheGsBlock) {
    for (uint32_t slot : {0u, 5u, 63u}) {
        SCOPED_TRACE(slot);
        std::vector<uint8_t> image(2 * page);
        boot_file boot{};
        fill(image.data(), &boot);
        uint64_t count = 0;
        ASSERT_EQ(bind_rewrite_thread_pointer_reads(&boot, slot, page, &count), nullptr);
        EXPECT_EQ(count, std::size(hits));
        for (uint64_t at : hits) {
            const Decoded d = decode(image.data() + at);
            EXPECT_EQ(d.instruction.length, 9);
            expect_load(d, ZYDIS_REGISTER_GS, ZYDIS_REGISTER_NONE, 0x1480 + 8 * slot);
        }
        EXPECT_EQ(image[40 + 5], 1);  // the near miss stays
        EXPECT_EQ(std::memcmp(image.data() + page + 16, read_gs0, 9), 0);
    }
}

TEST(ThreadPointerRewrite, SlotFiveReadsGsOffset14A8) {
    std::vector<uint8_t> image(2 * page);
    boot_file boot{};
    fill(image.data(), &boot);
    uint64_t count = 0;
    ASSERT_EQ(bind_rewrite_thread_pointer_reads(&boot, 5, page, &count), nullptr);
    expect_load(decode(image.data()), ZYDIS_REGISTER_GS, ZYDIS_REGISTER_NONE, 0x14A8);
}

// Slots from 64 on live behind the expansion pointer: each read jumps to a
// stub that follows the pointer and jumps back behind the read.
TEST(ThreadPointerRewrite, HighSlotsGoThroughStubs) {
    auto* image = static_cast<uint8_t*>(runtime_low_map(2 * page, 3));
    ASSERT_NE(image, nullptr);
    boot_file boot{};
    fill(image, &boot);
    uint64_t count = 0;
    ASSERT_EQ(bind_rewrite_thread_pointer_reads(&boot, 70, page, &count), nullptr);
    EXPECT_EQ(count, std::size(hits));
    const uint8_t* stubs[std::size(hits)];
    for (size_t j = 0; j < std::size(hits); j++) {
        const uint8_t* read = image + hits[j];
        const uint8_t* stub = stubs[j] = jump_target(read);
        EXPECT_EQ(decode(read).instruction.length, 5);
        EXPECT_EQ(std::memcmp(read + 5, "\x90\x90\x90\x90", 4), 0);
        const Decoded expansion = decode(stub);
        expect_load(expansion, ZYDIS_REGISTER_GS, ZYDIS_REGISTER_NONE, 0x1780);
        const Decoded slot = decode(stub + expansion.instruction.length);
        expect_load(slot, ZYDIS_REGISTER_DS, ZYDIS_REGISTER_RAX, 8 * 70 - 0x200);
        EXPECT_EQ(jump_target(stub + expansion.instruction.length + slot.instruction.length),
                  read + 9);
    }
    EXPECT_EQ(stubs[1] - stubs[0], 21);
}

TEST(ThreadPointerRewrite, StubsOutOfJumpRangeAreRefused) {
    runtime_low_map(page, 3);  // the stubs go to the low area, far from this image
    std::vector<uint8_t> image(2 * page);
    boot_file boot{};
    fill(image.data(), &boot);
    uint64_t count = 0;
    EXPECT_STREQ(bind_rewrite_thread_pointer_reads(&boot, 64, page, &count),
                 "TLS stub out of jump range");
}

}  // namespace
