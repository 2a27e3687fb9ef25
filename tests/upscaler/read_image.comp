#version 450
#extension GL_EXT_samplerless_texture_functions : require

// Copies a sampled image of any format into full-precision texels, for
// images made without transfer-source usage.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1, rgba32f) uniform writeonly image2D target;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, textureSize(source, 0)))) {
        return;
    }
    imageStore(target, p, texelFetch(source, p, 0));
}
