#pragma once

// The pieces of resource patching: the per-shader resource tables with their
// merging of equal descriptors, and the argument rewriting of image and
// global-data-share instructions once each holds its slot.

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Optimization {

// Adds resources to the shader's lists; an equal entry is reused, so slots
// follow the order of first appearance.
class Descriptors {
public:
    explicit Descriptors(Info& info_)
        : info{info_}, buffer_resources{info_.buffers}, image_resources{info_.images},
          sampler_resources{info_.samplers}, fmask_resources{info_.fmasks} {}

    u32 Add(const BufferResource& desc);
    u32 Add(const ImageResource& desc);
    u32 Add(const SamplerResource& desc);
    u32 Add(const FMaskResource& desc);

private:
    const Info& info;
    BufferResourceList& buffer_resources;
    ImageResourceList& image_resources;
    SamplerResourceList& sampler_resources;
    FMaskResourceList& fmask_resources;
};

// The flat user-data word a descriptor word is read from: the register for
// user data, the flattened slot for a constant load; NoSharpLocation (with a
// warning) for a load that was not flattened.
SharpLocation SharpLocationFromSource(const IR::Inst* inst);

// The element address of a patched buffer access, from the GCN index and
// offsets and the V#'s stride and swizzle.
IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                               const AmdGpu::Buffer& buffer, u32 stride);

// Image instructions rewritten into the typed image operations for the
// image's view type.
void PatchImageArgs(IR::Inst& inst, Info& info);
IR::Value FixCubeCoords(IR::IREmitter& ir, const AmdGpu::Image& image, const IR::F32& x,
                        const IR::F32& y, const IR::F32& face);
IR::Value ApplyForceDegamma(IR::IREmitter& ir, const IR::Value& value);

// Global data share accesses and append/consume counters rewritten into
// atomics on one GDS buffer slot.
void PatchGlobalDataShareAccess(IR::Inst& inst, Info& info, Descriptors& descriptors);

// An emitter placed just before the instruction.
inline IR::IREmitter EmitterBefore(IR::Inst& inst) {
    IR::Block& block = *inst.GetParent();
    return IR::IREmitter{block, block.Instructions().iterator_to(inst)};
}

} // namespace Shader::Optimization
