#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Writes each texel of the bound 64x64 texture, as 8-bit channels, to the output.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D tex;
layout(set = 0, binding = 1, std430) writeonly buffer Out { uint texels[]; } fetched;

void main() {
    ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    fetched.texels[at.y * 64 + at.x] = packUnorm4x8(texelFetch(tex, at, 0));
}
