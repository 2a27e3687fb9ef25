#version 450
#extension GL_GOOGLE_include_directive : require

// Sharpens a full-precision copy back into the target with RCAS. Colours
// above 1 are divided by the local peak before the filter and multiplied
// back after, so HDR values survive. Built twice: the target is RGBA16F, or
// RGBA8 with LDR defined.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba32f) uniform readonly image2D resolved_img;
#ifdef LDR
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D result_img;
#else
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D result_img;
#endif

layout(push_constant) uniform Params {
    float strength;
};

#include "rcas.glsl"

ivec2 source_size;

vec3 Load(ivec2 q) {
    return max(imageLoad(resolved_img, clamp(q, ivec2(0), source_size - 1)).rgb, vec3(0.0));
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(result_img)))) {
        return;
    }
    source_size = imageSize(resolved_img);
    float amount = clamp(strength, 0.0, 2.0);
    vec3 centre = Load(p);
    if (amount == 0.0) {
        imageStore(result_img, p, vec4(centre, 1.0));
        return;
    }
    vec3 l = Load(p - ivec2(1, 0));
    vec3 r = Load(p + ivec2(1, 0));
    vec3 t = Load(p - ivec2(0, 1));
    vec3 b = Load(p + ivec2(0, 1));
    vec3 peak = max(max(max(l, r), max(t, b)), centre);
    vec3 low = min(min(min(l, r), min(t, b)), centre);
    float scale = max(1.0, max(peak.r, max(peak.g, peak.b)));
    if (all(lessThanEqual(peak - low, vec3(1e-6 * scale)))) {
        imageStore(result_img, p, vec4(centre, 1.0));
        return;
    }
    // Two stops below full strength at amount 0, full strength from 1 on;
    // above 1 the amount pushes past the RCAS result.
    float con = exp2(-2.0 * (1.0 - min(amount, 1.0)));
    vec3 sharpened = rcasSharpen(centre, l, r, t, b, con);
    imageStore(result_img, p, vec4(clamp(mix(centre, sharpened, amount), vec3(0.0), vec3(scale)), 1.0));
}
