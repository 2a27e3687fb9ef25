/*
 * Runs one SPIR-V compute shader for a single workgroup and hands back what it left in its storage
 * buffers and storage images. RunCompute copies the inputs into host buffers and a staging buffer,
 * builds the descriptor set and pipeline, records upload, dispatch and readback into one command
 * buffer, then waits on a fence before it reads any result. DeviceImage holds the device side of a
 * test image, and the small format helpers keep its creation, its copies and the offsets in
 * agreement. Upload, readback and result extraction walk the images in the same order with the
 * same running offset, so a change to the packing has to be made in each of them.
 */
#include "compute_harness.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "host_buffer.h"
#include "lavapipe_device.h"

namespace SpirvTest {

namespace {

// Rgba32Float leaves the switch and takes the final return, which also gives the function a result
// for a value outside the enumeration.
vk::Format FormatOf(TexelFormat format) {
    switch (format) {
    case TexelFormat::R32Float:
        return vk::Format::eR32Sfloat;
    case TexelFormat::R32Uint:
        return vk::Format::eR32Uint;
    case TexelFormat::B10G11R11Float:
        return vk::Format::eB10G11R11UfloatPack32;
    case TexelFormat::Rgba32Uint:
        return vk::Format::eR32G32B32A32Uint;
    case TexelFormat::D32Float:
        return vk::Format::eD32Sfloat;
    case TexelFormat::Rgba32Float:
        break;
    }
    return vk::Format::eR32G32B32A32Sfloat;
}

// Bytes per texel: four 32-bit channels make 16, while the other formats fit in one 32-bit word,
// B10G11R11 included. It has to agree with FormatOf, because the buffer offsets of the image
// copies are computed from it.
vk::DeviceSize TexelSize(TexelFormat format) {
    return format == TexelFormat::Rgba32Float || format == TexelFormat::Rgba32Uint ? 16 : 4;
}

// A depth format has no colour aspect, so views, barriers and buffer copies of a D32Float image
// must name the depth aspect instead.
vk::ImageAspectFlagBits AspectOf(TexelFormat format) {
    return format == TexelFormat::D32Float ? vk::ImageAspectFlagBits::eDepth
                                           : vk::ImageAspectFlagBits::eColor;
}

// A test image on the device, filled by the transfer recorded before the
// dispatch and left in the general layout.

struct DeviceImage {
    DeviceImage(const Vulkan::Instance& instance, const TestImage& desc) {
        const vk::Device device = instance.GetDevice();
        // Every image is a transfer destination for the upload. Storage images are also a transfer
        // source, because their texels are copied back after the dispatch; sampled images are not
        // read back and go without it.
        const vk::ImageUsageFlags usage =
            vk::ImageUsageFlagBits::eTransferDst |
            (desc.storage ? vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc
                          : vk::ImageUsageFlagBits::eSampled);
        image = device
                    .createImageUnique({{},
                                        vk::ImageType::e2D,
                                        FormatOf(desc.format),
                                        {desc.width, desc.height, 1},
                                        desc.levels,
                                        desc.layers,
                                        vk::SampleCountFlagBits::e1,
                                        vk::ImageTiling::eOptimal,
                                        usage})
                    .value;
        const vk::MemoryRequirements requirements = device.getImageMemoryRequirements(*image);
        u32 type = 0;
        // Picks the lowest memory type the image allows: bits 0b1100 give type 2. Vulkan sets at
        // least one bit here, so the loop ends. No host-visible property is looked for, since
        // texels arrive and leave through buffer copies.
        while (!(requirements.memoryTypeBits & (1u << type))) {
            ++type;
        }
        memory = device.allocateMemoryUnique({requirements.size, type}).value;
        (void)device.bindImageMemory(*image, *memory, 0);
        range = {AspectOf(desc.format), 0, desc.levels, 0, desc.layers};
        // The view type has to match how the shader declares the image: one layer gives a plain 2D
        // view, two or more give an array view.
        const vk::ImageViewType view_type =
            desc.layers > 1 ? vk::ImageViewType::e2DArray : vk::ImageViewType::e2D;
        view = device
                   .createImageViewUnique(
                       {{}, *image, view_type, FormatOf(desc.format), {}, range})
                   .value;
        // With level_array each mip level gets its own single-level view of layer 0, stored so
        // that the index equals the level. Without it the list stays empty, which RunCompute takes
        // as the sign to bind the whole view.
        for (u32 level = 0; desc.level_array && level < desc.levels; ++level) {
            const vk::ImageSubresourceRange one_level{range.aspectMask, level, 1, 0, 1};
            level_views.push_back(
                device
                    .createImageViewUnique(
                        {{}, *image, vk::ImageViewType::e2D, FormatOf(desc.format), {}, one_level})
                    .value);
        }
    }

    // Members are destroyed in reverse order, so the views go before the image they refer to.
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    vk::UniqueImageView view;
    std::vector<vk::UniqueImageView> level_views; // with level_array
    // Covers every level and layer, so one barrier moves the whole image between layouts.
    vk::ImageSubresourceRange range;
};

} // namespace

// The index of an entry in contents is also its binding number and its index in the returned
// buffers. The contents are taken by value because empty entries are padded here. The handles and
// buffers are locals that must live until the fence wait is over.
ComputeRun RunCompute(const std::vector<u32>& code, std::vector<std::vector<u32>> contents,
                      const std::array<u32, 32>& push_data, const GuestPage* guest_page,
                      const std::vector<TestImage>& images) {
    VulkanTest::LavapipeDevice& lavapipe = VulkanTest::LavapipeDevice::Get();
    (void)lavapipe.TakeValidationMessages();
    const Vulkan::Instance& instance = lavapipe.Instance();
    const vk::Device device = instance.GetDevice();

    std::vector<HostBuffer> buffers;
    buffers.reserve(contents.size());
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    for (u32 i = 0; i < contents.size(); ++i) {
        // Vulkan does not allow a buffer of size zero, so an empty entry becomes a single zero
        // word and comes back as one word, not none.
        if (contents[i].empty()) {
            contents[i].push_back(0);
        }
        const vk::DeviceSize size = contents[i].size() * sizeof(u32);
        HostBuffer& buffer =
            buffers.emplace_back(instance, size, vk::BufferUsageFlagBits::eStorageBuffer);
        std::memcpy(buffer.Words(), contents[i].data(), size);
        bindings.push_back({static_cast<u32>(bindings.size()), vk::DescriptorType::eStorageBuffer,
                            1, vk::ShaderStageFlagBits::eCompute});
    }
    std::optional<HostBuffer> guest;
    // The guest page gets no descriptor. The shader reaches it through its device address, which
    // is why the buffer needs the device address usage, and its words are not part of the result.
    if (guest_page != nullptr) {
        guest.emplace(instance, guest_page->words.size() * sizeof(u32),
                      vk::BufferUsageFlagBits::eStorageBuffer |
                          vk::BufferUsageFlagBits::eShaderDeviceAddress);
        std::memcpy(guest->Words(), guest_page->words.data(), guest->size);
        const u64 address = device.getBufferAddress({*guest->buffer});
        // Table entries are 64-bit addresses, two words each: entry 3 occupies words 6 and 7. The
        // table buffer must hold at least 2 * entry + 2 words. This has to follow the copy of the
        // contents, which would otherwise overwrite the address, and the address shows up in the
        // returned buffer.
        std::memcpy(buffers.at(guest_page->table_buffer).Words() + 2 * guest_page->entry, &address,
                    sizeof(address));
    }
    std::vector<DeviceImage> device_images;
    device_images.reserve(images.size());
    // Starts above zero so that the staging and readback buffers have a valid size even in a run
    // without images.
    vk::DeviceSize staging_size = 16;
    u32 next_binding = static_cast<u32>(bindings.size());
    for (const TestImage& desc : images) {
        device_images.emplace_back(instance, desc);
        // A level array is one binding with a descriptor per level, yet the numbering moves on by
        // the full count. After two buffers, a level array of three levels takes binding 2 and the
        // next image or the sampler gets 5.
        const u32 count = desc.level_array ? desc.levels : 1;
        bindings.push_back(
            {next_binding,
             desc.storage ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage,
             count, vk::ShaderStageFlagBits::eCompute});
        next_binding += count;
        staging_size += desc.texels.size() * sizeof(float);
    }
    // One sampler after the images, as the back end numbers them.
    const u32 sampler_binding = next_binding;
    if (!images.empty()) {
        bindings.push_back(
            {sampler_binding, vk::DescriptorType::eSampler, 1, vk::ShaderStageFlagBits::eCompute});
    }
    vk::SamplerCreateInfo sampler_info{};
    // Integer texels cannot be filtered.
    const bool integer = std::any_of(images.begin(), images.end(), [](const TestImage& image) {
        return image.format == TexelFormat::R32Uint || image.format == TexelFormat::Rgba32Uint;
    });
    // The sampler is shared by all images of the run, so a single integer image switches every one
    // of them to nearest filtering.
    const vk::Filter filter = integer ? vk::Filter::eNearest : vk::Filter::eLinear;
    sampler_info.magFilter = filter;
    sampler_info.minFilter = filter;
    // One depth image turns comparison on for the shared sampler.
    sampler_info.compareEnable =
        std::any_of(images.begin(), images.end(),
                    [](const TestImage& image) { return image.format == TexelFormat::D32Float; });
    // The reference is compared with the stored depth: reference 0.5 against texel 0.7 passes and
    // gives 1.
    sampler_info.compareOp = vk::CompareOp::eLessOrEqual;
    sampler_info.mipmapMode = vk::SamplerMipmapMode::eNearest;
    sampler_info.addressModeU = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.addressModeV = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.addressModeW = vk::SamplerAddressMode::eClampToEdge;
    // The zero-initialised value would clamp every lookup to the base level; 16 leaves the lower
    // mip levels reachable.
    sampler_info.maxLod = 16.0f;
    const vk::UniqueSampler sampler = device.createSamplerUnique(sampler_info).value;

    const vk::UniqueShaderModule module =
        device.createShaderModuleUnique({{}, code.size() * sizeof(u32), code.data()}).value;
    const vk::UniqueDescriptorSetLayout set_layout =
        device
            .createDescriptorSetLayoutUnique(
                {{}, static_cast<u32>(bindings.size()), bindings.data()})
            .value;
    // 128 bytes are the 32 words of push_data, and also the smallest push constant limit a Vulkan
    // device may have. The range must match the pushConstants call below.
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eCompute, 0, 128};
    const vk::UniquePipelineLayout layout =
        device.createPipelineLayoutUnique({{}, 1, &*set_layout, 1, &push_range}).value;
    const vk::ComputePipelineCreateInfo pipeline_info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"}, *layout};
    const vk::UniquePipeline pipeline = device.createComputePipelineUnique({}, pipeline_info).value;

    // Room for one set. Image counts are per descriptor, so a level array of five sampled levels
    // uses five of the eight, and a test that needs more has to raise these numbers.
    const std::array<vk::DescriptorPoolSize, 4> pool_sizes{
        vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64},
        vk::DescriptorPoolSize{vk::DescriptorType::eStorageImage, 8},
        vk::DescriptorPoolSize{vk::DescriptorType::eSampledImage, 8},
        vk::DescriptorPoolSize{vk::DescriptorType::eSampler, 1}};
    const vk::UniqueDescriptorPool pool =
        device.createDescriptorPoolUnique({{}, 1, pool_sizes}).value;
    const vk::DescriptorSet set = device.allocateDescriptorSets({*pool, 1, &*set_layout}).value[0];
    for (u32 i = 0; i < buffers.size(); ++i) {
        const vk::DescriptorBufferInfo info{*buffers[i].buffer, 0, buffers[i].size};
        device.updateDescriptorSets(vk::WriteDescriptorSet{set, i, 0, 1,
                                                           vk::DescriptorType::eStorageBuffer,
                                                           nullptr, &info},
                                    {});
    }
    for (u32 i = 0; i < images.size(); ++i) {
        const DeviceImage& image = device_images[i];
        std::vector<vk::DescriptorImageInfo> infos;
        // Array element n must be level n, and the number of infos has to equal the descriptor
        // count given in the layout. The general layout named here is the one the upload leaves
        // the image in.
        if (image.level_views.empty()) {
            infos.push_back({{}, *image.view, vk::ImageLayout::eGeneral});
        }
        for (const vk::UniqueImageView& level : image.level_views) {
            infos.push_back({{}, *level, vk::ImageLayout::eGeneral});
        }
        device.updateDescriptorSets(
            vk::WriteDescriptorSet{set, bindings[buffers.size() + i].binding, 0,
                                   images[i].storage ? vk::DescriptorType::eStorageImage
                                                     : vk::DescriptorType::eSampledImage,
                                   infos},
            {});
    }
    const vk::DescriptorImageInfo sampler_descriptor{*sampler};
    // The layout has a sampler binding only when there are images, so the write must be skipped
    // without them.
    if (!images.empty()) {
        device.updateDescriptorSets(vk::WriteDescriptorSet{set, sampler_binding, 0, 1,
                                                           vk::DescriptorType::eSampler,
                                                           &sampler_descriptor},
                                    {});
    }

    HostBuffer staging{instance, staging_size, vk::BufferUsageFlagBits::eTransferSrc};
    const vk::UniqueCommandPool command_pool =
        device.createCommandPoolUnique({{}, instance.GetGraphicsQueueFamilyIndex()}).value;
    const vk::CommandBuffer commands =
        device.allocateCommandBuffers({*command_pool, vk::CommandBufferLevel::ePrimary, 1})
            .value[0];
    (void)commands.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    vk::DeviceSize offset = 0;
    for (u32 i = 0; i < images.size(); ++i) {
        const TestImage& desc = images[i];
        const DeviceImage& image = device_images[i];
        // Texels are packed level by level, with all layers of a level together and no padding.
        // The copies below advance the offset by level sizes, so the texel data must have exactly
        // that total. A 4x2 Rgba32Float image with two levels and one layer takes 128 + 32 = 160
        // bytes, or 40 floats.
        std::memcpy(static_cast<char*>(staging.mapped) + offset, desc.texels.data(),
                    desc.texels.size() * sizeof(float));
        // The undefined old layout discards earlier contents, which is fine because the copies
        // fill every level and layer.
        const vk::ImageMemoryBarrier to_transfer{{},
                                                 vk::AccessFlagBits::eTransferWrite,
                                                 vk::ImageLayout::eUndefined,
                                                 vk::ImageLayout::eTransferDstOptimal,
                                                 VK_QUEUE_FAMILY_IGNORED,
                                                 VK_QUEUE_FAMILY_IGNORED,
                                                 *image.image,
                                                 image.range};
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                                 vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_transfer);
        for (u32 level = 0; level < desc.levels; ++level) {
            // Each level halves the size but never drops below one texel: a 4x1 image has a 2x1
            // level 1.
            const u32 width = std::max(desc.width >> level, 1U);
            const u32 height = std::max(desc.height >> level, 1U);
            const vk::BufferImageCopy copy{
                offset,    0,
                0,         {AspectOf(desc.format), level, 0, desc.layers},
                {0, 0, 0}, {width, height, 1}};
            commands.copyBufferToImage(*staging.buffer, *image.image,
                                       vk::ImageLayout::eTransferDstOptimal, copy);
            offset += vk::DeviceSize{width} * height * desc.layers * TexelSize(desc.format);
        }
        // Makes the uploaded texels visible to the shader and moves the image into the layout its
        // descriptor names.
        const vk::ImageMemoryBarrier to_general{vk::AccessFlagBits::eTransferWrite,
                                                vk::AccessFlagBits::eShaderRead |
                                                    vk::AccessFlagBits::eShaderWrite,
                                                vk::ImageLayout::eTransferDstOptimal,
                                                vk::ImageLayout::eGeneral,
                                                VK_QUEUE_FAMILY_IGNORED,
                                                VK_QUEUE_FAMILY_IGNORED,
                                                *image.image,
                                                image.range};
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                                 vk::PipelineStageFlagBits::eComputeShader, {}, {}, {}, to_general);
    }
    commands.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *layout, 0, set, {});
    commands.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, 128, push_data.data());
    commands.dispatch(1, 1, 1);
    // Storage images come back through a buffer packed as the staging one.
    HostBuffer readback{instance, staging_size, vk::BufferUsageFlagBits::eTransferDst};
    offset = 0;
    for (u32 i = 0; i < images.size(); ++i) {
        const TestImage& desc = images[i];
        const DeviceImage& image = device_images[i];
        if (desc.storage) {
            // The copy must wait for the shader's image writes. Sampled images skip this, as they
            // lack the transfer source usage.
            const vk::ImageMemoryBarrier to_source{vk::AccessFlagBits::eShaderWrite,
                                                   vk::AccessFlagBits::eTransferRead,
                                                   vk::ImageLayout::eGeneral,
                                                   vk::ImageLayout::eTransferSrcOptimal,
                                                   VK_QUEUE_FAMILY_IGNORED,
                                                   VK_QUEUE_FAMILY_IGNORED,
                                                   *image.image,
                                                   image.range};
            commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                     vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_source);
        }
        for (u32 level = 0; level < desc.levels; ++level) {
            const u32 width = std::max(desc.width >> level, 1U);
            const u32 height = std::max(desc.height >> level, 1U);
            if (desc.storage) {
                const vk::BufferImageCopy copy{
                    offset,    0,
                    0,         {AspectOf(desc.format), level, 0, desc.layers},
                    {0, 0, 0}, {width, height, 1}};
                commands.copyImageToBuffer(*image.image, vk::ImageLayout::eTransferSrcOptimal,
                                           *readback.buffer, copy);
            }
            // The offset also advances past sampled images, leaving gaps in the readback buffer,
            // so each storage image sits at the same offset as in the staging buffer.
            offset += vk::DeviceSize{width} * height * desc.layers * TexelSize(desc.format);
        }
    }
    // The fence alone does not make device writes visible to the host. This covers both the
    // shader's writes to the storage buffers and the copies into the readback buffer.
    const vk::MemoryBarrier to_host{
        vk::AccessFlagBits::eShaderWrite | vk::AccessFlagBits::eTransferWrite,
        vk::AccessFlagBits::eHostRead};
    commands.pipelineBarrier(
        vk::PipelineStageFlagBits::eComputeShader | vk::PipelineStageFlagBits::eTransfer,
        vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    (void)commands.end();
    const vk::UniqueFence fence = device.createFenceUnique({}).value;
    const vk::SubmitInfo submit{0, nullptr, nullptr, 1, &commands};
    (void)instance.GetGraphicsQueue().submit(submit, *fence);
    (void)device.waitForFences(*fence, VK_TRUE, UINT64_MAX);

    ComputeRun run;
    for (const HostBuffer& buffer : buffers) {
        run.buffers.emplace_back(buffer.Words(), buffer.Words() + buffer.size / sizeof(u32));
    }
    offset = 0;
    for (const TestImage& desc : images) {
        const float* texels =
            reinterpret_cast<const float*>(static_cast<const char*>(readback.mapped) + offset);
        // Sampled images get an empty entry, so an index in the result matches the index in
        // images.
        run.images.emplace_back();
        if (desc.storage) {
            run.images.back().assign(texels, texels + desc.texels.size());
        }
        offset += desc.texels.size() * sizeof(float);
    }
    // Taken before the locals are destroyed, so messages raised by their destruction are not part
    // of this result.
    run.validation = lavapipe.TakeValidationMessages();
    return run;
}

} // namespace SpirvTest
