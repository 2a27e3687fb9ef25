// The constant-engine statistics of posted draws: which reads of a stage are
// counted under which kind, which of them a recent write touched, and the
// lines comparing the V#s a packet carried with those bound later.

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_sharp.h"
#include "guest_pages.h"
#include "rasterizer_parts.h"
#include "shader_recompiler/info.h"
#include "zov_ce_stats.h"

namespace {

using RasterizerTest::GuestBuffer;

using ZovCeStats::Kind;
using ZovCeStats::Writer;

// Checks the counters and printed lines of ZovCeStats against reads and writes whose outcome is
// known. The counters are running totals, so a test notes a write, takes a Counted snapshot,
// triggers the reads and looks at the difference. WithinTheRecentWindow repeats that sequence when
// it ran too slowly for the write to be sure to count as recent. The vertex test instead resets
// the rasterizer's own comparison counts and captures stdout. The tests are skipped unless the
// statistics are enabled.
constexpr VAddr kOrigin = GuestPages::kBase + (8ULL << 30);
constexpr u64 kMapped = 64 * GuestPages::kPage;
// The position of a kind here must equal its enum value, because Now fills the arrays by position
// while Checks and Hits look them up by value. The same holds for kWriters.
constexpr std::array kKinds{Kind::UserDataPointer, Kind::RingConstants, Kind::LargeBuffer,
                            Kind::Vertex, Kind::Index, Kind::DmaStage};
constexpr std::array kWriters{Writer::ConstantEngine, Writer::WriteData, Writer::Dma};

// The checks and hits of every kind since the last call.
struct Counted {
    std::array<u64, kKinds.size()> checks{};
    // Indexed by writer first, then by kind.
    std::array<std::array<u64, kKinds.size()>, kWriters.size()> hits{};

    static Counted Now() {
        Counted now;
        for (size_t k = 0; k < kKinds.size(); ++k) {
            now.checks[k] = ZovCeStats::Checks(kKinds[k]);
            for (size_t w = 0; w < kWriters.size(); ++w) {
                now.hits[w][k] = ZovCeStats::Hits(kWriters[w], kKinds[k]);
            }
        }
        return now;
    }
    // `before` must be the older snapshot, since the unsigned subtraction would wrap otherwise.
    Counted Since(const Counted& before) const {
        Counted delta;
        for (size_t k = 0; k < kKinds.size(); ++k) {
            delta.checks[k] = checks[k] - before.checks[k];
            for (size_t w = 0; w < kWriters.size(); ++w) {
                delta.hits[w][k] = hits[w][k] - before.hits[w][k];
            }
        }
        return delta;
    }
    u64 Checks(Kind kind) const {
        return checks[static_cast<size_t>(kind)];
    }
    u64 Hits(Writer writer, Kind kind) const {
        return hits[static_cast<size_t>(writer)][static_cast<size_t>(kind)];
    }
};

// A write counts as recent for 100 ms. `measure` notes its writes, then
// reads; when a loaded machine stretched that past half the window, the row
// is measured again (at most ten times), so no hit is lost to a stall.
template <typename Measure>
Counted WithinTheRecentWindow(const Measure& measure) {
    using namespace std::chrono_literals;
    // Holds the last attempt's result, which is returned even if all ten were slow. Attempts do
    // not add up, as `measure` takes a new snapshot each time.
    Counted delta;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto begin = std::chrono::steady_clock::now();
        delta = measure();
        if (std::chrono::steady_clock::now() - begin < 50ms) {
            break;
        }
    }
    return delta;
}

// Bases are constructed in the order listed, so DrawPipeSwitch is in place before RasterizerParts
// builds the rasterizer.
class CeStats : public testing::Test,
                protected RasterizerTest::DrawPipeSwitch,
                protected RasterizerTest::RasterizerParts {
protected:
    CeStats() : DrawPipeSwitch{"1"} {
        GuestPages::Map(kOrigin, kMapped);
        rasterizer.MapMemory(kOrigin, kMapped);
    }
    ~CeStats() override {
        // The draw pipe is drained before the scheduler finishes, and both come before the guest
        // range is unmapped, so that no posted draw is left to use it.
        liverpool.SendCommand<true>([this] { rasterizer.DrainDrawPipe(261, 0, "test"); });
        scheduler.Finish();
        rasterizer.UnmapMemory(kOrigin, kMapped);
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }
    void SetUp() override {
        // Skipping here leaves out the test body, but the constructor and destructor still run.
        if (!ZovCeStats::Enabled()) {
            GTEST_SKIP() << "runs with ZOV_CE_STATS=1";
        }
    }
};

TEST_F(CeStats, StageUserDataPointersAndDmaUse) {
    constexpr VAddr kPointer = 0x12'0000'1000;
    // Even pairs only: 1 and 255 are high words of pointers, 0 and 256 not;
    // words 7 and 8 (255, 7) straddle two pairs and are no pointer.
    const std::array<u32, 10> words{0x1000, 0x12, 0x2000, 0, 0x3000, 0x100, 0x4000, 0xFF, 7, 0};
    Shader::Info info{};
    info.user_data = words;
    struct Row {
        const char* name;
        bool uses_dma;
        u64 dma_stages;
    };
    for (const Row& row : {Row{"no DMA", false, 0}, Row{"DMA", true, 1}}) {
        SCOPED_TRACE(row.name);
        info.uses_dma = row.uses_dma;
        const Counted delta = WithinTheRecentWindow([&] {
            // The write has to be noted before the stage is checked, or there would be nothing
            // recent to hit. It lies 32 bytes past the address that words 0 and 1 form, 0x12 as
            // the high half and 0x1000 as the low.
            ZovCeStats::NoteWrite(Writer::ConstantEngine, kPointer + 32, 4);
            const Counted before = Counted::Now();
            Vulkan::Rasterizer::CheckStageReads(info);
            return Counted::Now().Since(before);
        });
        // Of the five pairs, (0x1000, 0x12) and (0x4000, 0xFF) count as pointers. The write is
        // near the first alone, hence two checks and one hit.
        EXPECT_EQ(delta.Checks(Kind::UserDataPointer), 2u);
        EXPECT_EQ(delta.Hits(Writer::ConstantEngine, Kind::UserDataPointer), 1u);
        EXPECT_EQ(delta.Hits(Writer::Dma, Kind::UserDataPointer), 0u);
        EXPECT_EQ(delta.Checks(Kind::DmaStage), row.dma_stages);
        EXPECT_EQ(delta.Checks(Kind::RingConstants), 0u);
    }
}

TEST_F(CeStats, RingCollectionCountsReadOnlyBuffersBySize) {
    const VAddr dma_written = kOrigin + 0x1000;
    struct Row {
        const char* name;
        Shader::BufferResource resource;
        u64 ring_constants;
        u64 large_buffers;
        u64 dma_hits;
    };
    // The stride is 1, so the record count is the size in bytes. The limit is inclusive: 16384
    // bytes still count as ring constants, 16388 as a large buffer. The large buffer at kOrigin
    // spans the 16 bytes written at kOrigin + 0x1000, so it is hit although it starts elsewhere.
    const Row rows[] = {
        {"small, written by DMA", GuestBuffer(dma_written, 1, 256), 1, 0, 1},
        {"16 KiB", GuestBuffer(kOrigin + 0x8000, 1, 16 << 10), 1, 0, 0},
        {"16 KiB + 4", GuestBuffer(kOrigin + 0x8000, 1, (16 << 10) + 4), 0, 1, 0},
        {"large over the DMA write", GuestBuffer(kOrigin, 1, (16 << 10) + 4), 0, 1, 1},
        {"written by the shader", GuestBuffer(kOrigin + 0x2000, 1, 64, true), 0, 0, 0},
        {"address 0", GuestBuffer(0, 1, 64), 0, 0, 0},
        {"nothing mapped", GuestBuffer(kOrigin + (1ULL << 30), 1, 64), 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Shader::Info info{};
        info.buffers.push_back(row.resource);
        const Counted delta = WithinTheRecentWindow([&] {
            ZovCeStats::NoteWrite(Writer::Dma, dma_written, 16);
            const Counted before = Counted::Now();
            Vulkan::Rasterizer::RingBindings bindings;
            // The counters are read right after this and the lambda refers to locals, so the
            // command must have run by the time SendCommand returns.
            liverpool.SendCommand<true>(
                [&] { rasterizer.CollectRingBindings(info, nullptr, false, bindings); });
            return Counted::Now().Since(before);
        });
        EXPECT_EQ(delta.Checks(Kind::RingConstants), row.ring_constants);
        EXPECT_EQ(delta.Checks(Kind::LargeBuffer), row.large_buffers);
        // A row is counted under at most one of the two kinds, so the sum is that kind's hits.
        EXPECT_EQ(delta.Hits(Writer::Dma, Kind::RingConstants) +
                      delta.Hits(Writer::Dma, Kind::LargeBuffer),
                  row.dma_hits);
        EXPECT_EQ(delta.Checks(Kind::UserDataPointer), 0u);
    }
}

AmdGpu::Buffer Vsharp(VAddr address, u32 stride) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = stride;
    sharp.num_records = 4;
    return sharp;
}

// A line every 65536 comparisons: per draw for prepared V#s, per V# for
// those read again on the recording thread (a shorter list compares its length).
TEST_F(CeStats, VertexSharpLinesEvery65536Comparisons) {
    // The rows hold spans over these arrays, so the arrays must outlive them. `moved` differs from
    // `posted` in the second address, and `shorter` lacks the second entry.
    const std::array posted{Vsharp(0x1000, 16), Vsharp(0x2000, 8)};
    const std::array moved{Vsharp(0x1000, 16), Vsharp(0x2400, 8)};
    const std::array shorter{Vsharp(0x1000, 16)};
    struct Row {
        const char* name;
        bool prepared;
        std::span<const AmdGpu::Buffer> other;
        u32 calls;
        std::string line;
        u64 still_counted;
    };
    // Prepared lists count once per call, so 65536 calls fill a line. Lists read again count per
    // V#: two per call reach 65536 after 32768 calls, with one of each two differing. Against
    // `shorter` a call compares one V#, so 65535 calls stay one short and print nothing.
    const Row rows[] = {
        {"prepared, the same", true, posted, 65536,
         "CE stats: prepared V#s differed from the packet's in 0 of 65536 draws\n", 0},
        {"prepared, one moved", true, moved, 65536,
         "CE stats: prepared V#s differed from the packet's in 65536 of 65536 draws\n", 0},
        {"prepared, fewer", true, shorter, 65536,
         "CE stats: prepared V#s differed from the packet's in 65536 of 65536 draws\n", 0},
        {"prepared, one short of a line", true, moved, 65535, "", 65535},
        {"read again, one moved", false, moved, 32768,
         "CE stats: V#s read on the recording thread differed from the packet's in 32768 of "
         "65536\n",
         0},
        {"read again, fewer", false, shorter, 65535, "", 65535},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Counts left by the row before would move the point at which the line is printed.
        rasterizer.ce_prepared_vsharps = {};
        rasterizer.ce_read_vsharps = {};
        testing::internal::CaptureStdout();
        for (u32 i = 0; i < row.calls; ++i) {
            rasterizer.CompareVertexSharps(posted, row.other, row.prepared);
        }
        // The whole captured text is compared, so a second line, or one printed too early, fails
        // as well.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.line);
        const auto& counts =
            row.prepared ? rasterizer.ce_prepared_vsharps : rasterizer.ce_read_vsharps;
        // Reported and begun again, or still counting.
        EXPECT_EQ(counts.compared, row.still_counted);
    }
}

} // namespace
