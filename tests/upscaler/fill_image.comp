#version 450

// Copies full-precision texels into an image of any format through a storage
// write, for images made without transfer-destination usage.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba32f) uniform readonly image2D source;
layout(set = 0, binding = 1) uniform writeonly image2D target;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(source)))) {
        return;
    }
    imageStore(target, p, imageLoad(source, p));
}
