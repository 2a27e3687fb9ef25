// The job builders against hand-written chunk layouts, as u32 words
// (addresses as two words, low first).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime_ajm.h"

namespace {

// Copies whole words by memcpy from `begin` up to `end`, so the compare covers the length a
// builder returns as well as the contents. `end` must be a non-null pointer into the same buffer,
// so refused calls, which give null, have a test of their own.
std::vector<uint32_t> words(const uint8_t* begin, const uint8_t* end) {
    std::vector<uint32_t> out(static_cast<size_t>(end - begin) / 4);
    std::memcpy(out.data(), begin, out.size() * 4);
    return out;
}

void* at(uint64_t address) {
    return reinterpret_cast<void*>(address);
}

TEST(AjmBuildersTest, ControlJobsKeepTheFlagsOfTheirKind) {
    // With every flag bit set going in, a bit absent from the expected words was masked off by the
    // builder.
    const uint64_t all = ~uint64_t{0};
    alignas(8) uint8_t buffer[256];
    // An instance: bits 0..10, 13..15, 45 and 46 kept; 45..46 in word bits 19..20.
    uint8_t* end = ajm_job_control(buffer, 0x4001, all, at(0x1000), 0x20, at(0x2000), 0x30,
                                   at(0x3000));
    // The instance id is shifted left by 6, so 0x4001 becomes 0x100040. The size word leaves out
    // the job's own 8-byte header: 16 + 16 + 8 + 16 = 56. Flag bits 45 and 46 move down by 26 and
    // share a word with the chunk type 3: 0x180000 | 3.
    EXPECT_EQ(words(buffer, end), (std::vector<uint32_t>{
                                      0x100040, 56,              // job 0x4001, 56 bytes
                                      6, 0, 0x3000, 0,           // return address
                                      2, 0x20, 0x1000, 0,        // control input
                                      0x180003, 0xE7FF,          // flags
                                      18, 0x30, 0x2000, 0,       // sideband
                                  }));
    // No instance: bits 0..2, 15, 16, 30 and 31 kept; no return address.
    end = ajm_job_control(buffer, AJM_NO_INSTANCE, all, at(0x1000), 0x1'0000'0020, at(0x2000),
                          0x30, nullptr);
    // Without the return address the size drops by 16 to 40. The buffer still holds the tail of
    // the longer first job, but `end` stops the compare before those old words.
    EXPECT_EQ(words(buffer, end), (std::vector<uint32_t>{
                                      0x2000000, 40,
                                      2, 0x20, 0x1000, 0,  // sizes are stored as 32 bits
                                      3, 0xC0018007,
                                      18, 0x30, 0x2000, 0,
                                  }));
}

TEST(AjmBuildersTest, RunJobsSingleAndSplit) {
    alignas(8) uint8_t buffer[256];
    // Flag bits 45..47 move to word bits 19..21; the size keeps bits 0..12.
    const uint64_t flags = 0xE000'0000'3FFFull;
    uint8_t* end = ajm_job_run(buffer, 0x4002, flags, at(0x11'0000'1000), 0x400, at(0x2000),
                               0x800, at(0x3000), 0x40, nullptr);
    // The address 0x11'0000'1000 is stored as 0x1000 and then 0x11. Bit 13 of the flags is set
    // going in and falls outside the size bits, so 0x3FFF comes out as 0x1FFF.
    EXPECT_EQ(words(buffer, end), (std::vector<uint32_t>{
                                      0x100080, 56,
                                      1, 0x400, 0x1000, 0x11,
                                      0x380004, 0x1FFF,
                                      17, 0x800, 0x2000, 0,
                                      18, 0x40, 0x3000, 0,
                                  }));
    const AjmBuffer in[2] = {{at(0x1000), 0x10}, {at(0x1100), 0x20}};
    const AjmBuffer out[3] = {{at(0x2000), 0x30}, {at(0x2100), 0x40}, {at(0x2200), 0x50}};
    end = ajm_job_run_split(buffer, 0x4003, 1ull << 46 | 0x1000, in, 2, out, 3, at(0x3000), 0x18,
                            at(0x4000));
    // Seven 16-byte chunks and the 8-byte flags chunk make 120. Input chunks come before the flags
    // and output chunks after them, in list order.
    EXPECT_EQ(words(buffer, end), (std::vector<uint32_t>{
                                      0x1000C0, 120,
                                      6, 0, 0x4000, 0,
                                      1, 0x10, 0x1000, 0,
                                      1, 0x20, 0x1100, 0,
                                      0x100004, 0x1000,
                                      17, 0x30, 0x2000, 0,
                                      17, 0x40, 0x2100, 0,
                                      17, 0x50, 0x2200, 0,
                                      18, 0x18, 0x3000, 0,
                                  }));
}

TEST(AjmBuildersTest, InlineChunksRoundUpAndLeaveThePadding) {
    const struct {
        uint64_t size;
        uint32_t rounded;
    } rows[] = {{0, 0}, {5, 8}, {8, 8}, {9, 16}};
    for (const auto& row : rows) {
        alignas(8) uint8_t buffer[64];
        std::memset(buffer, 0xEE, sizeof buffer);
        const char data[] = "abcdefghijklmnop";
        void* where = nullptr;
        uint8_t* end = ajm_job_inline(buffer, data, row.size, &where);
        EXPECT_EQ(end, buffer + 8 + row.rounded) << row.size;
        EXPECT_EQ(where, buffer + 8) << row.size;
        EXPECT_EQ(words(buffer, buffer + 8), (std::vector<uint32_t>{7, row.rounded}));
        EXPECT_EQ(std::memcmp(buffer + 8, data, row.size), 0) << row.size;
        // For size 5 this looks at bytes 13 to 15: the rounded size counts them, but they keep the
        // 0xEE fill.
        for (uint64_t i = 8 + row.size; i < 8 + row.rounded; i++) {
            EXPECT_EQ(buffer[i], 0xEE) << row.size << " byte " << i;
        }
    }
    alignas(8) uint8_t buffer[16];
    // The out pointer for the payload may be null, and one byte of data still takes 8 + 8 bytes.
    EXPECT_EQ(ajm_job_inline(buffer, "x", 1, nullptr), buffer + 16);
}

TEST(AjmBuildersTest, WhatCannotBeWrittenIsRefused) {
    alignas(8) uint8_t buffer[64];
    std::memset(buffer, 0xEE, sizeof buffer);
    const AjmBuffer one{at(0x1000), 8};
    // The calls run while the table is built, before the loop looks at their results. In the rows
    // with 17 entries the list really holds one AjmBuffer, so the count has to be refused before
    // the list is walked. 0xFFFFFFFF fits in 32 bits by itself, but rounding it up to a multiple
    // of 8 gives 0x100000000, which does not.
    const struct {
        const char* name;
        uint8_t* got;
    } rows[] = {
        {"control, no buffer", ajm_job_control(nullptr, 0x4001, 0, nullptr, 0, nullptr, 0, nullptr)},
        {"run, no buffer", ajm_job_run(nullptr, 0x4001, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr)},
        {"split, no input list", ajm_job_run_split(buffer, 0x4001, 0, nullptr, 1, &one, 1, nullptr, 0, nullptr)},
        {"split, no output list", ajm_job_run_split(buffer, 0x4001, 0, &one, 1, nullptr, 1, nullptr, 0, nullptr)},
        {"split, 17 inputs", ajm_job_run_split(buffer, 0x4001, 0, &one, 17, &one, 1, nullptr, 0, nullptr)},
        {"split, 17 outputs", ajm_job_run_split(buffer, 0x4001, 0, &one, 1, &one, 17, nullptr, 0, nullptr)},
        {"inline, no buffer", ajm_job_inline(nullptr, "x", 1, nullptr)},
        {"inline, no data", ajm_job_inline(buffer, nullptr, 1, nullptr)},
        {"inline, size beyond 32 bits", ajm_job_inline(buffer, "x", 0xFFFFFFFF, nullptr)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.got, nullptr) << row.name;
    }
    EXPECT_EQ(buffer[0], 0xEE) << "nothing written";
}

}  // namespace
