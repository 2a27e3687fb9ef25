// GraphicsPipeline on lavapipe with validation: rect and quad lists through
// the built-in tessellation stages, blend rows against a model of the
// guest's rule, static and dynamic vertex input with divisors, the layouts,
// the built-in modules' lifetime, and the stops. Each draw runs with the
// device's capabilities and again with the optional ones switched off.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/serdes.h"
#include "color_target.h"
#include "draw_probe_frag_spv.h"
#include "draw_probe_instanced_frag_spv.h"
#include "draw_probe_instanced_vert_spv.h"
#include "draw_probe_vert_spv.h"
#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "scheduler_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "stop_in_child.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace VulkanTest {
namespace {

using Vulkan::GraphicsPipeline;
using Vulkan::PipelineCaps;
using Shader::SwStage;
using Factor = AmdGpu::BlendControl::BlendFactor;
using Func = AmdGpu::BlendControl::BlendFunc;

// Builds graphics pipelines from hand-made keys and checks them in two ways: by reading back
// pixels from a small colour target, and by intercepting Vulkan entry points to see what is handed
// to the driver. The fixture owns the shader modules, stage infos and capability sets, and its
// Make method joins them with a key into a pipeline. Drawing tests record into a Target, push
// corners and a colour, then compare pixels with fixed values or with a CPU blend model. Driver
// tests swap function pointers in the global dispatcher, so the hooks must be put back before the
// next test runs. Paths that end the process run in a child, whose exit code and error text are
// examined.
constexpr u32 Size = Target::Size;

// The push block both probe stages declare: seven corners, then the colour.
struct DrawPush {
    // Seven corners of four floats take 112 bytes and the colour the last 16. The total of 128 is
    // the smallest push constant limit Vulkan lets a device have, so a larger block could fail
    // elsewhere.
    std::array<std::array<float, 4>, 7> pos{};
    Rgba color{};
};
// The C++ layout must match the shader block byte for byte, because the struct is pushed as raw
// memory.
static_assert(sizeof(DrawPush) == 128);

// Pixel coordinates to normalised device coordinates of the 16x16 target.
std::array<float, 4> Corner(float x, float y) {
    // The target is 16 pixels wide, so dividing by 8 and subtracting 1 maps 0 to -1 and 16 to 1;
    // pixel edge 3 becomes -0.625. Integer inputs are pixel edges, not centres, which keeps
    // rectangle borders away from sample points.
    return {x / 8.0f - 1.0f, y / 8.0f - 1.0f, 0.0f, 1.0f};
}

// Starts from the real device's capabilities and only clears flags, so whatever is not named here
// stays as the device reports it. The result drives the static fallbacks on the same device.
PipelineCaps WithoutOptional(const Vulkan::Instance& instance) {
    PipelineCaps caps = PipelineCaps::Of(instance);
    caps.dynamic_vertex_input = false;
    caps.extended_dynamic_state3 = false;
    caps.dynamic_color_write_mask = false;
    caps.depth_clip_enable = false;
    caps.depth_clip_control = false;
    caps.provoking_vertex = false;
    return caps;
}

// The smallest key the tests share: one single-sampled RGBA8 unorm target with all four channels
// written, and no blending set up. Tests copy it and change only the fields they are about.
Vulkan::GraphicsPipelineKey BaseKey(AmdGpu::PrimitiveType type) {
    Vulkan::GraphicsPipelineKey key;
    key.num_color_attachments = 1;
    key.color_buffers[0].data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    key.color_buffers[0].num_format = static_cast<u32>(AmdGpu::NumberFormat::Unorm);
    key.write_masks[0] = 0xF;
    // The shader's output mask and the target's write mask both cover four channels; the blend
    // test narrows the two together.
    key.cb_shader_mask = 0xF;
    key.logic_op = static_cast<u32>(AmdGpu::ColorControl::LogicOp::Copy);
    key.num_samples = 1;
    key.depth_samples = 1;
    key.color_samples[0] = 1;
    key.rasterizer.prim_type = type;
    key.rasterizer.polygon_mode = 2; // Fill
    key.rasterizer.clip_space = 1;   // ZeroToW
    return key;
}

// The hash has no link to the SPIR-V used in these tests; it shows up in the debug names, where it
// is printed as 16 hex digits.
Shader::Info StageInfo(Shader::HwStage hw, SwStage sw, u64 hash) {
    Shader::Info info{};
    info.hw_stage = hw;
    info.sw_stage = sw;
    info.pgm_hash = hash;
    return info;
}

// Common state for the tests. Infos holds pointers to vs_info and fs_info, so a test that edits
// those members before calling Make changes what the pipeline sees.
class GraphicsPipelineTest : public testing::Test {
protected:
    // Modules are indexed by software stage and only the vertex and fragment slots are filled; the
    // others stay null. The tessellation stages of rect and quad lists therefore have to come from
    // the pipeline itself.
    GraphicsPipelineTest() {
        const vk::Device device = instance.GetDevice();
        modules[size_t(SwStage::Vertex)] = Vulkan::CompileSPV(kDrawProbeVertSpv, device);
        modules[size_t(SwStage::Fragment)] = Vulkan::CompileSPV(kDrawProbeFragSpv, device);
        // A second pair of modules for the test that fetches a vertex attribute. It is kept apart
        // so that the other tests can draw with no vertex input at all.
        instanced_modules[size_t(SwStage::Vertex)] =
            Vulkan::CompileSPV(kDrawProbeInstancedVertSpv, device);
        instanced_modules[size_t(SwStage::Fragment)] =
            Vulkan::CompileSPV(kDrawProbeInstancedFragSpv, device);
        infos[size_t(SwStage::Vertex)] = &vs_info;
        infos[size_t(SwStage::Fragment)] = &fs_info;
    }
    ~GraphicsPipelineTest() override {
        // Most slots are still null here, and Vulkan allows destroying a null module. Pipelines
        // made in a test body are local to it and already gone; a module may in any case be
        // destroyed once its pipeline has been created.
        for (const VkShaderModule module : modules) {
            instance.GetDevice().destroyShaderModule(module);
        }
        for (const VkShaderModule module : instanced_modules) {
            instance.GetDevice().destroyShaderModule(module);
        }
    }
    // Runs after each test body, so a validation message fails the test even when the pixels and
    // logs are right. Some tests, such as the depth-stencil one, depend on this check for most of
    // their value.
    void TearDown() override {
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // Builds a pipeline from the fixture's current infos and runtime infos. With preloading false
    // the constructor fills sdata with the state it built; with preloading true it takes a record
    // filled by an earlier call, so that call has to come first.
    std::unique_ptr<GraphicsPipeline> Make(
        const Vulkan::GraphicsPipelineKey& key, const PipelineCaps& caps,
        GraphicsPipeline::SerializationSupport& sdata, bool preloading = false,
        std::optional<Shader::Gcn::FetchShaderData> fetch = std::nullopt,
        const std::array<VkShaderModule, 6>* stage_modules = nullptr) {
        // The pipeline cache handle is null, so Vulkan reuses nothing between calls. When no
        // module array is given, the plain probe modules are used.
        return std::make_unique<GraphicsPipeline>(
            instance, scheduler, heap, profile, key, vk::PipelineCache{}, infos, runtime_infos,
            std::move(fetch), stage_modules ? *stage_modules : modules, sdata, preloading, caps);
    }

    // The name in each pair goes into the trace, so a failure tells which form of the pipeline
    // broke.
    std::vector<std::pair<const char*, PipelineCaps>> CapSets() const {
        return {{"device", PipelineCaps::Of(instance)}, {"without optional", WithoutOptional(instance)}};
    }

    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    // Declaration order matters from here on: the heap is built from the scheduler's semaphore and
    // from pool_sizes, so both must come before it. Destruction runs in reverse, which removes the
    // heap while the scheduler still exists.
    Vulkan::Scheduler scheduler{instance};
    std::array<vk::DescriptorPoolSize, 1> pool_sizes{{{vk::DescriptorType::eStorageBuffer, 64}}};
    Vulkan::DescriptorHeap heap{instance, scheduler.GetWorkSemaphore(), pool_sizes, 8};
    Shader::Profile profile{};
    // The two hashes differ so that a swapped pair would show in the expected names.
    Shader::Info vs_info = StageInfo(Shader::HwStage::Vertex, SwStage::Vertex, 0x11);
    Shader::Info fs_info = StageInfo(Shader::HwStage::Fragment, SwStage::Fragment, 0x22);
    // The constructor points the vertex and fragment entries at the members above. An entry left
    // or set to null means the stage is absent, which the layout test uses to drop the pixel
    // shader.
    GraphicsPipeline::Infos infos{};
    GraphicsPipeline::RuntimeInfos runtime_infos{};
    std::array<VkShaderModule, 6> modules{};
    std::array<VkShaderModule, 6> instanced_modules{};
};

// Rect lists give three corners, quad lists four; the built-in control and
// evaluation stages turn both into exactly the rectangle's pixels.
// The layout and the pipeline carry the stages in slot order, fragment
// first, each as its short name and 16-digit hash, joined by commas.
TEST_F(GraphicsPipelineTest, NamesListTheStagesFragmentFirst) {
    std::vector<std::string> names;
    // The replacement entry must be a plain function pointer, so its lambda cannot capture. A
    // static pointer can be used without capture and leads it to the local vector.
    static std::vector<std::string>* sink;
    sink = &names;
    // A hash that uses all 64 bits would expose truncation or a wrong digit order, which a small
    // value padded with zeros could hide.
    vs_info.pgm_hash = 0xFEDCBA9876543210ull;
    {
        // The hook records the name and reports success without forwarding to the driver. The
        // inner scope puts the real entry back before the names are compared.
        ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT,
                          +[](VkDevice, const VkDebugUtilsObjectNameInfoEXT* info) {
                              sink->push_back(info->pObjectName);
                              return VK_SUCCESS;
                          }};
        GraphicsPipeline::SerializationSupport sdata;
        // The returned pipeline is a temporary and dies at the end of this statement; only the
        // names given during construction matter.
        Make(BaseKey(AmdGpu::PrimitiveType::TriangleList), PipelineCaps::Of(instance), sdata);
    }
    const std::vector<std::string> expected = {
        "Graphics PipelineLayout fs_0x0000000000000022,vs_0xfedcba9876543210",
        "Graphics Pipeline fs_0x0000000000000022,vs_0xfedcba9876543210",
    };
    EXPECT_EQ(names, expected);
}

// Looks at all 256 pixels, so a gap along the shared diagonal, a missing fourth corner or one
// extra row would be caught.
TEST_F(GraphicsPipelineTest, RectAndQuadListsCoverExactlyTheirPixels) {
    for (const auto& [caps_name, caps] : CapSets()) {
        for (const bool quad : {false, true}) {
            SCOPED_TRACE(std::string{caps_name} + (quad ? " quad list" : " rect list"));
            const auto key = BaseKey(quad ? AmdGpu::PrimitiveType::QuadList
                                          : AmdGpu::PrimitiveType::RectList);
            GraphicsPipeline::SerializationSupport sdata;
            const auto pipeline = Make(key, caps, sdata);
            // The generated control and evaluation stages are stored in the record so that a later
            // preload can use them. The fragment entry stays empty because a pixel shader was
            // supplied.
            EXPECT_FALSE(sdata.tcs.empty());
            EXPECT_FALSE(sdata.tes.empty());
            EXPECT_TRUE(sdata.fragment.empty());
            DrawPush push{};
            // x in [3, 11), y in [2, 7); the rect list's right angle sits at its second corner.
            if (quad) {
                // Quad corners go around the outline. The rect list below sends three, and the
                // fourth is the first plus the third minus the second: (11,2) + (3,7) - (3,2)
                // gives (11,7).
                push.pos = {Corner(3, 2), Corner(11, 2), Corner(11, 7), Corner(3, 7)};
            } else {
                push.pos = {Corner(11, 2), Corner(3, 2), Corner(3, 7)};
            }
            push.color = {1.0f, 0.5f, 0.0f, 1.0f};
            Target target;
            target.Render(scheduler, caps, [&](vk::CommandBuffer cmd) {
                // With dynamic vertex input, Vulkan wants the state set before a draw even when
                // the shader reads no attributes, hence the two empty lists.
                if (caps.dynamic_vertex_input) {
                    cmd.setVertexInputEXT({}, {});
                }
                cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline->Handle());
                // Vulkan requires the flags to name all the stages of the push range being
                // written. These five are the whole of eAllGraphics, the shorter form used by the
                // later tests.
                cmd.pushConstants(pipeline->GetLayout(), vk::ShaderStageFlagBits::eVertex |
                                      vk::ShaderStageFlagBits::eTessellationControl |
                                      vk::ShaderStageFlagBits::eTessellationEvaluation |
                                      vk::ShaderStageFlagBits::eGeometry |
                                      vk::ShaderStageFlagBits::eFragment,
                                  0, sizeof(push), &push);
                cmd.draw(quad ? 4 : 3, 1, 0, 0);
            });
            // Counting mismatches gives one failure per case instead of up to 256.
            u32 wrong = 0;
            for (u32 y = 0; y < Size; ++y) {
                for (u32 x = 0; x < Size; ++x) {
                    // The rectangle is half open: centres 3.5 to 10.5 and 2.5 to 6.5 lie inside,
                    // which makes 8 by 5, or 40 pixels.
                    const bool inside = x >= 3 && x < 11 && y >= 2 && y < 7;
                    const std::array<u8, 4> want =
                        inside ? std::array<u8, 4>{255, 128, 0, 255} : std::array<u8, 4>{};
                    const std::array<u8, 4> got = target.Pixel(x, y);
                    bool same = true;
                    for (int c = 0; c < 4; ++c) {
                        // One step of slack is needed because 0.5 times 255 is 127.5, which may be
                        // stored as 127 or 128.
                        same &= std::abs(int(got[c]) - int(want[c])) <= 1;
                    }
                    wrong += same ? 0 : 1;
                }
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}


// The guest's blend rule on non-negative colours: factors scale both sides
// before every function, min and max included; a shader without an alpha
// output blends with a source alpha of one.
struct BlendRule {
    // One row of the blend table. The three alpha fields count only when separate is true;
    // otherwise the colour factors and function apply to alpha too.
    const char* name;
    Factor src, dst;
    Func func;
    bool separate;
    Factor alpha_src, alpha_dst;
    Func alpha_func;
    bool writes_alpha;
};

// Gives the weight for channel c. The colour factors follow the channel, so for c = 3 they yield
// alpha, while the alpha factors give the same value for all four channels. A factor the model
// lacks fails the test instead of passing unnoticed.
float FactorValue(Factor factor, const std::array<float, 4>& src, const std::array<float, 4>& dst,
                  int c) {
    switch (factor) {
    case Factor::Zero:
        return 0.0f;
    case Factor::One:
        return 1.0f;
    case Factor::SrcColor:
        return src[c];
    case Factor::OneMinusSrcColor:
        return 1.0f - src[c];
    case Factor::SrcAlpha:
        return src[3];
    case Factor::OneMinusSrcAlpha:
        return 1.0f - src[3];
    case Factor::DstAlpha:
        return dst[3];
    case Factor::OneMinusDstAlpha:
        return 1.0f - dst[3];
    case Factor::DstColor:
        return dst[c];
    case Factor::OneMinusDstColor:
        return 1.0f - dst[c];
    default:
        ADD_FAILURE() << "factor outside the model";
        return 0.0f;
    }
}

// Works on sides that are already scaled, and for min and max too, which is where the guest
// differs from Vulkan. Results may leave the 0 to 1 range, as with 0.2 - 0.9 for Subtract;
// Quantize clamps them afterwards.
float Combine(Func func, float s, float d) {
    switch (func) {
    case Func::Add:
        return s + d;
    case Func::Subtract:
        return s - d;
    case Func::Min:
        return std::min(s, d);
    case Func::Max:
        return std::max(s, d);
    case Func::ReverseSubtract:
        return d - s;
    }
    return 0.0f;
}

// Mimics storage in an 8-bit unorm target: 0.25 becomes 63.75, rounds to 64 and returns as 64/255.
// Without it, a second blend would start from a value the target never held.
float Quantize(float value) {
    return std::round(std::clamp(value, 0.0f, 1.0f) * 255.0f) / 255.0f;
}

// For "add by source alpha", red 0.9 with alpha 0.25 over 0.2 gives 0.9 * 0.25 + 0.2 * 0.75 =
// 0.375, which is stored as 96. The source is taken by value because its alpha may be replaced.
std::array<float, 4> GuestBlend(const BlendRule& rule, std::array<float, 4> src,
                                const std::array<float, 4>& dst) {
    // This has to happen before the factors are read. In the "inverse" row the source weight then
    // becomes 0 and the destination weight 1, so the draw leaves the colour as it was.
    if (!rule.writes_alpha) {
        src[3] = 1.0f;
    }
    std::array<float, 4> out{};
    for (int c = 0; c < 4; ++c) {
        // Only channel 3 of a separate rule uses the alpha fields.
        const bool alpha = c == 3 && rule.separate;
        const Factor sf = alpha ? rule.alpha_src : rule.src;
        const Factor df = alpha ? rule.alpha_dst : rule.dst;
        const Func func = alpha ? rule.alpha_func : rule.func;
        out[c] = Quantize(Combine(func, src[c] * FactorValue(sf, src, dst, c),
                                  dst[c] * FactorValue(df, src, dst, c)));
    }
    if (!rule.writes_alpha) {
        out[3] = dst[3]; // the target's alpha is not written
    }
    return out;
}

TEST_F(GraphicsPipelineTest, BlendRowsMatchTheGuestRule) {
    // Vulkan's own min and max ignore the factors, so the alpha rows tell the two rules apart.
    // With source alpha 0.25 over 0.8, max one/zero must give max(0.25, 0) = 0.25 where plain max
    // gives 0.8, and min one/zero must give 0 where plain min gives 0.25.
    const BlendRule rules[] = {
        {"add by source alpha", Factor::SrcAlpha, Factor::OneMinusSrcAlpha, Func::Add, false,
         Factor::Zero, Factor::Zero, Func::Add, true},
        {"alpha max one/zero", Factor::One, Factor::One, Func::Add, true, Factor::One,
         Factor::Zero, Func::Max, true},
        {"alpha min one/zero", Factor::One, Factor::One, Func::Add, true, Factor::One,
         Factor::Zero, Func::Min, true},
        {"alpha min zero/one", Factor::One, Factor::Zero, Func::Add, true, Factor::Zero,
         Factor::One, Func::Min, true},
        {"alpha max zero/one", Factor::One, Factor::Zero, Func::Add, true, Factor::Zero,
         Factor::One, Func::Max, true},
        {"colour max", Factor::One, Factor::One, Func::Max, true, Factor::One, Factor::Zero,
         Func::Add, true},
        {"colour min", Factor::One, Factor::One, Func::Min, true, Factor::Zero, Factor::One,
         Func::Add, true},
        {"reverse subtract", Factor::DstColor, Factor::One, Func::ReverseSubtract, true,
         Factor::One, Factor::Zero, Func::Add, true},
        {"no alpha written", Factor::SrcAlpha, Factor::OneMinusSrcAlpha, Func::Add, false,
         Factor::Zero, Factor::Zero, Func::Add, false},
        {"no alpha written, inverse", Factor::OneMinusSrcAlpha, Factor::SrcAlpha, Func::Add, false,
         Factor::Zero, Factor::Zero, Func::Add, false},
    };
    // The clear values are exact 8-bit steps (51, 102, 153 and 204 of 255), so clearing adds no
    // rounding error of its own.
    const std::array<float, 4> clear{0.2f, 0.4f, 0.6f, 0.8f};
    const std::array<float, 4> color_a{0.9f, 0.1f, 0.5f, 0.25f};
    const std::array<float, 4> color_b{0.3f, 0.7f, 0.2f, 0.6f};
    for (const auto& [caps_name, caps] : CapSets()) {
        for (const BlendRule& rule : rules) {
            SCOPED_TRACE(std::string{caps_name} + ": " + rule.name);
            auto key = BaseKey(AmdGpu::PrimitiveType::RectList);
            // A reference into the key, so the assignments below change the key that is passed to
            // Make.
            AmdGpu::BlendControl& control = key.blend_controls[0];
            control.enable = 1;
            control.color_src_factor = rule.src;
            control.color_dst_factor = rule.dst;
            control.color_func = rule.func;
            control.separate_alpha_blend = rule.separate;
            control.alpha_src_factor = rule.alpha_src;
            control.alpha_dst_factor = rule.alpha_dst;
            control.alpha_func = rule.alpha_func;
            // Both masks lose the alpha bit: the shader mask says the shader exports no alpha, the
            // write mask that the target's alpha is kept.
            key.cb_shader_mask = rule.writes_alpha ? 0xF : 0x7;
            key.write_masks[0] = rule.writes_alpha ? 0xF : 0x7;
            GraphicsPipeline::SerializationSupport sdata;
            const auto pipeline = Make(key, caps, sdata);
            Target target;
            target.clear = {clear[0], clear[1], clear[2], clear[3]};
            // The target gets the same mask as the key, so the two agree on which channels are
            // written.
            target.write_mask = vk::ColorComponentFlags{key.write_masks[0]};
            target.Render(scheduler, caps, [&](vk::CommandBuffer cmd) {
                if (caps.dynamic_vertex_input) {
                    cmd.setVertexInputEXT({}, {});
                }
                cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline->Handle());
                // Sends a rectangle as three corners with the right angle at the second, the form
                // the rect list expects. Push constants are recorded per draw, so both draws can
                // share one command buffer with different colours.
                const auto draw = [&](float x0, float y0, float x1, float y1,
                                      const std::array<float, 4>& color) {
                    DrawPush push{};
                    push.pos = {Corner(x1, y0), Corner(x0, y0), Corner(x0, y1)};
                    push.color = {color[0], color[1], color[2], color[3]};
                    cmd.pushConstants(pipeline->GetLayout(),
                                      vk::ShaderStageFlagBits::eAllGraphics, 0, sizeof(push),
                                      &push);
                    cmd.draw(3, 1, 0, 0);
                };
                // The squares [2,10) and [6,14) overlap in [6,10). Vulkan blends in draw order, so
                // the second square must read what the first one left there.
                draw(2, 2, 10, 10, color_a);
                draw(6, 6, 14, 14, color_b);
            });
            const auto only_a = GuestBlend(rule, color_a, clear);
            const auto only_b = GuestBlend(rule, color_b, clear);
            // The model follows the same order: the quantized result of the first draw is the
            // destination of the second.
            const auto both = GuestBlend(rule, color_b, only_a);
            const struct {
                u32 x, y;
                // One probe for each case: (0,0) is untouched, (3,3) lies only in the first
                // square, (12,12) only in the second and (8,8) in both.
                std::array<float, 4> want;
            } probes[] = {{0, 0, clear}, {3, 3, only_a}, {12, 12, only_b}, {8, 8, both}};
            for (const auto& probe : probes) {
                const std::array<u8, 4> got = target.Pixel(probe.x, probe.y);
                for (int c = 0; c < 4; ++c) {
                    const int want = int(std::round(probe.want[c] * 255.0f));
                    EXPECT_LE(std::abs(int(got[c]) - want), 1)
                        << "pixel " << probe.x << "," << probe.y << " channel " << c;
                }
            }
        }
    }
}

// One instanced attribute over step rate 0 (2): instances 0 and 1 read the
// first element, 2 and 3 the second; baked in without dynamic vertex input,
// set at draw time with it.
TEST_F(GraphicsPipelineTest, InstancedAttributesWithDivisors) {
    Shader::Gcn::FetchShaderData fetch;
    Shader::Gcn::VertexAttribute attribute{};
    // Semantic 3 is expected back as both the location and the binding number. A value other than
    // 0 reveals code that uses the attribute's index in the list instead.
    attribute.semantic = 3;
    attribute.dest_vgpr = 4;
    attribute.num_elements = 4;
    attribute.sgpr_base = 104; // the V# sits in the user data
    attribute.dword_offset = 2;
    attribute.instance_data = Shader::Gcn::VertexAttribute::OverStepRate0;
    fetch.attributes.push_back(attribute);
    AmdGpu::Buffer vsharp{};
    vsharp.stride = 16;
    vsharp.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
    vsharp.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    std::array<u32, 16> user_data{};
    // The descriptor is placed at dword 2, matching the attribute's dword_offset. The user data
    // and step rates have to be in place before the first Make.
    std::memcpy(&user_data[2], &vsharp, sizeof(vsharp));
    vs_info.user_data = user_data;
    runtime_infos[size_t(SwStage::Vertex)].sw.vs.step_rate_0 = 2;
    // The second step rate is set to a different value on purpose: picking the wrong one would
    // give a divisor of 5 instead of 2.
    runtime_infos[size_t(SwStage::Vertex)].sw.vs.step_rate_1 = 5;

    HostBuffer vertices{32, vk::BufferUsageFlagBits::eVertexBuffer};
    // Two 16-byte elements, opaque red and then opaque green. With a divisor of 2, instances 0 to
    // 3 read elements 0, 0, 1 and 1, so four instances stay within the 32 bytes.
    const float elements[8] = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f};
    std::memcpy(vertices.Mapped(), elements, sizeof(elements));

    for (const auto& [caps_name, caps] : CapSets()) {
        SCOPED_TRACE(caps_name);
        const auto key = BaseKey(AmdGpu::PrimitiveType::TriangleList);
        GraphicsPipeline::SerializationSupport sdata;
        const auto pipeline = Make(key, caps, sdata, false, fetch, &instanced_modules);
        ASSERT_TRUE(pipeline->GetFetchShader().has_value());
        // With dynamic vertex input nothing is baked in, so the record must stay empty. The static
        // form has to store bindings, attributes and divisors, because they are part of the
        // pipeline.
        if (caps.dynamic_vertex_input) {
            EXPECT_TRUE(sdata.vertex_bindings.empty());
            EXPECT_TRUE(sdata.vertex_attributes.empty());
            EXPECT_TRUE(sdata.divisors.empty());
        } else {
            ASSERT_EQ(sdata.vertex_bindings.size(), 1u);
            EXPECT_EQ(sdata.vertex_bindings[0].binding, 3u);
            EXPECT_EQ(sdata.vertex_bindings[0].stride, 16u);
            EXPECT_EQ(sdata.vertex_bindings[0].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
            ASSERT_EQ(sdata.vertex_attributes.size(), 1u);
            EXPECT_EQ(sdata.vertex_attributes[0].location, 3u);
            EXPECT_EQ(sdata.vertex_attributes[0].format, VK_FORMAT_R32G32B32A32_SFLOAT);
            ASSERT_EQ(sdata.divisors.size(), 1u);
            EXPECT_EQ(sdata.divisors[0].divisor, 2u);
        }
        // The dynamic form: a V# list of the wrong length is ignored and the
        // user data read again; the divisor rides in the binding.
        GraphicsPipeline::VertexInputs<vk::VertexInputAttributeDescription2EXT> attributes;
        GraphicsPipeline::VertexInputs<vk::VertexInputBindingDescription2EXT> bindings;
        GraphicsPipeline::VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        GraphicsPipeline::VertexInputs<AmdGpu::Buffer> guest_buffers;
        // Two descriptors for a single attribute. They are zeroed, so using them would show up as
        // a stride other than 16 below.
        const std::array<AmdGpu::Buffer, 2> wrong_length{};
        pipeline->GetVertexInputs(attributes, bindings, divisors, guest_buffers, 2, 5,
                                  wrong_length);
        ASSERT_EQ(bindings.size(), 1u);
        EXPECT_EQ(bindings[0].divisor, 2u);
        EXPECT_EQ(bindings[0].stride, 16u);
        // The dynamic binding description has its own divisor field, so the separate divisor list
        // has nothing to carry.
        EXPECT_TRUE(divisors.empty());
        ASSERT_EQ(guest_buffers.size(), 1u);
        EXPECT_EQ(guest_buffers[0].stride, 16u);

        Target target;
        target.Render(scheduler, caps, [&](vk::CommandBuffer cmd) {
            const vk::Buffer buffer = vertices.Handle();
            const vk::DeviceSize offset = 0;
            if (caps.dynamic_vertex_input) {
                cmd.setVertexInputEXT(bindings, attributes);
                // The first binding is 3, the same number the vertex input description uses;
                // binding at 0 would leave the attribute without a buffer.
                cmd.bindVertexBuffers(3, buffer, offset);
            } else {
                const vk::DeviceSize stride = 16;
                // This call passes the stride along with the buffer. The null sizes pointer lets
                // the binding reach to the end of the buffer.
                cmd.bindVertexBuffers2(3, 1, &buffer, &offset, nullptr, &stride);
            }
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline->Handle());
            DrawPush push{};
            // Six corners form two triangles over the cell from (0,4) to (4,8). The x of the
            // seventh is the step between instances: 0.5 in device coordinates is 4 pixels, so the
            // four instances sit side by side across the target.
            push.pos = {Corner(0, 4), Corner(4, 4), Corner(4, 8),
                        Corner(0, 4), Corner(4, 8), Corner(0, 8), {0.5f, 0.0f, 0.0f, 0.0f}};
            cmd.pushConstants(pipeline->GetLayout(), vk::ShaderStageFlagBits::eAllGraphics, 0,
                              sizeof(push), &push);
            cmd.draw(6, 4, 0, 0);
        });
        for (u32 cell = 0; cell < 4; ++cell) {
            // Samples inside each cell, at x = 2, 6, 10 and 14. The colours are only 0 or 1, so an
            // exact match is possible.
            const std::array<u8, 4> got = target.Pixel(cell * 4 + 2, 6);
            const std::array<u8, 4> want =
                cell < 2 ? std::array<u8, 4>{255, 0, 0, 255} : std::array<u8, 4>{0, 255, 0, 255};
            EXPECT_EQ(got, want) << "instance " << cell;
        }
    }
}


// What reaches the driver: set layouts per pipeline layout, the stages of
// each pipeline, and the shader modules made and destroyed on the way.
struct DriverLog {
    std::vector<u32> set_layout_counts;
    std::vector<std::vector<VkShaderStageFlagBits>> stages;
    int modules_created = 0;
    int modules_destroyed = 0;
    std::vector<std::string> names;

    // Static because the hooks are plain function pointers and can reach the log and the real
    // entries only through statics. As a result, only one log can be active at a time.
    static DriverLog* active;
    static PFN_vkCreatePipelineLayout create_layout;
    static PFN_vkCreateGraphicsPipelines create_pipelines;
    static PFN_vkCreateShaderModule create_module;
    static PFN_vkDestroyShaderModule destroy_module;
    static PFN_vkSetDebugUtilsObjectNameEXT set_name;
};
DriverLog* DriverLog::active = nullptr;
PFN_vkCreatePipelineLayout DriverLog::create_layout = nullptr;
PFN_vkCreateGraphicsPipelines DriverLog::create_pipelines = nullptr;
PFN_vkCreateShaderModule DriverLog::create_module = nullptr;
PFN_vkDestroyShaderModule DriverLog::destroy_module = nullptr;
PFN_vkSetDebugUtilsObjectNameEXT DriverLog::set_name = nullptr;

// Replaces five dispatcher entries for its lifetime. Declare it after its log and before the
// pipeline: the pipeline is then destroyed while the hooks still work, and the hooks are removed
// before the log dies.
class LoggedDriver {
public:
    explicit LoggedDriver(DriverLog& log) {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        DriverLog::active = &log;
        // The real entries must be saved before they are overwritten below, or the forwarding
        // hooks would call themselves.
        DriverLog::create_layout = d.vkCreatePipelineLayout;
        DriverLog::create_pipelines = d.vkCreateGraphicsPipelines;
        DriverLog::create_module = d.vkCreateShaderModule;
        DriverLog::destroy_module = d.vkDestroyShaderModule;
        DriverLog::set_name = d.vkSetDebugUtilsObjectNameEXT;
        // Unlike the other four hooks, this one does not forward; it only records the name and
        // reports success.
        d.vkSetDebugUtilsObjectNameEXT = [](VkDevice, const VkDebugUtilsObjectNameInfoEXT* info) {
            DriverLog::active->names.push_back(info->pObjectName);
            return VK_SUCCESS;
        };
        d.vkCreatePipelineLayout = [](VkDevice device, const VkPipelineLayoutCreateInfo* info,
                                      const VkAllocationCallbacks* alloc, VkPipelineLayout* out) {
            DriverLog::active->set_layout_counts.push_back(info->setLayoutCount);
            return DriverLog::create_layout(device, info, alloc, out);
        };
        d.vkCreateGraphicsPipelines = [](VkDevice device, VkPipelineCache cache, uint32_t count,
                                         const VkGraphicsPipelineCreateInfo* infos,
                                         const VkAllocationCallbacks* alloc, VkPipeline* out) {
            for (uint32_t i = 0; i < count; ++i) {
                std::vector<VkShaderStageFlagBits> stages;
                // The stages are copied out during the call, since the create info is only sure to
                // be valid until it returns.
                for (uint32_t s = 0; s < infos[i].stageCount; ++s) {
                    stages.push_back(infos[i].pStages[s].stage);
                }
                DriverLog::active->stages.push_back(stages);
            }
            return DriverLog::create_pipelines(device, cache, count, infos, alloc, out);
        };
        d.vkCreateShaderModule = [](VkDevice device, const VkShaderModuleCreateInfo* info,
                                    const VkAllocationCallbacks* alloc, VkShaderModule* out) {
            ++DriverLog::active->modules_created;
            return DriverLog::create_module(device, info, alloc, out);
        };
        d.vkDestroyShaderModule = [](VkDevice device, VkShaderModule module,
                                     const VkAllocationCallbacks* alloc) {
            ++DriverLog::active->modules_destroyed;
            DriverLog::destroy_module(device, module, alloc);
        };
    }
    ~LoggedDriver() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCreatePipelineLayout = DriverLog::create_layout;
        d.vkCreateGraphicsPipelines = DriverLog::create_pipelines;
        d.vkCreateShaderModule = DriverLog::create_module;
        d.vkDestroyShaderModule = DriverLog::destroy_module;
        d.vkSetDebugUtilsObjectNameEXT = DriverLog::set_name;
        DriverLog::active = nullptr;
    }
    // A copy would restore the entries when it died, while the first object still relied on its
    // hooks.
    LoggedDriver(const LoggedDriver&) = delete;
    LoggedDriver& operator=(const LoggedDriver&) = delete;
};

TEST_F(GraphicsPipelineTest, LayoutsStagesAndBuiltinModules) {
    const PipelineCaps caps = PipelineCaps::Of(instance);
    using enum VkShaderStageFlagBits;
    {
        // A rect list gets the built-in control and evaluation stages, whose
        // modules are gone once the pipeline exists.
        DriverLog log;
        GraphicsPipeline::SerializationSupport sdata;
        LoggedDriver driver{log};
        const auto pipeline = Make(BaseKey(AmdGpu::PrimitiveType::RectList), caps, sdata);
        // A vector with the single element 1: one layout was created, and it has one descriptor
        // set.
        EXPECT_EQ(log.set_layout_counts, std::vector<u32>{1});
        ASSERT_EQ(log.stages.size(), 1u);
        const std::vector<VkShaderStageFlagBits> want = {
            VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
            VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, VK_SHADER_STAGE_FRAGMENT_BIT};
        EXPECT_EQ(log.stages[0], want);
        // The fixture's own modules were made before the hooks went in, so only the two built-in
        // tessellation modules count. The pipeline is still alive here, which shows they are
        // released during construction.
        EXPECT_EQ(log.modules_created, 2);
        EXPECT_EQ(log.modules_destroyed, 2);
        // Names list the stages in slot order, fragment first.
        const std::vector<std::string> names = {
            "Graphics PipelineLayout fs_0x0000000000000022,vs_0x0000000000000011",
            "Graphics Pipeline fs_0x0000000000000022,vs_0x0000000000000011"};
        EXPECT_EQ(log.names, names);
    }
    {
        // Motion vectors add the address block's set 1.
        DriverLog log;
        GraphicsPipeline::SerializationSupport sdata;
        LoggedDriver driver{log};
        auto key = BaseKey(AmdGpu::PrimitiveType::TriangleList);
        key.motion_vectors = 1;
        const auto pipeline = Make(key, caps, sdata);
        EXPECT_EQ(log.set_layout_counts, std::vector<u32>{2});
        // A triangle list with a pixel shader needs no built-in stage, so no module is made.
        EXPECT_EQ(log.modules_created, 0);
    }
    // Without a pixel shader: no fragment stage unless clip distances are
    // emulated; a preloaded record with discard words gets it regardless.
    infos[size_t(SwStage::Fragment)] = nullptr;
    GraphicsPipeline::SerializationSupport emulated;
    for (const bool emulate : {false, true}) {
        DriverLog log;
        runtime_infos[size_t(SwStage::Fragment)].hw.fs.clip_distance_emulation = emulate;
        GraphicsPipeline::SerializationSupport sdata;
        LoggedDriver driver{log};
        const auto pipeline = Make(BaseKey(AmdGpu::PrimitiveType::TriangleList), caps, sdata);
        ASSERT_EQ(log.stages.size(), 1u);
        // The last stage is the fragment stage exactly when emulation is on; otherwise the list
        // ends with another stage.
        EXPECT_EQ(log.stages[0].back() == VK_SHADER_STAGE_FRAGMENT_BIT, emulate);
        EXPECT_EQ(sdata.fragment.empty(), !emulate);
        EXPECT_EQ(log.modules_destroyed, log.modules_created);
        if (emulate) {
            // Keeps the record that holds the generated fragment stage, for the preload at the
            // end.
            emulated = sdata;
        }
    }
    // Switched off again, so the fragment stage seen below can come only from the preloaded
    // record.
    runtime_infos[size_t(SwStage::Fragment)].hw.fs.clip_distance_emulation = false;
    DriverLog log;
    LoggedDriver driver{log};
    const auto preloaded =
        Make(BaseKey(AmdGpu::PrimitiveType::TriangleList), caps, emulated, true);
    ASSERT_EQ(log.stages.size(), 1u);
    EXPECT_EQ(log.stages[0].back(), VK_SHADER_STAGE_FRAGMENT_BIT);
}

// Stands in for a driver failure. Vulkan sets the handles of pipelines that failed to null, so the
// output array is filled the same way before the error is returned.
VkResult RejectGraphics(VkDevice, VkPipelineCache, uint32_t count,
                        const VkGraphicsPipelineCreateInfo*, const VkAllocationCallbacks*,
                        VkPipeline* pipelines) {
    for (uint32_t i = 0; i < count; ++i) {
        pipelines[i] = VK_NULL_HANDLE;
    }
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST_F(GraphicsPipelineTest, DriverRejection) {
    const PipelineCaps caps = PipelineCaps::Of(instance);
    const auto key = BaseKey(AmdGpu::PrimitiveType::QuadList);
    GraphicsPipeline::SerializationSupport sdata;
    // Uses the real driver, so the record itself is sound and the failure below comes only from
    // the replaced entry.
    Make(key, caps, sdata); // a record to preload from
    {
        DriverLog log;
        LoggedDriver driver{log};
        // Installed after the logging hook and so removed before it. Pipeline creation goes to the
        // rejecting function, while module creation and destruction are still counted.
        ScopedEntry entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines, &RejectGraphics};
        try {
            Make(key, caps, sdata, true);
            ADD_FAILURE() << "no exception";
        } catch (const Serialization::CorruptData& error) {
            EXPECT_STREQ(error.what(),
                         "cached graphics pipeline rejected by the driver: ErrorOutOfHostMemory");
        }
        // The built-in tessellation modules must be destroyed on the throwing path too, or each
        // rejected record would leak two.
        EXPECT_EQ(log.modules_created, 2);
        EXPECT_EQ(log.modules_destroyed, 2);
    }
    const TestSupport::ChildExit exit = StopInChild(nullptr, [&] {
        // The entry is not put back, because the process running this lambda is expected to end
        // inside Make.
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = &RejectGraphics;
        GraphicsPipeline::SerializationSupport fresh;
        Make(key, caps, fresh, false);
    });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("Failed to create graphics pipeline: ErrorOutOfHostMemory"),
              std::string::npos)
        << exit.err;
}

// 33 fetch attributes overflow the vertex-input arrays: a stop in both forms.
TEST_F(GraphicsPipelineTest, MoreThan32AttributesStop) {
    Shader::Gcn::FetchShaderData fetch;
    // Semantics 0 to 32 are all distinct, so no two attributes share a location and the count
    // alone breaks the limit.
    for (u8 i = 0; i < 33; ++i) {
        Shader::Gcn::VertexAttribute attribute{};
        attribute.semantic = i;
        attribute.sgpr_base = 104;
        fetch.attributes.push_back(attribute);
    }
    const auto key = BaseKey(AmdGpu::PrimitiveType::TriangleList);
    const char* message = "Vertex attribute binding count exceeded limit: 33 >= 32";
    const TestSupport::ChildExit static_form = StopInChild(nullptr, [&] {
        GraphicsPipeline::SerializationSupport sdata;
        // Without dynamic vertex input the constructor builds the arrays, so the stop comes from
        // Make itself.
        Make(key, WithoutOptional(instance), sdata, false, fetch);
    });
    EXPECT_EQ(static_form.code, 23);
    EXPECT_NE(static_form.err.find(message), std::string::npos) << static_form.err;

    GraphicsPipeline::SerializationSupport sdata;
    // Built outside the child: with dynamic vertex input the constructor leaves the attributes
    // alone, so 33 of them pass here and the stop comes only from GetVertexInputs.
    const auto pipeline = Make(key, PipelineCaps::Of(instance), sdata, false, fetch);
    const TestSupport::ChildExit dynamic_form = StopInChild(nullptr, [&] {
        GraphicsPipeline::VertexInputs<vk::VertexInputAttributeDescription2EXT> attributes;
        GraphicsPipeline::VertexInputs<vk::VertexInputBindingDescription2EXT> bindings;
        GraphicsPipeline::VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        GraphicsPipeline::VertexInputs<AmdGpu::Buffer> guest_buffers;
        pipeline->GetVertexInputs(attributes, bindings, divisors, guest_buffers, 1, 1);
    });
    EXPECT_EQ(dynamic_form.code, 23);
    EXPECT_NE(dynamic_form.err.find(message), std::string::npos) << dynamic_form.err;
}

// A depth-stencil target needs a depth-stencil state even with extended
// dynamic state 3 (lavapipe has no dynamic depth bounds): the layer checks.
TEST_F(GraphicsPipelineTest, DepthStencilTargets) {
    auto key = BaseKey(AmdGpu::PrimitiveType::TriangleList);
    // Sets both a depth and a stencil format, so both halves of the depth-stencil state are in
    // play.
    key.depth.z_format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    key.depth.stencil_format = AmdGpu::DepthBuffer::StencilFormat::Stencil8;
    for (const auto& [caps_name, caps] : CapSets()) {
        SCOPED_TRACE(caps_name);
        GraphicsPipeline::SerializationSupport sdata;
        // A valid handle alone says little; the validation check in TearDown is what notices a
        // missing depth-stencil state. The temporary pipeline lives until the end of the
        // statement, long enough to read its handle.
        EXPECT_NE(Make(key, caps, sdata)->Handle(), vk::Pipeline{});
    }
}

} // namespace
} // namespace VulkanTest
