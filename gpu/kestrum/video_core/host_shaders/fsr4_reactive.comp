#version 450

// After an FSR 4 upscale, which takes no reactive mask: blends the current
// frame back into the output where the mask is set.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D current_tex;
layout(set = 0, binding = 1) uniform sampler2D reactive_tex;
layout(set = 0, binding = 2, rgba16f) uniform image2D output_img;

layout(push_constant) uniform Params {
    vec2 render_size;
    vec2 jitter;
    float strength;
};

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 o = imageSize(output_img);
    if (any(greaterThanEqual(p, o))) {
        return;
    }
    vec2 render_pos = (vec2(p) + 0.5) * render_size / vec2(o);
    float r = clamp(textureLod(reactive_tex, render_pos / render_size, 0.0).r * strength, 0.0, 1.0);
    if (r <= 0.0) {
        return;
    }
    vec4 now = textureLod(current_tex, (render_pos + jitter) / render_size, 0.0);
    vec4 upscaled = imageLoad(output_img, p);
    imageStore(output_img, p, vec4(mix(upscaled.rgb, now.rgb, r), upscaled.a));
}
