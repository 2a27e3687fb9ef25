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
    // The dispatch's jobs with their fixed fields, made once: a dispatch sets
    // only what changes instead of building each record of ~7 KB anew.
    FfxGpuJobDescription spd_job, pre_job, model_job, post_job, rcas_job;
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

const ffxApiHeader* Find(const ffxApiHeader* chain, uint64_t type) {
    for (; chain; chain = chain->pNext) {
        if (chain->type == type) {
            return chain;
        }
    }
    return nullptr;
}

bool InOutputRange(FfxApiDimensions2D d) {
    return d.width >= 1 && d.width <= 7680 && d.height >= 1 && d.height <= 4320;
}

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
FfxGpuJobDescription ComputeJob(uint64_t handle) {
    FfxGpuJobDescription job{};
    job.jobType = FFX_GPU_JOB_COMPUTE;
    FfxComputeJobDescription& d = job.computeJobDescriptor;
    d.pipeline.pipeline = handle;
    for (uint32_t i = 0; i < kFfxMaxSlots; ++i) {
        d.srvTextures[i].resource.internalIndex = kNone;
        d.uavTextures[i].resource.internalIndex = kNone;
        d.srvBuffers[i].resource.internalIndex = kNone;
        d.uavBuffers[i].resource.internalIndex = kNone;
    }
    return job;
}

// The job table's fixed part: pipelines, slot counts and the context's own
// resources.
void BuildJobs(Fsr4Context& c) {
    {
        c.spd_job = ComputeJob(16);
        FfxComputeJobDescription& j = c.spd_job.computeJobDescriptor;
        j.pipeline.srvTextureCount = 1;
        j.pipeline.uavTextureCount = 3;
        j.pipeline.constCount = 1;
        j.uavTextures[0].resource = c.ri_spd_atomic;
        j.uavTextures[1].resource = c.ri_spd_mip5;
        j.uavTextures[2].resource = c.ri_exposure;
    }
    {
        c.pre_job = ComputeJob(1);
        FfxComputeJobDescription& j = c.pre_job.computeJobDescriptor;
        j.pipeline.srvTextureCount = 7;
        j.pipeline.uavTextureCount = 4;
        j.pipeline.uavBufferCount = 1;
        j.pipeline.uavBufferBindings[0].bindingIndex = 11;
        j.pipeline.constCount = 2;
        j.srvTextures[0].resource = c.ri_history;
        j.srvTextures[6].resource = c.ri_exposure;
        j.uavTextures[3].resource = c.ri_reprojected;
        j.uavBuffers[0].resource = c.ri_scratch;
    }
    {
        c.model_job = ComputeJob(2);
        FfxComputeJobDescription& j = c.model_job.computeJobDescriptor;
        j.pipeline.srvBufferCount = 2;
        j.pipeline.uavBufferCount = 2;
        j.srvBuffers[0].resource = c.ri_scratch;
        j.srvBuffers[1].resource = c.ri_initializer;
        j.uavBuffers[0].resource = c.ri_scratch;
        j.uavBuffers[1].resource = c.ri_scratch;
    }
    {
        c.post_job = ComputeJob(14);
        FfxComputeJobDescription& j = c.post_job.computeJobDescriptor;
        j.pipeline.srvTextureCount = 10;
        j.pipeline.uavTextureCount = 7;
        j.pipeline.uavBufferCount = 1;
        j.pipeline.uavBufferBindings[0].bindingIndex = 11;
        j.pipeline.constCount = 1;
        j.srvTextures[6].resource = c.ri_exposure;
        j.srvTextures[9].resource = c.ri_reprojected;
        j.uavTextures[1].resource = c.ri_history;
        j.uavBuffers[0].resource = c.ri_scratch;
    }
    {
        c.rcas_job = ComputeJob(15);
        FfxComputeJobDescription& j = c.rcas_job.computeJobDescriptor;
        j.pipeline.srvTextureCount = 19;
        j.pipeline.uavTextureCount = 12;
        j.pipeline.constCount = 1;
        j.srvTextures[6].resource = c.ri_exposure;
        j.srvTextures[18].resource = c.ri_rcas_temp;
    }
}

void SetDimensions(FfxGpuJobDescription& job, const FfxFsr4DispatchSize& size) {
    uint32_t* d = job.computeJobDescriptor.dimensions;
    d[0] = size.x;
    d[1] = size.y;
    d[2] = size.z;
}

int32_t CreateResources(Fsr4Context& c) {
    FfxInterface* t = &c.iface;
    size_t init_size = 0;
    const void* init = g_initializer_query(t, &init_size);
    if (!InOutputRange(c.maxUpscaleSize) || !init || init_size == 0 || init_size > 0xFFFFFFFFu) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    const uint32_t w = c.maxUpscaleSize.width;
    const uint32_t h = c.maxUpscaleSize.height;
    FfxCreateResourceDescription scratch{};
    scratch.type = FFX_RESOURCE_TYPE_BUFFER;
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
    const struct {
        FfxResourceInternal target;
        float red;
    } clears[] = {{c.ri_history, 0},    {c.ri_recurrent[0], 0}, {c.ri_recurrent[1], 0},
                  {c.ri_reprojected, 0}, {c.ri_rcas_temp, 0},    {c.ri_spd_atomic, 0},
                  {c.ri_exposure, 1}};
    for (const auto& clear : clears) {
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
        job.clearJobDescriptor.color[0] = clear.red;
        job.clearJobDescriptor.target = clear.target;
        if (const FfxErrorCode code = t->fpScheduleGpuJob(t, &job); code != FFX_OK) {
            return code;
        }
    }
    BuildJobs(c);
    c.recurrent_idx = 0;
    c.previous_pre_exposure = 1.0f;
    c.auto_exposure_last_enabled = false;
    c.resources_ok = true;
    return FFX_OK;
}

// Stages a job's one constant block into its first slot and schedules it.
bool ScheduleWithBlock(FfxInterface* t, FfxGpuJobDescription& job, const void* block,
                       uint32_t size) {
    return t->fpStageConstantBufferDataFunc(t, block, size, &job.computeJobDescriptor.cbs[0]) ==
               FFX_OK &&
           t->fpScheduleGpuJob(t, &job) == FFX_OK;
}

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
    FfxInterface* t = &c.iface;
    const float rw = static_cast<float>(d.renderSize.width);
    const float rh = static_cast<float>(d.renderSize.height);
    const float uw = static_cast<float>(upscale.width);
    const float uh = static_cast<float>(upscale.height);
    MlsrBlock m{};
    m.inv_size[0] = 1.0f / uw;
    m.inv_size[1] = 1.0f / uh;
    m.scale[0] = uw / rw;
    m.scale[1] = uh / rh;
    m.inv_scale[0] = rw / uw;
    m.inv_scale[1] = rh / uh;
    m.jitter[0] = d.jitterOffset.x;
    m.jitter[1] = d.jitterOffset.y;
    m.mv_scale[0] = d.motionVectorScale.x / rw;
    m.mv_scale[1] = d.motionVectorScale.y / rh;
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
    if (t->fpStageConstantBufferDataFunc(t, &m, sizeof(m), &cb_m) != FFX_OK || !weights ||
        weights_size != kPreWeightsSize ||
        t->fpStageConstantBufferDataFunc(t, weights, kPreWeightsSize, &cb_w) != FFX_OK) {
        return false;
    }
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
        FfxGpuJobDescription& job = c.spd_job;
        SetDimensions(job, spd.dispatch);
        job.computeJobDescriptor.srvTextures[0].resource = reg.color;
        if (!ScheduleWithBlock(t, job, &b, sizeof(b))) {
            return false;
        }
    } else if (c.auto_exposure_last_enabled) {
        FfxGpuJobDescription clear{};
        clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
        clear.clearJobDescriptor.color[0] = 1.0f;
        clear.clearJobDescriptor.target = c.ri_exposure;
        if (t->fpScheduleGpuJob(t, &clear) != FFX_OK) {
            return false;
        }
    }
    const int r = c.recurrent_idx;
    {
        FfxGpuJobDescription& job = c.pre_job;
        SetDimensions(job, s.pre);
        FfxComputeJobDescription& j = job.computeJobDescriptor;
        j.srvTextures[1].resource = reg.motion;
        j.srvTextures[2].resource = reg.depth;
        j.srvTextures[3].resource = reg.color;
        j.srvTextures[4].resource = c.ri_recurrent[r];
        j.cbs[0] = cb_m;
        j.cbs[1] = cb_w;
        if (t->fpScheduleGpuJob(t, &job) != FFX_OK) {
            return false;
        }
    }
    for (uint32_t pass = 1; pass <= 12; ++pass) {
        FfxGpuJobDescription& job = c.model_job;
        job.computeJobDescriptor.pipeline.pipeline = pass + 1;
        SetDimensions(job, s.model[pass - 1]);
        if (t->fpScheduleGpuJob(t, &job) != FFX_OK) {
            return false;
        }
    }
    {
        FfxGpuJobDescription& job = c.post_job;
        SetDimensions(job, s.post);
        FfxComputeJobDescription& j = job.computeJobDescriptor;
        j.srvTextures[3].resource = reg.color;
        j.uavTextures[2].resource = d.enableSharpening ? c.ri_rcas_temp : reg.output;
        j.uavTextures[6].resource = c.ri_recurrent[1 - r];
        j.cbs[0] = cb_m;
        if (t->fpScheduleGpuJob(t, &job) != FFX_OK) {
            return false;
        }
    }
    if (d.enableSharpening) {
        const float a = RcasA(d.sharpness);
        const uint32_t h = float_to_half(a);
        RcasBlock b{};
        b.config[0] = std::bit_cast<uint32_t>(a);
        b.config[1] = h | (h << 16);
        b.pre_exposure = pre;
        FfxGpuJobDescription& job = c.rcas_job;
        SetDimensions(job, s.rcas);
        job.computeJobDescriptor.uavTextures[11].resource = reg.output;
        if (!ScheduleWithBlock(t, job, &b, sizeof(b))) {
            return false;
        }
    }
    return t->fpExecuteGpuJobs(t, d.commandList, c.effectId) == FFX_OK;
}

} // namespace

void ffxFsr4V07SetBackendInterface(FfxInterface* backend) {
    g_fsr4_backend_interface = backend;
}

void ffxFsr4V07SetBlobQueriesForTest(FfxFsr4BlobQuery initializer, FfxFsr4BlobQuery weights) {
    g_initializer_query = initializer ? initializer : ffxFsr4VkGetModelInitializer;
    g_weights_query = weights ? weights : ffxFsr4VkGetPrePassWeights;
}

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
    const uint32_t dw = d->upscaleSize.width ? d->upscaleSize.width : c.maxUpscaleSize.width;
    const uint32_t dh = d->upscaleSize.height ? d->upscaleSize.height : c.maxUpscaleSize.height;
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
    const auto unregister = [&] {
        t->fpUnregisterResources(t, d->commandList, c.effectId);
        return kFsr4Error;
    };
    Registered reg{};
    const FfxApiResource* images[] = {&d->color, &d->depth, &d->motionVectors, &d->output};
    FfxResourceInternal* slots[] = {&reg.color, &reg.depth, &reg.motion, &reg.output};
    for (size_t i = 0; i < 4; ++i) {
        if (!images[i]->resource ||
            t->fpRegisterResource(t, images[i], c.effectId, slots[i]) != FFX_OK) {
            return unregister();
        }
    }
    const float pre = d->preExposure > 0.0f ? d->preExposure : 1.0f;
    if (!ScheduleAndExecute(c, *d, {dw, dh}, schedule, reg, pre)) {
        return unregister();
    }
    if (t->fpUnregisterResources(t, d->commandList, c.effectId) != FFX_OK) {
        return kFsr4Error;
    }
    c.previous_pre_exposure = pre;
    c.auto_exposure_last_enabled = d->enableAutoExposure;
    c.recurrent_idx = 1 - c.recurrent_idx;
    return kFsr4Ok;
}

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
