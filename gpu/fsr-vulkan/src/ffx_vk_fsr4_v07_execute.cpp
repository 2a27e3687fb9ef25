// Executing the v07 job queue: uploads, first-use and external-image
// barriers, one descriptor set per dispatch, and the restore of the caller's
// images when they are unregistered.

#include <algorithm>
#include <iterator>

#include "ffx_vk_fsr4_v07_context.h"

namespace Fsr4V07 {

namespace {

constexpr uint32_t kUavBase = 21;
constexpr uint32_t kScratchBinding = 32;
constexpr uint32_t kScratchSlot = 11;
constexpr uint32_t kSamplerBinding = 35;
constexpr uint32_t kConstBindings[2] = {43, 34};
constexpr VkAccessFlags kShaderRW = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
constexpr VkImageSubresourceRange kColour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

VkImageMemoryBarrier ImageBarrier(VkImage image, VkImageLayout from, VkAccessFlags from_access,
                                  VkImageLayout to, VkAccessFlags to_access) {
    return {
        .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
        .srcAccessMask = from_access,
        .dstAccessMask = to_access,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = kColour,
    };
}

// Image barriers recorded in one command: each keeps its own layouts and
// accesses; the stages are those of them all. Recording a command costs more
// than the wider stage masks on a device that records in software.
struct ImageBarriers {
    VkImageMemoryBarrier barriers[kMaxResources];
    uint32_t count = 0;
    VkPipelineStageFlags src = 0, dst = 0;

    void Add(VkPipelineStageFlags from, const VkImageMemoryBarrier& barrier,
             VkPipelineStageFlags to) {
        barriers[count++] = barrier;
        src |= from;
        dst |= to;
    }
    void Record(VkCommandBuffer cmd) const {
        if (count > 0) {
            vkCmdPipelineBarrier(cmd, src, dst, 0, 0, nullptr, 0, nullptr, count, barriers);
        }
    }
};

void MemoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkAccessFlags src_access,
                   VkPipelineStageFlags dst, VkAccessFlags dst_access) {
    const VkMemoryBarrier barrier{
        .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
        .srcAccessMask = src_access,
        .dstAccessMask = dst_access,
    };
    vkCmdPipelineBarrier(cmd, src, dst, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// The writes a job needs in its set, kept until they are applied together.
// A set kept from an earlier frame still holds what it was last written with:
// a descriptor of the backend's own resources that it already holds is not
// written again. The caller's resources always are: the same handle may name
// a new object from one frame to the next.
struct SetWrites {
    CachedSet& set;
    bool known; // the set's record of its contents is current
    uint64_t written = 0; // bindings written, held or not
    uint32_t count = 0;   // writes to apply
    VkWriteDescriptorSet writes[kBindings];
    VkDescriptorImageInfo images[kBindings];
    VkDescriptorBufferInfo buffers[kBindings];

    SetWrites(CachedSet& set_, uint64_t generation)
        : set{set_}, known{set_.generation == generation} {
        set.generation = generation;
    }

    // Records the binding as written with the resource at `index`; true when
    // the set already holds it.
    bool Holds(uint32_t binding, uint8_t index, bool own) {
        written |= uint64_t{1} << binding;
        if (own && known && set.held[binding] == index) {
            return true;
        }
        set.held[binding] = own ? index : kNoSlot;
        return false;
    }
    VkWriteDescriptorSet& Add(uint32_t binding, VkDescriptorType type) {
        VkWriteDescriptorSet& write = writes[count];
        write = {.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                 .dstSet = set.set,
                 .dstBinding = binding,
                 .descriptorCount = 1,
                 .descriptorType = type};
        ++count;
        return write;
    }
    void Image(uint32_t binding, VkDescriptorType type, uint8_t index, const VkRes& res) {
        if (!Holds(binding, index, !res.external)) {
            images[count] = {VK_NULL_HANDLE, res.view, VK_IMAGE_LAYOUT_GENERAL};
            Add(binding, type).pImageInfo = &images[count];
        }
    }
    // A storage buffer over the whole of the resource.
    void Buffer(uint32_t binding, uint8_t index, const VkRes& res) {
        if (!Holds(binding, index, !res.external)) {
            buffers[count] = {res.buf, 0, VK_WHOLE_SIZE};
            Add(binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER).pBufferInfo = &buffers[count];
        }
    }
    // Constant block `slot` of the ring at its binding.
    void Constants(uint32_t slot, VkBuffer ring, ConstantRange range) {
        const uint32_t binding = kConstBindings[slot];
        written |= uint64_t{1} << binding;
        if (known && set.heldConstants[slot] == range) {
            return;
        }
        set.heldConstants[slot] = range;
        buffers[count] = {ring, range.offset, range.size};
        Add(binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER).pBufferInfo = &buffers[count];
    }
};

bool Declares(const VkPipe& pipe, uint32_t binding) {
    return (pipe.bindingMask >> binding & 1) != 0;
}

const VkRes* ResourceAt(const FfxFsr4VkContext& c, uint32_t index) {
    return index < c.resCount ? &c.res[index] : nullptr;
}

// A texture slot's image, checked: an image with a view, and for a caller's
// image the state bit this use needs. Null with `ok` false on a violation.
const VkRes* SlotImage(const FfxFsr4VkContext& c, uint8_t slot, uint32_t state_bit, bool& ok) {
    if (slot == kNoSlot) {
        return nullptr;
    }
    const VkRes* res = ResourceAt(c, slot);
    if (!res || res->kind != RES_IMAGE || !res->view ||
        (res->external && !(res->apiState & state_bit))) {
        ok = false;
        return nullptr;
    }
    return res;
}

FfxErrorCode WriteFullDs(const FfxFsr4VkContext& c, const ComputeJob& job, const VkPipe& pipe,
                         SetWrites& w) {
    if (job.srvTextureCount > kFullSrvSlots || job.uavTextureCount > kFullUavSlots ||
        job.uavBufferCount > 1 || job.srvBufferCount != 0 || job.constCount > kConstSlots) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    bool ok = true;
    for (uint32_t i = 0; i < job.srvTextureCount && ok; ++i) {
        const uint8_t slot = job.srvTextures[i];
        const VkRes* res = SlotImage(c, slot, FFX_RESOURCE_STATE_COMPUTE_READ, ok);
        if (res && Declares(pipe, i)) {
            w.Image(i, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, slot, *res);
        }
    }
    for (uint32_t i = 0; i < job.uavTextureCount && ok; ++i) {
        const uint8_t slot = job.uavTextures[i];
        const VkRes* res = SlotImage(c, slot, FFX_RESOURCE_STATE_UNORDERED_ACCESS, ok);
        if (res && Declares(pipe, kUavBase + i)) {
            w.Image(kUavBase + i, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, slot, *res);
        }
    }
    if (ok && job.uavBufferCount == 1) {
        const VkRes* res = ResourceAt(c, job.uavBuffers[0]);
        if (!res || res->kind != RES_BUFFER || !res->buf || job.uavBufferBinding != kScratchSlot) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        if (Declares(pipe, kScratchBinding)) {
            w.Buffer(kScratchBinding, job.uavBuffers[0], *res);
        }
    }
    for (uint32_t i = 0; i < job.constCount && ok; ++i) {
        if (job.cbs[i].size == 0) {
            return FFX_ERROR_INVALID_SIZE;
        }
        if (Declares(pipe, kConstBindings[i])) {
            w.Constants(i, c.cbRing, job.cbs[i]);
        }
    }
    if (!ok || w.written == 0) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    const uint64_t required = pipe.bindingMask & ~(uint64_t{1} << kSamplerBinding);
    return (required & ~w.written) == 0 ? FFX_OK : FFX_ERROR_INVALID_ARGUMENT;
}

FfxErrorCode WriteModelDs(const FfxFsr4VkContext& c, const ComputeJob& job, const VkPipe& pipe,
                          SetWrites& w) {
    if (job.srvBufferCount != 2 || job.uavBufferCount != 2) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    const uint8_t buffers[4] = {job.srvBuffers[0], job.srvBuffers[1], job.uavBuffers[0],
                                job.uavBuffers[1]};
    for (uint32_t b = 0; b < 4; ++b) {
        if (!Declares(pipe, b)) {
            continue;
        }
        const VkRes* res = ResourceAt(c, buffers[b]);
        if (!res || res->kind != RES_BUFFER || !res->buf) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        w.Buffer(b, buffers[b], *res);
    }
    return w.written ? FFX_OK : FFX_ERROR_INVALID_ARGUMENT;
}

bool AllocateSet(const FfxFsr4VkContext& c, uint32_t k, VkDescriptorSetLayout layout,
                 VkDescriptorSet& set) {
    const VkDescriptorSetAllocateInfo allocate{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
        .descriptorPool = c.pool[k],
        .descriptorSetCount = 1,
        .pSetLayouts = &layout,
    };
    return vkAllocateDescriptorSets(c.dev, &allocate, &set) == VK_SUCCESS;
}

// Gives back to the pool the sets the frame being recorded has not taken.
void ReleaseUnusedSets(FfxFsr4VkContext& c, uint32_t k) {
    VkDescriptorSet unused[kSetsPerPool];
    uint32_t freed = 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < c.setCount[k]; ++i) {
        if (c.sets[k][i].used) {
            c.sets[k][kept++] = c.sets[k][i];
        } else {
            unused[freed++] = c.sets[k][i].set;
        }
    }
    c.setCount[k] = kept;
    if (freed > 0) {
        vkFreeDescriptorSets(c.dev, c.pool[k], freed, unused);
    }
}

// A set of the layout from frame k's pool: one left from the frame's last use
// when there is one (the GPU is done with it: the frame was retired), else a
// new one. A full pool first gives back what this frame has not taken, so
// the pool runs out only where it would when emptied every frame.
CachedSet* AcquireSet(FfxFsr4VkContext& c, uint32_t k, VkDescriptorSetLayout layout) {
    CachedSet* sets = c.sets[k];
    for (uint32_t i = 0; i < c.setCount[k]; ++i) {
        if (!sets[i].used && sets[i].layout == layout) {
            sets[i].used = true;
            return &sets[i];
        }
    }
    VkDescriptorSet set;
    if (c.setCount[k] == kSetsPerPool || !AllocateSet(c, k, layout, set)) {
        ReleaseUnusedSets(c, k);
        if (c.setCount[k] == kSetsPerPool || !AllocateSet(c, k, layout, set)) {
            return nullptr;
        }
    }
    CachedSet& made = sets[c.setCount[k]++];
    made.set = set;
    made.layout = layout;
    made.generation = 0;
    made.used = true;
    return &made;
}

// The sets of one execution. The model set bound last: a model pass of the
// same layout class over the same four buffers finds it still bound (within
// one execution the resource table does not change, so the same indices name
// the same buffers). Every dispatch counts against the frame's 64 sets, bound
// anew or not, so a queue runs out of sets where it would with one set each.
struct BoundModelSet {
    uint32_t taken = 0;
    uint32_t layoutClass = kNoFrame;
    uint8_t buffers[4] = {};

    bool Holds(const VkPipe& pipe, const ComputeJob& job) const {
        return pipe.kind == PIPE_MODEL && layoutClass == pipe.layoutClass &&
               job.srvBufferCount == 2 && job.uavBufferCount == 2 &&
               buffers[0] == job.srvBuffers[0] && buffers[1] == job.srvBuffers[1] &&
               buffers[2] == job.uavBuffers[0] && buffers[3] == job.uavBuffers[1];
    }
    void Bound(const VkPipe& pipe, const ComputeJob& job) {
        layoutClass = pipe.kind == PIPE_MODEL ? pipe.layoutClass : kNoFrame;
        buffers[0] = job.srvBuffers[0];
        buffers[1] = job.srvBuffers[1];
        buffers[2] = job.uavBuffers[0];
        buffers[3] = job.uavBuffers[1];
    }
};

// Binds the job's pipeline and set: the set written into one of the frame's
// sets, or the model set already bound when it holds what the job would write
// (it stays bound across the pipeline: their layouts are defined alike).
FfxErrorCode Bind(FfxFsr4VkContext& c, VkCommandBuffer cmd, uint32_t k, const VkPipe& pipe,
                  const ComputeJob& job, BoundModelSet& bound) {
    if (bound.taken == kSetsPerPool) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    ++bound.taken;
    if (bound.Holds(pipe, job)) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe.pipeline);
        return FFX_OK;
    }
    CachedSet* set = AcquireSet(c, k, pipe.dsLayout);
    if (!set) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    SetWrites w{*set, c.resourceGeneration};
    const FfxErrorCode written = pipe.kind == PIPE_FULL ? WriteFullDs(c, job, pipe, w)
                                                        : WriteModelDs(c, job, pipe, w);
    if (written != FFX_OK) {
        set->generation = 0; // its record now names writes that were not made
        return written;
    }
    if (w.count > 0) {
        vkUpdateDescriptorSets(c.dev, w.count, w.writes, 0, nullptr);
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe.layout, 0, 1, &set->set, 0,
                            nullptr);
    bound.Bound(pipe, job);
    return FFX_OK;
}

FfxErrorCode RunCompute(FfxFsr4VkContext& c, VkCommandBuffer cmd, uint32_t k,
                        const ComputeJob& job, BoundModelSet& bound, uint32_t& stamps) {
    const uint32_t handle = job.pipeline;
    if (handle < 1 || handle > kFsr4ShaderSlots) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    const VkPipe& pipe = c.pipe[handle - 1];
    if (!pipe.pipeline || !pipe.layout || !pipe.dsLayout) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    if (const FfxErrorCode result = Bind(c, cmd, k, pipe, job, bound); result != FFX_OK) {
        return result;
    }
    vkCmdDispatch(cmd, job.dimensions[0], job.dimensions[1], job.dimensions[2]);
    if (c.profPool && stamps < 32) {
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, c.profPool,
                            k * kProfileQueries + 1 + stamps);
        c.profPass[k][stamps++] = handle - 1;
    }
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderRW);
    return FFX_OK;
}

FfxErrorCode RunClear(FfxFsr4VkContext& c, VkCommandBuffer cmd,
                      const FfxClearFloatJobDescription& job) {
    const VkRes* res = ResourceAt(c, job.target.internalIndex);
    if (!res) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (res->kind == RES_BUFFER) {
        // Ordered against the passes before and after, as the image clear is:
        // without it a pass may read the buffer while it is still cleared.
        MemoryBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderRW,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
        vkCmdFillBuffer(cmd, res->buf, 0, VK_WHOLE_SIZE, 0);
        MemoryBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderRW);
        return FFX_OK;
    }
    if (res->kind != RES_IMAGE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    VkImageMemoryBarrier to = ImageBarrier(res->img, VK_IMAGE_LAYOUT_GENERAL, kShaderRW,
                                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                           VK_ACCESS_TRANSFER_WRITE_BIT);
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &to);
    VkClearColorValue colour;
    std::copy(std::begin(job.color), std::end(job.color), colour.float32);
    vkCmdClearColorImage(cmd, res->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                         &kColour);
    VkImageMemoryBarrier back =
        ImageBarrier(res->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_IMAGE_LAYOUT_GENERAL, kShaderRW);
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &back);
    return FFX_OK;
}

FfxErrorCode Execute(FfxFsr4VkContext& c, VkCommandBuffer cmd) {
    const uint32_t k = c.recordingFrame;
    if (k >= kFrames || !c.frame[k].inUse) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    bool uploaded = false;
    for (uint32_t i = 0; i < c.stagingCount; ++i) {
        Staging& s = c.staging[i];
        if (s.submitted) {
            continue;
        }
        if (s.dstIdx >= c.resCount || c.res[s.dstIdx].kind != RES_BUFFER || !c.res[s.dstIdx].buf) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        const VkBufferCopy region{0, 0, s.size};
        vkCmdCopyBuffer(cmd, s.buf, c.res[s.dstIdx].buf, 1, &region);
        s.submitted = true;
        s.frameId = c.frame[k].frameId;
        uploaded = true;
    }
    if (uploaded) {
        MemoryBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
    }
    ImageBarriers to_compute;
    for (uint32_t i = 0; i < c.resCount; ++i) {
        VkRes& r = c.res[i];
        if (r.kind == RES_IMAGE && r.needsInit) {
            to_compute.Add(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                           ImageBarrier(r.img, VK_IMAGE_LAYOUT_UNDEFINED, 0,
                                        VK_IMAGE_LAYOUT_GENERAL, kShaderRW),
                           VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
            r.needsInit = false;
        }
    }
    for (uint32_t i = 0; i < c.resCount; ++i) {
        VkRes& r = c.res[i];
        if (r.kind != RES_IMAGE || !r.external || !r.externalStateKnown) {
            continue;
        }
        const bool undefined = r.layout == VK_IMAGE_LAYOUT_UNDEFINED;
        to_compute.Add(undefined ? VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT}
                                 : r.stageMask,
                       ImageBarrier(r.img, r.layout, undefined ? 0 : r.accessMask,
                                    VK_IMAGE_LAYOUT_GENERAL, kShaderRW),
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        r.layout = VK_IMAGE_LAYOUT_GENERAL;
        r.stageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        r.accessMask = kShaderRW;
        r.externalTouched = true;
    }
    to_compute.Record(cmd);
    if (c.profPool) {
        vkCmdResetQueryPool(cmd, c.profPool, k * kProfileQueries, kProfileQueries);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, c.profPool,
                            k * kProfileQueries);
    }
    uint32_t stamps = 0;
    BoundModelSet bound;
    for (uint32_t j = 0; j < c.jobCount; ++j) {
        const Job& job = c.jobs[j];
        FfxErrorCode result = FFX_OK;
        switch (job.jobType) {
        case FFX_GPU_JOB_COMPUTE:
            result = RunCompute(c, cmd, k, job.compute, bound, stamps);
            break;
        case FFX_GPU_JOB_COPY: {
            const FfxCopyJobDescription& d = job.copy;
            const VkRes* src = ResourceAt(c, d.src.internalIndex);
            const VkRes* dst = ResourceAt(c, d.dst.internalIndex);
            if (!src || !dst || src->kind != RES_BUFFER || dst->kind != RES_BUFFER) {
                result = FFX_ERROR_INVALID_ARGUMENT;
                break;
            }
            const VkBufferCopy region{d.srcOffset, d.dstOffset, d.size};
            vkCmdCopyBuffer(cmd, src->buf, dst->buf, 1, &region);
            break;
        }
        case FFX_GPU_JOB_CLEAR_FLOAT:
            result = RunClear(c, cmd, job.clear);
            break;
        default:
            result = FFX_ERROR_INVALID_ENUM;
        }
        if (result != FFX_OK) {
            return result;
        }
    }
    c.profCount[k] = stamps;
    return FFX_OK;
}

} // namespace

FfxErrorCode cbExecuteJobs(FfxInterface* table, void* commandList, uint32_t) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c) {
        return FFX_ERROR_INVALID_POINTER;
    }
    FfxErrorCode result = FFX_ERROR_INVALID_POINTER;
    if (commandList) {
        result = Execute(*c, static_cast<VkCommandBuffer>(commandList));
    }
    c->jobCount = 0;
    c->recordingFrame = kNoFrame;
    return result;
}

FfxErrorCode cbUnregisterRes(FfxInterface* table, void* commandList, uint32_t) {
    FfxFsr4VkContext* c = Ctx(table);
    if (!c || !commandList) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const auto cmd = static_cast<VkCommandBuffer>(commandList);
    ImageBarriers restore;
    for (uint32_t i = 0; i < c->resCount; ++i) {
        VkRes& r = c->res[i];
        if (r.kind != RES_IMAGE || !r.external || !r.externalStateKnown || !r.externalTouched) {
            continue;
        }
        restore.Add(r.stageMask,
                    ImageBarrier(r.img, r.layout, r.accessMask, r.restoreLayout,
                                 r.restoreAccessMask),
                    r.restoreStageMask);
        r.layout = r.restoreLayout;
        r.stageMask = r.restoreStageMask;
        r.accessMask = r.restoreAccessMask;
        r.externalTouched = false;
    }
    restore.Record(cmd);
    // Only clears of the backend's own resources outlive an unregistration.
    uint32_t kept = 0;
    for (uint32_t j = 0; j < c->jobCount; ++j) {
        const Job& job = c->jobs[j];
        if (job.jobType == FFX_GPU_JOB_CLEAR_FLOAT && job.clear.target.internalIndex < c->resCount &&
            !c->res[job.clear.target.internalIndex].external) {
            c->jobs[kept++] = job;
        }
    }
    c->jobCount = kept;
    // Caller images are registered after every internal resource, so dropping
    // them keeps the internal indices. A resource made while caller images
    // were registered moves down: the sets' records name resources by index,
    // so none of them holds after that.
    uint32_t count = 0;
    for (uint32_t i = 0; i < c->resCount; ++i) {
        if (c->res[i].external) {
            continue;
        }
        if (count != i) {
            c->res[count] = c->res[i];
            ++c->resourceGeneration;
        }
        ++count;
    }
    for (uint32_t i = count; i < c->resCount; ++i) {
        c->res[i] = {};
    }
    c->resCount = count;
    return FFX_OK;
}

} // namespace Fsr4V07
