/*
 * Checks the write log by the text it prints to stderr. Where a test needs logged writes or a
 * given ZOV_WRITE_LOG mode, it runs its steps in a child process, captures stderr there and
 * returns the text as a string. The parent then compares that text, after Normalise has replaced
 * the thread ids and ages, which differ between runs.
 */
#include <cstring>
#include <malloc.h>
#include <regex>
#include <string>
#include <ucontext.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "zov_write_log.h"

namespace {

using ZovWriteLog::Source;

// Replaces the variable parts of a line ("tid N, X s before") so lines can
// be compared whole.
std::string Normalise(const std::string& text) {
    // The age needs exactly three decimals to match, so "tid 41, 0.002 s" becomes "tid T, S s",
    // while a changed number format stays visible.
    static const std::regex kVariable{R"(tid \d+, \d+\.\d{3} s)"};
    return std::regex_replace(text, kVariable, "tid T, S s");
}

// The dumped range is 0x1000 to 0x100f. Mode 1 logs the fence and DMA writes, of which only the
// fence lies in the range, hence 1 of 2; mode 2 logs only the decoded EOS write, hence 1 of 1.
TEST(WriteLogTest, ModeChoosesPerformedOrDecodedWrites) {
    const u64 value = 0x1122334455667788ull;
    const auto run = [&](const char* mode) {
        return Normalise(TestSupport::RunInChild({{"ZOV_WRITE_LOG", mode}}, [&] {
            ZovWriteLog::Note(0x1000, &value, 8, Source::Fence);
            // Four bytes are noted, so a little-endian host shows the low half of the value,
            // 0x55667788.
            ZovWriteLog::NoteIntent(0x1004, &value, 4, Source::EosIntent);
            ZovWriteLog::Note(0x2000, &value, 8, Source::Dma);
            testing::internal::CaptureStderr();
            ZovWriteLog::DumpRange(0x1000, 0x10);
            return testing::internal::GetCapturedStderr();
        }));
    };
    EXPECT_EQ(run(nullptr), "Write log: off (ZOV_WRITE_LOG=1 lists the writes into this range)\n");
    EXPECT_EQ(run("1"),
              "Write log: into range fence 0x1000 +8 first 0x1122334455667788 tid T, S s before\n"
              "Write log: 1 of 2 logged writes in 0x1000 +16\n");
    EXPECT_EQ(run("2"),
              "Write log: into range EOS (decoded) 0x1004 +4 first 0x55667788 tid T, S s before\n"
              "Write log: 1 of 1 logged writes in 0x1000 +16\n");
}

TEST(WriteLogTest, SourceNames) {
    // The index is the enumerator's number, so reordering Source breaks this table; 7 is the first
    // number past the last name.
    const char* names[] = {"backing",       "WriteData",     "fence", "EOP (decoded)",
                           "WriteData (decoded)", "EOS (decoded)", "DmaData"};
    for (u32 i = 0; i < 7; ++i) {
        EXPECT_STREQ(ZovWriteLog::SourceName(static_cast<Source>(i)), names[i]);
    }
    EXPECT_STREQ(ZovWriteLog::SourceName(static_cast<Source>(7)), "?");
}

// The crash tail runs in a fault handler: before any write was logged it
// prints nothing and does not make the 40 MiB log.
TEST(WriteLogTest, CrashTailBeforeAnyWriteAllocatesNothing) {
    const std::string result = TestSupport::RunInChild({{"ZOV_WRITE_LOG", "1"}}, [] {
        ucontext_t context{};
        // hblkhd is the byte count glibc malloc holds in mmapped blocks, where a request of the
        // log's size would show up.
        const size_t mapped = mallinfo2().hblkhd;
        testing::internal::CaptureStderr();
        zovgpu_dump_guest_writes(&context);
        const std::string text = testing::internal::GetCapturedStderr();
        return text + "|" + std::to_string(mallinfo2().hblkhd - mapped);
    });
    EXPECT_EQ(result, "|0");
}

TEST(WriteLogTest, CrashTailShowsPatternHitsAndWritesNearRegisters) {
    const std::string dump = Normalise(TestSupport::RunInChild({{"ZOV_WRITE_LOG", "1"}}, [] {
        // A block the faulting code was reading: rax points into it.
        alignas(16) static u64 block[32] = {};
        const u64 base = reinterpret_cast<u64>(block);
        block[6] = 0x5300000000ull;
        // 16 bytes at an address ending in 4: only the aligned word at +4
        // lies wholly inside.
        u8 bytes[16] = {};
        const u64 pattern = 0x5300000000ull;
        std::memcpy(bytes + 4, &pattern, 8);
        // The write covers base + 44 to base + 59, so bytes + 4 lands on base + 48, the word rax
        // points at.
        ZovWriteLog::Note(base + 44, bytes, 16, Source::WriteData);
        // This write ends at 0x1b, but the aligned word starting at 0x18 runs to 0x1f, so it must
        // give no pattern line.
        ZovWriteLog::Note(0x14, &pattern, 8, Source::Backing);
        ucontext_t context{};
        context.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(base + 48);
        context.uc_mcontext.gregs[REG_RBX] = 0x18;
        testing::internal::CaptureStderr();
        zovgpu_dump_guest_writes(&context);
        // The block's address is known only in the child, so it travels behind the last bar for
        // the parent to build its expected lines.
        return testing::internal::GetCapturedStderr() + "|" + std::to_string(base);
    }));
    const auto bar = dump.rfind('|');
    const u64 base = std::stoull(dump.substr(bar + 1));
    const std::string text = dump.substr(0, bar);
    const auto hex = [](u64 value) {
        char buffer[32];
        std::snprintf(buffer, sizeof(buffer), "%#llx", static_cast<unsigned long long>(value));
        return std::string(buffer);
    };
    const std::string rax = hex(base + 48);
    EXPECT_TRUE(text.starts_with("Write log: rax=" + rax + "\nWrite log: rbx=0x18\n")) << text;
    const std::string expected_lines[] = {
        "Write log: pattern WriteData " + hex(base + 48) +
            " +8 first 0x5300000000 tid T, S s before the fault\n",
        "Write log: [" + hex(base) + "] = 0\n",
        "Write log: [" + hex(base + 48) + "] = 0x5300000000\n",
        "Write log: [" + hex(base + 136) + "] = 0\n",
        "Write log: in block WriteData " + hex(base + 44) +
            " +16 first 0 tid T, S s before the fault\n",
        "Write log: value 0x53 backing 0x14 +8 first 0x5300000000 tid T, S s before the fault\n",
        "Write log: near backing 0x14 +8 first 0x5300000000 tid T, S s before the fault\n",
        "Write log: near WriteData " + hex(base + 44) +
            " +16 first 0 tid T, S s before the fault\n",
        "Write log: 2 writes logged\n",
    };
    // Each search starts at the previous hit, so the lines must come in this order, with others
    // allowed between them. After a miss the position stays, and the remaining lines are still
    // checked.
    std::size_t position = 0;
    for (const auto& line : expected_lines) {
        const auto found = text.find(line, position);
        EXPECT_NE(found, std::string::npos) << line << "in\n" << text;
        position = found == std::string::npos ? position : found;
    }
    EXPECT_EQ(text.find("Write log: [" + hex(base + 144) + "]"), std::string::npos);
    EXPECT_EQ(text.find("pattern backing"), std::string::npos) << "no aligned word lies inside 0x14 +8";
}

} // namespace
