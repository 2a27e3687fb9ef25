// A draw's buffers as push descriptors on lavapipe: guest V#s through the
// buffer cache (null, clamped, realigned), the host-made buffers in the
// stream buffer, one numbering over the stages, the compute dispatches
// carried out with transfers instead, and the bound buffers and images in an
// active frame capture.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "buffer_sharp.h"
#include "camera_block.h"
#include "capture_session.h"
#include "guest_pages.h"
#include "rasterizer_parts.h"
#include "shader_recompiler/info.h"
#include "texture_sharp.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer_bind_trace.h"
#include "video_core/texture_cache/image_info.h"

namespace {

using RasterizerTest::GuestBuffer;

using Shader::BufferType;
using Shader::SwStage;

// Base of this fixture's guest range. The row at 1 GiB past it counts on nothing being mapped
// there, so a new mapping must stay clear of that address.
constexpr VAddr kOrigin = GuestPages::kBase + (4ULL << 30);
constexpr u64 kMapped = 64 * GuestPages::kPage;

// Sets the type alone. The rasterizer makes the contents of these buffers itself, so there is no
// guest address, stride or record count to give.
Shader::BufferResource HostBuffer(BufferType type) {
    Shader::BufferResource resource{};
    resource.buffer_type = type;
    return resource;
}

// Gives each test a mapped and filled guest range, a compute program for the rasterizer to read,
// and a check at the end that the validation layers had nothing to report.
class BindBuffers : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    BindBuffers() {
        GuestPages::Map(kOrigin, kMapped);
        // Each dword holds its own index, so offset 0x300 holds 0xC0. The range has to be mapped
        // first, because guest addresses are written here as plain host pointers.
        for (u64 i = 0; i < kMapped / 4; ++i) {
            reinterpret_cast<u32*>(kOrigin)[i] = static_cast<u32>(i);
        }
        rasterizer.MapMemory(kOrigin, kMapped);
        // A static pointer to a member of this fixture. The destructor clears it, or it would
        // dangle into the next test.
        Vulkan::Rasterizer::stage_cs = &cs;
    }
    ~BindBuffers() override {
        Vulkan::Rasterizer::stage_cs = nullptr;
        // Waits for the GPU before the range is unmapped, since submitted work may still use
        // buffers that cover it.
        scheduler.Finish();
        rasterizer.UnmapMemory(kOrigin, kMapped);
        // Every test of the fixture ends here, so a validation message fails it even when its own
        // expectations held.
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Binds the given stages as one draw or dispatch and hands back the result of BindStages. A
    // false result from a compute bind means the dispatch was already carried out with transfers.
    bool Bind(std::initializer_list<std::pair<SwStage, const Shader::Info*>> stages,
              bool is_compute = false) {
        std::array<const Shader::Info*, 6> list{};
        for (const auto& [stage, info] : stages) {
            // The slot comes from the stage's enum value, so the order in the braces has no
            // effect; stages not listed stay null.
            list[static_cast<size_t>(stage)] = info;
        }
        return rasterizer.BindStages(list, is_compute);
    }

    // The bytes the stream buffer holds for a descriptor into it.
    std::vector<u8> StreamBytes(const vk::DescriptorBufferInfo& info) {
        // Reads through the stream buffer's host mapping. The descriptor needs a real byte count
        // as its range: a null descriptor carries VK_WHOLE_SIZE, which would run far past the
        // mapping.
        const auto& stream = rasterizer.GetBufferCache().stream_buffer;
        EXPECT_EQ(info.buffer, stream.Handle());
        const u8* begin = stream.mapped_data.data() + info.offset;
        return {begin, begin + info.range};
    }

    AmdGpu::ComputeProgram cs{};
    // A reference to the register file itself, so what a test writes here is what the next bind
    // reads.
    AmdGpu::Regs& regs = liverpool.regs;
};

TEST_F(BindBuffers, GuestBuffersAreNullClampedOrRealignedToTheDeviceAlignment) {
    const u64 alignment = instance.StorageMinAlignment();
    // With a smaller alignment an offset of 4 would need no adjustment and the first row would
    // prove nothing. The rows also need 0x100 and 0x200 to be multiples of it, which holds because
    // Vulkan caps this limit at 256.
    ASSERT_GE(alignment, 8u);
    struct Row {
        const char* name;
        VAddr address;
        u32 stride;
        u32 num_records;
        // Expects a null descriptor, and in that case size and adjust are not compared.
        bool null;
        // Bytes bound after clamping, without the adjustment.
        u64 size;
        // How far the buffer's offset lies past the last aligned offset, in bytes.
        u32 adjust;
        bool logs_clamp;
        bool written = false;
    };
    // Sizes are stride times records. The row past the mapping asks for 4 * 64 = 256 bytes with 64
    // left, so it is clamped to 64. The unmapped row also asks for 256, is clamped to nothing and
    // binds null. Address 0 and zero records bind null without a clamp message.
    const Row rows[] = {
        // Written: bound in place in its arena, where the guest address keeps its alignment
        // (a small read is a stream copy at an aligned offset).
        {"offset 4 past the alignment", kOrigin + 0x104, 16, 4, false, 64, 4, false, true},
        {"stride 0 reads as 1", kOrigin + 0x200, 0, 64, false, 64, 0, false},
        {"address 0", 0, 16, 4, true, 0, 0, false},
        {"no records", kOrigin, 16, 0, true, 0, 0, false},
        {"runs past the mapping", kOrigin + kMapped - 64, 4, 64, false, 64, 0, true},
        {"nothing mapped", kOrigin + (1ULL << 30), 4, 64, true, 0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Shader::Info info{};
        info.pgm_hash = 0xABCD;
        info.buffers.push_back(GuestBuffer(row.address, row.stride, row.num_records, row.written));
        testing::internal::CaptureStderr();
        ASSERT_TRUE(Bind({{SwStage::Fragment, &info}}));
        const std::string log = testing::internal::GetCapturedStderr();
        // Both clamped rows ask for 256 bytes, so one search text serves the whole table; the
        // other rows ask for 64 or none.
        EXPECT_EQ(log.find("Clamped size from 256 to") != std::string::npos, row.logs_clamp)
            << log;

        // A null buffer still takes its descriptor write, so the bindings after it would keep
        // their numbers.
        ASSERT_EQ(rasterizer.set_write_index, 1u);
        const vk::WriteDescriptorSet& write = rasterizer.set_writes[0];
        EXPECT_EQ(write.dstBinding, 0u);
        EXPECT_EQ(write.descriptorType, vk::DescriptorType::eStorageBuffer);
        EXPECT_EQ(write.pBufferInfo, &rasterizer.buffer_infos[0]);
        const vk::DescriptorBufferInfo& desc = rasterizer.buffer_infos[0];
        if (row.null) {
            EXPECT_FALSE(desc.buffer);
            // Vulkan requires VK_WHOLE_SIZE as the range of a null buffer descriptor.
            EXPECT_EQ(desc.range, VK_WHOLE_SIZE);
            // The row before may have bound a buffer, so this also shows that the list starts
            // afresh at each bind.
            EXPECT_TRUE(rasterizer.bound_buffers.empty());
            continue;
        }
        ASSERT_EQ(rasterizer.bound_buffers.size(), 1u);
        const auto& bound = rasterizer.bound_buffers[0];
        EXPECT_EQ(bound.size, row.size);
        EXPECT_EQ(desc.buffer, bound.buffer->Handle());
        EXPECT_EQ(bound.offset % alignment, row.adjust);
        // The descriptor starts at the aligned offset below the data and grows by the same amount.
        // In the first row it begins 4 bytes early and spans 64 + 4 = 68 bytes, and the push data
        // carries the 4 so that the shader can skip them.
        EXPECT_EQ(desc.offset, bound.offset - row.adjust);
        EXPECT_EQ(desc.offset % alignment, 0u);
        EXPECT_EQ(desc.range, row.size + row.adjust);
        EXPECT_EQ(rasterizer.push_data.buf_offsets[0], row.adjust);
    }
}

TEST_F(BindBuffers, StagesShareOneNumberingAndHostBuffersLandInTheStreamBuffer) {
    std::array<u32, 16> ps_user_data{};
    ps_user_data[2] = 0x22;
    ps_user_data[5] = 0x55;
    std::array<u32, 16> vs_user_data{};
    vs_user_data[0] = 0x100;

    Shader::Info ps{};
    ps.user_data = ps_user_data;
    // Selects user data registers 2 and 5. The selected registers are packed without gaps, so they
    // arrive as ud_regs 0 and 1, and the vertex stage's register 0 follows as ud_regs 2.
    ps.ud_mask.mask = (1u << 2) | (1u << 5);
    ps.buffers.push_back(HostBuffer(BufferType::ClipPlanes));
    ps.buffers.push_back(HostBuffer(BufferType::Flatbuf));
    ps.flattened_ud_buf = {7, 8, 9};
    Shader::Info vs{};
    vs.user_data = vs_user_data;
    vs.ud_mask.mask = 1;
    // With the fragment stage numbered first, the clip planes and the flat buffer take bindings 0
    // and 1, this guest buffer 2 and the GDS buffer 3.
    vs.buffers.push_back(GuestBuffer(kOrigin + 0x300, 4, 8));
    vs.buffers.push_back(HostBuffer(BufferType::GdsBuffer));

    regs.viewport_control = 0b0101; // X and Y scale only
    regs.viewports[0].xscale = 2.0f;
    // The offset's enable bit is clear, so this 5 must not show: the push data is expected to hold
    // 0.
    regs.viewports[0].xoffset = 5.0f;
    regs.viewports[0].yscale = -3.0f;
    // The planes differ in their first and last component, plane 3 being {3, 2, 3, 7}, so planes
    // copied in the wrong order would fail the comparison.
    for (u32 plane = 0; plane < 6; ++plane) {
        regs.clip_user_data[plane] = {1.0f * plane, 2.0f, 3.0f, 4.0f + plane};
    }

    // First no plane is enabled, then plane 3 alone.
    for (const u32 clip_enables : {0u, 0b001000u}) {
        SCOPED_TRACE(clip_enables);
        regs.clipper_control = clip_enables | 0x40; // bit 6 is no plane
        ASSERT_TRUE(Bind({{SwStage::Vertex, &vs}, {SwStage::Fragment, &ps}}));
        EXPECT_EQ(rasterizer.push_data.xscale, 2.0f);
        EXPECT_EQ(rasterizer.push_data.xoffset, 0.0f);
        EXPECT_EQ(rasterizer.push_data.yscale, -3.0f);
        EXPECT_EQ(rasterizer.push_data.yoffset, 0.0f);
        // Fragment first: its user data, then the vertex stage's.
        EXPECT_EQ(rasterizer.push_data.ud_regs[0], 0x22u);
        EXPECT_EQ(rasterizer.push_data.ud_regs[1], 0x55u);
        EXPECT_EQ(rasterizer.push_data.ud_regs[2], 0x100u);
        ASSERT_EQ(rasterizer.set_write_index, 4u);
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(rasterizer.set_writes[i].dstBinding, i);
            EXPECT_EQ(rasterizer.set_writes[i].pBufferInfo, &rasterizer.buffer_infos[i]);
        }
        if (clip_enables == 0) {
            // Without an enabled plane the binding stays in place but is null, and the bindings
            // behind it do not move.
            EXPECT_FALSE(rasterizer.buffer_infos[0].buffer);
        } else {
            // One enabled plane is enough to upload all six: 6 planes of 4 floats make 96 bytes.
            ASSERT_EQ(rasterizer.buffer_infos[0].range, 96u);
            const std::vector<u8> planes = StreamBytes(rasterizer.buffer_infos[0]);
            EXPECT_EQ(std::memcmp(planes.data(), regs.clip_user_data.data(), 96), 0);
        }
        const std::vector<u8> flat = StreamBytes(rasterizer.buffer_infos[1]);
        ASSERT_EQ(flat.size(), 12u);
        EXPECT_EQ(std::memcmp(flat.data(), ps.flattened_ud_buf.data(), 12), 0);
        // The GDS binding names the cache's own buffer rather than a copy in the stream buffer.
        EXPECT_EQ(rasterizer.buffer_infos[3].buffer,
                  rasterizer.GetBufferCache().GdsBuffer().Handle());
        // Of the four bindings, the guest buffer alone is listed as bound, with its 4 * 8 = 32
        // bytes.
        ASSERT_EQ(rasterizer.bound_buffers.size(), 1u);
        EXPECT_EQ(rasterizer.bound_buffers[0].size, 32u);
    }
}

TEST_F(BindBuffers, SharedMemorySpansEveryGroupsLdsZeroed) {
    Shader::Info info{};
    info.buffers.push_back(HostBuffer(BufferType::SharedMemory));
    // 2 * 3 * 1 = 6 groups at 512 bytes each give one range of 3072 bytes.
    cs.dim_x = 2;
    cs.dim_y = 3;
    cs.dim_z = 1;
    cs.settings.lds_dwords = 1; // 512 bytes per group
    ASSERT_TRUE(Bind({{SwStage::Compute, &info}}, true));
    EXPECT_TRUE(rasterizer.pipeline_is_compute);
    const std::vector<u8> bytes = StreamBytes(rasterizer.buffer_infos[0]);
    ASSERT_EQ(bytes.size(), 6u * 512);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 6 * 512);
}

// A 64 x 64 linear T# at address: 8_8_8_8 colour, or 32-bit depth.
AmdGpu::Image LinearTsharp(VAddr address, bool depth) {
    AmdGpu::Image sharp{};
    // The field counts units of 256 bytes, so the address must be a multiple of 256 or its low
    // bits are lost.
    sharp.base_address = address >> 8;
    // Width, height and pitch are stored minus one: 63 stands for 64 texels.
    sharp.width = 63;
    sharp.height = 63;
    sharp.pitch = 63;
    sharp.data_format = static_cast<u64>(depth ? AmdGpu::DataFormat::Format32
                                               : AmdGpu::DataFormat::Format8_8_8_8);
    sharp.num_format = static_cast<u64>(depth ? AmdGpu::NumberFormat::Float
                                              : AmdGpu::NumberFormat::Unorm);
    sharp.tiling_index = static_cast<u64>(AmdGpu::TileMode::DisplayLinearAligned);
    sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    return sharp;
}

TEST_F(BindBuffers, ImageClearDispatchClearsAColourImageButRecordsOverDepth) {
    // Read as floats, these are a tiny positive number, a huge positive one and two negative ones.
    // Clamped to 0..1 they become 0, 1, 0 and 0, so a cleared texel reads 0, 255, 0, 0.
    constexpr u32 kValue[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
    const VAddr value_address = kOrigin + 0x100;
    std::memcpy(reinterpret_cast<void*>(value_address), kValue, sizeof(kValue));
    VideoCore::Buffer download{instance, 0, 64 * 64 * 4, VideoCore::MemoryType::HostCached};
    auto& cache = rasterizer.GetTextureCache();
    for (const bool depth : {false, true}) {
        SCOPED_TRACE(depth ? "depth" : "colour");
        // The two images are 16 KiB each and 64 KiB apart, so the depth round does not overlap the
        // colour image still in the cache.
        const VAddr image_address = kOrigin + (depth ? 0x20000 : 0x10000);
        Shader::ImageResource resource{};
        resource.is_depth = depth;
        VideoCore::TextureCache::ImageDesc desc{LinearTsharp(image_address, depth), resource};
        // The image must be in the cache before the dispatch is bound, since the clear acts on a
        // cached image that the written buffer covers.
        const VideoCore::ImageId id = cache.FindImage(desc);
        VideoCore::Image& image = cache.GetImage(id);
        const u32 size = image.info.guest_size;
        ASSERT_EQ(size, 64u * 64 * 4);

        Shader::Info info{};
        // The clear value: four records of 4 bytes, the 16 bytes of kValue.
        info.buffers.push_back(GuestBuffer(value_address, 4, 4));
        // Format32 elements: 4 bytes, 128 per group.
        info.buffers.push_back(GuestBuffer(image_address, 4, size / 4, true, true, 4));
        cs.num_thread_x.full = 64;
        // 16384 bytes at 128 elements of 4 bytes per group make 32 groups, which cover the image
        // exactly.
        cs.dim_x = size / (4 * 128);
        const bool recorded = Bind({{SwStage::Compute, &info}}, true);
        // False for colour: the clear has replaced the dispatch. True for depth: the dispatch is
        // still to be recorded, so there is no result to read back.
        EXPECT_EQ(recorded, depth);
        if (depth) {
            continue;
        }
        const vk::BufferImageCopy region{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         {0, 0, 0}, {64, 64, 1}};
        runtime.DownloadImage(&image, &download, std::span{&region, 1});
        runtime.FlushBarriers();
        // The copy must have completed before the mapped bytes are read.
        scheduler.Finish();
        const u8* texels = download.mapped_data.data();
        // 8-bit unsigned normalised: each channel saturates from its 32-bit float bits.
        for (u32 texel : {0u, 4095u}) {
            for (u32 c = 0; c < 4; ++c) {
                float channel;
                std::memcpy(&channel, &kValue[c], 4);
                const float clamped = std::clamp(channel, 0.0f, 1.0f);
                EXPECT_EQ(texels[texel * 4 + c], static_cast<u8>(clamped * 255.0f + 0.5f))
                    << texel << " " << c;
            }
        }
    }
}

TEST(ShaderBindingTrace, TracesTheListedProgramsAndReportsEveryPeriod) {
    using Clock = Vulkan::ShaderBindingTrace::Clock;
    // Time is passed in by the caller, so the test steps through the periods without sleeping.
    const Clock::time_point start{};
    EXPECT_FALSE(Vulkan::ShaderBindingTrace(nullptr, start).Enabled());

    // The list is hexadecimal without a prefix, separated by commas.
    Vulkan::ShaderBindingTrace one{"a1b2", start};
    EXPECT_TRUE(one.Traces(0xa1b2));
    EXPECT_FALSE(one.Traces(0xc3));

    Vulkan::ShaderBindingTrace two{"a1b2,c3", start};
    EXPECT_TRUE(two.Traces(0xa1b2));
    EXPECT_TRUE(two.Traces(0xc3));
    EXPECT_FALSE(two.Traces(0xd4));

    two.Note(0xc3, 0x2000, 0x40, true, "VRAM");
    two.Note(0xa1b2, 0x1000, 0x10, false, "in place");
    // An identical binding raises the count of its entry, reported as x2, instead of adding a
    // line.
    two.Note(0xa1b2, 0x1000, 0x10, false, "in place");
    // Four seconds is short of the five-second period: nothing is reported and the notes are kept
    // for the next call.
    EXPECT_EQ(two.Report(start + std::chrono::seconds{4}, false), "");
    // In key order: program hash first.
    EXPECT_EQ(two.Report(start + std::chrono::seconds{5}, true),
              "Shader 00000000000000c3 binds 0x2000+0x40 written, VRAM, x1 (uses_dma 1)\n"
              "Shader 000000000000a1b2 binds 0x1000+0x10 read, in place, x2 (uses_dma 1)\n");
    // Emptied: the next period starts from nothing.
    EXPECT_EQ(two.Report(start + std::chrono::seconds{11}, false), "");
}

// A G-buffer draw hands each constant block of the camera's 864 bytes it
// binds to the camera detection; a block of another size, or the same block
// bound by another draw, does not reach it.
TEST_F(BindBuffers, AGBufferDrawsCameraBlockReachesTheCameraDetection) {
    const auto block = MotionTest::CameraBlock();
    static_assert(sizeof(block) == Vulkan::CameraDetection::kBlockBytes);
    Vulkan::CameraMotion& camera = rasterizer.GetCameraMotion();
    struct Row {
        const char* name;
        bool gbuffer;
        u32 records; // of 16 bytes
        bool found;
    };
    const Row rows[] = {
        {"864 bytes in a G-buffer draw", true, 54, true},
        {"880 bytes in a G-buffer draw", true, 55, false},
        {"864 bytes in another draw", false, 54, false},
    };
    for (u32 i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // Pages the buffer cache has not tracked yet, written before binding.
        const VAddr address = kOrigin + (16 + 4 * i) * GuestPages::kPage;
        std::memcpy(reinterpret_cast<void*>(address), block.data(), sizeof(block));
        // Cleared for each row, or the first row's detection would carry over into the two that
        // expect none.
        camera.pass_has_camera = false;
        rasterizer.gbuffer_draw = row.gbuffer;
        Shader::Info info{};
        info.pgm_hash = 0x6B0F;
        // 54 records of 16 bytes are the 864 of a camera block, and 55 make 880.
        info.buffers.push_back(GuestBuffer(address, 16, row.records));
        ASSERT_TRUE(Bind({{SwStage::Vertex, &info}}));
        EXPECT_EQ(camera.pass_has_camera, row.found);
    }
    rasterizer.gbuffer_draw = false;
}

// While a capture records, each bound guest buffer reports its contents, a
// G-buffer draw's vertex-stage buffer adds its first floats to the pass's
// note, and each sampled image is listed; a bind outside a capture reports
// nothing.
TEST_F(BindBuffers, AnActiveFrameCaptureGetsTheBoundBuffersAndImages) {
    namespace FrameCapture = Vulkan::FrameCapture;
    // The first 16 of the buffer's 64 bytes. The pass's note prints just these four floats, the
    // last one as 1e+06.
    const float head[] = {1.5f, -2.0f, 0.25f, 1e6f};
    std::memcpy(reinterpret_cast<void*>(kOrigin + 0x100), head, sizeof(head));

    Shader::Info vs{};
    vs.sw_stage = SwStage::Vertex;
    // Wider than 32 bits on purpose: the pass's note shows the low half, abcd5678, while the
    // buffer line shows all 16 digits.
    vs.pgm_hash = 0x1234ABCD5678;
    vs.buffers.push_back(GuestBuffer(kOrigin + 0x100, 16, 4));
    Shader::Info ps{};
    ps.pgm_hash = 0x99;
    ps.buffers.push_back(GuestBuffer(kOrigin + 0x400, 4, 8));
    ps.images.push_back(RasterizerTest::Texture(kOrigin + 0x8000));
    rasterizer.gbuffer_draw = true;

    RasterizerTest::CaptureSession capture{0x7F00'0000'0000};
    ASSERT_TRUE(capture.Created());
    FrameCapture::state.store(FrameCapture::Idle);
    // Bound while idle. Had this bind been reported too, the counts below would come to 2 instead
    // of 1.
    ASSERT_TRUE(Bind({{SwStage::Vertex, &vs}, {SwStage::Fragment, &ps}}));
    FrameCapture::state.store(FrameCapture::Recording);
    FrameCapture::Draw(vs.pgm_hash, ps.pgm_hash, 3, 1);
    ASSERT_TRUE(Bind({{SwStage::Vertex, &vs}, {SwStage::Fragment, &ps}}));
    FrameCapture::Draw(vs.pgm_hash, ps.pgm_hash, 3, 1);
    // Keeps what Finish prints out of the test's output; the checks use the returned report.
    testing::internal::CaptureStdout();
    const std::string report = capture.Finish();
    testing::internal::GetCapturedStdout();
    rasterizer.gbuffer_draw = false;
    EXPECT_EQ(FrameCapture::state.load(), FrameCapture::Idle);

    // Counts occurrences, so that a missing line and a doubled one both fail.
    const auto count = [&](const std::string& needle) {
        u32 n = 0;
        for (size_t at = report.find(needle); at != std::string::npos;
             at = report.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    // Fragment first: its buffer is slot 0, the vertex stage's slot 1.
    EXPECT_EQ(count("\n  gb vs abcd5678 slot 1 at " + fmt::format("{:#x}", kOrigin + 0x100) +
                    " size 64 stride 16: 1.5 -2 0.25 1e+06"),
              1u)
        << report;
    // The shorter text catches a further vertex note with other contents, which the full line
    // above would not match.
    EXPECT_EQ(count("gb vs"), 1u) << report;
    EXPECT_EQ(count("  buffer stage 0000000000000099 slot 0 at " +
                    fmt::format("{:#x}", kOrigin + 0x400) + " size 32:"),
              1u)
        << report;
    EXPECT_EQ(count("  buffer stage 00001234abcd5678 slot 1 at " +
                    fmt::format("{:#x}", kOrigin + 0x100) + " size 64:"),
              1u)
        << report;
    EXPECT_EQ(count("  samples " + fmt::format("{:#x}", kOrigin + 0x8000) +
                    " R8G8B8A8Unorm 64x64\n"),
              1u)
        << report;
}

} // namespace
