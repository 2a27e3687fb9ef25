/*
 * Compiles GLSL to SPIR-V and runs one self-contained Vulkan draw, returning what the shaders
 * produced. CompileGlsl turns source text into words that go into a DrawSetup, and an empty result
 * marks a failed compile, which RunDraw checks for the vertex and fragment stages. RunDraw then
 * builds the target, buffers and pipeline, records the draw and a copy into a host buffer,
 * submits, waits on a fence, and only then reads mapped memory. MotionBinding supplies the
 * optional buffers that shaders reach by address. Apart from the device, these objects live for
 * one call, so a draw inherits no resources from the one before.
 */
#include "draw_harness.h"

#include <cstring>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <gtest/gtest.h>

#include "host_buffer.h"
#include "lavapipe_device.h"

namespace SpirvTest {

namespace {

// "frag" has no case of its own: it takes the final return, and so does an unknown or misspelt
// stage name.
EShLanguage Language(const std::string& stage) {
    if (stage == "vert") {
        return EShLangVertex;
    }
    if (stage == "tesc") {
        return EShLangTessControl;
    }
    if (stage == "tese") {
        return EShLangTessEvaluation;
    }
    if (stage == "comp") {
        return EShLangCompute;
    }
    return EShLangFragment;
}

// The motion memory in device-address buffers, and the uniform block of
// their two addresses in a set of its own; the layouts are made (empty)
// without motion too, so the pipeline layout is built one way.
struct MotionBinding {
    // Without memory the constructor stops after the two layouts, leaving the optionals empty and
    // the set null. Code that dereferences the buffers or binds the set must therefore check for
    // motion first, as RunDraw does.
    MotionBinding(const Vulkan::Instance& instance, const std::optional<MotionMemory>& memory) {
        const vk::Device device = instance.GetDevice();
        empty_layout = device.createDescriptorSetLayoutUnique({}).value;
        // Visible to the vertex stage only; another stage that reads the addresses has to be added
        // to these flags.
        const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eUniformBuffer, 1,
                                                     vk::ShaderStageFlagBits::eVertex};
        address_layout = device.createDescriptorSetLayoutUnique({{}, binding}).value;
        if (!memory) {
            return;
        }
        const auto usage =
            vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;
        params.emplace(instance, memory->params.size() * sizeof(u32), usage);
        std::memcpy(params->mapped, memory->params.data(), params->size);
        history.emplace(instance, memory->history.size() * sizeof(float), usage);
        std::memcpy(history->mapped, memory->history.data(), history->size);
        // Two 64-bit addresses fill the 16 bytes: the parameter records' at offset 0, the
        // history's at offset 8. The shader's block has to keep this order.
        addresses.emplace(instance, 16, vk::BufferUsageFlagBits::eUniformBuffer);
        const std::array<u64, 2> words{device.getBufferAddress({*params->buffer}),
                                       device.getBufferAddress({*history->buffer})};
        std::memcpy(addresses->mapped, words.data(), sizeof(words));
        const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eUniformBuffer, 1};
        pool = device.createDescriptorPoolUnique({{}, 1, pool_size}).value;
        // The set belongs to the pool and is freed with it, so it needs no unique handle.
        set = device.allocateDescriptorSets({*pool, *address_layout}).value[0];
        const vk::DescriptorBufferInfo info{*addresses->buffer, 0, 16};
        device.updateDescriptorSets(
            vk::WriteDescriptorSet{set, 0, 0, vk::DescriptorType::eUniformBuffer, {}, info}, {});
    }

    vk::UniqueDescriptorSetLayout empty_layout;
    vk::UniqueDescriptorSetLayout address_layout;
    std::optional<HostBuffer> params;
    std::optional<HostBuffer> history;
    std::optional<HostBuffer> addresses;
    vk::UniqueDescriptorPool pool;
    vk::DescriptorSet set;
};

} // namespace

std::vector<u32> CompileGlsl(const std::string& stage, const std::string& source) {
    // A function-local static runs glslang's process-wide setup once, on the first compile,
    // however many shaders follow.
    static const bool initialized = glslang::InitializeProcess();
    (void)initialized;
    const EShLanguage language = Language(stage);
    // The shader is declared before the program that links it, so it is destroyed after it; the
    // program keeps a pointer to the shader and must not outlive it.
    glslang::TShader shader(language);
    const char* text = source.c_str();
    shader.setStrings(&text, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_2);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_5);
    // 450 is the default version, for a source without a #version line. ADD_FAILURE records the
    // failure without ending the test, so the caller carries on with an empty module.
    if (!shader.parse(GetDefaultResources(), 450, false, EShMsgDefault)) {
        ADD_FAILURE() << shader.getInfoLog();
        return {};
    }
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(EShMsgDefault)) {
        ADD_FAILURE() << program.getInfoLog();
        return {};
    }
    std::vector<u32> spirv;
    // The intermediate tree is owned by the program, so the words are generated while the program
    // is still in scope.
    glslang::GlslangToSpv(*program.getIntermediate(language), spirv);
    return spirv;
}

DrawRun RunDraw(const DrawSetup& setup) {
    // Only the two required stages are checked. The message makes a caller's comparison of
    // validation with an empty string fail, and pixels stays empty. An empty tessellation stage is
    // not an error here: it means the stage is not used.
    if (setup.vertex.empty() || setup.fragment.empty()) {
        DrawRun failed;
        failed.validation = "a stage failed to compile";
        return failed;
    }
    // The device is shared between draws, so pending messages are taken and dropped first; what is
    // taken at the end then belongs to this draw.
    VulkanTest::LavapipeDevice& lavapipe = VulkanTest::LavapipeDevice::Get();
    (void)lavapipe.TakeValidationMessages();
    const Vulkan::Instance& instance = lavapipe.Instance();
    const vk::Device device = instance.GetDevice();
    constexpr vk::Format format = vk::Format::eR32G32B32A32Sfloat;

    const vk::UniqueImage image = device
                                      .createImageUnique({{},
                                                          vk::ImageType::e2D,
                                                          format,
                                                          {setup.width, setup.height, 1},
                                                          1,
                                                          1,
                                                          vk::SampleCountFlagBits::e1,
                                                          vk::ImageTiling::eOptimal,
                                                          vk::ImageUsageFlagBits::eColorAttachment |
                                                              vk::ImageUsageFlagBits::eTransferSrc})
                                      .value;
    const vk::MemoryRequirements requirements = device.getImageMemoryRequirements(*image);
    // Picks the lowest memory type the image allows: bits 0b1100 give type 2. Vulkan sets at least
    // one bit, so the loop ends. No host-visible type is needed, because the image is never mapped
    // and its pixels leave through the readback buffer.
    u32 type = 0;
    while (!(requirements.memoryTypeBits & (1u << type))) {
        ++type;
    }
    const vk::UniqueDeviceMemory image_memory =
        device.allocateMemoryUnique({requirements.size, type}).value;
    (void)device.bindImageMemory(*image, *image_memory, 0);
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    const vk::UniqueImageView view =
        device.createImageViewUnique({{}, *image, vk::ImageViewType::e2D, format, {}, range}).value;

    const vk::DeviceSize vertex_bytes = setup.vertices.size() * sizeof(setup.vertices[0]);
    // Vulkan forbids buffers of size zero, so an empty vertex list still gets 16 bytes. Three
    // vertices of eight floats take 96.
    HostBuffer vertices{instance, std::max<vk::DeviceSize>(vertex_bytes, 16),
                        vk::BufferUsageFlagBits::eVertexBuffer};
    std::memcpy(vertices.mapped, setup.vertices.data(), vertex_bytes);
    // Four 32-bit floats make 16 bytes a pixel, so the default 8 by 8 target needs 1024. Widening
    // the first factor keeps the product out of 32-bit arithmetic.
    const vk::DeviceSize pixel_bytes = vk::DeviceSize{setup.width} * setup.height * 16;
    HostBuffer readback{instance, pixel_bytes, vk::BufferUsageFlagBits::eTransferDst};

    // Owns the modules until the pipeline has been created. The stage infos hold plain handles,
    // which stay valid when this vector grows and moves its elements.
    std::vector<vk::UniqueShaderModule> modules;
    std::vector<vk::PipelineShaderStageCreateInfo> stages;
    const auto add_stage = [&](const std::vector<u32>& code, vk::ShaderStageFlagBits stage) {
        if (code.empty()) {
            return;
        }
        modules.push_back(
            device.createShaderModuleUnique({{}, code.size() * sizeof(u32), code.data()}).value);
        stages.push_back({{}, stage, *modules.back(), "main"});
    };
    add_stage(setup.vertex, vk::ShaderStageFlagBits::eVertex);
    add_stage(setup.tess_control, vk::ShaderStageFlagBits::eTessellationControl);
    add_stage(setup.tess_eval, vk::ShaderStageFlagBits::eTessellationEvaluation);
    add_stage(setup.fragment, vk::ShaderStageFlagBits::eFragment);
    // The control stage alone decides between patches and triangles, so tess_control and tess_eval
    // must be given together.
    const bool tessellated = !setup.tess_control.empty();

    // 128 bytes is the size Vulkan guarantees at least, and equals the 32 words of push_data.
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eAll, 0, 128};
    const MotionBinding motion{instance, setup.motion};
    // The empty layout holds the place of set 0, so that the address block lands at set 1.
    const std::array<vk::DescriptorSetLayout, 2> set_layouts{*motion.empty_layout,
                                                             *motion.address_layout};
    // Without motion the set count is 0 and the array is not read.
    const vk::UniquePipelineLayout layout =
        device
            .createPipelineLayoutUnique(
                {{}, setup.motion ? 2U : 0U, set_layouts.data(), 1, &push_range})
            .value;
    // One vertex is 32 bytes: location 0 reads the vec4 at offset 0, location 1 the one at 16. The
    // target's format serves for both, being four 32-bit floats as well.
    const vk::VertexInputBindingDescription binding{0, 32, vk::VertexInputRate::eVertex};
    const std::array<vk::VertexInputAttributeDescription, 2> attributes{
        vk::VertexInputAttributeDescription{0, 0, format, 0},
        vk::VertexInputAttributeDescription{1, 0, format, 16}};
    vk::PipelineVertexInputStateCreateInfo vertex_input{};
    if (setup.vertex_input) {
        vertex_input.setVertexBindingDescriptions(binding);
        vertex_input.setVertexAttributeDescriptions(attributes);
    }
    const vk::PipelineInputAssemblyStateCreateInfo assembly{
        {}, tessellated ? vk::PrimitiveTopology::ePatchList : vk::PrimitiveTopology::eTriangleList};
    const vk::PipelineTessellationStateCreateInfo tessellation{{}, setup.patch_size};
    const vk::Viewport viewport{
        0.0f, 0.0f, static_cast<float>(setup.width), static_cast<float>(setup.height), 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {setup.width, setup.height}};
    const vk::PipelineViewportStateCreateInfo viewport_state{{}, viewport, scissor};
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.polygonMode = vk::PolygonMode::eFill;
    // With culling off, the winding of a test's triangles does not matter.
    raster.cullMode = vk::CullModeFlagBits::eNone;
    raster.lineWidth = 1.0f;
    const vk::PipelineMultisampleStateCreateInfo multisample{};
    vk::PipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                           vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    // Locations below the target's are left without an attachment.
    const u32 num_attachments = setup.target_location + 1;
    std::vector<vk::PipelineColorBlendAttachmentState> blends(num_attachments);
    blends.back() = blend;
    std::vector<vk::Format> formats(num_attachments, vk::Format::eUndefined);
    formats.back() = format;
    const vk::PipelineColorBlendStateCreateInfo color_blend{{}, false, {}, blends};
    const vk::PipelineRenderingCreateInfo rendering{0, formats};
    vk::GraphicsPipelineCreateInfo pipeline_info{{},
                                                 stages,
                                                 &vertex_input,
                                                 &assembly,
                                                 tessellated ? &tessellation : nullptr,
                                                 &viewport_state,
                                                 &raster,
                                                 &multisample,
                                                 nullptr,
                                                 &color_blend,
                                                 nullptr,
                                                 *layout};
    // No render pass object exists; the chained structure tells the pipeline its attachment
    // formats instead, and must stay alive until creation returns.
    pipeline_info.pNext = &rendering;
    const vk::UniquePipeline pipeline =
        device.createGraphicsPipelineUnique({}, pipeline_info).value;

    const vk::UniqueCommandPool command_pool =
        device.createCommandPoolUnique({{}, instance.GetGraphicsQueueFamilyIndex()}).value;
    const vk::CommandBuffer commands =
        device.allocateCommandBuffers({*command_pool, vk::CommandBufferLevel::ePrimary, 1})
            .value[0];
    const vk::UniqueQueryPool queries =
        device.createQueryPoolUnique({{}, vk::QueryType::eOcclusion, 1}).value;
    (void)commands.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    // A query has to be reset before it begins, and the reset is not allowed inside rendering, so
    // it is recorded here even when no samples are counted.
    commands.resetQueryPool(*queries, 0, 1);
    // The undefined old layout lets the previous contents be dropped, which is fine because the
    // attachment is cleared on load.
    const vk::ImageMemoryBarrier to_attachment{{},
                                               vk::AccessFlagBits::eColorAttachmentWrite,
                                               vk::ImageLayout::eUndefined,
                                               vk::ImageLayout::eColorAttachmentOptimal,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               *image,
                                               range};
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                             vk::PipelineStageFlagBits::eColorAttachmentOutput, {}, {}, {},
                             to_attachment);
    // Pixels the draw does not touch read back as -1 in each channel, which tells them from
    // covered pixels whose shader writes an alpha of 1.
    const vk::ClearValue clear{
        vk::ClearColorValue{std::array<float, 4>{-1.0f, -1.0f, -1.0f, -1.0f}}};
    const vk::RenderingAttachmentInfo attachment{*view,
                                                 vk::ImageLayout::eColorAttachmentOptimal,
                                                 {},
                                                 {},
                                                 {},
                                                 vk::AttachmentLoadOp::eClear,
                                                 vk::AttachmentStoreOp::eStore,
                                                 clear};
    // The entries before the last have a null image view, so writes to those locations are
    // discarded.
    std::vector<vk::RenderingAttachmentInfo> attachments(num_attachments);
    attachments.back() = attachment;
    commands.beginRendering({{}, scissor, 1, 0, attachments});
    commands.bindPipeline(vk::PipelineBindPoint::eGraphics, *pipeline);
    commands.pushConstants(*layout, vk::ShaderStageFlagBits::eAll, 0, 128, setup.push_data.data());
    // Bound in either case; when vertex_input is false the pipeline declares no bindings and
    // fetches nothing from it.
    commands.bindVertexBuffers(0, *vertices.buffer, vk::DeviceSize{0});
    if (setup.motion) {
        commands.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, *layout, 1, motion.set, {});
    }
    if (setup.count_samples) {
        // Without the precise flag Vulkan promises only zero or non-zero, so samples_passed tells
        // whether something was drawn, not how many samples.
        commands.beginQuery(*queries, 0, {});
    }
    commands.draw(static_cast<u32>(setup.vertices.size()), 1, 0, 0);
    if (setup.count_samples) {
        commands.endQuery(*queries, 0);
    }
    commands.endRendering();
    const vk::ImageMemoryBarrier to_transfer{vk::AccessFlagBits::eColorAttachmentWrite,
                                             vk::AccessFlagBits::eTransferRead,
                                             vk::ImageLayout::eColorAttachmentOptimal,
                                             vk::ImageLayout::eTransferSrcOptimal,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             *image,
                                             range};
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eColorAttachmentOutput,
                             vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_transfer);
    // Zero row length and image height mean tightly packed rows, which lets the pixels be taken
    // with one plain copy later.
    const vk::BufferImageCopy copy{0,         0,
                                   0,         {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   {0, 0, 0}, {setup.width, setup.height, 1}};
    commands.copyImageToBuffer(*image, vk::ImageLayout::eTransferSrcOptimal, *readback.buffer,
                               copy);
    // Waiting on the fence does not by itself make device writes visible to the host. This covers
    // the pixel copy and the history written by the vertex shader; a different stage writing the
    // history would have to be added to the source stages below.
    const vk::MemoryBarrier to_host{vk::AccessFlagBits::eTransferWrite |
                                        vk::AccessFlagBits::eShaderWrite,
                                    vk::AccessFlagBits::eHostRead};
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer |
                                 vk::PipelineStageFlagBits::eVertexShader,
                             vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    (void)commands.end();
    // The wait has no time limit. It must come before the mapped memory is read, and before the
    // function returns and destroys objects the queue would still be using.
    const vk::UniqueFence fence = device.createFenceUnique({}).value;
    const vk::SubmitInfo submit{0, nullptr, nullptr, 1, &commands};
    (void)instance.GetGraphicsQueue().submit(submit, *fence);
    (void)device.waitForFences(*fence, VK_TRUE, UINT64_MAX);

    DrawRun run;
    run.pixels.resize(size_t{setup.width} * setup.height);
    std::memcpy(run.pixels.data(), readback.mapped, pixel_bytes);
    // Read only if the query was begun: waiting for one that never ran might not return. Otherwise
    // samples_passed keeps its 0.
    if (setup.count_samples) {
        (void)device.getQueryPoolResults(
            *queries, 0, 1, sizeof(u64), &run.samples_passed, sizeof(u64),
            vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait);
    }
    // Read from the mapped buffer the shader wrote through its address; the length is that of the
    // history passed in, so the two compare slot by slot.
    if (setup.motion) {
        const float* history = static_cast<const float*>(motion.history->mapped);
        run.history.assign(history, history + setup.motion->history.size());
    }
    // Taken while the draw's objects still exist, so messages about creating, recording and
    // submitting are included, but not those about destroying them.
    run.validation = lavapipe.TakeValidationMessages();
    return run;
}

} // namespace SpirvTest
