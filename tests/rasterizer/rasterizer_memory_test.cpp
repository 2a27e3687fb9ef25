// The rasterizer's guest-memory face on lavapipe over direct memory mapped
// through the guest runtime: the mapped set, DMA fills and copies on the CPU
// and on the GPU, GDS reads, and the checks that keep a game's bad packet
// from writing outside the mappings or the GDS.

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "guest_pages.h"
#include "rasterizer_parts.h"
#include "video_core/buffer_cache/buffer_cache.h"

namespace {

using VideoCore::BufferCache;

// Clear of the core tests' pages.
constexpr VAddr kOrigin = GuestPages::kBase + (2ULL << 30);
constexpr u64 kMapped = 64 * GuestPages::kPage;

class RasterizerMemory : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    RasterizerMemory() {
        GuestPages::Map(kOrigin, kMapped + GuestPages::kPage);
        std::memset(reinterpret_cast<void*>(kOrigin), 0, kMapped + GuestPages::kPage);
        // The runtime's map hook reported the whole range: the set starts
        // empty again, and the page after kMapped stays outside it.
        rasterizer.UnmapMemory(kOrigin, kMapped + GuestPages::kPage);
        // Two adjacent halves: the set joins them.
        rasterizer.MapMemory(kOrigin, kMapped / 2);
        rasterizer.MapMemory(kOrigin + kMapped / 2, kMapped / 2);
    }
    ~RasterizerMemory() override {
        scheduler.Finish();
        rasterizer.UnmapMemory(kOrigin, kMapped);
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    static u32 Word(VAddr address) {
        u32 value;
        std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
        return value;
    }
};

TEST_F(RasterizerMemory, MappedSetJoinsNeighboursAndRefusesEmptyOrWrappingRanges) {
    struct Case {
        VAddr address;
        u64 size;
        bool mapped;
    };
    const Case cases[] = {
        {kOrigin, kMapped, true},                    // both halves at once
        {kOrigin + kMapped / 2 - 8, 16, true},       // across the seam
        {kOrigin, 0, false},                         // empty
        {kOrigin + kMapped - 8, 16, false},          // runs past the end
        {kOrigin - 8, 16, false},                    // starts before
        {~VAddr{0} - 8, 16, false},                  // wraps
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rasterizer.IsMapped(c.address, c.size), c.mapped)
            << std::hex << c.address << "+" << c.size;
    }
    rasterizer.UnmapMemory(kOrigin + 4 * GuestPages::kPage, GuestPages::kPage);
    EXPECT_FALSE(rasterizer.IsMapped(kOrigin, kMapped));
    EXPECT_TRUE(rasterizer.IsMapped(kOrigin, 4 * GuestPages::kPage));
    rasterizer.MapMemory(kOrigin + 4 * GuestPages::kPage, GuestPages::kPage);
    EXPECT_TRUE(rasterizer.IsMapped(kOrigin, kMapped));
}

TEST_F(RasterizerMemory, CpuFillsAndCopiesWriteOnlyMappedAlignedRanges) {
    rasterizer.FillBuffer(kOrigin + 16, 8192 + 8, 0xA5A5F00D, false);
    EXPECT_EQ(Word(kOrigin + 12), 0u);
    EXPECT_EQ(Word(kOrigin + 16), 0xA5A5F00Du);
    EXPECT_EQ(Word(kOrigin + 16 + 8192 + 4), 0xA5A5F00Du);
    EXPECT_EQ(Word(kOrigin + 16 + 8192 + 8), 0u);

    rasterizer.CopyBuffer(kOrigin + 0x8000, kOrigin + 16, 4096 + 8, false, false);
    EXPECT_EQ(Word(kOrigin + 0x8000), 0xA5A5F00Du);
    EXPECT_EQ(Word(kOrigin + 0x8000 + 4096 + 4), 0xA5A5F00Du);
    EXPECT_EQ(Word(kOrigin + 0x8000 + 4096 + 8), 0u);

    // A game's bad packets: misaligned, or reaching memory the GPU was not
    // given (here guest memory past the mapped set). An error, no write.
    struct Bad {
        VAddr address;
        u32 bytes;
    };
    const VAddr past = kOrigin + kMapped;
    for (const Bad& bad : {Bad{kOrigin + 0xC002, 8}, Bad{kOrigin + 0xC000, 6},
                           Bad{past - 8, 16}, Bad{past, 4}}) {
        rasterizer.FillBuffer(bad.address, bad.bytes, 0xFFFFFFFF, false);
    }
    EXPECT_EQ(Word(kOrigin + 0xC000), 0u);
    EXPECT_EQ(Word(kOrigin + 0xC004), 0u);
    EXPECT_EQ(Word(past - 8), 0u);
    EXPECT_EQ(Word(past), 0u);
    rasterizer.CopyBuffer(past, kOrigin + 16, 4, false, false);
    rasterizer.CopyBuffer(kOrigin + 0xA000, past, 4, false, false);
    EXPECT_EQ(Word(past), 0u);
    EXPECT_EQ(Word(kOrigin + 0xA000), 0u);
    // Memory no one mapped at all.
    rasterizer.FillBuffer(0x1000, 4, 1, false);
    rasterizer.CopyBuffer(kOrigin + 0xA000, 0x1000, 4, false, false);
    EXPECT_EQ(Word(kOrigin + 0xA000), 0u);
}

// A DMA source at or reaching past 1 TiB is no guest memory: an error and
// no write, never a stop.
TEST_F(RasterizerMemory, CopiesFromAtOrPast1TiBAreRefused) {
    constexpr VAddr kTiB = u64{1} << 40;
    for (const VAddr source : {kTiB, kTiB - 4, ~u64{0} - 3}) {
        rasterizer.CopyBuffer(kOrigin + 0xD000, source, 8, false, false);
        // Into the GDS the source is read through the GPU's copy of memory.
        rasterizer.CopyBuffer(0x400, source, 8, true, false);
    }
    EXPECT_EQ(Word(kOrigin + 0xD000), 0u);
    EXPECT_EQ(Word(kOrigin + 0xD004), 0u);
    scheduler.Finish();
    EXPECT_EQ(rasterizer.ReadDataFromGds(0x400), 0u);
}

TEST_F(RasterizerMemory, GdsFillsCopiesAndReadsStayInsideTheGds) {
    const u32 gds = BufferCache::kGdsBufferSize;
    rasterizer.FillBuffer(0x100, 16, 0x12345678, true);
    rasterizer.CopyBuffer(0x200, 0x108, 8, true, true);
    scheduler.Finish();
    EXPECT_EQ(rasterizer.ReadDataFromGds(0x100), 0x12345678u);
    EXPECT_EQ(rasterizer.ReadDataFromGds(0x204), 0x12345678u);
    EXPECT_EQ(rasterizer.ReadDataFromGds(0x208), 0u);

    // Offsets from packets past the GDS: reads give 0, writes do nothing.
    rasterizer.FillBuffer(gds - 4, 4, 0x99, true);
    rasterizer.FillBuffer(0x300, 4, 0x55, true);
    rasterizer.FillBuffer(gds - 4, 8, 0x77, true);
    rasterizer.FillBuffer(gds, 4, 0x77, true);
    rasterizer.CopyBuffer(gds - 4, 0x100, 8, true, true);
    rasterizer.CopyBuffer(0x300, gds, 4, true, true);
    scheduler.Finish();
    EXPECT_EQ(rasterizer.ReadDataFromGds(gds - 4), 0x99u);
    EXPECT_EQ(rasterizer.ReadDataFromGds(0x300), 0x55u);
    EXPECT_EQ(rasterizer.ReadDataFromGds(gds), 0u);
    EXPECT_EQ(rasterizer.ReadDataFromGds(~u32{0}), 0u);

    // GDS into guest memory goes through the GPU copy of that memory.
    rasterizer.CopyBuffer(kOrigin + 0xB000, 0x100, 8, false, true);
    scheduler.Finish();
    rasterizer.ReadMemory(kOrigin + 0xB000, 8, false);
    EXPECT_EQ(Word(kOrigin + 0xB004), 0x12345678u);
}

TEST_F(RasterizerMemory, NoticesForRangesOutsideTheSetAreNotOurs) {
    const VAddr outside = kOrigin + kMapped;
    EXPECT_FALSE(rasterizer.OnWriteFault(outside, false, 0));
    EXPECT_FALSE(rasterizer.ReadMemory(outside, 8, false));
    EXPECT_FALSE(rasterizer.InvalidateMemory(outside, 8, false));
    EXPECT_TRUE(rasterizer.OnWriteFault(kOrigin + kMapped - 8, false, 0));
    EXPECT_TRUE(rasterizer.ReadMemory(kOrigin, 8, false));
    EXPECT_TRUE(rasterizer.InvalidateMemory(kOrigin, 8, false));
    // Guest memory not in place: the command processor may always write.
    EXPECT_TRUE(rasterizer.DmaMayWriteOnCpu(kOrigin, 64));
}

} // namespace
