// The walker code arena, its fault patcher and the checks every walker
// passes before it runs: stored walkers come back from disk, so forged or
// damaged bytes must be refused.

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ucontext.h>

#include "fault_dispatch.h"
#include "shader_recompiler/ir/passes/srt.h"
#include "shader_recompiler/ir/passes/srt_walker_code.h"
#include "shader_recompiler/ir/passes/srt_walker_validator.h"

namespace Shader::Test {
namespace {

using Optimization::IsValidSrtWalker;

using Bytes = std::vector<u8>;

// A walker as the generator writes it: the table pointer from user-data
// words 0 and 1, dwords 1 and 3 of the table into slots 16 and 17.
const Bytes Walker = {
    0x57,                                     // push rdi
    0x48, 0x8B, 0x3F,                         // mov rdi, [rdi]
    0x49, 0xBA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, // mov r10, 0xFFFFFFFFFFFF
    0x4C, 0x21, 0xD7,                         // and rdi, r10
    0x44, 0x8B, 0x57, 0x04,                   // mov r10d, [rdi+4]
    0x44, 0x89, 0x56, 0x40,                   // mov [rsi+64], r10d
    0x44, 0x8B, 0x57, 0x0C,                   // mov r10d, [rdi+12]
    0x44, 0x89, 0x56, 0x44,                   // mov [rsi+68], r10d
    0x5F,                                     // pop rdi
    0xC3,                                     // ret
};
constexpr size_t TablePointerLoad = 1;
constexpr size_t FirstDwordLoad = 17;
constexpr size_t SecondDwordLoad = 25;

TEST(SrtWalkerCheckTest, RefusesForeignForms) {
    EXPECT_TRUE(IsValidSrtWalker(Walker, 18));
    const auto replace = [](size_t at, const Bytes& bytes, size_t count) {
        Bytes code = Walker;
        code.erase(code.begin() + at, code.begin() + at + count);
        code.insert(code.begin() + at, bytes.begin(), bytes.end());
        return code;
    };
    const struct {
        const char* what;
        Bytes code;
        u32 bufsize;
    } refused[] = {
        {"store past the flat buffer", Walker, 17},
        {"store into user data", replace(21, {0x44, 0x89, 0x56, 0x3C}, 4), 18},
        {"store through the table", replace(21, {0x44, 0x89, 0x57, 0x04}, 4), 18},
        {"jump", replace(0, {0xEB, 0x00}, 0), 18},
        {"call", replace(0, {0xE8, 0x00, 0x00, 0x00, 0x00}, 0), 18},
        {"rip-relative read", replace(17, {0x44, 0x8B, 0x15, 0x00, 0x00, 0x00, 0x00}, 4), 18},
        {"register outside the set", replace(17, {0x44, 0x8B, 0x5F, 0x04}, 0), 18},
        {"guest read into another register", replace(17, {0x4C, 0x8B, 0x57, 0x04}, 4), 18},
        {"guest read by arithmetic", replace(17, {0x44, 0x03, 0x57, 0x04}, 4), 18},
        {"rsi changed", replace(0, {0x48, 0x83, 0xC6, 0x08}, 0), 18},
        {"unbalanced push", replace(0, {0x57}, 0), 18},
        {"pop without push", replace(0, {0x5F}, 0), 18},
        {"no ret", Bytes(Walker.begin(), Walker.end() - 1), 18},
        {"far ret", replace(Walker.size() - 1, {0xCB}, 1), 18},
        {"bytes after ret", replace(Walker.size(), {0x90}, 0), 18},
        {"truncated", Bytes(Walker.begin(), Walker.begin() + 20), 18},
        {"lock prefix", replace(17, {0xF0}, 0), 18},
        {"fs segment", replace(17, {0x64}, 0), 18},
        {"syscall", replace(0, {0x0F, 0x05}, 0), 18},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(IsValidSrtWalker(c.code, c.bufsize)) << c.what;
    }
    // The patcher's forms stay valid.
    Bytes patched = Walker;
    std::memcpy(&patched[TablePointerLoad], "\x48\x31\xFF", 3);
    std::memcpy(&patched[FirstDwordLoad], "\x45\x31\xD2\x90", 4);
    EXPECT_TRUE(IsValidSrtWalker(patched, 18));
}

// Random damage to a valid walker, run under the sanitizers: the check
// reads only the given bytes and accepts only what stays in bounds. An
// accepted walker runs on a buffer of the size it was checked for.
TEST(SrtWalkerCheckTest, DamagedWalkersFuzz) {
    InstallFaultDispatch();
    std::mt19937 random{29};
    std::vector<u32> table(64, 0x5A5A5A5A);
    for (int round = 0; round < 20000; ++round) {
        Bytes code = Walker;
        switch (random() % 4) {
        case 0:
            code[random() % code.size()] ^= static_cast<u8>(1u << (random() % 8));
            break;
        case 1:
            code.resize(random() % code.size());
            break;
        case 2:
            code.insert(code.begin() + random() % code.size(),
                        {static_cast<u8>(random()), static_cast<u8>(random())});
            break;
        default:
            code[random() % code.size()] = static_cast<u8>(random());
            break;
        }
        const u32 bufsize = 16 + random() % 4;
        if (!IsValidSrtWalker(code, bufsize)) {
            continue;
        }
        // Accepted: it must be runnable in bounds.
        u8* const walker = RegisterWalkerCode(code.data(), code.size(), bufsize);
        ASSERT_NE(walker, nullptr);
        std::vector<u32> flat(bufsize, 0);
        const u64 address = reinterpret_cast<u64>(table.data() + 16);
        flat[0] = static_cast<u32>(address);
        flat[1] = static_cast<u32>(address >> 32);
        reinterpret_cast<PFN_SrtWalker>(walker)(flat.data(), flat.data());
    }
}

TEST(SrtWalkerArenaTest, RegistrationAppends) {
    Bytes nops(99, 0x90);
    nops.push_back(0xC3);
    u8* const first = RegisterWalkerCode(nops.data(), nops.size(), 16);
    u8* const second = RegisterWalkerCode(nops.data(), nops.size(), 16);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first + 100);
    EXPECT_EQ(std::memcmp(second, nops.data(), nops.size()), 0);
    EXPECT_EQ(RegisterWalkerCode(Walker.data(), Walker.size(), 17), nullptr);
    // A walker beyond the last appended byte is not ours.
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(second + 100);
    EXPECT_FALSE(Optimization::SrtWalkerSignalHandler(&context, nullptr));
    context.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&context);
    EXPECT_FALSE(Optimization::SrtWalkerSignalHandler(&context, nullptr));
}

// A table pointer into an unreadable page: the loads are patched to zeros.
TEST(SrtWalkerArenaTest, FaultingLoadsArePatched) {
    InstallFaultDispatch();
    const long page = sysconf(_SC_PAGESIZE);
    void* const unreadable =
        mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    u8* const walker = RegisterWalkerCode(Walker.data(), Walker.size(), 18);
    ASSERT_NE(walker, nullptr);
    const auto run = [&](u64 table) {
        std::vector<u32> flat(18, 0xFFFFFFFF);
        flat[0] = static_cast<u32>(table);
        flat[1] = static_cast<u32>(table >> 32);
        reinterpret_cast<PFN_SrtWalker>(walker)(flat.data(), flat.data());
        return std::pair{flat[16], flat[17]};
    };
    // Two threads reach the same loads; both finish with zeros, and each
    // load is patched and logged once.
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    std::vector<std::pair<u32, u32>> results(2);
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back(
            [&, i] { results[i] = run(reinterpret_cast<u64>(unreadable)); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    u8* const page_bytes = static_cast<u8*>(unreadable);
    for (const auto& [load, fault] :
         {std::pair{FirstDwordLoad, 4}, std::pair{SecondDwordLoad, 12}}) {
        const std::string line =
            fmt::format("Patched SRT walker at {}, fault address {}", fmt::ptr(walker + load),
                        fmt::ptr(page_bytes + fault));
        const size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
    }
    for (const auto& result : results) {
        EXPECT_EQ(result, (std::pair{0u, 0u}));
    }
    EXPECT_EQ(std::memcmp(walker + FirstDwordLoad, "\x45\x31\xD2\x90", 4), 0);
    // The table pointer load: user data are readable, so it stays.
    EXPECT_EQ(walker[TablePointerLoad], 0x48);
    EXPECT_EQ(walker[TablePointerLoad + 1], 0x8B);
    munmap(unreadable, page);
}

} // namespace
} // namespace Shader::Test
