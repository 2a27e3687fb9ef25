// The graphics pipeline key from synthetic registers on lavapipe: the
// stages are real llvm-mc programs laid out with their binary-info records.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guest_shaders.h"
#include "lavapipe_device.h"
#include "programs.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace {

using AmdGpu::ColorBuffer;

// Returns the program's words by reference, without copying them.
const std::vector<u32>& Code(const std::string& label) {
    return Shader::Test::Listing("cache_programs").at(label);
}

// Compares raw bytes, so a slot counts as zero only if every field in it, not just its format, is
// clear.
bool IsZero(const Shader::PsColorBuffer& color) {
    const Shader::PsColorBuffer zero{};
    return std::memcmp(&color, &zero, sizeof(color)) == 0;
}

// Tests edit regs and caps, call Refresh, and read the outcome from sel.graphics_key. The
// constructor sets a baseline that draws: a vertex and a pixel program, colour writes on, and
// targets 0 to 2 bound although the pixel shader writes just 0 and 2.
class GraphicsKeyTest : public testing::Test {
public: // the table's steps work on the fixture
    GraphicsKeyTest() {
        // The selection keeps a plain pointer, so tests must change *regs in place and not replace
        // the allocation.
        sel.regs = regs.get();
        caps = PipelineCache::KeyCaps::Of(instance);
        // Forced on so that the motion cases do not depend on what the device reports; one case
        // turns it off again.
        caps.vertex_stores = true;
        GuestShaders::Point(regs->vs_program, shaders.Add(Code("vertex_position"), 0x7001));
        GuestShaders::Point(regs->ps_program, shaders.Add(Code("pixel_mrt02"), 0x7002));
        regs->color_control.mode = 1;
        for (u32 i = 0; i < 3; ++i) {
            Target(i);
        }
    }
    // The body runs before the members are destroyed, so it checks the messages raised while the
    // cache and scheduler were alive.
    ~GraphicsKeyTest() override {
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Makes one colour target valid, with an address of its own and an 8_8_8_8 format. Calling it
    // again for the same index rewrites the slot, which is how a case changes the sample count;
    // samples_log2 = 1 means two samples.
    ColorBuffer& Target(u32 index, u32 samples_log2 = 0) {
        ColorBuffer& target = regs->color_buffers[index];
        target.base_address = 0x1000 + index;
        target.info.format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
        target.attrib.num_fragments_log2 = samples_log2;
        // Four mask bits belong to each target, so index 2 adds 0xF00. Bits are added and not
        // removed, so a case that unbinds a target clears them itself.
        regs->color_target_mask |= 0xFu << (4 * index);
        return target;
    }
    // Binds a depth buffer whose sample count is given as a power of two: Depth(2) means 1 << 2 =
    // 4 samples.
    void Depth(u32 samples_log2) {
        regs->depth_buffer.z_info.format = 3;
        regs->depth_buffer.z_info.num_samples = samples_log2;
        regs->depth_buffer.z_read_base = 0x2000;
    }
    // The vertex stage reads a buffer of records 16-byte records.
    void SkinningCandidate(u32 records) {
        GuestShaders::Point(regs->vs_program, shaders.Add(Code("vertex_buffer"), 0x7003));
        AmdGpu::Buffer buffer{};
        buffer.base_address = 0x10000;
        buffer.stride = 16;
        buffer.num_records = records;
        // The buffer descriptor fills user registers 8 to 11, so the count of twelve below is what
        // makes all of it visible to the stage.
        std::memcpy(&regs->vs_program.user_data[8], &buffer, sizeof(buffer));
        regs->vs_program.settings_hi = 12u << 1; // twelve user registers
        // Targets 0 to 2 are already bound, so this brings the number to five.
        for (u32 i = 3; i < 5; ++i) {
            Target(i);
        }
        Depth(0);
        cache.SetObjectMotionEnabled(true);
    }
    // Hands over caps on each call, so a test may edit them at any time before it. The result
    // tells whether the draw can go on; the key is then in sel.
    bool Refresh() {
        cache.SetKeyCaps(caps);
        return cache.RefreshGraphicsKey(sel);
    }

    using GuestShaders = VulkanTest::GuestShaders;
    // Declared ahead of the scheduler and the cache so that the call runs before they are
    // constructed.
    const bool serial = VulkanTest::UseGameSerial();
    const Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Scheduler scheduler{instance};
    // Built with the scheduler, so it must be declared after it; it is then also destroyed before
    // it.
    PipelineCache cache{instance, scheduler, nullptr, 16};
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    GuestShaders shaders;
    PipelineSelection sel;
    PipelineCache::KeyCaps caps;
};

// Runs a table of register setups through one fixture. A case lists just what differs from the
// baseline, and its check compares the key fields that follow from it.
TEST_F(GraphicsKeyTest, KeysFromRegisters) {
    // A reference, so the checks see what the latest Refresh wrote.
    const GraphicsPipelineKey& key = sel.graphics_key;
    struct Case {
        const char* name;
        std::function<void(GraphicsKeyTest&)> setup;
        std::function<void(const GraphicsPipelineKey&, const AmdGpu::Regs&)> check;
    };
    const std::vector<Case> cases{
        {"the pixel shader's targets 0 and 2 give three attachments, target 1 zeroed",
         [](GraphicsKeyTest&) {},
         [](const GraphicsPipelineKey& k, const AmdGpu::Regs&) {
             EXPECT_EQ(k.mrt_mask, 0b101u);
             // The count reaches up to the highest written target: 2 + 1 = 3, including the
             // unwritten slot 1.
             EXPECT_EQ(k.num_color_attachments, 3u);
             // Target 1 is bound in the registers, but the shader does not write it, so its slot
             // must be cleared; otherwise equal draws could get different keys.
             EXPECT_TRUE(IsZero(k.color_buffers[1]));
             EXPECT_EQ(k.color_buffers[0].data_format, 10u);
             EXPECT_EQ(k.color_buffers[2].data_format, 10u);
             EXPECT_EQ(k.write_masks[0], 0xFu);
             EXPECT_EQ(k.write_masks[1], 0u);
             EXPECT_EQ(k.color_samples[2], 1u);
             EXPECT_EQ(k.num_samples, 1u);
             EXPECT_EQ(k.motion_vectors, 0u);
             EXPECT_NE(k.stage_hashes[0], 0u);
             EXPECT_NE(k.stage_hashes[3], 0u);
         }},
        {"colour writes disabled: no target, samples from depth",
         [](GraphicsKeyTest& t) {
             t.regs->color_control.mode = 0;
             t.Depth(2);
         },
         [](const GraphicsPipelineKey& k, const AmdGpu::Regs&) {
             for (u32 i = 0; i < 8; ++i) {
                 EXPECT_TRUE(IsZero(k.color_buffers[i])) << i;
                 EXPECT_EQ(k.color_samples[i], 0u) << i;
             }
             // The count follows the shader's outputs and stays 3, even though no target is left.
             EXPECT_EQ(k.num_color_attachments, 3u);
             // With no colour target the depth buffer decides: 1 << 2 = 4.
             EXPECT_EQ(k.num_samples, 4u);
             EXPECT_EQ(k.depth_samples, 4u);
         }},
        {"4-sample depth with 1-sample targets without mixed samples: all take 4",
         [](GraphicsKeyTest& t) {
             t.Depth(2);
             t.caps.mixed_depth_samples = false;
             t.caps.mixed_any_samples = false;
         },
         [](const GraphicsPipelineKey& k, const AmdGpu::Regs&) {
             EXPECT_EQ(k.num_samples, 4u);
             for (u32 i = 0; i < 8; ++i) {
                 // All eight slots take the depth count here, the unused ones included.
                 EXPECT_EQ(k.color_samples[i], 4u) << i;
             }
         }},
        {"the same with mixed depth samples keeps the targets' count",
         [](GraphicsKeyTest& t) {
             t.Depth(2);
             t.caps.mixed_depth_samples = true;
         },
         [](const GraphicsPipelineKey& k, const AmdGpu::Regs&) {
             EXPECT_EQ(k.num_samples, 4u);
             EXPECT_EQ(k.color_samples[0], 1u);
             EXPECT_EQ(k.color_samples[2], 1u);
             // An unused slot stays at 0 here, unlike in the previous case.
             EXPECT_EQ(k.color_samples[4], 0u);
         }},
        {"disagreeing targets without AMD mixed samples take the depth count",
         [](GraphicsKeyTest& t) {
             // Target 2 gets two samples while target 0 keeps one. No depth buffer is bound, so
             // the depth count that both fall back to is 1.
             t.Target(2, 1);
             t.caps.mixed_any_samples = false;
         },
         [](const GraphicsPipelineKey& k, const AmdGpu::Regs&) {
             EXPECT_EQ(k.num_samples, 1u);
             EXPECT_EQ(k.color_samples[0], 1u);
             EXPECT_EQ(k.color_samples[2], 1u);
         }},
        {"blending: self-scaling min, bypass, write mask through the swizzle",
         [](GraphicsKeyTest& t) {
             using Factor = AmdGpu::BlendControl::BlendFactor;
             auto& blend = t.regs->blend_control[0];
             blend.enable = 1;
             blend.color_src_factor = Factor::SrcColor;
             blend.color_dst_factor = Factor::DstColor;
             // Vulkan's min ignores the blend factors, so the key has to mark target 0 for scaling
             // by other means.
             blend.color_func = AmdGpu::BlendControl::BlendFunc::Min;
             t.regs->blend_control[2] = blend;
             // Target 2 gets the same blend word, but the bypass must clear both the word and the
             // scale mark in the key.
             t.regs->color_buffers[2].info.blend_bypass = 1;
             t.regs->color_buffers[0].info.comp_swap = 1; // alternate: red comes from blue
             // Replaces target 0's four bits with red alone and leaves the others: 0xFFF becomes
             // 0xFF1.
             t.regs->color_target_mask = (t.regs->color_target_mask & ~0xFu) | 1u;
         },
         [](const GraphicsPipelineKey& k, const AmdGpu::Regs& r) {
             EXPECT_EQ(k.color_buffers[0].blend_self_scale, 1u);
             EXPECT_EQ(k.blend_controls[0].raw, r.blend_control[0].raw);
             EXPECT_EQ(k.color_buffers[2].blend_self_scale, 0u);
             EXPECT_EQ(k.blend_controls[2].raw, 0u);
             const auto red = static_cast<u32>(r.color_buffers[0].Swizzle().r);
             ASSERT_NE(red, static_cast<u32>(AmdGpu::CompSwizzle::Red));
             // The mask bit moves with the component. If red maps to blue, the distance is 2 and
             // the expected mask is 1 << 2 = 4.
             EXPECT_EQ(k.write_masks[0], 1u << (red - static_cast<u32>(AmdGpu::CompSwizzle::Red)));
         }},
        {"depth and rasterizer words",
         [](GraphicsKeyTest& t) {
             t.Depth(0);
             t.regs->depth_buffer.stencil_info.format = 1;
             t.regs->depth_buffer.stencil_read_base = 0x3000;
             t.regs->depth_render_override = 1u << 16;
             t.regs->clipper_control = (1u << 26) | (1u << 19);
             t.regs->polygon_control = (1u << 3) | (1u << 5) | (1u << 19);
             t.regs->primitive_type = 0x11;
             t.regs->color_control.rop3 = AmdGpu::ColorControl::LogicOp::Xor;
             // Covers targets 0 and 2 with four bits each and must reach the key unchanged.
             t.regs->color_shader_mask = 0xF0F;
         },
         [](const GraphicsPipelineKey& k, const AmdGpu::Regs&) {
             EXPECT_EQ(k.depth.z_format, AmdGpu::DepthBuffer::ZFormat::Z32Float);
             EXPECT_EQ(k.depth.stencil_format, AmdGpu::DepthBuffer::StencilFormat::Stencil8);
             EXPECT_EQ(k.depth.depth_clamp_enable, 0u);
             EXPECT_EQ(k.rasterizer.depth_clip_enable, 0u);
             EXPECT_EQ(k.rasterizer.clip_space, 1u);
             EXPECT_EQ(k.rasterizer.polygon_mode, 1u);
             EXPECT_EQ(k.rasterizer.provoking_vtx_last, 1u);
             EXPECT_EQ(k.rasterizer.prim_type, AmdGpu::PrimitiveType::RectList);
             // The key holds the raw code of the Xor set above.
             EXPECT_EQ(k.logic_op, 0x66u);
             EXPECT_EQ(k.cb_shader_mask, 0xF0Fu);
         }},
        {"a 640-byte skinning buffer with five targets selects motion",
         [](GraphicsKeyTest& t) { t.SkinningCandidate(40); },
         [](const GraphicsPipelineKey& k, const AmdGpu::Regs&) {
             EXPECT_EQ(k.motion_vectors, 1u);
             // Bits 0, 2 and 7: the shader's two targets plus the motion target. The highest bit
             // makes the attachment count 7 + 1 = 8.
             EXPECT_EQ(k.mrt_mask, 0x85u);
             EXPECT_EQ(k.num_color_attachments, 8u);
             // No register describes target 7 here, so its format, write mask and sample count
             // come from the motion selection itself.
             EXPECT_EQ(k.color_buffers[7].data_format, 14u);
             EXPECT_EQ(k.color_buffers[7].num_format, 7u);
             EXPECT_EQ(k.write_masks[7], 0xFu);
             EXPECT_EQ(k.color_samples[7], 1u);
         }},
        {"an 864-byte buffer does not",
         [](GraphicsKeyTest& t) { t.SkinningCandidate(54); },
         [](const GraphicsPipelineKey& k, const AmdGpu::Regs&) {
             EXPECT_EQ(k.motion_vectors, 0u);
             EXPECT_EQ(k.num_color_attachments, 3u);
         }},
        {"four bound targets do not",
         [](GraphicsKeyTest& t) {
             t.SkinningCandidate(40);
             // Clears bits 16 to 19, which are target 4's, leaving targets 0 to 3.
             t.regs->color_target_mask &= ~(0xFu << 16);
         },
         [](const GraphicsPipelineKey& k, const AmdGpu::Regs&) { EXPECT_EQ(k.motion_vectors, 0u); }},
        {"a valid target 7 does not",
         [](GraphicsKeyTest& t) {
             t.SkinningCandidate(40);
             // Motion output would use slot 7, so a target the guest has already bound there rules
             // it out.
             t.regs->color_buffers[7].base_address = 1;
             t.regs->color_buffers[7].info.format = 10;
         },
         [](const GraphicsPipelineKey& k, const AmdGpu::Regs&) { EXPECT_EQ(k.motion_vectors, 0u); }},
        {"a device without vertex-stage stores does not",
         [](GraphicsKeyTest& t) {
             t.SkinningCandidate(40);
             t.caps.vertex_stores = false;
         },
         [](const GraphicsPipelineKey& k, const AmdGpu::Regs&) { EXPECT_EQ(k.motion_vectors, 0u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *regs = AmdGpu::Regs{};
        caps = PipelineCache::KeyCaps::Of(instance);
        caps.vertex_stores = true;
        // SkinningCandidate turns this on, and it would otherwise carry over into the following
        // case.
        cache.SetObjectMotionEnabled(false);
        GuestShaders::Point(regs->vs_program, shaders.Add(Code("vertex_position"), 0x7001));
        GuestShaders::Point(regs->ps_program, shaders.Add(Code("pixel_mrt02"), 0x7002));
        regs->color_control.mode = 1;
        for (u32 i = 0; i < 3; ++i) {
            Target(i);
        }
        // Has to come after the reset, which would undo it, and before Refresh, which reads it.
        c.setup(*this);
        ASSERT_TRUE(Refresh());
        c.check(key, *regs);
    }
}

// Target 3 lies beyond the three attachments the shader needs, yet a change to its format must
// still give a different key.
TEST_F(GraphicsKeyTest, TargetsAboveTheAttachmentsStayInTheKey) {
    Target(3);
    ASSERT_TRUE(Refresh());
    // A copy, since the next Refresh overwrites the key in sel.
    const GraphicsPipelineKey first = sel.graphics_key;
    regs->color_buffers[3].info.format = static_cast<u32>(AmdGpu::DataFormat::Format16_16);
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(sel.graphics_key.num_color_attachments, 3u);
    EXPECT_FALSE(sel.graphics_key == first);
}

TEST_F(GraphicsKeyTest, UnsupportedStageCombinations) {
    // Compiling now keeps any compile output out of the stderr captures below, one of which must
    // be empty.
    ASSERT_TRUE(Refresh()); // the pixel shader compiled
    caps.tessellation = false;
    regs->stage_enable = 0x45;
    testing::internal::CaptureStderr();
    // This combination is turned down without a log line, unlike the two that follow.
    EXPECT_FALSE(Refresh());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    regs->stage_enable = 0x3;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Refresh());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unimplemented shader stage 3"),
              std::string::npos);

    // caps.tessellation is still false from above; this step adds the missing geometry support.
    caps.geometry = false;
    regs->stage_enable = 0xB0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Refresh());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Geometry shader stage unsupported, skipping"),
              std::string::npos);
}

// Checks a vertex stage that fetches through a table: first with the table's registers left null,
// then with a real table whose format must appear in the key.
TEST_F(GraphicsKeyTest, VertexTablesAndFormats) {
    GuestShaders::Point(regs->vs_program, shaders.Add(Code("vertex_fetch"), 0x7004));
    const VAddr fetch = shaders.Add(Code("fetch_one"), 0x7005);
    // The 64-bit address of the fetch program takes two user registers, low half first.
    regs->vs_program.user_data[4] = static_cast<u32>(fetch);
    regs->vs_program.user_data[5] = static_cast<u32>(fetch >> 32);
    // Six registers cover slots 0 to 5, just enough for the address in 4 and 5.
    regs->vs_program.settings_hi = 6u << 1;
    // Without dynamic vertex input the formats are part of the pipeline, so the key must carry
    // them.
    caps.dynamic_vertex_input = false;

    // Seven draws with a null table: five notices.
    testing::internal::CaptureStdout();
    // Every draw is refused, but the notice stops after five, so seven attempts go past that
    // limit.
    for (int i = 0; i < 7; ++i) {
        EXPECT_FALSE(Refresh());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string notice = "GPU: draw skipped: vertex buffer table is null or incomplete\n";
    size_t count = 0;
    // Searching on from at + 1 counts each occurrence once and ends at npos.
    for (size_t at = out.find(notice); at != std::string::npos; at = out.find(notice, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 5u) << out;

    // A table with one V#: its format goes into the key.
    shaders.PlaceVertexTable(regs->vs_program);
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(sel.graphics_key.vertex_buffer_formats[0], VK_FORMAT_R32G32B32A32_SFLOAT);
    // The table has a single entry, so the next slot must stay undefined.
    EXPECT_EQ(sel.graphics_key.vertex_buffer_formats[1], VK_FORMAT_UNDEFINED);
}

} // namespace
} // namespace Vulkan
