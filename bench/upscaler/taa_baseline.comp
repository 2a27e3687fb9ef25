#version 450

// The least a pass with the TAA pass's seven bindings does: fetch each input
// once and store each output once per pixel.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D color_tex;
layout(set = 0, binding = 1) uniform sampler2D depth_tex;
layout(set = 0, binding = 2) uniform sampler2D motion_tex;
layout(set = 0, binding = 3) uniform sampler2D history_tex;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D result_img;
layout(set = 0, binding = 5, rgba32f) uniform writeonly image2D next_history;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D diagnostic_img;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(result_img)))) {
        return;
    }
    vec4 color = texelFetch(color_tex, p, 0);
    float depth = texelFetch(depth_tex, p, 0).r;
    vec2 motion = texelFetch(motion_tex, p, 0).xy;
    vec4 history = texelFetch(history_tex, p, 0);
    imageStore(result_img, p, color + history);
    imageStore(next_history, p, vec4(color.rgb, depth));
    imageStore(diagnostic_img, p, vec4(motion, 0.0, 1.0));
}
