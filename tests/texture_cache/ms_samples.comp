#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Writes every sample of every pixel of a multisampled image (its first
// component) into the buffer: samples of one pixel next to each other, pixels
// in rows.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2DMS image;
layout(std430, set = 0, binding = 1) buffer Samples {
    float samples[];
};
layout(push_constant) uniform Count {
    int num_samples;
};
void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    const int width = int(gl_NumWorkGroups.x);
    for (int s = 0; s < num_samples; ++s) {
        samples[(pixel.y * width + pixel.x) * num_samples + s] = texelFetch(image, pixel, s).r;
    }
}
