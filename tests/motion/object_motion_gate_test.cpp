// The rasterizer's object-motion gate over guest memory on lavapipe: which
// motion-vector draws get a record (their bone palettes changed since the
// same draw of the last frame, or they read a whole skeleton), the record's
// words for plain and indexed draws, and the draws that keep motion_param 0.

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "buffer_sharp.h"
#include "guest_pages.h"
#include "rasterizer_parts.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "zov_settings.h"

namespace {

using RasterizerTest::GuestBuffer;
using Vulkan::ObjectMotion;

constexpr VAddr kOrigin = GuestPages::kBase + (5ULL << 30);
constexpr u64 kMapped = 16 * GuestPages::kPage;
constexpr VAddr kIndices = kOrigin + 0x800;
// Past the mapped range: never read.
constexpr VAddr kUnmapped = kOrigin + kMapped + GuestPages::kRegion;
// Entries of the positions buffer per frame half.
constexpr u32 kHalf = 4194304;
constexpr u32 kSlotRecords = 8192;

// Object motion is on only with the setting and an upscaler; set before the
// rasterizer builds it.
struct ObjectMotionOn {
    ObjectMotionOn() {
        ZovSettings::Get().object_motion = true;
        ZovSettings::Get().upscaler = 4;
    }
    ~ObjectMotionOn() {
        ZovSettings::Get().upscaler = 0;
    }
};

class ObjectMotionGate : public testing::Test,
                         private ObjectMotionOn,
                         protected RasterizerTest::RasterizerParts {
protected:
    ObjectMotionGate() {
        GuestPages::Map(kOrigin, kMapped);
        std::memset(reinterpret_cast<void*>(kOrigin), 0, kMapped);
        rasterizer.MapMemory(kOrigin, kMapped);
        regs.num_indices = 3;
        regs.num_instances.num_instances = 0;
    }
    ~ObjectMotionGate() override {
        scheduler.Finish();
        rasterizer.UnmapMemory(kOrigin, kMapped);
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // A vertex stage reading one constant buffer of `records` 16-byte records.
    static Shader::Info Stage(u64 hash, VAddr constants, u32 records, u32 stride = 16) {
        Shader::Info info{};
        info.pgm_hash = hash;
        info.buffers.push_back(GuestBuffer(constants, stride, records));
        return info;
    }

    static void Fill(VAddr address, u32 bytes, u32 value) {
        for (u32 i = 0; i < bytes / 4; ++i) {
            reinterpret_cast<u32*>(address)[i] = value + i;
        }
    }

    ObjectMotion::Record RecordAt(u32 index) const {
        ObjectMotion::Record record{};
        std::memcpy(&record, motion.params_mapped + std::size_t{index} * 8, sizeof(record));
        return record;
    }

    static std::string Words(const ObjectMotion::Record& r) {
        return std::to_string(r.store) + " " + std::to_string(r.load) + " " +
               std::to_string(r.vertices) + " " + std::to_string(r.flags) + " " +
               std::to_string(r.first_vertex) + " " + std::to_string(r.first_instance) + " " +
               std::to_string(r.instances) + " " + std::to_string(r.zero);
    }

    AmdGpu::Regs& regs = liverpool.regs;
    ObjectMotion& motion = rasterizer.GetObjectMotion();
};

// A draw whose palette changes every frame: nothing in the frame it is
// first seen, then a record that stores its positions, then one that also
// loads those of the last frame; unchanged, it gets none again.
TEST_F(ObjectMotionGate, AMovedDrawGetsARecordWithLastFramesPositions) {
    ASSERT_TRUE(motion.enabled);
    const VAddr palette = kOrigin + 0x100;
    const Shader::Info vs = Stage(0x51AB, palette, 6);
    rasterizer.motion_draw = true;
    rasterizer.motion_geometry = 0x6E0;
    regs.num_instances.num_instances = 2;
    struct Frame {
        u32 value;       // the palette's contents
        u32 param;       // the record index expected
        const char* words; // store load vertices flags first_vertex first_instance instances 0
    };
    // Record index: frame slot (frame AND 3) x 8192 + 1. Stores start at
    // entry 1 in even frames, at 4194304 + 1 in odd ones.
    const std::string odd_store = std::to_string(kHalf + 1);
    const std::string moved = "1 0 3 1 10 7 2 0";
    const std::string loaded = odd_store + " 1 3 3 10 7 2 0";
    const Frame frames[] = {
        {1, 0, ""},
        {2, 2 * kSlotRecords + 1, moved.c_str()},
        {3, 3 * kSlotRecords + 1, loaded.c_str()},
        {3, 0, ""},
    };
    for (u32 f = 0; f < std::size(frames); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f + 1));
        motion.OnFrameStart();
        Fill(palette, 96, frames[f].value);
        const u64 still = motion.history.stats.still;
        const u32 param = rasterizer.ObjectMotionParam(vs, false, 0, 10, 7);
        EXPECT_EQ(param, frames[f].param);
        if (param != 0) {
            EXPECT_EQ(Words(RecordAt(param)), frames[f].words);
        } else {
            EXPECT_EQ(motion.history.stats.still, still + 1);
        }
    }
}

// Which draws the gate lets through: each row a draw of its own, drawn in
// two frames with its constants changed or not in between.
TEST_F(ObjectMotionGate, OnlyChangedPalettesAndWholeSkeletonsMove) {
    struct Row {
        const char* name;
        u32 records; // of `stride` bytes
        u32 stride;
        bool changed;
        bool motion_draw;
        u64 geometry;
        bool unmapped;
        bool first;  // a record in the first frame
        bool second; // a record in the second frame
    };
    const Row rows[] = {
        {"96-byte palette changed", 6, 16, true, true, 1, false, false, true},
        {"96-byte palette unchanged", 6, 16, false, true, 1, false, false, false},
        {"480-byte palette changed", 30, 16, true, true, 1, false, false, true},
        {"640-byte skeleton unchanged", 40, 16, false, true, 1, false, true, true},
        {"864-byte block changed", 54, 16, true, true, 1, false, false, false},
        {"112 bytes (not whole matrices) changed", 7, 16, true, true, 1, false, false, false},
        {"96 bytes of 12-byte records changed", 8, 12, true, true, 1, false, false, false},
        {"unmapped palette", 6, 16, true, true, 1, true, false, false},
        {"no motion vectors (not a G-buffer pass)", 6, 16, true, false, 1, false, false, false},
        {"no vertex buffers", 6, 16, true, true, 0, false, false, false},
    };
    for (u32 frame = 0; frame < 2; ++frame) {
        motion.OnFrameStart();
        for (u32 i = 0; i < std::size(rows); ++i) {
            const Row& row = rows[i];
            SCOPED_TRACE(std::string{row.name} + (frame == 0 ? ", first frame" : ", second frame"));
            const VAddr constants = row.unmapped ? kUnmapped : kOrigin + 0x1000 + i * 0x400;
            const u32 bytes = row.records * row.stride;
            if (!row.unmapped && (frame == 0 || row.changed)) {
                Fill(constants, bytes, frame * 1000);
            }
            rasterizer.motion_draw = row.motion_draw;
            rasterizer.motion_geometry = row.geometry;
            const Shader::Info vs = Stage(0x7000 + i, constants, row.records, row.stride);
            const u32 param = rasterizer.ObjectMotionParam(vs, false, 0, 0, 0);
            EXPECT_EQ(param != 0, frame == 0 ? row.first : row.second);
        }
    }
}

// An indexed draw's record covers the vertices its indices reach from the
// base vertex, found by one scan that later frames reuse; index data outside
// mapped memory is not read and the draw gets no record.
TEST_F(ObjectMotionGate, IndexedDrawsTakeTheirVertexRangeFromTheIndices) {
    const VAddr palette = kOrigin + 0x100;
    const std::array<u16, 6> indices{0xAAAA, 0xBBBB, 5, 0xFFFF, 9, 7};
    std::memcpy(reinterpret_cast<void*>(kIndices), indices.data(), sizeof(indices));
    rasterizer.motion_draw = true;
    rasterizer.motion_geometry = 0x6E0;
    regs.index_buffer_type = 0; // 16-bit
    regs.num_indices = 4;
    struct Row {
        const char* name;
        VAddr address;
        bool restart;
        const char* words; // of the second frame's record; empty: no record
    };
    // Indices from the third: 5, 0xFFFF, 9, 7 at base vertex 100; the second
    // draw's positions follow the first's five.
    const Row rows[] = {
        {"restart on", kIndices, true, "1 0 5 1 105 0 1 0"},
        {"restart off", kIndices, false, "6 0 65531 1 105 0 1 0"},
        {"unmapped", kUnmapped, true, ""},
    };
    const u64 invalid = motion.history.stats.invalid;
    for (u32 frame = 1; frame <= 3; ++frame) {
        motion.OnFrameStart();
        Fill(palette, 96, frame);
        for (u32 i = 0; i < std::size(rows); ++i) {
            const Row& row = rows[i];
            SCOPED_TRACE(std::string{row.name} + ", frame " + std::to_string(frame));
            regs.index_base_address.base_addr_lo = static_cast<u32>(row.address);
            regs.index_base_address.base_addr_hi = static_cast<u32>(row.address >> 32);
            regs.enable_primitive_restart = row.restart ? 1 : 0;
            const Shader::Info vs = Stage(0x9000 + i, palette, 6);
            const u32 param = rasterizer.ObjectMotionParam(vs, true, 2, 100, 0);
            EXPECT_EQ(param != 0, frame > 1 && row.words[0] != '\0');
            if (frame == 2 && param != 0) {
                EXPECT_EQ(Words(RecordAt(param)), row.words);
            }
        }
    }
    // Two index buffers scanned in frame 2 and reused in frame 3; the
    // unmapped one is never read and its draw counts invalid each time.
    EXPECT_EQ(motion.index_ranges.stats.scans, 2u);
    EXPECT_EQ(motion.index_ranges.stats.hits, 2u);
    EXPECT_EQ(motion.history.stats.invalid, invalid + 2);
}

} // namespace
