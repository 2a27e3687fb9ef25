// Records one upscale of the substitute: clear the reconstructed previous
// depth, dilate (render size), accumulate (output size), and RCAS when
// sharpening. Every image is used in the GENERAL layout: a resource state
// other than "undefined" (contents discarded) or "present" means the image is
// in GENERAL, which is how the renderer keeps what it hands over. Images given
// as present go back to that layout at the end; undefined ones stay GENERAL.

#include <cmath>
#include <vector>

#include "fsr3_substitute.h"

namespace Fsr3Sdk::SubstituteImpl {

namespace {

// Pixels along a group's side: 8x8 invocations, each on a 2x2 block, or a
// 4x4 block in the dilation.
constexpr std::uint32_t kGroupSize = 16;
// The dispatch counts are divided by this, so it has to stay the shader's workgroup side times its
// block side: 8 x 4 = 32.
constexpr std::uint32_t kDilateGroupSize = 32;

// One image the dispatch uses, with the layout it arrives in.
struct Used {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    // Covers each aspect of the image, unlike the view, which shows depth alone when the image
    // also has stencil.
    VkImageAspectFlags barrierAspect = VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageLayout arrival = VK_IMAGE_LAYOUT_GENERAL;
};

// The undefined flag is tested first and wins over the present state: such an image arrives with
// its contents discarded and, as its arrival is not PRESENT, is left in GENERAL at the end.
VkImageLayout ArrivalLayout(const Resource& resource) {
    if ((resource.description.flags & FFX_RESOURCE_FLAGS_UNDEFINED) != 0) {
        return VK_IMAGE_LAYOUT_UNDEFINED;
    }
    return resource.state == ResourceState::PRESENT ? VK_IMAGE_LAYOUT_PRESENT_SRC_KHR
                                                    : VK_IMAGE_LAYOUT_GENERAL;
}

// Holds what one dispatch needs while its commands are recorded. It keeps references to the
// caller's context, state and description, so it must not outlive the call; whatever has to last
// until the next dispatch goes into ContextState.
class Recorder {
public:
    Recorder(Fsr3UpscalerContext& context, ContextState& state,
             const Fsr3UpscalerDispatchDescription& description)
        : context{context}, state{state}, backend{*state.backend}, vk{backend.vk},
          description{description}, cmd{description.commandList} {}

    ErrorCode Record();

private:
    ErrorCode Prepare(const Resource& resource, Used& used);
    void Message(const wchar_t* text) const;
    Constants MakeConstants() const;
    void Barrier(VkPipelineStageFlags src_stage, VkAccessFlags src_access,
                 VkPipelineStageFlags dst_stage, VkAccessFlags dst_access,
                 const std::vector<VkImageMemoryBarrier>& images = {});
    void Run(Pass pass, const std::vector<std::pair<VkImageView, VkDescriptorType>>& bindings,
             const Constants& constants, Dimensions2D size, std::uint32_t group_size = kGroupSize);

    // The declaration order matters: members are initialised in this order, and vk is taken from
    // the backend member, which must be bound by then.
    Fsr3UpscalerContext& context;
    ContextState& state;
    Backend& backend;
    const DeviceEntries& vk;
    const Fsr3UpscalerDispatchDescription& description;
    VkCommandBuffer cmd;
    // Null until Record has picked the view slot of this dispatch. Prepare appends to it, so it
    // cannot run earlier.
    std::vector<VkImageView>* generation = nullptr;
};

// Reaches the application only if the context was created with debug checking and a callback;
// otherwise the returned error code is the sole sign of the failure.
void Recorder::Message(const wchar_t* text) const {
    const Fsr3UpscalerContextDescription& created = context.contextDescription;
    if ((created.flags & FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING) != 0 &&
        created.fpMessage != nullptr) {
        created.fpMessage(MessageType::ERROR, text);
    }
}

// Fills one Used from a resource and creates its view. Nothing is recorded here, so a failure
// leaves the command buffer as it was; views made for earlier images of the same dispatch stay in
// the generation and are destroyed when its slot comes round again.
ErrorCode Recorder::Prepare(const Resource& resource, Used& used) {
    const VkFormat format = VulkanFormat(resource.description.format);
    if (format == VK_FORMAT_UNDEFINED) {
        Message(L"an image has a format the upscaler does not read");
        return FFX_ERROR_INVALID_ENUM;
    }
    const bool depth = (resource.description.usage & FFX_RESOURCE_USAGE_DEPTHTARGET) != 0;
    const bool stencil = (resource.description.usage & FFX_RESOURCE_USAGE_STENCILTARGET) != 0;
    used.image = static_cast<VkImage>(resource.resource);
    used.arrival = ArrivalLayout(resource);
    used.barrierAspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    // Vulkan wants a layout change of a combined depth and stencil image to name both aspects,
    // unless separate layouts for them are enabled.
    if (depth && stencil) {
        used.barrierAspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
    }
    // A view read through a descriptor may show just one of depth and stencil, so depth is chosen
    // here whatever barrierAspect holds. The passes see mip 0 of layer 0.
    const VkImageViewCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .image = used.image,
        .viewType = VK_IMAGE_VIEW_TYPE_2D,
        .format = format,
        .subresourceRange = {depth ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT}
                                   : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT},
                             0, 1, 0, 1},
    };
    const VkResult result =
        vk.vkCreateImageView(backend.device->vkDevice, &info, nullptr, &used.view);
    if (result != VK_SUCCESS) {
        return result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY
                   ? FFX_ERROR_OUT_OF_MEMORY
                   : FFX_ERROR_BACKEND_API_ERROR;
    }
    // Appended only after success, so the generation holds no handle from a failed creation.
    generation->push_back(used.view);
    return FFX_OK;
}

// Has to run before Record sets historyReady: the first dispatch gets its FLAG_RESET from that
// being still false.
Constants Recorder::MakeConstants() const {
    const Dimensions2D history = context.contextDescription.maxUpscaleSize;
    const std::uint32_t created = context.contextDescription.flags;
    const bool shared_undefined =
        (description.dilatedDepth.description.flags & FFX_RESOURCE_FLAGS_UNDEFINED) != 0;
    std::uint32_t flags = 0;
    // History is dropped on request, when none has been written yet, or when the dilated depth
    // comes in with its contents discarded.
    if (description.reset || !state.historyReady || shared_undefined) {
        flags |= FLAG_RESET;
    }
    if ((created & FFX_FSR3UPSCALER_ENABLE_HIGH_DYNAMIC_RANGE) != 0) {
        flags |= FLAG_HDR;
    }
    if ((created & FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED) != 0) {
        flags |= FLAG_DEPTH_INVERTED;
    }
    if (description.reactive.resource != nullptr) {
        flags |= FLAG_REACTIVE;
    }
    if (description.transparencyAndComposition.resource != nullptr) {
        flags |= FLAG_TRANSPARENCY;
    }
    // Without sharpening the accumulation is the last pass and must fill the output itself; with
    // it, the sharpening pass writes the output.
    if (!description.enableSharpening) {
        flags |= FLAG_WRITE_OUTPUT;
    }
    // Zero, negative, infinite and NaN values are replaced by 1 below, so the shaders get a finite
    // positive exposure.
    const float exposure = description.preExposure;
    // fmax returns its other operand for NaN, so NaN becomes 0 here. The constant below is 2^(-2(1
    // - sharpness)): 1 gives 1, 0.5 gives 0.5 and 0 gives 0.25.
    const float sharpness = std::fmin(std::fmax(description.sharpness, 0.0f), 1.0f);
    return Constants{
        .renderSize = {static_cast<std::int32_t>(description.renderSize.width),
                       static_cast<std::int32_t>(description.renderSize.height)},
        .outputSize = {static_cast<std::int32_t>(description.upscaleSize.width),
                       static_cast<std::int32_t>(description.upscaleSize.height)},
        .historySize = {static_cast<std::int32_t>(history.width),
                        static_cast<std::int32_t>(history.height)},
        .jitter = {description.jitterOffset.x, description.jitterOffset.y},
        .motionScale = {description.motionVectorScale.x, description.motionVectorScale.y},
        .preExposure = std::isfinite(exposure) && exposure > 0.0f ? exposure : 1.0f,
        .rcasConstant = std::exp2(-2.0f * (1.0f - sharpness)),
        .flags = flags,
    };
}

// Joins one global memory barrier, which covers images that keep their layout, with image barriers
// for those that change it. An empty list is fine: its count is 0 and its pointer is not read.
void Recorder::Barrier(VkPipelineStageFlags src_stage, VkAccessFlags src_access,
                       VkPipelineStageFlags dst_stage, VkAccessFlags dst_access,
                       const std::vector<VkImageMemoryBarrier>& images) {
    const VkMemoryBarrier memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, src_access, dst_access};
    vk.vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 1, &memory, 0, nullptr,
                            static_cast<std::uint32_t>(images.size()), images.data());
}

// An entry's place in bindings is its binding number, so the order of the list must match the
// pass's shader and set layout. group_size is the pixels one workgroup covers along a side.
void Recorder::Run(Pass pass, const std::vector<std::pair<VkImageView, VkDescriptorType>>& bindings,
                   const Constants& constants, Dimensions2D size, std::uint32_t group_size) {
    // Sized in full before the loop because each write keeps a pointer into infos; growing the
    // vector would leave those pointers dangling.
    std::vector<VkDescriptorImageInfo> infos(bindings.size());
    std::vector<VkWriteDescriptorSet> writes(bindings.size());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        // No sampler is passed, so a combined image sampler binding needs an immutable sampler in
        // its set layout. GENERAL holds for each image because of the arrival barriers.
        infos[i] = {VK_NULL_HANDLE, bindings[i].first, VK_IMAGE_LAYOUT_GENERAL};
        writes[i] = VkWriteDescriptorSet{
            .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
            .dstBinding = static_cast<std::uint32_t>(i),
            .descriptorCount = 1,
            .descriptorType = bindings[i].second,
            .pImageInfo = &infos[i],
        };
    }
    vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, backend.pipelines[pass]);
    vk.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, backend.pipelineLayouts[pass],
                                 0, static_cast<std::uint32_t>(writes.size()), writes.data());
    // Thirteen 4-byte values, 52 bytes, well under the 128 bytes Vulkan guarantees for push
    // constants. The struct's layout must match the shader's block byte for byte.
    vk.vkCmdPushConstants(cmd, backend.pipelineLayouts[pass], VK_SHADER_STAGE_COMPUTE_BIT, 0,
                          sizeof(constants), &constants);
    // Rounded up so a partial group still covers the edge: 1080 rows at 16 per group give (1080 +
    // 15) / 16 = 68 groups, reaching row 1088.
    vk.vkCmdDispatch(cmd, (size.width + group_size - 1) / group_size,
                     (size.height + group_size - 1) / group_size, 1);
}

// The argument checks come before any change, so a call they reject leaves the state and command
// buffer untouched. A failure in Prepare comes later: nothing is recorded, but the view slot has
// already advanced.
ErrorCode Recorder::Record() {
    const Fsr3UpscalerDispatchDescription& d = description;
    // The two masks are missing from this test because they are optional; every other image is
    // required.
    if (cmd == VK_NULL_HANDLE || d.color.resource == nullptr || d.depth.resource == nullptr ||
        d.motionVectors.resource == nullptr || d.output.resource == nullptr ||
        d.dilatedDepth.resource == nullptr || d.dilatedMotionVectors.resource == nullptr ||
        d.reconstructedPrevNearestDepth.resource == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const Dimensions2D max_render = context.contextDescription.maxRenderSize;
    const Dimensions2D max_output = context.contextDescription.maxUpscaleSize;
    if (d.renderSize.width == 0 || d.renderSize.height == 0 || d.upscaleSize.width == 0 ||
        d.upscaleSize.height == 0) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // The history is addressed with maxUpscaleSize as its size, so a larger output would not fit
    // in it.
    if (d.renderSize.width > max_render.width || d.renderSize.height > max_render.height ||
        d.upscaleSize.width > max_output.width || d.upscaleSize.height > max_output.height) {
        return FFX_ERROR_OUT_OF_RANGE;
    }

    // The views of the dispatch this many dispatches ago are no longer used.
    generation = &state.views[state.dispatchCount % kViewGenerations];
    // With four slots, dispatch 5 takes slot 1 and destroys the views of dispatch 1. Destroying a
    // view the GPU still reads is invalid, so kViewGenerations must not fall below the number of
    // dispatches in flight.
    for (const VkImageView view : *generation) {
        vk.vkDestroyImageView(backend.device->vkDevice, view, nullptr);
    }
    generation->clear();
    ++state.dispatchCount;

    Used color, depth, motion, reactive, transparency, dilated_depth, dilated_motion,
        previous_depth, output;
    // Pairs each resource with the Used it fills, so one loop can prepare them all.
    struct Entry {
        const Resource& resource;
        Used& used;
    };
    const Entry given[] = {{d.color, color},
                           {d.depth, depth},
                           {d.motionVectors, motion},
                           {d.dilatedDepth, dilated_depth},
                           {d.dilatedMotionVectors, dilated_motion},
                           {d.reconstructedPrevNearestDepth, previous_depth},
                           {d.output, output},
                           {d.reactive, reactive},
                           {d.transparencyAndComposition, transparency}};
    std::vector<Used*> used;
    for (const Entry& entry : given) {
        // Only an absent mask gets here with null. Its Used keeps a null view and stays out of the
        // barrier lists.
        if (entry.resource.resource == nullptr) {
            continue;
        }
        const ErrorCode code = Prepare(entry.resource, entry.used);
        if (code != FFX_OK) {
            return code;
        }
        used.push_back(&entry.used);
    }

    // Everything written before: visible, and every layout GENERAL.
    std::vector<VkImageMemoryBarrier> arrivals;
    const VkAccessFlags work =
        VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    const auto arrive = [&](VkImage image, VkImageAspectFlags aspect, VkImageLayout from) {
        arrivals.push_back(VkImageMemoryBarrier{
            .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
            .srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT,
            .dstAccessMask = work,
            .oldLayout = from,
            .newLayout = VK_IMAGE_LAYOUT_GENERAL,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = image,
            .subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS},
        });
    };
    for (const Used* u : used) {
        // Images already in GENERAL need no transition; the global half of the barrier makes their
        // earlier writes visible.
        if (u->arrival != VK_IMAGE_LAYOUT_GENERAL) {
            arrive(u->image, u->barrierAspect, u->arrival);
        }
    }
    // The history images have never left UNDEFINED before the first recorded dispatch. Later ones
    // must not repeat this, as a transition from UNDEFINED may discard the contents.
    if (!state.historyReady) {
        for (const OwnImage& history : state.history) {
            arrive(history.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED);
        }
    }
    const Constants constants = MakeConstants();
    const VkPipelineStageFlags compute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    // The source is all commands because the earlier writers are unknown. It also orders this
    // dispatch after the previous one's history writes on the same queue. Transfer is in the
    // destination for the clears that follow.
    Barrier(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
            compute | VK_PIPELINE_STAGE_TRANSFER_BIT, work, arrivals);
    const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (!state.historyReady) {
        // The history's bilinear read at the output's last row and column
        // touches texels past a smaller output with a zero weight: they must
        // hold numbers (0), not what the memory had, which may be NaN.
        const VkClearColorValue zero{};
        // Both images are cleared, since the pair swaps roles and the second one is read in this
        // very dispatch.
        for (const OwnImage& history : state.history) {
            vk.vkCmdClearColorImage(cmd, history.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &whole);
        }
    }
    state.historyReady = true;

    // Cleared to "farthest", which the accumulation reads as "nothing known".
    const std::uint32_t far = (constants.flags & FLAG_DEPTH_INVERTED) != 0 ? 0u : 0xffffffffu;
    // Set through the unsigned member, so the image must have an unsigned integer format.
    VkClearColorValue clear{};
    clear.uint32[0] = far;
    vk.vkCmdClearColorImage(cmd, previous_depth.image, VK_IMAGE_LAYOUT_GENERAL, &clear, 1, &whole);
    // The dilation writes the image just cleared, so the clear has to finish first. The same
    // barrier covers the history clears above.
    Barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, compute,
            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);

    // Runs over the render size and fills the three images the accumulation reads next.
    Run(DILATE,
        {{depth.view, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
         {motion.view, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
         {dilated_depth.view, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
         {dilated_motion.view, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
         {previous_depth.view, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}},
        constants, d.renderSize, kDilateGroupSize);
    Barrier(compute, VK_ACCESS_SHADER_WRITE_BIT, compute,
            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);

    // The pair alternates: with historyNext 0 this dispatch writes image 0 and reads image 1, and
    // the next one reads image 0. Both references are taken before the flip, so they keep pointing
    // at this dispatch's roles.
    const OwnImage& history_out = state.history[state.historyNext];
    const OwnImage& history_in = state.history[1 - state.historyNext];
    state.historyNext = 1 - state.historyNext;
    // Absent masks are switched off by flag; their binding holds the colour.
    const VkImageView reactive_view = reactive.view != VK_NULL_HANDLE ? reactive.view : color.view;
    const VkImageView transparency_view =
        transparency.view != VK_NULL_HANDLE ? transparency.view : color.view;
    // Equal sizes count as upscaling; one axis larger than the output is enough for the downscale
    // variant.
    const bool upscaling = d.renderSize.width <= d.upscaleSize.width &&
                           d.renderSize.height <= d.upscaleSize.height;
    const bool masked = (constants.flags & (FLAG_REACTIVE | FLAG_TRANSPARENCY)) != 0;
    // A downscale with a mask gives 1 + 1 + 2 = 4, the last variant before SHARPEN at 5; equal
    // sizes with a mask give 1 + 0 + 2 = 3.
    Run(static_cast<Pass>(ACCUMULATE + (upscaling ? 0 : ACCUMULATE_DOWNSCALE) +
                          (masked ? ACCUMULATE_MASKED : 0)),
        {{color.view, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
         {dilated_depth.view, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
         {dilated_motion.view, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
         {previous_depth.view, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
         {history_in.view, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
         {history_out.view, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
         {reactive_view, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
         {transparency_view, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
         {output.view, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}},
        constants, d.upscaleSize);
    if (d.enableSharpening) {
        Barrier(compute, VK_ACCESS_SHADER_WRITE_BIT, compute,
                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        // Reads the new history and writes only the output, so the history stays unsharpened and
        // sharpening does not build up from frame to frame.
        Run(SHARPEN,
            {{history_out.view, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
             {output.view, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}},
            constants, d.upscaleSize);
    }

    // Done: visible to whatever comes next; presentable images go back.
    std::vector<VkImageMemoryBarrier> departures;
    // The sole images moved back are those that arrived as presentable; the rest rely on the
    // global barrier below.
    for (const Used* u : used) {
        if (u->arrival == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR) {
            departures.push_back(VkImageMemoryBarrier{
                .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                .srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT,
                .dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                .oldLayout = VK_IMAGE_LAYOUT_GENERAL,
                .newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .image = u->image,
                .subresourceRange = {u->barrierAspect, 0, VK_REMAINING_MIP_LEVELS, 0,
                                     VK_REMAINING_ARRAY_LAYERS},
            });
        }
    }
    // The later use is unknown, so the passes' writes are made visible to all commands and kinds
    // of access.
    Barrier(compute, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
            VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, departures);
    return FFX_OK;
}

} // namespace

// Requires state.backend to be set, as the Recorder dereferences it at once. Dispatches of one
// context must execute in the order they are recorded, because the history roles and the first-use
// transitions are settled while recording.
ErrorCode RecordDispatch(Fsr3UpscalerContext& context, ContextState& state,
                         const Fsr3UpscalerDispatchDescription& description) {
    return Recorder{context, state, description}.Record();
}

} // namespace Fsr3Sdk::SubstituteImpl
