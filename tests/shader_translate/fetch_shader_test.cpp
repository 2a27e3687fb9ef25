// Fetch subroutines: parsing llvm-mc-assembled subroutines from memory, the
// per-thread cache, V# reads and the translated call.

#include <atomic>
#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "translation.h"
#include "zov_toggles.h"

// The runtime's switch mask, which the toggles read when it exists.
std::atomic<u64> runtime_disabled_optimizations{0};

namespace Shader::Test {
namespace {

using Gcn::FetchShaderData;
using Gcn::VertexAttribute;

// Range checks seen since the last reset: a miss asks for the whole bound.
std::vector<u64> checked_sizes;
bool RecordingCheck(VAddr, u64 size) {
    checked_sizes.push_back(size);
    return true;
}

// A subroutine as guest memory holds it: the range checks here call the whole
// parse window readable, so the window after the code holds words too
// (s_endpgm), as a guest page would; the decoder may read ahead within it.
constexpr u32 kEndProgram = 0xBF810000;
std::vector<u32> Resident(const std::string& label) {
    std::vector<u32> words = Program(label);
    words.resize(words.size() + Gcn::MaxFetchShaderBytes / 4, kEndProgram);
    return words;
}

struct FetchInfo {
    explicit FetchInfo(const u32* code) {
        const auto address = reinterpret_cast<u64>(code);
        user_data = {0, 0, 0, 0, static_cast<u32>(address), static_cast<u32>(address >> 32)};
        info.user_data = user_data;
        info.has_fetch_shader = true;
        info.fetch_shader_sgpr_base = 4;
    }
    std::vector<u32> user_data;
    Info info;
};

class FetchShaderTest : public testing::Test {
protected:
    void SetUp() override {
        Gcn::SetGuestRangeCheck(RecordingCheck);
        checked_sizes.clear();
        runtime_disabled_optimizations = 0;
    }
    void TearDown() override {
        Gcn::SetGuestRangeCheck(nullptr);
        runtime_disabled_optimizations = 0;
    }
};

TEST_F(FetchShaderTest, AttributesOfTheSubroutine) {
    const std::vector<u32> code = Resident("fetch_three");
    FetchInfo f{code.data()};
    const auto data = Gcn::ParseFetchShader(f.info);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size, 40u);
    ASSERT_EQ(data->attributes.size(), 3u);
    const VertexAttribute expected[] = {
        {0, 4, 4, 2, 0, 0, 0, 0, 0}, {1, 8, 4, 2, 4, 0, 0, 0, 0}, {2, 12, 4, 2, 8, 3, 4, 0, 0}};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(data->attributes[i], expected[i]) << i;
        EXPECT_EQ(data->attributes[i].inst_offset, expected[i].inst_offset) << i;
    }
    EXPECT_EQ(data->vertex_offset_sgpr, -1);

    const std::vector<u32> typed = Resident("fetch_typed");
    FetchInfo g{typed.data()};
    const auto typed_data = Gcn::ParseFetchShader(g.info);
    ASSERT_TRUE(typed_data);
    ASSERT_EQ(typed_data->attributes.size(), 1u);
    EXPECT_EQ(typed_data->attributes[0].data_format, 5);
    EXPECT_EQ(typed_data->attributes[0].num_format, 7);
    EXPECT_EQ(typed_data->attributes[0].num_elements, 2);
    EXPECT_EQ(typed_data->vertex_offset_sgpr, 18);
}

TEST_F(FetchShaderTest, CacheHitsUntilTheWordsChange) {
    // A fresh thread, so no earlier test's entry sits at a reused address.
    std::thread([] {
        std::vector<u32> code = Resident("fetch_three");
        FetchInfo f{code.data()};
        const auto first = Gcn::ParseFetchShader(f.info);
        EXPECT_EQ(checked_sizes, std::vector<u64>{4096});
        checked_sizes.clear();
        EXPECT_EQ(Gcn::ParseFetchShader(f.info), first);
        EXPECT_EQ(checked_sizes, std::vector<u64>{40}); // compared, not decoded
        // The second load now writes v20: the next parse decodes again.
        code[6] = (code[6] & ~0xFF00u) | (20u << 8);
        checked_sizes.clear();
        const auto rewritten = Gcn::ParseFetchShader(f.info);
        EXPECT_EQ(checked_sizes, (std::vector<u64>{40, 4096}));
        ASSERT_TRUE(rewritten);
        EXPECT_EQ(rewritten->attributes[1].dest_vgpr, 20);
        // With the cache switched off every call decodes.
        runtime_disabled_optimizations = ZovToggle::FetchShaderCache;
        checked_sizes.clear();
        EXPECT_EQ(Gcn::ParseFetchShader(f.info), rewritten);
        EXPECT_EQ(checked_sizes, std::vector<u64>{4096});
    }).join();
}

TEST_F(FetchShaderTest, CacheEmptiesAtItsLimit) {
    const std::vector<u32>& code = Program("fetch_three");
    std::vector<u32> copies;
    for (size_t i = 0; i <= Gcn::FetchShaderCacheLimit; ++i) {
        copies.insert(copies.end(), code.begin(), code.end());
    }
    copies.resize(copies.size() + Gcn::MaxFetchShaderBytes / 4, kEndProgram);
    // A fresh thread, so its cache starts empty.
    std::thread([&] {
        const auto parse = [&](size_t i) {
            FetchInfo f{copies.data() + i * code.size()};
            checked_sizes.clear();
            EXPECT_TRUE(Gcn::ParseFetchShader(f.info));
            return checked_sizes.back() == 4096; // decoded
        };
        for (size_t i = 0; i < Gcn::FetchShaderCacheLimit; ++i) {
            EXPECT_TRUE(parse(i));
        }
        EXPECT_FALSE(parse(0));
        EXPECT_TRUE(parse(Gcn::FetchShaderCacheLimit)); // the 4097th empties the cache
        EXPECT_TRUE(parse(0));
    }).join();
}

TEST_F(FetchShaderTest, UnreadableOrEndlessSubroutinesGiveNothing) {
    std::vector<u32> endless(2048, 0xBF800000); // s_nop 0
    FetchInfo f{endless.data()};
    EXPECT_FALSE(Gcn::ParseFetchShader(f.info));
    Gcn::SetGuestRangeCheck([](VAddr, u64) { return false; });
    const std::vector<u32> code = Program("fetch_three");
    FetchInfo g{code.data()};
    EXPECT_FALSE(Gcn::ParseFetchShader(g.info));
    g.user_data.resize(5); // the address's high dword is missing
    g.info.user_data = g.user_data;
    EXPECT_FALSE(Gcn::ParseFetchShader(g.info));
}

AmdGpu::Buffer Sharp(u64 base, u32 data_format, std::array<u32, 4> sel) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = base;
    sharp.data_format = data_format;
    sharp.num_format = 7;
    sharp.dst_sel_x = sel[0];
    sharp.dst_sel_y = sel[1];
    sharp.dst_sel_z = sel[2];
    sharp.dst_sel_w = sel[3];
    return sharp;
}

TEST_F(FetchShaderTest, SharpsFromMemoryAndUserData) {
    std::array<AmdGpu::Buffer, 3> table{Sharp(0x1000, 10, {4, 5, 6, 7}),
                                        Sharp(0x2000, 1, {7, 7, 7, 7}),
                                        Sharp(0xFFFFFFFFFF, 10, {4, 5, 6, 7})};
    const auto address = reinterpret_cast<u64>(table.data());
    std::vector<u32> user_data{0, 0, static_cast<u32>(address), static_cast<u32>(address >> 32)};
    Info info;
    info.user_data = user_data;
    VertexAttribute attribute{0, 4, 4, 2, 4, 0, 0x10, 0, 0};
    AmdGpu::Buffer sharp = attribute.GetSharp(info);
    EXPECT_EQ(sharp.base_address, 0x2010u);
    EXPECT_EQ(sharp.data_format, 1u);
    attribute.dword_offset = 8; // base wraps at 40 bits
    EXPECT_EQ(attribute.GetSharp(info).base_address, 0xFu);
    attribute.data_format = 5; // a typed load's formats win
    attribute.num_format = 4;
    sharp = attribute.GetSharp(info);
    EXPECT_EQ(sharp.data_format, 5u);
    EXPECT_EQ(sharp.num_format, 4u);
    // The address pair would run past the user data: the null V#.
    VertexAttribute last{0, 4, 4, 3, 0, 0, 0x24, 0, 0};
    sharp = last.GetSharp(info);
    EXPECT_EQ(sharp.base_address, 0x24u);
    EXPECT_EQ(sharp.num_records, 0u);
    // Below 0x10000, or unreadable: the null V#.
    user_data[2] = 0x8000;
    user_data[3] = 0;
    EXPECT_EQ(attribute.GetSharp(info).num_records, 0u);
    user_data[2] = static_cast<u32>(address);
    user_data[3] = static_cast<u32>(address >> 32);
    Gcn::SetGuestRangeCheck([](VAddr, u64) { return false; });
    EXPECT_EQ(attribute.GetSharp(info).base_address, 0x10u);
}

TEST_F(FetchShaderTest, CallWritesAttributeRegistersThroughTheSwizzle) {
    const std::vector<u32> subroutine = Resident("fetch_three");
    // Format8 reads alpha as red; Format8_8_8_8 keeps it; 10_10_10_2
    // reverses the selectors.
    std::array<AmdGpu::Buffer, 3> table{Sharp(0x1000, 1, {7, 7, 7, 7}),
                                        Sharp(0x2000, 10, {7, 7, 7, 7}),
                                        Sharp(0x3000, 8, {4, 5, 0, 1})};
    const auto table_address = reinterpret_cast<u64>(table.data());
    const auto code_address = reinterpret_cast<u64>(subroutine.data());
    std::vector<u32> user_data{0,
                               0,
                               static_cast<u32>(table_address),
                               static_cast<u32>(table_address >> 32),
                               static_cast<u32>(code_address),
                               static_cast<u32>(code_address >> 32)};
    Translation t{HwStage::Vertex, SwStage::Vertex};
    t.info.user_data = user_data;
    const IR::Block& block = t.Straight(Program("fetch_caller"));
    EXPECT_TRUE(t.info.has_fetch_shader);
    EXPECT_EQ(t.info.fetch_shader_sgpr_base, 4u);
    Lane lane;
    for (u32 attr = 0; attr < 3; ++attr) {
        for (u32 c = 0; c < 4; ++c) {
            lane.attributes[{static_cast<u32>(IR::Attribute::Param0) + attr, c}] =
                std::bit_cast<u32>(static_cast<f32>(10 * attr + c));
        }
    }
    Evaluator{lane}.RunBlock(block);
    const auto f = [](f32 v) { return std::bit_cast<u32>(v); };
    EXPECT_EQ((std::vector<u32>(lane.vgpr.begin() + 4, lane.vgpr.begin() + 16)),
              (std::vector<u32>{f(0), f(0), f(0), f(0), f(13), f(13), f(13), f(13), f(1.0f),
                                f(0), f(21), f(20)}));
}

// Random subroutines flush against an unreadable page: parsing never reads
// past it and ends with a result, no result or a decoder stop.
TEST(FetchShaderFuzzDeathTest, RandomSubroutinesStayInTheirPage) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (u32 seed = 1; seed <= 20; ++seed) {
        EXPECT_EXIT(
            {
                auto* base = static_cast<u8*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
                mprotect(base + page, page, PROT_NONE);
                static VAddr readable_end;
                readable_end = reinterpret_cast<VAddr>(base + page);
                Gcn::SetGuestRangeCheck(
                    [](VAddr address, u64 size) { return address + size <= readable_end; });
                std::mt19937 rng(seed);
                const std::vector<u32>& real = Program("fetch_three");
                for (u32 n = 0; n < 200; ++n) {
                    const size_t words = 1 + rng() % 64;
                    u32* code = reinterpret_cast<u32*>(base + page) - words;
                    for (size_t i = 0; i < words; ++i) {
                        code[i] = rng() % 4 ? real[rng() % real.size()] : static_cast<u32>(rng());
                    }
                    FetchInfo f{code};
                    (void)Gcn::ParseFetchShader(f.info);
                }
                _exit(0);
            },
            [](int status) {
                return WIFEXITED(status) &&
                       (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 23);
            },
            "")
            << "seed " << seed;
    }
}

} // namespace
} // namespace Shader::Test
