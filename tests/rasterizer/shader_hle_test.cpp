// The copy loop's dispatches carried out as transfers: batching by the merge
// limit, the choice between buffer copies and the copy shader, the guest
// table read through the mappings, and the copy shader's result against
// vkCmdCopyBuffer of the same regions on lavapipe.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_sharp.h"
#include "guest_pages.h"
#include "rasterizer_parts.h"
#include "scheduler_fixture.h"
#include "shader_recompiler/info.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"
#include "zov_toggles.h"

namespace {

using RasterizerTest::GuestBuffer;

using Vulkan::CopyBatch;
using Vulkan::NextCopyBatch;

constexpr VAddr kOrigin = GuestPages::kBase + (7ULL << 30);
constexpr u64 kMapped = 64 * GuestPages::kPage;
// The table has the 0x4000 bytes before the source window, room for 1365 entries of 12 bytes. The
// source ends at 0xC000 and the destination starts at 0x20000, so the three areas do not overlap.
constexpr VAddr kControl = kOrigin;
constexpr VAddr kSource = kOrigin + 0x4000;
constexpr VAddr kDestination = kOrigin + 0x20000;
constexpr u64 kWindow = 0x8000;

TEST(CopyBatches, NeighboursMergeWhileBothHullsStayWithinTheLimit) {
    struct Row {
        const char* name;
        std::vector<vk::BufferCopy> copies;
        u64 limit;
        std::vector<std::size_t> counts;
    };
    // The hull runs from the lowest begin to the highest end, gaps included: bytes 0 and 65536
    // make 65537. In the destination row the sources span just 32 bytes, but the destinations
    // reach 65530 + 16 = 65546. In the far row the last copy is next to the third in the source,
    // yet its destination of 16 lies almost 1 MiB away, so it stands alone.
    const Row rows[] = {
        {"source hull 65537 at 64 KiB", {{0, 0, 1}, {65536, 16, 1}}, 65536, {1, 1}},
        {"source hull 65537 at 128 KiB", {{0, 0, 1}, {65536, 16, 1}}, 131072, {2}},
        {"destination hull decides too", {{0, 0, 16}, {16, 65530, 16}}, 65536, {1, 1}},
        {"hull exactly the limit", {{0, 0, 32768}, {32768, 32768, 32768}}, 65536, {2}},
        {"one copy larger than the limit", {{0, 0, 100000}, {0, 0, 4}}, 65536, {1, 1}},
        {"a far copy ends the batch, the next starts over",
         {{0, 0, 4}, {8, 8, 4}, {1 << 20, 1 << 20, 4}, {(1 << 20) + 8, 16, 4}}, 65536, {2, 1, 1}},
        {"limit 0: one copy each", {{0, 0, 4}, {0, 4, 4}}, 0, {1, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::size_t> counts;
        // Walks the list as a caller has to, each batch starting where the last one ended.
        for (std::size_t first = 0; first < row.copies.size();) {
            const CopyBatch batch = NextCopyBatch(row.copies, first, row.limit);
            // A count of 0 would leave first where it is and loop forever.
            ASSERT_GE(batch.count, 1u);
            counts.push_back(batch.count);
            first += batch.count;
        }
        EXPECT_EQ(counts, row.counts);
    }
    // The second copy starts before the first in the source and after it in the destination, so
    // the hull has to grow at either end: sources 100..108 and 40..44 give 40..108, destinations
    // 200..208 and 260..264 give 200..264.
    const std::vector<vk::BufferCopy> two{{100, 200, 8}, {40, 260, 4}};
    const CopyBatch hull = NextCopyBatch(two, 0, 65536);
    EXPECT_EQ(hull.src_begin, 40u);
    EXPECT_EQ(hull.src_end, 108u);
    EXPECT_EQ(hull.dst_begin, 200u);
    EXPECT_EQ(hull.dst_end, 264u);
}

std::vector<vk::BufferCopy> AlignedCopies(std::size_t count) {
    std::vector<vk::BufferCopy> copies;
    for (std::size_t i = 0; i < count; ++i) {
        // Offsets and sizes are multiples of 4, and the + 4 keeps the destinations from being
        // aligned any further: copy 3 goes from 192 to 100, 16 bytes long.
        copies.push_back({i * 64, i * 32 + 4, 16});
    }
    return copies;
}

TEST(CopyBatches, EightAlignedCopiesUseTheCopyShaderUnlessSwitchedOff) {
    EXPECT_FALSE(Vulkan::UsesCopyShader(AlignedCopies(7)));
    EXPECT_TRUE(Vulkan::UsesCopyShader(AlignedCopies(8)));
    // Shifts one field of one copy by 2, making 194, 102 or 18. A single misaligned value among
    // eight copies is enough to rule out the shader.
    for (const u32 field : {0u, 1u, 2u}) {
        std::vector<vk::BufferCopy> copies = AlignedCopies(8);
        vk::BufferCopy& copy = copies[3];
        (field == 0 ? copy.srcOffset : field == 1 ? copy.dstOffset : copy.size) += 2;
        EXPECT_FALSE(Vulkan::UsesCopyShader(copies)) << field;
    }
    VulkanTest::ToggleScope off{ZovToggle::MultiCopyShader};
    EXPECT_FALSE(Vulkan::UsesCopyShader(AlignedCopies(8)));
}

class ShaderHle : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    ShaderHle() {
        // The source is filled by plain writes before the rasterizer learns of the range; once
        // MapMemory has run, the fixture's CPU writes go through Store.
        GuestPages::Map(kOrigin, kMapped);
        for (u64 i = 0; i < kWindow; ++i) {
            // The shifted term changes the pattern every 256 bytes: byte 0 is 0, byte 256 is 1.
            // Without it the bytes would repeat, and a copy from an offset wrong by 256 would go
            // unnoticed.
            reinterpret_cast<u8*>(kSource)[i] = static_cast<u8>(i * 7 + (i >> 8));
        }
        rasterizer.MapMemory(kOrigin, kMapped);
        // The mapping outlives a test: an earlier one's copies are still there.
        ClearDestination();
        // ExecuteShaderHLE takes over only for this hash and these strides. The order of the
        // buffers matters: control table, source, destination.
        info.pgm_hash = Vulkan::kCopyShaderHash;
        info.buffers = {GuestBuffer(kControl, 12, 1), GuestBuffer(kSource, 4, 1),
                        GuestBuffer(kDestination, 4, 1)};
    }
    ~ShaderHle() override {
        // GPU work may still use the guest range, so it has to finish before the range is
        // unmapped.
        scheduler.Finish();
        rasterizer.UnmapMemory(kOrigin, kMapped);
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // A CPU write of guest memory the caches may be watching.
    void Store(VAddr address, const void* data, u64 size) {
        // The write comes first, then the invalidation, so that whatever the caches reload is the
        // new data. A failed write leaves this function before the invalidation, but the calling
        // test goes on.
        ASSERT_TRUE(Common::Singleton<Core::MemoryManager>::Instance()->TryWriteBacking(
            reinterpret_cast<void*>(address), data, size));
        rasterizer.InvalidateMemory(address, size, false);
    }
    void ClearDestination() {
        const std::vector<u8> zeros(kWindow, 0);
        Store(kDestination, zeros.data(), kWindow);
    }

    // Entries {destination, source, count - 1} in units of the stride.
    void WriteTable(const std::vector<std::array<u32, 3>>& entries) {
        // Three u32 are 12 bytes, the control buffer's stride. The dispatch gets one group per
        // entry, so a test that wants another group count sets dim_x after this call.
        Store(kControl, entries.data(), entries.size() * 12);
        program.dim_x = static_cast<u32>(entries.size());
    }

    // True means the dispatch has been dealt with, even if nothing was copied; false means the
    // translated shader has to run.
    bool Execute() {
        return Vulkan::ExecuteShaderHLE(info, liverpool.regs, program, rasterizer);
    }

    std::vector<u8> Destination() {
        // The order matters: the copies finish on the GPU, ReadMemory brings the result back to
        // guest memory, and only then do the plain reads below see it.
        scheduler.Finish();
        rasterizer.ReadMemory(kDestination, kWindow, false);
        const u8* begin = reinterpret_cast<const u8*>(kDestination);
        return {begin, begin + kWindow};
    }

    // The destination window after vkCmdCopyBuffer of the same regions from
    // the source window into a zeroed one.
    std::vector<u8> Reference(const std::vector<vk::BufferCopy>& regions) {
        const VideoCore::Buffer source{instance, 0, kWindow, VideoCore::MemoryType::HostCached};
        const VideoCore::Buffer target{instance, 0, kWindow, VideoCore::MemoryType::HostCached};
        // Guest memory can be read directly here, because the tests copy out of the source window
        // and not into it.
        std::memcpy(source.mapped_data.data(), reinterpret_cast<const void*>(kSource), kWindow);
        std::memset(target.mapped_data.data(), 0, kWindow);
        scheduler.Record([&, regions](vk::CommandBuffer cmd) {
            cmd.copyBuffer(source.Handle(), target.Handle(), regions);
        });
        // Needed before the result is read, and also because both buffers are locals captured by
        // reference, which the commands use until they complete.
        scheduler.Finish();
        return {target.mapped_data.begin(), target.mapped_data.end()};
    }

    Shader::Info info{};
    AmdGpu::ComputeProgram program{};
};

TEST_F(ShaderHle, OtherProgramsAndUnexpectedStridesRunAsTranslated) {
    WriteTable({{0, 0, 3}});
    info.pgm_hash = 0x12345678;
    EXPECT_FALSE(Execute());
    info.pgm_hash = Vulkan::kCopyShaderHash;

    testing::internal::CaptureStderr();
    // One stride is wrong at a time: the destination goes back to 4 before the control stride
    // becomes 16, so each refusal has a single cause.
    info.buffers[2] = GuestBuffer(kDestination, 8, 1);
    EXPECT_FALSE(Execute());
    info.buffers[2] = GuestBuffer(kDestination, 4, 1);
    info.buffers[0] = GuestBuffer(kControl, 16, 1);
    EXPECT_FALSE(Execute());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("unexpected strides; running the translated shader"), std::string::npos)
        << log;
    // A refused dispatch must not have copied part of the table before giving up.
    EXPECT_EQ(Destination(), std::vector<u8>(kWindow, 0));
}

TEST_F(ShaderHle, NoGroupsIsReplacedByNothing) {
    WriteTable({{0, 0, 3}});
    // Overrides the 1 that WriteTable stored. The table still holds a valid entry, so a copy made
    // in spite of the zero groups would show in the destination.
    program.dim_x = 0;
    EXPECT_TRUE(Execute());
    EXPECT_EQ(Destination(), std::vector<u8>(kWindow, 0));
}

// Each row copies into a fresh destination; the reference is the same
// regions through vkCmdCopyBuffer. The copy shader exists only once a row
// used it, so the rows that must not use it come first.
TEST_F(ShaderHle, EveryPathLeavesTheDestinationOfVkCmdCopyBuffer) {
    struct Row {
        const char* name;
        std::vector<std::array<u32, 3>> entries;
        bool switched_off;
        bool copy_shader;
    };
    std::vector<std::array<u32, 3>> eight;
    // Entry 7 is {283, 679, 21}: 22 words from byte 2716 to byte 1132. Destinations are 40 words
    // apart and no run is longer than 22, so none overlap and the result does not depend on the
    // order of the copies.
    for (u32 i = 0; i < 8; ++i) {
        eight.push_back({i * 40 + 3, i * 97, i * 3});
    }
    std::vector<std::array<u32, 3>> many;
    // Sources run backwards while destinations run forwards. The furthest ends are word 7020 + 65
    // = 7085 in the source and 5850 + 104 = 5954 in the destination, both inside the window's 8192
    // words.
    for (u32 i = 0; i < 40; ++i) {
        // 65 to 104 words each, apart in both windows: one batch.
        many.push_back({i * 150, (39 - i) * 180, 64 + i});
    }
    const Row rows[] = {
        {"seven copies: buffer copies", {eight.begin(), eight.begin() + 7}, false, false},
        {"eight copies switched off: buffer copies", eight, true, false},
        {"eight copies: copy shader", eight, false, true},
        {"forty copies with long runs: copy shader", many, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClearDestination();
        WriteTable(row.entries);
        std::vector<vk::BufferCopy> regions;
        for (const auto& [dst, src, count] : row.entries) {
            // Table entries put the destination first, vk::BufferCopy the source. Words become
            // bytes in 64 bits, and the stored count is one less than the length.
            regions.push_back({u64{src} * 4, u64{dst} * 4, (u64{count} + 1) * 4});
        }
        {
            // The block ends the toggle right after the dispatch, so it cannot reach the next row;
            // 0 switches nothing off.
            VulkanTest::ToggleScope toggles{row.switched_off ? ZovToggle::MultiCopyShader : u64{0}};
            ASSERT_TRUE(Execute());
        }
        // For the second row this is what shows the toggle at work, since the copied bytes are the
        // same on either path.
        EXPECT_EQ(rasterizer.HasCopyShader(), row.copy_shader);
        EXPECT_TRUE(Destination() == Reference(regions));
    }
}

TEST_F(ShaderHle, GuestEntriesOutsideMappedMemoryAreSkipped) {
    // Stride 4: a count of 0x4000'0000 words is 4 GiB, which 32-bit products
    // wrap to 0; an offset of 0x4000'0000 words lies 4 GiB past the source.
    const std::vector<std::array<u32, 3>> entries{
        {0, 0, 3},
        {16, 0, 0x3FFFFFFF},
        {32, 0x40000000, 3},
        {0x40000000, 0, 3},
        {48, 4, 3},
    };
    WriteTable(entries);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Execute());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("copy outside mapped memory skipped"), std::string::npos) << log;
    // Just the first and last entries remain, written here as {source, destination, size}: the
    // last one's 48 and 4 words become bytes 192 and 16. Had the third entry's source offset
    // wrapped to 0, bytes would appear at 128.
    EXPECT_TRUE(Destination() == Reference({{0, 0, 16}, {16, 192, 16}}));

    // A table running past the mapping: only its mapped entries count.
    const VAddr last = kOrigin + kMapped - 12;
    // These are the last 12 bytes of the mapping, so of the 1000 entries claimed below exactly one
    // can be read.
    Store(last, entries[4].data(), 12);
    info.buffers[0] = GuestBuffer(last, 12, 1);
    program.dim_x = 1000;
    // The first half left bytes at 0 and 192. Without clearing, the copy at 192 would seem to have
    // worked even if it had not run.
    ClearDestination();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Execute());
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("control table not mapped in full"), std::string::npos) << log;
    EXPECT_TRUE(Destination() == Reference({{16, 192, 16}}));
}

} // namespace
