// The batch walk over buffers written by the job builders, and over
// malformed ones: the offending chunk's offset, and the jobs before it run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime_ajm_job.h"

namespace {

// Jobs are copied, so the assertions do not depend on the callback's reference staying valid.
struct Seen {
    std::vector<AjmJob> jobs;
};

void collect(const AjmJob& job, void* user) {
    static_cast<Seen*>(user)->jobs.push_back(job);
}

// Made-up addresses: the tests compare them as values, and nothing may read through them.
void* at(uint64_t address) {
    return reinterpret_cast<void*>(address);
}

// Writes the 8 bytes that begin a chunk. The low six bits of word are the ident and the rest is
// payload, such as the instance of a job. The second value is a size, or the low 32 flag bits in a
// flags sub-chunk.
void put(uint8_t* where, uint32_t word, uint32_t size) {
    std::memcpy(where, &word, 4);
    std::memcpy(where + 4, &size, 4);
}

TEST(AjmBatchWalkTest, BuiltJobsAreReadBack) {
    alignas(8) uint8_t buffer[512];
    const AjmBuffer in[2] = {{at(0x1000), 0x100}, {at(0x2000), 0x200}};
    const AjmBuffer out[1] = {{at(0x3000), 0x300}};
    // Each builder returns the end of what it wrote, which is where the next one starts. The flags
    // have bits on both sides of bit 32, so both stored halves are checked.
    uint8_t* end = ajm_job_control(buffer, 0x4001, 1ull << 14 | 1ull << 45, at(0x10), 8,
                                   at(0x20), 0x18, at(0x99));
    // Eleven bytes is no multiple of 8, so builder and walk must agree on where the next chunk
    // begins.
    end = ajm_job_inline(end, "inline data", 11, nullptr);
    end = ajm_job_run_split(end, 0x4002, 1ull << 47 | 1ull << 12 | 0x7, in, 2, out, 1,
                            at(0x40), 0x30, nullptr);
    Seen seen;
    uint64_t bad = 0;
    ASSERT_TRUE(ajm_batch_walk(buffer, static_cast<uint64_t>(end - buffer), collect, &seen, &bad));
    // Three chunks but two jobs: inline data is stepped over without a callback.
    ASSERT_EQ(seen.jobs.size(), 2u);
    const AjmJob& control = seen.jobs[0];
    EXPECT_EQ(control.instance, 0x4001u);
    EXPECT_EQ(control.flags, 1ull << 14 | 1ull << 45);
    EXPECT_EQ(control.control.address, at(0x10));
    EXPECT_EQ(control.control.size, 8u);
    EXPECT_EQ(control.sideband.address, at(0x20));
    EXPECT_EQ(control.input_count, 0u);
    const AjmJob& run = seen.jobs[1];
    EXPECT_EQ(run.instance, 0x4002u);
    EXPECT_EQ(run.flags, 1ull << 47 | 1ull << 12 | 0x7);
    ASSERT_EQ(run.input_count, 2u);
    EXPECT_EQ(run.inputs[1].address, at(0x2000));
    EXPECT_EQ(run.inputs[1].size, 0x200u);
    ASSERT_EQ(run.output_count, 1u);
    EXPECT_EQ(run.outputs[0].size, 0x300u);
    EXPECT_EQ(run.sideband.size, 0x30u);
}

TEST(AjmBatchWalkTest, MalformedBuffers) {
    // Each row: a good job at offset 0, then the broken chunk at offset 64.
    struct Row {
        const char* name;
        void (*write)(uint8_t* chunk);
        uint64_t size;  // of the whole buffer
    } rows[] = {
        {"job past the buffer end", [](uint8_t* c) { put(c, 0, 0x1000); }, 80},
        {"size that wraps 64 bits", [](uint8_t* c) { put(c, 0, 0xFFFFFFF8); }, 80},
        {"empty job", [](uint8_t* c) { put(c, 0, 0); }, 80},
        {"unknown top-level ident", [](uint8_t* c) { put(c, 5, 8); }, 80},
        {"header cut by the end", [](uint8_t* c) { put(c, 0, 8); }, 68},
        {"sub-chunk past the body", [](uint8_t* c) {
             // The body is 16 bytes: 8 go to the flags, which leaves the input sub-chunk half of
             // what it needs.
             put(c, 0, 16);
             put(c + 8, 4, 0);      // flags
             put(c + 16, 1, 0x10);  // an input needs 16 bytes, 8 left
         }, 88},
        {"unknown sub-chunk", [](uint8_t* c) {
             put(c, 0, 24);
             put(c + 8, 4, 0);
             put(c + 16, 9, 0);
         }, 96},
        {"no flags", [](uint8_t* c) {
             put(c, 0, 16);
             put(c + 8, 1, 0x10);
         }, 80},
        {"seventeen inputs", [](uint8_t* c) {
             // One more than the sixteen that the next test shows to be accepted. The body size is
             // right, so the count is what gets this refused.
             put(c, 0, 8 + 17 * 16);
             put(c + 8, 4, 0);
             for (int i = 0; i < 17; i++) put(c + 16 + i * 16, 1, 0);
         }, 64 + 16 + 17 * 16},
        {"seventeen outputs", [](uint8_t* c) {
             put(c, 0, 8 + 17 * 16);
             put(c + 8, 4, 0);
             for (int i = 0; i < 17; i++) put(c + 16 + i * 16, 17, 0);
         }, 64 + 16 + 17 * 16},
    };
    for (const Row& row : rows) {
        // The spare 512 bytes let every writer store its chunk in full, even where row.size cuts
        // it short. The walk is told row.size alone.
        std::vector<uint8_t> buffer(row.size + 512, 0);
        ajm_job_run(buffer.data(), 0x4001, 0, at(0x1000), 0x10, at(0x2000), 0x10, at(0x3000),
                    8, nullptr);  // 64 bytes
        row.write(buffer.data() + 64);
        Seen seen;
        uint64_t bad = 0;
        EXPECT_FALSE(ajm_batch_walk(buffer.data(), row.size, collect, &seen, &bad)) << row.name;
        // The offset is that of the top-level chunk, even when the fault is in one of its
        // sub-chunks.
        EXPECT_EQ(bad, 64u) << row.name;
        // The broken job is not reported, so a job must be checked in full before its callback.
        EXPECT_EQ(seen.jobs.size(), 1u) << row.name << ": the job before it ran";
    }
}

TEST(AjmBatchWalkTest, SixteenBuffersAndRepeatedSubChunks) {
    std::vector<uint8_t> buffer(1024, 0);
    // The body holds 8 bytes of flags, 32 buffers of 16 bytes and 8 more bytes of flags. The
    // instance sits above the six ident bits.
    put(buffer.data(), 0x4003 << 6, 8 + 32 * 16 + 8);
    put(buffer.data() + 8, 3, 1);
    for (int i = 0; i < 16; i++) {
        // Inputs and outputs alternate, so each kind must be counted separately and not by its
        // position.
        put(buffer.data() + 16 + i * 32, 1, 0);
        put(buffer.data() + 32 + i * 32, 17, 0);
    }
    // Bit 19 of the word is flag bit 45, as the high flags are stored from bit 6 up: 32 + 19 - 6 =
    // 45.
    put(buffer.data() + 16 + 32 * 16, 4 | 1 << 19, 2);  // the last flags count
    Seen seen;
    uint64_t bad = 0;
    ASSERT_TRUE(ajm_batch_walk(buffer.data(), 8 + 8 + 32 * 16 + 8, collect, &seen, &bad));
    ASSERT_EQ(seen.jobs.size(), 1u);
    EXPECT_EQ(seen.jobs[0].input_count, 16u);
    EXPECT_EQ(seen.jobs[0].output_count, 16u);
    // Bit 0 from the first flags is gone, so later flags replace earlier ones and are not merged
    // with them.
    EXPECT_EQ(seen.jobs[0].flags, 1ull << 45 | 2);
}

}  // namespace
