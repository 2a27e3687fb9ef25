// The v07 provider: internal resources at creation, and per dispatch the
// constants and the job table of the model's passes, all through the backend.

#include "ffx_vk_fsr4_v07_provider.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ffx_vk_fsr4_blocks.h"
#include "ffx_vk_fsr4_v07.h"
#include "ffx_vk_fsr4_v07_schedule.h"

// Upscales a frame with a chain of compute jobs issued through a callback table that each context
// copies at creation. Creation allocates the internal images and buffers and queues their clears.
// A dispatch registers four caller images, then schedules optional auto exposure, a pre pass,
// twelve model passes, a post pass and optional sharpening, executes them and unregisters the
// images. History, a pair of recurrent images and the last pre-exposure link one dispatch to the
// next; the recurrent index and stored pre-exposure advance only when a dispatch succeeds. The
// backend pointer must be set before a context is created.
struct Fsr4Context {
    FfxInterface iface;
    uint32_t effectId;
    FfxApiDimensions2D maxRenderSize;
    FfxApiDimensions2D maxUpscaleSize;
    uint32_t flags;
    bool valid;
    FfxResourceInternal ri_scratch, ri_initializer, ri_history, ri_recurrent[2], ri_reprojected,
        ri_rcas_temp, ri_exposure, ri_spd_atomic, ri_spd_mip5;
    int recurrent_idx;
    float previous_pre_exposure;
    bool auto_exposure_last_enabled;
    bool resources_ok;
    // The one record every compute job of a dispatch is scheduled from, every
    // slot empty between jobs (see ComputeRecord).
    FfxGpuJobDescription compute;
};

namespace {

FfxInterface* g_fsr4_backend_interface = nullptr;
FfxFsr4BlobQuery g_initializer_query = ffxFsr4VkGetModelInitializer;
FfxFsr4BlobQuery g_weights_query = ffxFsr4VkGetPrePassWeights;

constexpr uint32_t kPreWeightsSize = 1024;
constexpr uint32_t kNone = kFfxResourceNone;

using Fsr4Blocks::MlsrBlock;
using Fsr4Blocks::RcasBlock;
using Fsr4Blocks::SpdBlock;

// Returns the first match in the chain, or null. Callers cast the result to the full descriptor,
// which works because the header is the first member of each.
const ffxApiHeader* Find(const ffxApiHeader* chain, uint64_t type) {
    for (; chain; chain = chain->pNext) {
        if (chain->type == type) {
            return chain;
        }
    }
    return nullptr;
}

// Width and height have separate limits, so 7680x4320 passes while the same size turned upright,
// 4320x7680, does not.
bool InOutputRange(FfxApiDimensions2D d) {
    return d.width >= 1 && d.width <= 7680 && d.height >= 1 && d.height <= 4320;
}

// Rounds up so that a partial block still gets a texel: 1080 / 16 is 67.5 and yields 68.
uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}

FfxCreateResourceDescription Texture(uint32_t format, uint32_t width, uint32_t height) {
    FfxCreateResourceDescription d{};
    d.type = FFX_RESOURCE_TYPE_TEXTURE2D;
    d.format = format;
    d.width = width;
    d.height = height;
    d.mipCount = 1;
    return d;
}

// A compute job with every slot empty.
FfxGpuJobDescription EmptyComputeJob() {
    FfxGpuJobDescription job{};
    job.jobType = FFX_GPU_JOB_COMPUTE;
    FfxComputeJobDescription& d = job.computeJobDescriptor;
    for (uint32_t i = 0; i < kFfxMaxSlots; ++i) {
        d.srvTextures[i].resource.internalIndex = kNone;
        d.uavTextures[i].resource.internalIndex = kNone;
        d.srvBuffers[i].resource.internalIndex = kNone;
        d.uavBuffers[i].resource.internalIndex = kNone;
    }
    return job;
}

// The field order matters, as the jobs below fill this with bare braces. A count covers slots up
// to the highest one used, not the number filled: the pre pass declares 7 SRVs though slot 5 stays
// empty.
struct SlotCounts {
    uint32_t srv, uav, srv_buffers, uav_buffers, consts;
};

// Fills the context's one compute record for a job and empties what it
// filled once the job is scheduled: all jobs of a dispatch go through the
// same few cache lines of the ~7 KB record, where a record per kind of job
// brought in lines of its own each frame.
class ComputeRecord {
public:
    // Sets only the handle, counts and dimensions, and takes the slots to be empty already. Let
    // each record reach Schedule before building the next one on the same job, or its resources
    // leak into that job.
    ComputeRecord(FfxGpuJobDescription& job_, uint64_t handle, const SlotCounts& counts,
                  const FfxFsr4DispatchSize& size)
        : job{job_}, d{job_.computeJobDescriptor} {
        FfxPipelineState& p = d.pipeline;
        p.pipeline = handle;
        p.srvTextureCount = counts.srv;
        p.uavTextureCount = counts.uav;
        p.srvBufferCount = counts.srv_buffers;
        p.uavBufferCount = counts.uav_buffers;
        p.constCount = counts.consts;
        d.dimensions[0] = size.x;
        d.dimensions[1] = size.y;
        d.dimensions[2] = size.z;
    }
    ComputeRecord& Srv(uint32_t slot, FfxResourceInternal r) {
        return Fill(d.srvTextures[slot].resource, r);
    }
    ComputeRecord& Uav(uint32_t slot, FfxResourceInternal r) {
        return Fill(d.uavTextures[slot].resource, r);
    }
    ComputeRecord& SrvBuffer(uint32_t slot, FfxResourceInternal r) {
        return Fill(d.srvBuffers[slot].resource, r);
    }
    ComputeRecord& UavBuffer(uint32_t slot, FfxResourceInternal r) {
        return Fill(d.uavBuffers[slot].resource, r);
    }
    // The scratch buffer as the one writable buffer, declared at slot 11.
    ComputeRecord& Scratch(FfxResourceInternal r) {
        d.pipeline.uavBufferBindings[0].bindingIndex = 11;
        return UavBuffer(0, r);
    }
    ComputeRecord& Constants(uint32_t slot, const FfxConstantBuffer& cb) {
        d.cbs[slot] = cb;
        return *this;
    }
    // Schedules the job; with `block`, first stages that block into constant
    // slot 0.
    bool Schedule(FfxInterface* t, const void* block = nullptr, uint32_t size = 0) {
        // A failed staging call skips the scheduling, but the cleanup below runs either way, so
        // the shared record is empty again even after an error. The backend must have taken what
        // it needs from the job by the time the call returns.
        const bool ok = (!block || t->fpStageConstantBufferDataFunc(t, block, size, &d.cbs[0]) ==
                                       FFX_OK) &&
                        t->fpScheduleGpuJob(t, &job) == FFX_OK;
        for (uint32_t i = 0; i < filled_count; ++i) {
            filled[i]->internalIndex = kNone;
        }
        // Undoes Scratch, so that the model passes, which set no binding index, do not inherit
        // slot 11. Handle, counts and dimensions need no reset because the next constructor
        // overwrites them.
        d.pipeline.uavBufferBindings[0].bindingIndex = 0;
        d.cbs[0] = d.cbs[1] = {};
        return ok;
    }

private:
    ComputeRecord& Fill(FfxResourceInternal& at, FfxResourceInternal r) {
        at = r;
        // Remembers the address of the slot rather than the resource, so Schedule can empty
        // exactly what was filled. The array holds 16; the longest chain here, the pre pass, fills
        // 8.
        filled[filled_count++] = &at;
        return *this;
    }

    FfxGpuJobDescription& job;
    FfxComputeJobDescription& d;
    FfxResourceInternal* filled[16];
    uint32_t filled_count = 0;
};

// Stops at the first error and releases nothing itself; the caller destroys the backend context
// instead. resources_ok is set last, so it is true only after every resource and clear has been
// accepted.
int32_t CreateResources(Fsr4Context& c) {
    FfxInterface* t = &c.iface;
    size_t init_size = 0;
    const void* init = g_initializer_query(t, &init_size);
    // The initializer's size must fit in 32 bits because it is also stored in the description's
    // width field.
    if (!InOutputRange(c.maxUpscaleSize) || !init || init_size == 0 || init_size > 0xFFFFFFFFu) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    const uint32_t w = c.maxUpscaleSize.width;
    const uint32_t h = c.maxUpscaleSize.height;
    FfxCreateResourceDescription scratch{};
    scratch.type = FFX_RESOURCE_TYPE_BUFFER;
    // initDataSize gives the buffer's size here, while initData stays null: the scratch buffer has
    // no starting contents.
    scratch.initDataSize = ffxFsr4GetDot4ScratchSize(w, h);
    scratch.width = static_cast<uint32_t>(scratch.initDataSize);
    FfxCreateResourceDescription initializer{};
    initializer.type = FFX_RESOURCE_TYPE_BUFFER;
    initializer.width = static_cast<uint32_t>(init_size);
    initializer.initData = init;
    initializer.initDataSize = init_size;
    const struct {
        FfxCreateResourceDescription desc;
        FfxResourceInternal* out;
    } resources[] = {
        {scratch, &c.ri_scratch},
        {initializer, &c.ri_initializer},
        {Texture(FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, w, h), &c.ri_history},
        {Texture(FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, w, h), &c.ri_recurrent[0]},
        {Texture(FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, w, h), &c.ri_recurrent[1]},
        {Texture(FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, w, h), &c.ri_reprojected},
        {Texture(FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, w, h), &c.ri_rcas_temp},
        {Texture(FFX_SURFACE_FORMAT_R32_FLOAT, 2, 1), &c.ri_exposure},
        {Texture(FFX_SURFACE_FORMAT_R32_UINT, 1, 1), &c.ri_spd_atomic},
        {Texture(FFX_SURFACE_FORMAT_R32_FLOAT, CeilDiv(c.maxRenderSize.width, 16),
                 CeilDiv(c.maxRenderSize.height, 16)),
         &c.ri_spd_mip5},
    };
    for (const auto& r : resources) {
        if (const FfxErrorCode code = t->fpCreateResource(t, &r.desc, c.effectId, r.out);
            code != FFX_OK) {
            return code;
        }
    }
    // Built after the creation loop because it copies the resource handles by value; any earlier
    // it would copy the zeros from calloc.
    const struct {
        FfxResourceInternal target;
        float red;
    } clears[] = {{c.ri_history, 0},    {c.ri_recurrent[0], 0}, {c.ri_recurrent[1], 0},
                  {c.ri_reprojected, 0}, {c.ri_rcas_temp, 0},    {c.ri_spd_atomic, 0},
                  {c.ri_exposure, 1}};
    // These clears are only scheduled, since creation has no command list; fpExecuteGpuJobs is
    // first called by a dispatch. The exposure image starts at 1, so without auto exposure the
    // passes read a neutral factor.
    for (const auto& clear : clears) {
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
        job.clearJobDescriptor.color[0] = clear.red;
        job.clearJobDescriptor.target = clear.target;
        if (const FfxErrorCode code = t->fpScheduleGpuJob(t, &job); code != FFX_OK) {
            return code;
        }
    }
    // The context comes from calloc, so the record's slots must be set to kNone before the first
    // dispatch uses it.
    c.compute = EmptyComputeJob();
    c.recurrent_idx = 0;
    c.previous_pre_exposure = 1.0f;
    c.auto_exposure_last_enabled = false;
    c.resources_ok = true;
    return FFX_OK;
}

// Clamps sharpness to 0..1 and maps it to a power of two: 1 gives 1, 0.5 gives 2^-1 = 0.5, and 0
// gives 2^-2 = 0.25.
float RcasA(float sharpness) {
    const float s = sharpness < 0.0f ? 0.0f : sharpness > 1.0f ? 1.0f : sharpness;
    return std::exp2(-(2.0f - 2.0f * s));
}

struct Registered {
    FfxResourceInternal color, depth, motion, output;
};

// Steps 4 to 8 of a dispatch, after the caller's images are registered.
bool ScheduleAndExecute(Fsr4Context& c, const ffxDispatchDescUpscale& d, FfxApiDimensions2D upscale,
                        const FfxFsr4Dot4Schedule& s, const Registered& reg, float pre) {
    // Returns false at the first failure and leaves the registered images to the caller, which
    // unregisters them on both outcomes.
    FfxInterface* t = &c.iface;
    const float rw = static_cast<float>(d.renderSize.width);
    const float rh = static_cast<float>(d.renderSize.height);
    const float uw = static_cast<float>(upscale.width);
    const float uh = static_cast<float>(upscale.height);
    MlsrBlock m{};
    m.inv_size[0] = 1.0f / uw;
    m.inv_size[1] = 1.0f / uh;
    // Going from 1920 to 3840 pixels wide gives a scale of 2 and an inverse of 0.5. The divisions
    // rely on the dispatch having rejected zero sizes.
    m.scale[0] = uw / rw;
    m.scale[1] = uh / rh;
    m.inv_scale[0] = rw / uw;
    m.inv_scale[1] = rh / uh;
    m.jitter[0] = d.jitterOffset.x;
    m.jitter[1] = d.jitterOffset.y;
    // Divided by the render size: a caller's scale of 1920 at a render width of 1920 becomes 1.
    m.mv_scale[0] = d.motionVectorScale.x / rw;
    m.mv_scale[1] = d.motionVectorScale.y / rh;
    // The size the internal images were created with, which is larger than the current output when
    // a dispatch asks for a smaller upscale size.
    m.tex_size[0] = static_cast<float>(c.maxUpscaleSize.width);
    m.tex_size[1] = static_cast<float>(c.maxUpscaleSize.height);
    m.max_render_size[0] = static_cast<float>(c.maxRenderSize.width);
    m.max_render_size[1] = static_cast<float>(c.maxRenderSize.height);
    m.width = s.alignedWidth;
    m.height = s.alignedHeight;
    m.reset = d.reset ? 1 : 0;
    m.width_lr = d.renderSize.width;
    m.height_lr = d.renderSize.height;
    m.pre_exposure = pre;
    m.previous_pre_exposure = c.previous_pre_exposure;
    m.rcas_enabled = d.enableSharpening ? 1 : 0;
    m.rcas_sharpness = d.sharpness;
    FfxConstantBuffer cb_m{}, cb_w{};
    size_t weights_size = 0;
    const void* weights = g_weights_query(t, &weights_size);
    // Both buffers are staged once, ahead of all jobs; cb_m is then shared by the pre and post
    // passes. The weights must be exactly kPreWeightsSize bytes, since that many are read from the
    // pointer.
    if (t->fpStageConstantBufferDataFunc(t, &m, sizeof(m), &cb_m) != FFX_OK || !weights ||
        weights_size != kPreWeightsSize ||
        t->fpStageConstantBufferDataFunc(t, weights, kPreWeightsSize, &cb_w) != FFX_OK) {
        return false;
    }
    // Exposure has to be settled before the pre pass, because the pre, post and sharpening passes
    // all read ri_exposure.
    if (d.enableAutoExposure) {
        FfxFsr4SpdSchedule spd;
        if (!ffxFsr4BuildSpdSchedule(d.renderSize.width, d.renderSize.height, &spd)) {
            return false;
        }
        SpdBlock b{};
        b.mips = spd.mipCount;
        b.work_groups = spd.workgroupCount;
        b.inv_input_size[0] = 1.0f / rw;
        b.inv_input_size[1] = 1.0f / rh;
        b.pre_exposure = pre;
        ComputeRecord spd_job{c.compute, 16, {1, 3, 0, 0, 1}, spd.dispatch};
        spd_job.Srv(0, reg.color)
            .Uav(0, c.ri_spd_atomic)
            .Uav(1, c.ri_spd_mip5)
            .Uav(2, c.ri_exposure);
        if (!spd_job.Schedule(t, &b, sizeof(b))) {
            return false;
        }
    } else if (c.auto_exposure_last_enabled) {
        // Auto exposure has just been switched off, and the image still holds the last computed
        // value, so it is put back to 1. One clear is enough: a successful dispatch lowers the
        // flag, while a failed one leaves it set and the clear is repeated.
        FfxGpuJobDescription clear{};
        clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
        clear.clearJobDescriptor.color[0] = 1.0f;
        clear.clearJobDescriptor.target = c.ri_exposure;
        if (t->fpScheduleGpuJob(t, &clear) != FFX_OK) {
            return false;
        }
    }
    // The two recurrent images swap roles: the pre pass reads image r and the post pass writes
    // image 1 - r, so neither overwrites what the other needs.
    const int r = c.recurrent_idx;
    ComputeRecord pre_job{c.compute, 1, {7, 4, 0, 1, 2}, s.pre};
    // ri_history still holds the previous frame here; the post pass replaces it later in the same
    // dispatch.
    pre_job.Srv(0, c.ri_history)
        .Srv(1, reg.motion)
        .Srv(2, reg.depth)
        .Srv(3, reg.color)
        .Srv(4, c.ri_recurrent[r])
        .Srv(6, c.ri_exposure)
        .Uav(3, c.ri_reprojected)
        .Scratch(c.ri_scratch)
        .Constants(0, cb_m)
        .Constants(1, cb_w);
    if (!pre_job.Schedule(t)) {
        return false;
    }
    // Pipeline handles are the pass number plus one, and the schedule's array starts at zero, so
    // pass 12 uses handle 13 and s.model[11]. The order is fixed, as the passes hand their data on
    // through the one scratch buffer.
    for (uint32_t pass = 1; pass <= 12; ++pass) {
        ComputeRecord model_job{c.compute, pass + 1, {0, 0, 2, 2, 0}, s.model[pass - 1]};
        // The scratch buffer is bound for reading and twice for writing. Together with the
        // initializer, these are the four storage buffers that the binding contract allows passes
        // 1 to 12.
        model_job.SrvBuffer(0, c.ri_scratch)
            .SrvBuffer(1, c.ri_initializer)
            .UavBuffer(0, c.ri_scratch)
            .UavBuffer(1, c.ri_scratch);
        if (!model_job.Schedule(t)) {
            return false;
        }
    }
    // Writes the history and recurrent image for the next dispatch. Its colour result goes
    // straight to the caller's output, or to ri_rcas_temp when sharpening still has to run.
    ComputeRecord post_job{c.compute, 14, {10, 7, 0, 1, 1}, s.post};
    post_job.Srv(3, reg.color)
        .Srv(6, c.ri_exposure)
        .Srv(9, c.ri_reprojected)
        .Uav(1, c.ri_history)
        .Uav(2, d.enableSharpening ? c.ri_rcas_temp : reg.output)
        .Uav(6, c.ri_recurrent[1 - r])
        .Scratch(c.ri_scratch)
        .Constants(0, cb_m);
    if (!post_job.Schedule(t)) {
        return false;
    }
    if (d.enableSharpening) {
        const float a = RcasA(d.sharpness);
        const uint32_t h = float_to_half(a);
        RcasBlock b{};
        // The same factor in two encodings: its raw float bits, 0x3F000000 for 0.5, and h repeated
        // in both halves of a word, so that h = 0x3800 packs to 0x38003800.
        b.config[0] = std::bit_cast<uint32_t>(a);
        b.config[1] = h | (h << 16);
        b.pre_exposure = pre;
        // Only SRV slots 6 and 18 and UAV slot 11 are filled, but the counts must reach past the
        // highest slot, hence 19 and 12.
        ComputeRecord rcas_job{c.compute, 15, {19, 12, 0, 0, 1}, s.rcas};
        rcas_job.Srv(6, c.ri_exposure).Srv(18, c.ri_rcas_temp).Uav(11, reg.output);
        if (!rcas_job.Schedule(t, &b, sizeof(b))) {
            return false;
        }
    }
    return t->fpExecuteGpuJobs(t, d.commandList, c.effectId) == FFX_OK;
}

} // namespace

// Stores only the pointer. Creation copies the table behind it, so the pointer must be valid at
// that moment, and changing it later does not affect existing contexts.
void ffxFsr4V07SetBackendInterface(FfxInterface* backend) {
    g_fsr4_backend_interface = backend;
}

// The overrides take effect at different times: the initializer is fetched once at creation, the
// weights on every dispatch. A test must therefore keep its weights query installed while it
// dispatches.
void ffxFsr4V07SetBlobQueriesForTest(FfxFsr4BlobQuery initializer, FfxFsr4BlobQuery weights) {
    g_initializer_query = initializer ? initializer : ffxFsr4VkGetModelInitializer;
    g_weights_query = weights ? weights : ffxFsr4VkGetPrePassWeights;
}

// Writes *out only on success. Each later failure undoes the earlier steps in reverse order, so an
// error leaves the caller nothing to destroy.
int32_t ffxFsr4V07CreateContext(Fsr4ContextHandle* out, const ffxApiHeader* desc, const void*) {
    if (!out || !desc) {
        return kFsr4ErrorParameter;
    }
    if (!g_fsr4_backend_interface) {
        return kFsr4Error;
    }
    const auto* create = reinterpret_cast<const ffxCreateContextDescUpscale*>(
        Find(desc, kFsr4CreateContextDescUpscale));
    if (!create || create->maxRenderSize.width == 0 || create->maxRenderSize.height == 0 ||
        !InOutputRange(create->maxUpscaleSize)) {
        return kFsr4ErrorParameter;
    }
    // Zeroed memory gives every flag, handle and index a defined value before the fields are set.
    auto* c = static_cast<Fsr4Context*>(std::calloc(1, sizeof(Fsr4Context)));
    if (!c) {
        return kFsr4Error;
    }
    c->iface = *g_fsr4_backend_interface;
    c->maxRenderSize = create->maxRenderSize;
    c->maxUpscaleSize = create->maxUpscaleSize;
    c->flags = create->flags;
    c->valid = true;
    const FfxBindlessConfig bindless{0, 0, 0, 1};
    if (c->iface.fpCreateBackendContext(&c->iface, FFX_EFFECT_FSR4UPSCALER, &bindless,
                                        &c->effectId) != FFX_OK) {
        std::free(c);
        return kFsr4Error;
    }
    if (CreateResources(*c) != FFX_OK) {
        // Must come before the free, because the callback table it goes through lives inside the
        // context.
        c->iface.fpDestroyBackendContext(&c->iface, c->effectId);
        std::free(c);
        return kFsr4Error;
    }
    *out = c;
    return kFsr4Ok;
}

int32_t ffxFsr4V07Dispatch(Fsr4ContextHandle* ctx, const ffxApiHeader* desc) {
    if (!ctx || !*ctx || !desc) {
        return kFsr4ErrorParameter;
    }
    Fsr4Context& c = **ctx;
    if (!c.valid || !c.resources_ok) {
        return kFsr4Error;
    }
    const auto* d = reinterpret_cast<const ffxDispatchDescUpscale*>(
        Find(desc, kFsr4DispatchDescUpscale));
    if (!d || !d->commandList) {
        return kFsr4ErrorParameter;
    }
    // A zero falls back to the creation size on each axis separately: a request of 0x720 on a
    // 2560x1440 context upscales to 2560x720.
    const uint32_t dw = d->upscaleSize.width ? d->upscaleSize.width : c.maxUpscaleSize.width;
    const uint32_t dh = d->upscaleSize.height ? d->upscaleSize.height : c.maxUpscaleSize.height;
    // Neither size may exceed those given at creation, because the internal images were allocated
    // for them and are not resized.
    if (d->renderSize.width == 0 || d->renderSize.height == 0 ||
        d->renderSize.width > c.maxRenderSize.width ||
        d->renderSize.height > c.maxRenderSize.height || dw > c.maxUpscaleSize.width ||
        dh > c.maxUpscaleSize.height) {
        return kFsr4ErrorParameter;
    }
    FfxFsr4Dot4Schedule schedule;
    if (!ffxFsr4BuildDot4Schedule(dw, dh, &schedule)) {
        return kFsr4ErrorParameter;
    }
    FfxInterface* t = &c.iface;
    // Shared exit for failures after registration starts. It also covers the case where only some
    // of the images were registered, and it reports kFsr4Error whatever the unregister call
    // returns.
    const auto unregister = [&] {
        t->fpUnregisterResources(t, d->commandList, c.effectId);
        return kFsr4Error;
    };
    Registered reg{};
    // The two arrays run in parallel, so their order must match. The descriptor's exposure,
    // reactive and transparency images are not registered or read.
    const FfxApiResource* images[] = {&d->color, &d->depth, &d->motionVectors, &d->output};
    FfxResourceInternal* slots[] = {&reg.color, &reg.depth, &reg.motion, &reg.output};
    for (size_t i = 0; i < 4; ++i) {
        if (!images[i]->resource ||
            t->fpRegisterResource(t, images[i], c.effectId, slots[i]) != FFX_OK) {
            return unregister();
        }
    }
    // Zero, negative and NaN values all fail the comparison and become 1, which is also the
    // starting value of previous_pre_exposure.
    const float pre = d->preExposure > 0.0f ? d->preExposure : 1.0f;
    if (!ScheduleAndExecute(c, *d, {dw, dh}, schedule, reg, pre)) {
        return unregister();
    }
    if (t->fpUnregisterResources(t, d->commandList, c.effectId) != FFX_OK) {
        return kFsr4Error;
    }
    // Reached only when everything succeeded. Flipping the index makes the image the post pass
    // just wrote the one the next pre pass reads; after a failure the next dispatch reads the same
    // image again.
    c.previous_pre_exposure = pre;
    c.auto_exposure_last_enabled = d->enableAutoExposure;
    c.recurrent_idx = 1 - c.recurrent_idx;
    return kFsr4Ok;
}

// Clears the caller's handle, so a second call through the same variable returns
// kFsr4ErrorParameter instead of freeing twice. Other copies of the handle are left dangling.
int32_t ffxFsr4V07DestroyContext(Fsr4ContextHandle* ctx) {
    if (!ctx || !*ctx) {
        return kFsr4ErrorParameter;
    }
    Fsr4Context* c = *ctx;
    if (c->valid) {
        c->iface.fpDestroyBackendContext(&c->iface, c->effectId);
    }
    std::free(c);
    *ctx = nullptr;
    return kFsr4Ok;
}
