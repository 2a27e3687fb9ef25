// Pipeline keys: every byte counts, padding included, and a key starts zero.

#include <cstring>
#include <unordered_set>

#include <gtest/gtest.h>

#include "common/serdes.h"
#include "video_core/renderer_vulkan/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/vk_motion_buffer.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Vulkan {
namespace {

// Checks the pipeline keys as raw memory: they start as zero bytes, differ when a byte differs,
// hash consistently and survive a trip through an archive. The tests reach into a key by byte
// offset, so they also fix its layout. Two smaller tests cover the defaults of a pipeline
// selection and the buffer sizes classed as skinning data.
u8* Bytes(GraphicsPipelineKey& key) {
    return reinterpret_cast<u8*>(&key);
}

TEST(PipelineKeyTest, GraphicsKeyDependsOnEveryByte) {
    const GraphicsPipelineKey zero;
    // Indeterminate padding would make two identically filled keys unequal, so zero is required in
    // every byte.
    for (size_t i = 0; i < sizeof(GraphicsPipelineKey); ++i) {
        ASSERT_EQ(reinterpret_cast<const u8*>(&zero)[i], 0) << i;
    }
    // Padding bytes (330, 331, 348-351), the bits above the packed words and
    // ordinary fields alike make another key with another hash.
    for (const size_t offset : {0ul, 177ul, 186ul, 330ul, 331ul, 343ul, 347ul, 348ul, 351ul}) {
        GraphicsPipelineKey changed;
        // Sets only the top bit of one byte; at offsets 343 and 347 that is bit 31 of the packed
        // words read below.
        Bytes(changed)[offset] = 0x80;
        EXPECT_FALSE(changed == zero) << offset;
        EXPECT_NE(changed.Hash(), zero.Hash()) << offset;
    }
    // Two keys filled the same way are equal and hash alike.
    GraphicsPipelineKey a;
    GraphicsPipelineKey b;
    for (GraphicsPipelineKey* key : {&a, &b}) {
        key->stage_hashes[3] = 0x1234;
        key->color_buffers[1].data_format = 10;
        key->depth.z_format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
        key->rasterizer.prim_type = AmdGpu::PrimitiveType::QuadList;
    }
    EXPECT_TRUE(a == b);
    EXPECT_EQ(std::hash<GraphicsPipelineKey>{}(a), b.Hash());
    u32 depth_word;
    std::memcpy(&depth_word, Bytes(a) + 340, 4);
    // With the other bits zero, each word equals the enum value in its lowest bits.
    EXPECT_EQ(depth_word, 3u);
    u32 rasterizer_word;
    std::memcpy(&rasterizer_word, Bytes(a) + 344, 4);
    EXPECT_EQ(rasterizer_word, 19u);
}

TEST(PipelineKeyTest, KeysReadBackFromRecords) {
    GraphicsPipelineKey key;
    key.num_color_attachments = 8;
    key.rasterizer.depth_clip_enable = 1;
    Serialization::Archive ar;
    Serialization::Writer{ar}.Write(key);
    Serialization::Writer{ar}.Write(u64{0xFEEDFACE12345678});
    Serialization::Archive in{ar.TakeOff()};
    GraphicsPipelineKey read;
    // Reads must follow the order of writing: graphics key, then the 64-bit value. A third read
    // finds the archive exhausted and throws.
    read.Deserialize(in);
    EXPECT_TRUE(read == key);
    ComputePipelineKey compute{};
    compute.Deserialize(in);
    EXPECT_EQ(compute.value, 0xFEEDFACE12345678u);
    EXPECT_EQ(std::hash<ComputePipelineKey>{}(compute), compute.value);
    EXPECT_THROW(compute.Deserialize(in), Serialization::CorruptData);
}

TEST(PipelineKeyTest, DirectDrawsHaveNoIndirectOffsets) {
    const PipelineSelection sel;
    EXPECT_EQ(sel.draw_indirect_params.vertex_sgpr_offset, 0);
    EXPECT_EQ(sel.draw_indirect_params.instance_sgpr_offset, 0u);
    EXPECT_EQ(sel.worker, nullptr);
    EXPECT_TRUE(sel.graphics_key == GraphicsPipelineKey{});
}

TEST(MotionBufferTest, SizesThatLookLikeSkinningData) {
    using Motion::BufferRole;
    // 96, 144 and 624 are 2, 3 and 13 times 48, while 112 and 600 are no multiples. From 640 that
    // no longer decides: 865 passes and 864, 18 times 48, does not. 16384 is the last size
    // accepted.
    const std::pair<u32, bool> cases[] = {
        {0, false},    {95, false},   {96, true},     {112, false},   {144, true},
        {600, false},   {624, true},   {639, false},   {640, true},    {864, false},
        {865, true},   {16384, true}, {16385, false}, {16400, false},
    };
    for (const auto& [size, skinning] : cases) {
        EXPECT_EQ(Motion::ClassifyBuffer(size) != BufferRole::Other, skinning) << size;
    }
}

} // namespace
} // namespace Vulkan
