// A draw's vertex and index buffers on lavapipe: V# ranges merged before the
// buffer-cache lookup, empty V#s bound as null buffers, the index range from
// the registers and its clamp to mapped memory, and both emission forms
// recorded validation-clean.

#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture_session.h"
#include "guest_pages.h"
#include "rasterizer_parts.h"

namespace {

// The tests skip the command stream and call the rasterizer's own steps: V#s or index registers go
// in, a resolve call fills vertex_binds or index_bind, and an emit call records what was resolved.
// Resolve has to run before emit, which works from those binds. All tests share one mapped guest
// range at kOrigin. Teardown fails a test on any validation message, so an emit counts as checked
// even where no assertion follows it.
constexpr VAddr kOrigin = GuestPages::kBase + (5ULL << 30);
constexpr u64 kMapped = 64 * GuestPages::kPage;

// The size in bytes is stride * num_records, but with stride 0 num_records is itself the byte
// count: (16, 8) spans 128 bytes and (0, 32) spans 32. Fields not set here stay zero.
AmdGpu::Buffer Vsharp(VAddr address, u32 stride, u32 num_records) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = stride;
    sharp.num_records = num_records;
    return sharp;
}

class VertexBuffers : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    VertexBuffers() {
        GuestPages::Map(kOrigin, kMapped);
        rasterizer.MapMemory(kOrigin, kMapped);
    }
    ~VertexBuffers() override {
        // Work still recorded may read the guest range, so it has to complete before the unmap;
        // messages raised by submitting it are then also there to be taken below.
        scheduler.Finish();
        rasterizer.UnmapMemory(kOrigin, kMapped);
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }
    // A reference, not a copy: what a test writes here is what ResolveIndexBuffer reads.
    AmdGpu::Regs& regs = liverpool.regs;
};

TEST_F(VertexBuffers, OverlappingAndTouchingRangesMergeAndEmptySharpsBindNull) {
    // Out of address order: the second and third touch the first; the last stands apart.
    const std::array<AmdGpu::Buffer, 5> sharps{
        Vsharp(kOrigin + 0x1100, 16, 8),  // [0x1100, 0x1180)
        Vsharp(kOrigin + 0x1000, 16, 16), // [0x1000, 0x1100)
        Vsharp(0, 12, 4),                 // no address: null, keeps its stride
        Vsharp(kOrigin + 0x1040, 0, 32),  // stride 0: 32 bytes inside the first range
        Vsharp(kOrigin + 0x8000, 32, 2),
    };
    rasterizer.ResolveVertexSharps(sharps, nullptr);
    const auto& binds = rasterizer.vertex_binds;
    ASSERT_EQ(binds.num_buffers, 5u);
    // The null V# keeps its slot, so the later V#s stay at their own indices; its size is still
    // worked out, 12 * 4 = 48.
    EXPECT_FALSE(binds.host_buffers[2]);
    EXPECT_EQ(binds.host_offsets[2], 0u);
    EXPECT_EQ(binds.host_strides[2], 12u);
    EXPECT_EQ(binds.host_sizes[2], 48u);
    // One lookup for [0x1000, 0x1180): offsets keep the guest distances.
    EXPECT_EQ(binds.host_buffers[0], binds.host_buffers[1]);
    EXPECT_EQ(binds.host_buffers[3], binds.host_buffers[1]);
    EXPECT_EQ(binds.host_offsets[0], binds.host_offsets[1] + 0x100);
    EXPECT_EQ(binds.host_offsets[3], binds.host_offsets[1] + 0x40);
    EXPECT_EQ(binds.host_sizes[0], 0x80u);
    EXPECT_EQ(binds.host_sizes[3], 32u);
    EXPECT_EQ(binds.host_strides[3], 0u);
    // It starts 0x6E80 bytes past the merged range's end, so it is no part of that merge. Only a
    // bound handle is required here, not one that differs from the others.
    EXPECT_TRUE(binds.host_buffers[4]);
    EXPECT_EQ(binds.host_sizes[4], 64u);
}

// While a capture records, a G-buffer draw lists each V# it binds in the
// pass's note; other draws add nothing.
TEST_F(VertexBuffers, CapturedGBufferDrawsListTheirVertexSharps) {
    RasterizerTest::CaptureSession capture{0x7F10'0000'0000};
    ASSERT_TRUE(capture.Created());
    const std::array<AmdGpu::Buffer, 2> sharps{Vsharp(kOrigin + 0x1000, 16, 8),
                                               Vsharp(0, 12, 4)};
    Vulkan::FrameCapture::Draw(1, 2, 3, 1);
    // The same V#s are resolved first with the flag off and then with it on, so only the second
    // call may add lines to the report.
    rasterizer.gbuffer_draw = false;
    rasterizer.ResolveVertexSharps(sharps, nullptr);
    rasterizer.gbuffer_draw = true;
    rasterizer.ResolveVertexSharps(sharps, nullptr);
    rasterizer.gbuffer_draw = false;
    const std::string report = capture.Finish();
    const std::string listed = fmt::format("\n  gb vb at {:#x} size 128 stride 16"
                                           "\n  gb vb at 0 size 48 stride 12",
                                           kOrigin + 0x1000);
    const size_t at = report.find(listed);
    ASSERT_NE(at, std::string::npos) << report;
    // Searching on from the end of the match catches a second listing, which the draw outside the
    // G-buffer would have caused.
    EXPECT_EQ(report.find("gb vb", at + listed.size()), std::string::npos) << report;
}

TEST_F(VertexBuffers, IndexRangeStartsAtTheOffsetAndUnmappedIndicesDropTheDraw) {
    struct Row {
        const char* name;
        VAddr base;
        u32 type;
        u32 num_indices;
        u32 index_offset;
        bool drawn;
        vk::IndexType index_type;
    };
    // The third row starts 64 bytes before the end of the mapping, so only 32 of its 300 16-bit
    // indices are mapped, yet the draw is kept. The last row lies outside the mapping; its
    // index_type is not checked.
    const Row rows[] = {
        {"32-bit, offset 10", kOrigin + 0x2000, 1, 300, 10, true, vk::IndexType::eUint32},
        {"16-bit", kOrigin + 0x2000, 0, 300, 0, true, vk::IndexType::eUint16},
        {"runs past the mapping", kOrigin + kMapped - 64, 0, 300, 0, true,
         vk::IndexType::eUint16},
        {"nothing mapped", kOrigin + (1ULL << 30), 1, 3, 0, false, vk::IndexType::eUint16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        regs.index_base_address.base_addr_lo = static_cast<u32>(row.base);
        regs.index_base_address.base_addr_hi = static_cast<u32>(row.base >> 32);
        regs.index_buffer_type = row.type;
        regs.num_indices = row.num_indices;
        // Cleared so that a bind left by the previous row can't satisfy the checks below.
        rasterizer.index_bind = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(rasterizer.ResolveIndexBuffer(row.index_offset), row.drawn);
        const std::string log = testing::internal::GetCapturedStderr();
        if (!row.drawn) {
            char address[32];
            std::snprintf(address, sizeof(address), "%#llx",
                          static_cast<unsigned long long>(row.base));
            EXPECT_NE(log.find(std::string{"Index buffer at "} + address), std::string::npos)
                << log;
            continue;
        }
        EXPECT_EQ(rasterizer.index_bind.type, row.index_type);
        ASSERT_TRUE(rasterizer.index_bind.handle);
        rasterizer.EmitIndexBuffer();
    }
    // 300 indices of 4 bytes from base + 40: a small read is a stream-buffer snapshot,
    // which holds exactly those guest words.
    auto* words = reinterpret_cast<u32*>(kOrigin + 0x2000);
    // The draw reads words 10 to 309, so 320 cover it. Each value is distinct, which makes a wrong
    // offset show up. They are written before the resolve because that is when the snapshot is
    // taken.
    for (u32 i = 0; i < 320; ++i) {
        words[i] = 1000 + i;
    }
    regs.index_base_address.base_addr_lo = static_cast<u32>(kOrigin + 0x2000);
    regs.index_base_address.base_addr_hi = static_cast<u32>((kOrigin + 0x2000) >> 32);
    regs.index_buffer_type = 1;
    regs.num_indices = 300;
    ASSERT_TRUE(rasterizer.ResolveIndexBuffer(10));
    const auto& stream = rasterizer.GetBufferCache().stream_buffer;
    // The bind's offset is only meaningful within the stream buffer's mapping if this is the
    // buffer that was bound.
    ASSERT_EQ(rasterizer.index_bind.handle, stream.Handle());
    const u8* bound = stream.mapped_data.data() + rasterizer.index_bind.offset;
    // 300 * 4 = 1200 bytes, starting at the value 1010 and ending at 1309.
    EXPECT_EQ(std::memcmp(bound, words + 10, 1200), 0);
}

TEST_F(VertexBuffers, BothEmissionFormsRecordValidationClean) {
    const std::array<AmdGpu::Buffer, 2> sharps{Vsharp(kOrigin, 16, 4), Vsharp(0, 8, 4)};
    rasterizer.ResolveVertexSharps(sharps, nullptr);
    auto& binds = rasterizer.vertex_binds;
    // One per-vertex binding of 16 bytes, filled exactly by the four-float attribute below. The
    // null V# in slot 1 is bound without a description.
    binds.bindings.push_back({0, 16, vk::VertexInputRate::eVertex, 1});
    binds.attributes.push_back({0, 0, vk::Format::eR32G32B32A32Sfloat, 0});
    for (const bool dynamic_input : {true, false}) {
        SCOPED_TRACE(dynamic_input);
        // Without the device feature only the second form can be recorded, so the loop goes on to
        // it instead of skipping the test.
        if (dynamic_input && !instance.IsVertexInputDynamicState()) {
            continue;
        }
        rasterizer.dynamic_vertex_input = dynamic_input;
        rasterizer.EmitVertexBuffers();
        scheduler.Finish();
    }
}

// The vertex input the emit recorded is kept for the command buffer: the same
// input is not recorded again until the next command buffer.
TEST_F(VertexBuffers, UnchangedVertexInputIsRecordedOncePerCommandBuffer) {
    if (!instance.IsVertexInputDynamicState()) {
        GTEST_SKIP() << "no dynamic vertex input";
    }
    const std::array<AmdGpu::Buffer, 1> sharps{Vsharp(kOrigin, 16, 4)};
    rasterizer.ResolveVertexSharps(sharps, nullptr);
    auto& binds = rasterizer.vertex_binds;
    binds.bindings.push_back({0, 16, vk::VertexInputRate::eVertex, 1});
    binds.attributes.push_back({0, 0, vk::Format::eR32G32B32A32Sfloat, 0});
    rasterizer.dynamic_vertex_input = true;
    // Asks whether this input would still need recording. Taking it marks it as recorded, so the
    // question is put to a copy and the scheduler's own state stays as the emit left it.
    const auto taken = [&] {
        Vulkan::DynamicState copy = scheduler.GetDynamicState();
        return copy.TakeVertexInput({binds.bindings.data(), binds.bindings.size()},
                                    {binds.attributes.data(), binds.attributes.size()});
    };
    scheduler.EnterDirectMode();
    rasterizer.EmitVertexBuffers();
    EXPECT_FALSE(taken());
    rasterizer.EmitVertexBuffers();
    EXPECT_FALSE(taken());
    // Finishing ends the command buffer and the state kept for it, so the same input counts as new
    // again.
    scheduler.Finish();
    EXPECT_TRUE(taken());
}

} // namespace
