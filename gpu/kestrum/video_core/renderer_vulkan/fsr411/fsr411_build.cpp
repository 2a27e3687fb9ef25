// Building and destroying a pass set: pipelines from the pass files, the
// replayer's own images and buffers, and the first-frame upload.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "fsr411_impl.h"

namespace Fsr411 {

namespace {

// A file that cannot be opened gives nullopt, whereas an empty one gives an empty vector, so
// callers still have to check the content.
std::optional<std::vector<uint8_t>> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    if (file.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// Unset and empty variables look the same to callers. The test is needed because a std::string
// must not be built from a null pointer.
std::string Getenv(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

Upscaler::Impl::Impl(VkPhysicalDevice physical_, VkDevice device_, std::string dir_,
                     const Features& features)
    : physical(physical_), device(device_), dir(std::move(dir_)) {
    // A variant counts as present when the initializer of its t1080_m0 set can be opened. Other
    // sets are not probed; a file missing there shows up as an error from Create. The folder is
    // joined without a separator, so it has to end in a slash.
    rules = &ChooseVariant(Getenv("ZOV_FSR411_VARIANT"), features, [this](const Rules& r) {
        return std::ifstream(dir + "/" + r.folder + "t1080_m0/initializer.bin").is_open();
    });
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical, &props);
    // Spacing between the uniform blocks. Vulkan alignments are powers of two, so the larger value
    // satisfies both: a limit of 64 gives 256. Each block written by Record has to fit in this
    // spacing.
    ubo_align = std::max<VkDeviceSize>(256, props.limits.minUniformBufferOffsetAlignment);
    // An extension function, so it is looked up at run time. It is null when the device does not
    // offer it, which Create reports.
    push_descriptors = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
        vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
    period_ns = props.limits.timestampPeriod;
    if (Getenv("ZOV_FSR4_PROFILE").starts_with('1')) {
        const VkQueryPoolCreateInfo info{
            .sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO,
            .queryType = VK_QUERY_TYPE_TIMESTAMP,
            .queryCount = kUniformSlots * kProfileSlotQueries,
        };
        // Profiling is optional: without a pool the timing code is skipped and upscaling goes on.
        if (vkCreateQueryPool(device, &info, nullptr, &profile_pool) != VK_SUCCESS) {
            profile_pool = VK_NULL_HANDLE;
        }
    }
}

Upscaler::Impl::~Impl() {
    Destroy();
    // The pool outlives rebuilds, which is why it is released here and not in Destroy.
    if (profile_pool) {
        vkDestroyQueryPool(device, profile_pool, nullptr);
    }
}

std::string Upscaler::Impl::SetFolder() const {
    return dir + "/" + rules->folder + set + "/";
}

// Returns false in every case, so a caller can store the reason and leave in one statement.
bool Upscaler::Impl::Fail(std::string text) {
    error = std::move(text);
    return false;
}

// Replaces the current set with the wanted one. On failure, whatever was created stays in the
// members until the next Destroy, and ready stays false, so the next Record with usable sizes
// tries again. The wanted name must not refer to the member set, which Destroy clears before it is
// read here.
bool Upscaler::Impl::Create(const std::string& wanted, uint32_t ow, uint32_t oh) {
    Destroy();
    if (!push_descriptors) {
        return Fail("VK_KHR_push_descriptor is required");
    }
    // Needed before the passes load, because SetFolder builds their paths from it.
    set = wanted;
    out_w = ow;
    out_h = oh;
    const VkSamplerCreateInfo sampler{
        .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
        .magFilter = VK_FILTER_LINEAR,
        .minFilter = VK_FILTER_LINEAR,
        .mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR,
        .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .minLod = 0.0f,
        .maxLod = 1000.0f,
    };
    // Has to exist before LoadPass, which puts its handle into the set layouts.
    if (vkCreateSampler(device, &sampler, nullptr, &linear_clamp) != VK_SUCCESS) {
        linear_clamp = VK_NULL_HANDLE;
        return Fail("sampler creation failed");
    }
    for (size_t i = 0; i < kPassCount; ++i) {
        if (!LoadPass(i)) {
            return false;
        }
    }
    const std::string init_path = SetFolder() + "initializer.bin";
    auto init = ReadFile(init_path);
    // An exact size is required, since the staging copy below and the GPU copy in Upload both move
    // kInitializerSize bytes.
    if (!init || init->size() != kInitializerSize) {
        return Fail("missing or wrong " + init_path);
    }
    initializer_data = std::move(*init);

    constexpr VkBufferUsageFlags kStorage =
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    constexpr VkMemoryPropertyFlags kHost =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    // The chain stops at the first failure. The spd_mip5 size rounds up to whole sixteenths, so
    // 1920x1080 gives 120x68. The uniform ring's 32 blocks are eight slots of four, matching the
    // offsets Record computes.
    const bool made =
        MakeImage(recurrent, VK_FORMAT_R8G8B8A8_UNORM, ow, oh) &&
        MakeImage(history, VK_FORMAT_R16G16B16A16_SFLOAT, ow, oh) &&
        MakeImage(reprojected, VK_FORMAT_R16G16B16A16_SFLOAT, ow, oh) &&
        MakeImage(mlsr_output, VK_FORMAT_R16G16B16A16_SFLOAT, ow, oh) &&
        MakeImage(exposure, VK_FORMAT_R32_SFLOAT, 2, 1) &&
        MakeImage(exposure_identity, VK_FORMAT_R32_SFLOAT, 2, 1) &&
        MakeImage(spd_atomic, VK_FORMAT_R32_UINT, 1, 1) &&
        MakeImage(spd_mip5, VK_FORMAT_R32_SFLOAT, (ow + 15) / 16, (oh + 15) / 16) &&
        MakeBuffer(scratch, ScratchSize(set), kStorage, kLocal) &&
        MakeBuffer(initializer, kInitializerSize, kStorage, kLocal) &&
        MakeBuffer(staging, kInitializerSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kHost) &&
        MakeBuffer(ubo, 32 * ubo_align, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kHost) &&
        MakeBuffer(tensor_ubo, 512, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kHost);
    if (!made) {
        return false;
    }
    // The host memory is coherent, so these writes need no flush. The initializer reaches
    // device-local memory only when Upload records its copy.
    std::memcpy(staging.mapped, initializer_data.data(), kInitializerSize);
    const TensorSizes tensors = MakeTensorSizes(ow, oh);
    std::memcpy(tensor_ubo.mapped, tensors.data(), sizeof(tensors));
    ready = true;
    // Record stores only positive values, so 0 tells the first frame of a new set from any later
    // one.
    previous_pre_exposure = 0.0f;
    return true;
}

// Turns one shader file into a pipeline: reflection yields the bindings, from which the set layout
// and pipeline layout follow. Handles go into the Pass as they are made, so Destroy can release a
// half-built one.
bool Upscaler::Impl::LoadPass(size_t index) {
    const std::string path = SetFolder() + kPasses[index] + ".spv";
    auto bytes = ReadFile(path);
    if (!bytes) {
        return Fail("missing " + path + " (tools/fsr4cap: capture and extract the FSR 4.1.1 assets)");
    }
    if (!LooksLikeSpirv(*bytes)) {
        return Fail(path + ": not SPIR-V");
    }
    // Copied into 32-bit words to give the alignment that shader code needs. The byte count has to
    // be a multiple of four here, as the vector holds size / 4 elements.
    std::vector<uint32_t> words(bytes->size() / 4);
    std::memcpy(words.data(), bytes->data(), bytes->size());
    Pass& pass = passes[index];
    if (!Reflect(words, pass.refl)) {
        // Drops whatever reflection had filled in before it failed.
        pass.refl = Reflection{};
        return Fail(path + ": malformed SPIR-V");
    }

    std::vector<VkDescriptorSetLayoutBinding> entries;
    // Every sampler the shader declares gets the same linear clamping sampler, baked into the
    // layout.
    for (const Binding& b : pass.refl.bindings) {
        entries.push_back({
            .binding = b.binding,
            .descriptorType = b.type,
            .descriptorCount = 1,
            .stageFlags = VK_SHADER_STAGE_COMPUTE_BIT,
            .pImmutableSamplers = b.type == VK_DESCRIPTOR_TYPE_SAMPLER ? &linear_clamp : nullptr,
        });
    }
    // With the push descriptor flag, Record can write bindings straight into the command buffer,
    // without a pool or allocated sets.
    const VkDescriptorSetLayoutCreateInfo set_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR,
        .bindingCount = static_cast<uint32_t>(entries.size()),
        .pBindings = entries.data(),
    };
    const std::string layout_failure = path + ": layout or module creation failed";
    if (vkCreateDescriptorSetLayout(device, &set_info, nullptr, &pass.set_layout) != VK_SUCCESS) {
        // Destroy releases each handle that is not null, so a failed creation must leave null
        // behind; the same holds for the other handles here.
        pass.set_layout = VK_NULL_HANDLE;
        return Fail(layout_failure);
    }
    const VkPipelineLayoutCreateInfo layout_info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
        .setLayoutCount = 1,
        .pSetLayouts = &pass.set_layout,
    };
    if (vkCreatePipelineLayout(device, &layout_info, nullptr, &pass.layout) != VK_SUCCESS) {
        pass.layout = VK_NULL_HANDLE;
        return Fail(layout_failure);
    }
    const VkShaderModuleCreateInfo module_info{
        .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
        .codeSize = bytes->size(),
        .pCode = words.data(),
    };
    VkShaderModule module;
    if (vkCreateShaderModule(device, &module_info, nullptr, &module) != VK_SUCCESS) {
        return Fail(layout_failure);
    }
    // Chained only for shaders that use matrices, fixing their subgroup size at 32; the others
    // leave the choice to the driver.
    const VkPipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO,
        .requiredSubgroupSize = 32,
    };
    const bool matrices = pass.refl.matrices;
    VkPipelineShaderStageCreateFlags stage_flags = 0;
    // Vulkan allows full subgroups only if the workgroup's x size is a multiple of the subgroup
    // size: 64 gets the flag, 16 does not.
    if (matrices && pass.refl.local_size[0] % 32 == 0) {
        stage_flags |= VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT;
    }
    const VkComputePipelineCreateInfo pipeline_info{
        .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
        .stage =
            {
                .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                .pNext = matrices ? &subgroup : nullptr,
                .flags = stage_flags,
                .stage = VK_SHADER_STAGE_COMPUTE_BIT,
                .module = module,
                .pName = pass.refl.entry.c_str(),
            },
        .layout = pass.layout,
    };
    const VkResult result = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info,
                                                     nullptr, &pass.pipeline);
    // A pipeline does not need its module after creation, so the module goes at once, whether or
    // not creation succeeded.
    vkDestroyShaderModule(device, module, nullptr);
    if (result != VK_SUCCESS) {
        pass.pipeline = VK_NULL_HANDLE;
        return Fail(path + ": pipeline creation failed (" + std::to_string(result) + ")");
    }
    return true;
}

// Makes a dedicated allocation of the first memory type that the resource permits and that has all
// wanted properties. Type bits of 1010 in binary permit types 1 and 3. A failed allocation ends
// the search; no further type is tried.
bool Upscaler::Impl::Allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags wanted,
                              VkDeviceMemory& out) {
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if ((req.memoryTypeBits & (1u << i)) &&
            (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
            const VkMemoryAllocateInfo info{
                .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                .allocationSize = req.size,
                .memoryTypeIndex = i,
            };
            if (vkAllocateMemory(device, &info, nullptr, &out) != VK_SUCCESS) {
                out = VK_NULL_HANDLE;
                return Fail("out of memory");
            }
            return true;
        }
    }
    return Fail("no memory type");
}

// Creates image, memory and view in that order, storing each in img at once, so a failure midway
// leaves Destroy enough to clean up.
bool Upscaler::Impl::MakeImage(Img& img, VkFormat format, uint32_t width, uint32_t height) {
    const VkImageCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = format,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    if (vkCreateImage(device, &info, nullptr, &img.image) != VK_SUCCESS) {
        img.image = VK_NULL_HANDLE;
        return Fail("image creation failed");
    }
    // The size and permitted memory types are known only once the image exists, so allocation has
    // to follow creation.
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, img.image, &req);
    if (!Allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, img.memory)) {
        return false;
    }
    if (vkBindImageMemory(device, img.image, img.memory, 0) != VK_SUCCESS) {
        return false;
    }
    const VkImageViewCreateInfo view{
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .image = img.image,
        .viewType = VK_IMAGE_VIEW_TYPE_2D,
        .format = format,
        .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
    };
    if (vkCreateImageView(device, &view, nullptr, &img.view) != VK_SUCCESS) {
        img.view = VK_NULL_HANDLE;
        return Fail("image view creation failed");
    }
    return true;
}

// Like MakeImage, but for buffers. Host-visible ones stay mapped for their whole life, so Record
// can write uniforms without mapping each frame.
bool Upscaler::Impl::MakeBuffer(Buf& buf, VkDeviceSize size, VkBufferUsageFlags usage,
                                VkMemoryPropertyFlags wanted) {
    const VkBufferCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = size,
        .usage = usage,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    if (vkCreateBuffer(device, &info, nullptr, &buf.buffer) != VK_SUCCESS) {
        buf.buffer = VK_NULL_HANDLE;
        return Fail("buffer creation failed");
    }
    buf.size = size;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, buf.buffer, &req);
    if (!Allocate(req, wanted, buf.memory)) {
        return false;
    }
    if (vkBindBufferMemory(device, buf.buffer, buf.memory, 0) != VK_SUCCESS) {
        return false;
    }
    // Tests the requested properties, not those of the chosen type: a device-local buffer stays
    // unmapped even where its memory happens to be host visible.
    if ((wanted & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
        vkMapMemory(device, buf.memory, 0, VK_WHOLE_SIZE, 0, &buf.mapped) != VK_SUCCESS) {
        buf.mapped = nullptr;
        return Fail("map failed");
    }
    return true;
}

// Records the initial contents of a new set: zeroed images and scratch buffer, an exposure of one,
// and the initializer copied from staging.
void Upscaler::Impl::Upload(VkCommandBuffer cmdbuf) {
    Img* const images[] = {&recurrent,  &history,           &reprojected, &mlsr_output,
                           &exposure,   &exposure_identity, &spd_atomic,  &spd_mip5};
    constexpr VkImageSubresourceRange kColour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageMemoryBarrier barriers[std::size(images)];
    for (size_t i = 0; i < std::size(images); ++i) {
        // UNDEFINED as the old layout lets the driver discard old contents, which is fine as every
        // image is cleared next. They stay in GENERAL from here on, the layout Record names in its
        // descriptors.
        barriers[i] = {
            .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
            .srcAccessMask = 0,
            .dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
            .oldLayout = VK_IMAGE_LAYOUT_UNDEFINED,
            .newLayout = VK_IMAGE_LAYOUT_GENERAL,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = images[i]->image,
            .subresourceRange = kColour,
        };
    }
    vkCmdPipelineBarrier(cmdbuf, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0, 0, nullptr, 0, nullptr, std::size(barriers), barriers);
    for (Img* img : images) {
        // Only the identity image holds 1, so reading it leaves exposure neutral when auto
        // exposure is off. The integer spd_atomic image can share the float clear value because
        // 0.0f has all bits zero.
        const float one = img == &exposure_identity ? 1.0f : 0.0f;
        const VkClearColorValue value{.float32 = {one, one, one, one}};
        vkCmdClearColorImage(cmdbuf, img->image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &kColour);
    }
    vkCmdFillBuffer(cmdbuf, scratch.buffer, 0, VK_WHOLE_SIZE, 0);
    const VkBufferCopy copy{0, 0, kInitializerSize};
    // Executes later on the GPU, so the staging buffer has to live on; it is kept until Destroy.
    vkCmdCopyBuffer(cmdbuf, staging.buffer, initializer.buffer, 1, &copy);
    const VkMemoryBarrier barrier{
        .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
        .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
        .dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
    };
    // Without this barrier the first passes could read the images and buffers before the clears
    // and copies finish.
    vkCmdPipelineBarrier(cmdbuf, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0,
                         nullptr);
    // Set on recording, not on execution, so the command buffer has to be submitted for the
    // contents to arrive. Destroy clears the flag for the next build.
    uploaded = true;
}

// Releases whatever the set holds and resets each member, so it copes with a partly built set and
// with repeated calls. The GPU must no longer use any of it.
void Upscaler::Impl::Destroy() {
    for (Pass& pass : passes) {
        if (pass.pipeline) {
            vkDestroyPipeline(device, pass.pipeline, nullptr);
        }
        if (pass.layout) {
            vkDestroyPipelineLayout(device, pass.layout, nullptr);
        }
        if (pass.set_layout) {
            vkDestroyDescriptorSetLayout(device, pass.set_layout, nullptr);
        }
        pass = Pass{};
    }
    if (linear_clamp) {
        vkDestroySampler(device, linear_clamp, nullptr);
        linear_clamp = VK_NULL_HANDLE;
    }
    // Forgets timings that are still pending, so the old set's dispatches are not collected under
    // the new one.
    std::fill(std::begin(profile_count), std::end(profile_count), 0u);
    for (Img* img : {&recurrent, &history, &reprojected, &mlsr_output, &exposure,
                     &exposure_identity, &spd_atomic, &spd_mip5}) {
        // The view goes before its image, and the image before the memory bound to it.
        if (img->view) {
            vkDestroyImageView(device, img->view, nullptr);
        }
        if (img->image) {
            vkDestroyImage(device, img->image, nullptr);
        }
        if (img->memory) {
            vkFreeMemory(device, img->memory, nullptr);
        }
        *img = Img{};
    }
    for (Buf* buf : {&scratch, &initializer, &staging, &ubo, &tensor_ubo}) {
        if (buf->buffer) {
            vkDestroyBuffer(device, buf->buffer, nullptr);
        }
        // Freeing the memory also ends its mapping, so no unmap call is needed.
        if (buf->memory) {
            vkFreeMemory(device, buf->memory, nullptr);
        }
        *buf = Buf{};
    }
    // Makes the next Record build again, and the cleared uploaded flag makes it fill the new
    // resources.
    ready = false;
    uploaded = false;
    set.clear();
}

} // namespace Fsr411
