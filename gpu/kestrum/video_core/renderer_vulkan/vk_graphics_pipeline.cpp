/*
 * Turns one guest draw state into a Vulkan graphics pipeline. The constructor first builds the
 * descriptor and pipeline layouts from the shader stages, then gathers vertex input,
 * fixed-function state, stages and attachment formats into one create-info chain. It works in two
 * modes that share sdata: a fresh build fills it with state and SPIR-V made from the key and
 * runtime info, while a preload reads the same fields back and skips that work. GetVertexInputs
 * serves the baked vertex input here and, in its second form, vertex input set as dynamic state.
 */
#include <type_traits>

#include "common/assert.h"
#include "common/serdes.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

using Shader::SwStage;
using AuxType = Shader::Backend::SPIRV::AuxShaderType;

// Push constants use one range seen by all of these stages, and Vulkan requires each push into it
// to name them all.
constexpr vk::ShaderStageFlags AllGraphicsStages =
    vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eTessellationControl |
    vk::ShaderStageFlagBits::eTessellationEvaluation | vk::ShaderStageFlagBits::eGeometry |
    vk::ShaderStageFlagBits::eFragment;

// Index of a stage in the info, runtime info and module arrays, which share this order.
constexpr size_t Slot(SwStage stage) {
    return static_cast<size_t>(stage);
}

// The modules compiled here for the built-in stages, destroyed once the
// pipeline holds its own copy of the code.
class BuiltinModules {
public:
    explicit BuiltinModules(vk::Device device_) : device{device_} {}
    // As a local of the constructor, this also cleans up when a rejected cached pipeline throws.
    ~BuiltinModules() {
        for (const vk::ShaderModule module : modules) {
            device.destroyShaderModule(module);
        }
    }
    // A copy would destroy the same modules twice.
    BuiltinModules(const BuiltinModules&) = delete;
    BuiltinModules& operator=(const BuiltinModules&) = delete;

    vk::ShaderModule Compile(std::span<const u32> code) {
        modules.push_back(CompileSPV(code, device));
        return modules.back();
    }

private:
    vk::Device device;
    // Room for the built-in tessellation control, tessellation evaluation and fragment stages,
    // each compiled at most once per pipeline.
    boost::container::static_vector<vk::ShaderModule, 3> modules;
};

} // namespace

// Looks up the device's capabilities and hands everything to the constructor below, which takes
// them as a parameter.
GraphicsPipeline::GraphicsPipeline(const Instance& instance_, Scheduler& scheduler_,
                                   DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                   const GraphicsPipelineKey& key_,
                                   vk::PipelineCache pipeline_cache, const Infos& infos,
                                   const RuntimeInfos& runtime_infos,
                                   std::optional<Shader::Gcn::FetchShaderData> fetch_shader_,
                                   std::span<const VkShaderModule> modules,
                                   SerializationSupport& sdata, bool preloading)
    : GraphicsPipeline{instance_,     scheduler_,     desc_heap_,
                       profile_,      key_,           pipeline_cache,
                       infos,         runtime_infos,  std::move(fetch_shader_),
                       modules,       sdata,          preloading,
                       PipelineCaps::Of(instance_)} {}

// With preloading set, sdata must already hold what an earlier build stored; otherwise the
// constructor writes it. The create-info holds pointers to locals and into sdata, so these must
// stay put until createGraphicsPipelineUnique returns.
GraphicsPipeline::GraphicsPipeline(const Instance& instance_, Scheduler& scheduler_,
                                   DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                   const GraphicsPipelineKey& key_,
                                   vk::PipelineCache pipeline_cache, const Infos& infos,
                                   const RuntimeInfos& runtime_infos,
                                   std::optional<Shader::Gcn::FetchShaderData> fetch_shader_,
                                   std::span<const VkShaderModule> modules,
                                   SerializationSupport& sdata, bool preloading,
                                   const PipelineCaps& caps)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache, false}, key{key_},
      fetch_shader{std::move(fetch_shader_)} {
    // Set before anything else, as BuildDescSetLayout walks this member.
    stages = infos;
    const vk::Device device = instance.GetDevice();

    // Has to come before CreatePipelineLayout, which reads desc_layout.
    BuildDescSetLayout(caps);
    const std::string debug_name = GetDebugString();
    CreatePipelineLayout();
    SetObjectName(device, *pipeline_layout, std::string_view{"Graphics PipelineLayout " + debug_name});

    const Shader::RuntimeInfo& vs_runtime = runtime_infos[Slot(SwStage::Vertex)];
    const Shader::HwFragmentRuntimeInfo& fs_runtime = runtime_infos[Slot(SwStage::Fragment)].hw.fs;

    // Vertex input: baked in only without dynamic vertex input.
    if (!preloading && !caps.dynamic_vertex_input && fetch_shader &&
        !fetch_shader->attributes.empty()) {
        // No buffer descriptors are passed in, so GetVertexInputs reads them through the vertex
        // stage. A preload skips this and uses the lists already in sdata.
        VertexInputs<vk::VertexInputAttributeDescription> attributes;
        VertexInputs<vk::VertexInputBindingDescription> bindings;
        VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        VertexInputs<AmdGpu::Buffer> guest_buffers;
        GetVertexInputs(attributes, bindings, divisors, guest_buffers, vs_runtime.sw.vs.step_rate_0,
                        vs_runtime.sw.vs.step_rate_1);
        // Copied because the locals end with this block, while the create-info below needs the
        // data later.
        sdata.vertex_attributes.assign(attributes.begin(), attributes.end());
        sdata.vertex_bindings.assign(bindings.begin(), bindings.end());
        sdata.divisors.assign(divisors.begin(), divisors.end());
    }
    vk::StructureChain<vk::PipelineVertexInputStateCreateInfo,
                       vk::PipelineVertexInputDivisorStateCreateInfoEXT>
        vertex_input;
    auto& vertex_input_info = vertex_input.get<vk::PipelineVertexInputStateCreateInfo>();
    vertex_input_info.vertexBindingDescriptionCount = static_cast<u32>(sdata.vertex_bindings.size());
    // The cast holds only while sdata's elements have the same memory layout as the vk:: structs.
    vertex_input_info.pVertexBindingDescriptions =
        reinterpret_cast<const vk::VertexInputBindingDescription*>(sdata.vertex_bindings.data());
    vertex_input_info.vertexAttributeDescriptionCount =
        static_cast<u32>(sdata.vertex_attributes.size());
    vertex_input_info.pVertexAttributeDescriptions =
        reinterpret_cast<const vk::VertexInputAttributeDescription*>(sdata.vertex_attributes.data());
    auto& divisor_info = vertex_input.get<vk::PipelineVertexInputDivisorStateCreateInfoEXT>();
    divisor_info.vertexBindingDivisorCount = static_cast<u32>(sdata.divisors.size());
    divisor_info.pVertexBindingDivisors =
        reinterpret_cast<const vk::VertexInputBindingDivisorDescriptionEXT*>(sdata.divisors.data());
    // Vulkan doesn't allow a divisor struct with a count of zero, so it leaves the chain.
    if (sdata.divisors.empty()) {
        vertex_input.unlink<vk::PipelineVertexInputDivisorStateCreateInfoEXT>();
    }

    // Fixed-function state.
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, PipelineState::Topology(key), false};
    const vk::PipelineTessellationStateCreateInfo tessellation{
        {}, PipelineState::PatchControlPoints(key)};
    const PipelineState::RasterizationChain rasterization = PipelineState::Rasterization(key, caps);
    // Kept in sdata because it depends on the fragment runtime info as well as the key; a preload
    // takes the stored copy.
    if (!preloading) {
        sdata.multisampling = PipelineState::Multisampling(key, caps, fs_runtime);
    }
    const PipelineState::ViewportChain viewport = PipelineState::Viewport(key, caps);
    const PipelineState::DynamicStateList dynamic_states =
        PipelineState::DynamicStates(caps, !sdata.vertex_bindings.empty());
    const vk::PipelineDynamicStateCreateInfo dynamic_info{
        {}, static_cast<u32>(dynamic_states.size()), dynamic_states.data()};

    // Stages, with the built-in ones a rect or quad list or clip emulation needs.
    BuiltinModules builtins{device};
    boost::container::static_vector<vk::PipelineShaderStageCreateInfo, NumStages> shader_stages;
    // Each stage points to this struct where the capabilities allow it, built-in stages included,
    // so it must outlive pipeline creation.
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{64};
    const auto add_stage = [&](vk::ShaderStageFlagBits stage, vk::ShaderModule module) {
        shader_stages.push_back({{}, stage, module, "main", nullptr,
                                 caps.subgroup_size_64 ? &subgroup_size : nullptr});
    };
    // A null info means the stage is absent.
    const auto has = [&infos](SwStage stage) { return infos[Slot(stage)] != nullptr; };
    const auto module_of = [&modules](SwStage stage) {
        return vk::ShaderModule{modules[Slot(stage)]};
    };
    // Vulkan has no rectangle or quad list topology. Such draws go through tessellation, with
    // built-in stages where the guest brings none of its own.
    const bool is_rect = key.rasterizer.prim_type == AmdGpu::PrimitiveType::RectList;
    const bool is_quad = key.rasterizer.prim_type == AmdGpu::PrimitiveType::QuadList;
    if (has(SwStage::Vertex)) {
        add_stage(vk::ShaderStageFlagBits::eVertex, module_of(SwStage::Vertex));
    }
    if (has(SwStage::Geometry)) {
        add_stage(vk::ShaderStageFlagBits::eGeometry, module_of(SwStage::Geometry));
    }
    if (has(SwStage::TessellationControl)) {
        add_stage(vk::ShaderStageFlagBits::eTessellationControl,
                  module_of(SwStage::TessellationControl));
    } else if (is_rect || is_quad) {
        // The emitted SPIR-V is kept in sdata, so a preload compiles it again without running the
        // emitter.
        if (!preloading) {
            sdata.tcs = Shader::Backend::SPIRV::EmitAuxilaryTessShader(
                is_quad ? AuxType::QuadListTCS : AuxType::RectListTCS, fs_runtime);
        }
        add_stage(vk::ShaderStageFlagBits::eTessellationControl, builtins.Compile(sdata.tcs));
    }
    if (has(SwStage::TessellationEval)) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation,
                  module_of(SwStage::TessellationEval));
    } else if (is_rect || is_quad) {
        // Rectangles and quads share this pass-through stage; they differ only in the control
        // stage above.
        if (!preloading) {
            sdata.tes =
                Shader::Backend::SPIRV::EmitAuxilaryTessShader(AuxType::PassthroughTES, fs_runtime);
        }
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation, builtins.Compile(sdata.tes));
    }
    // A guest pixel shader takes priority. Without one, clip distance emulation needs a built-in
    // shader that discards; code already stored in sdata asks for that stage too, even when the
    // flag isn't set. If neither applies, the pipeline has no fragment stage.
    if (has(SwStage::Fragment)) {
        add_stage(vk::ShaderStageFlagBits::eFragment, module_of(SwStage::Fragment));
    } else if (fs_runtime.clip_distance_emulation || !sdata.fragment.empty()) {
        if (!preloading) {
            // Takes the vertex stage's outputs, since those are what it receives as inputs.
            sdata.fragment = Shader::Backend::SPIRV::EmitDiscardFragmentShader(vs_runtime.hw.vs.outputs);
        }
        add_stage(vk::ShaderStageFlagBits::eFragment, builtins.Compile(sdata.fragment));
    }

    // Attachments and blending.
    const PipelineState::AttachmentFormats formats = PipelineState::Formats(key, caps);
    const PipelineState::AttachmentSamples samples = PipelineState::Samples(key, caps);
    // The key's count is capped because it bounds the loop over blends, which has
    // MaxColorAttachments entries.
    const u32 num_colors = std::min<u32>(key.num_color_attachments, PipelineState::MaxColorAttachments);
    // The dynamic-rendering formats come first in the chain, the per-attachment
    // sample counts after them where the device mixes counts.
    vk::StructureChain<vk::GraphicsPipelineCreateInfo, vk::PipelineRenderingCreateInfo,
                       vk::AttachmentSampleCountInfoAMD>
        chain;
    auto& rendering_info = chain.get<vk::PipelineRenderingCreateInfo>();
    rendering_info.viewMask = 0;
    // This counts slots, not used formats: a gap keeps its place with an undefined format.
    rendering_info.colorAttachmentCount = num_colors;
    rendering_info.pColorAttachmentFormats = formats.color.data();
    rendering_info.depthAttachmentFormat = formats.depth;
    rendering_info.stencilAttachmentFormat = formats.stencil;
    auto& sample_info = chain.get<vk::AttachmentSampleCountInfoAMD>();
    sample_info.colorAttachmentCount = num_colors;
    sample_info.pColorAttachmentSamples = samples.color.data();
    sample_info.depthStencilAttachmentSamples = samples.depth_stencil;
    // The struct belongs to an extension, so it may be chained only where the device has it.
    if (!caps.mixed_depth_samples) {
        chain.unlink<vk::AttachmentSampleCountInfoAMD>();
    }

    std::array<vk::PipelineColorBlendAttachmentState, PipelineState::MaxColorAttachments> blends{};
    for (u32 i = 0; i < num_colors; ++i) {
        // A slot without a format has no attachment (such as the gap below
        // the object-motion target, which the pixel shader does not export):
        // it keeps a zero write mask, or the pipeline writes undefined values
        // there.
        if (formats.color[i] != vk::Format::eUndefined) {
            blends[i] = PipelineState::BlendAttachment(key, i, caps);
        }
    }
    const PipelineState::LogicOpState logic_op = PipelineState::LogicOp(key, caps);
    const vk::PipelineColorBlendStateCreateInfo blend_info{
        {}, logic_op.enable, logic_op.op, num_colors, blends.data(), {1.0f, 1.0f, 1.0f, 1.0f}};
    // All zero, so depth and stencil tests are off unless dynamic state says otherwise.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};

    const vk::PipelineMultisampleStateCreateInfo multisampling{sdata.multisampling};
    auto& create_info = chain.get<vk::GraphicsPipelineCreateInfo>();
    create_info.stageCount = static_cast<u32>(shader_stages.size());
    create_info.pStages = shader_stages.data();
    // With dynamic vertex input Vulkan ignores this pointer; attributes and bindings are then set
    // while recording.
    create_info.pVertexInputState = caps.dynamic_vertex_input ? nullptr : &vertex_input_info;
    create_info.pInputAssemblyState = &input_assembly;
    create_info.pTessellationState = &tessellation;
    // Passing the head of a chain brings its linked extension structs along through pNext.
    create_info.pViewportState = &viewport.get<vk::PipelineViewportStateCreateInfo>();
    create_info.pRasterizationState = &rasterization.get<vk::PipelineRasterizationStateCreateInfo>();
    create_info.pMultisampleState = &multisampling;
    create_info.pDepthStencilState =
        PipelineState::NeedsDepthStencilState(key, caps) ? &depth_stencil : nullptr;
    create_info.pColorBlendState = &blend_info;
    create_info.pDynamicState = &dynamic_info;
    create_info.layout = *pipeline_layout;

    auto [result, handle] = device.createGraphicsPipelineUnique(pipeline_cache, create_info);
    if (result != vk::Result::eSuccess) {
        // A driver may turn down cached data, so that failure is thrown for the caller to handle,
        // while a failed fresh build asserts.
        if (preloading) {
            throw Serialization::CorruptData{"cached graphics pipeline rejected by the driver: " +
                                             vk::to_string(result)};
        }
        ASSERT_MSG(false, "Failed to create graphics pipeline: {}", vk::to_string(result));
    }
    // The unique handle destroys the pipeline together with this object.
    pipeline = std::move(handle);
    SetObjectName(device, *pipeline, std::string_view{"Graphics Pipeline " + debug_name});
}

GraphicsPipeline::~GraphicsPipeline() = default;

// Numbers the bindings across the stages in one run: if the first stage present returns 3, the
// next one starts at 3. Null entries are skipped. The final count goes to
// CreateDescriptorSetLayout together with the push descriptor limit.
void GraphicsPipeline::BuildDescSetLayout(const PipelineCaps& caps) {
    LayoutBindings bindings;
    u32 binding = 0;
    for (const Shader::Info* info : stages) {
        if (info) {
            binding = AppendStageBindings(*info, binding, bindings);
        }
    }
    CreateDescriptorSetLayout(bindings, binding, caps.max_push_descriptors,
                              "Failed to create graphics descriptor set layout");
}

// Set 0 is the layout built from the stages. Set 1 exists only when the key asks for motion
// vectors, so code that binds it must test the same key field.
void GraphicsPipeline::CreatePipelineLayout() {
    const vk::Device device = instance.GetDevice();
    boost::container::static_vector<vk::DescriptorSetLayout, 2> set_layouts{*desc_layout};
    if (key.motion_vectors != 0) {
        motion_address_layout = ObjectMotion::CreateAddressLayout(device);
        set_layouts.push_back(*motion_address_layout);
    }
    const vk::PushConstantRange push_range{AllGraphicsStages, 0, sizeof(Shader::PushData)};
    const vk::PipelineLayoutCreateInfo info{
        {}, static_cast<u32>(set_layouts.size()), set_layouts.data(), 1, &push_range};
    auto [result, layout] = device.createPipelineLayoutUnique(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline layout: {}",
               vk::to_string(result));
    pipeline_layout = std::move(layout);
}

// Makes one binding per fetch shader attribute and numbers it after the attribute's location. The
// output lists are appended to, not cleared, and stay untouched when there is no fetch shader or
// it has no attributes. The divisor list is filled by the static form alone.
template <typename Attribute, typename Binding>
void GraphicsPipeline::GetVertexInputs(
    VertexInputs<Attribute>& attributes, VertexInputs<Binding>& bindings,
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
    VertexInputs<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1,
    std::span<const AmdGpu::Buffer> sharps) const {
    using InstanceIdType = Shader::Gcn::VertexAttribute::InstanceIdType;
    // The newer binding struct carries its own divisor, while the older one needs a separate
    // entry.
    constexpr bool is_dynamic = std::is_same_v<Binding, vk::VertexInputBindingDescription2EXT>;
    if (!fetch_shader || fetch_shader->attributes.empty()) {
        return;
    }
    const auto& fetch_attributes = fetch_shader->attributes;
    ASSERT_MSG(fetch_attributes.size() <= MaxVertexInputs,
               "Vertex attribute binding count exceeded limit: {} >= {}", fetch_attributes.size(),
               MaxVertexInputs);
    // Descriptors given by the caller are used only if there is one for each attribute; otherwise
    // each is read through the vertex stage.
    const bool use_sharps = sharps.size() == fetch_attributes.size();
    for (size_t i = 0; i < fetch_attributes.size(); ++i) {
        const Shader::Gcn::VertexAttribute& attribute = fetch_attributes[i];
        const auto step_rate = static_cast<InstanceIdType>(attribute.instance_data);
        const AmdGpu::Buffer buffer =
            use_sharps ? sharps[i] : attribute.GetSharp(GetStage(SwStage::Vertex));
        const vk::Format format =
            LiverpoolToVK::SurfaceFormat(buffer.GetDataFmt(), buffer.GetNumberFmt());
        const u32 location = attribute.semantic;
        // With step_rate_0 = 4, an OverStepRate0 attribute moves on every 4 instances, so
        // instances 0 to 3 share a value. The remaining kinds use 1.
        const u32 divisor = step_rate == InstanceIdType::OverStepRate0   ? step_rate_0
                            : step_rate == InstanceIdType::OverStepRate1 ? step_rate_1
                                                                         : 1;
        const vk::VertexInputRate rate = step_rate == InstanceIdType::None
                                             ? vk::VertexInputRate::eVertex
                                             : vk::VertexInputRate::eInstance;
        const u32 stride = static_cast<u32>(buffer.stride);
        if constexpr (is_dynamic) {
            // The offset is 0 because each attribute has a binding to itself.
            attributes.push_back(Attribute{location, location, format, 0});
            bindings.push_back(Binding{location, stride, rate, divisor});
        } else {
            attributes.push_back(Attribute{location, location, format, 0});
            bindings.push_back(Binding{location, stride, rate});
            // Vulkan allows a divisor only on per-instance bindings.
            if (step_rate != InstanceIdType::None) {
                divisors.push_back({location, divisor});
            }
        }
        // Added in step with the attributes, so the caller can match buffers to bindings by
        // position.
        guest_buffers.push_back(buffer);
    }
}

// The template body is in this source file, so a form used elsewhere has to be instantiated here.
// This is the static one, which the constructor bakes in.
template void GraphicsPipeline::GetVertexInputs<vk::VertexInputAttributeDescription,
                                                vk::VertexInputBindingDescription>(
    VertexInputs<vk::VertexInputAttributeDescription>&,
    VertexInputs<vk::VertexInputBindingDescription>&,
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT>&, VertexInputs<AmdGpu::Buffer>&, u32,
    u32, std::span<const AmdGpu::Buffer>) const;
template void GraphicsPipeline::GetVertexInputs<vk::VertexInputAttributeDescription2EXT,
                                                vk::VertexInputBindingDescription2EXT>(
    VertexInputs<vk::VertexInputAttributeDescription2EXT>&,
    VertexInputs<vk::VertexInputBindingDescription2EXT>&,
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT>&, VertexInputs<AmdGpu::Buffer>&, u32,
    u32, std::span<const AmdGpu::Buffer>) const;

} // namespace Vulkan
