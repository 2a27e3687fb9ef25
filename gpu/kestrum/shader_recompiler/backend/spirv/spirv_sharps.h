#pragma once

// The descriptors the emit context declares resources from. Until the
// descriptor readers exist they are built from the resource's immediate
// words alone.

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Backend::SPIRV {

AmdGpu::Buffer ReadBufferSharp(const BufferResource& resource, const Info& info);
AmdGpu::Image ReadImageSharp(const ImageResource& resource, const Info& info);

} // namespace Shader::Backend::SPIRV
