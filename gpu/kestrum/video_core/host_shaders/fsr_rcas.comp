#version 450
#extension GL_GOOGLE_include_directive : require

// FSR 1 robust contrast-adaptive sharpening, written from AMD's published
// algorithm: a negative lobe on the four neighbours of a cross, as strong
// as the cross's range allows without leaving it, scaled by the sharpness.

#include "fsr_common.glsl"

// The strongest lobe: 1/4 - 1/16.
const float RCAS_LIMIT = 0.25 - 1.0 / 16.0;

vec3 Load(ivec2 p) {
    // The edge texels stand in for the ones beyond.
    const ivec2 last = textureSize(sampler2D(InputTexture, InputSampler), 0) - 1;
    return texelFetch(sampler2D(InputTexture, InputSampler), clamp(p, ivec2(0), last), 0).rgb;
}

void Filter(uvec2 ip) {
    //   b
    // d e f
    //   h
    const ivec2 sp = ivec2(ip);
    const vec3 b = Load(sp + ivec2(0, -1));
    const vec3 d = Load(sp + ivec2(-1, 0));
    const vec3 e = Load(sp);
    const vec3 f = Load(sp + ivec2(1, 0));
    const vec3 h = Load(sp + ivec2(0, 1));
    const vec3 mn4 = min(min(b, d), min(f, h));
    const vec3 mx4 = max(max(b, d), max(f, h));
    // The lobe that keeps the result within the ring, per channel.
    const vec3 hit_min = min(mn4, e) / (4.0 * mx4);
    const vec3 hit_max = (1.0 - max(mx4, e)) / (4.0 * mn4 - 4.0);
    const vec3 lobe3 = max(-hit_min, hit_max);
    const float lobe = max(-RCAS_LIMIT, min(Max3(lobe3.r, lobe3.g, lobe3.b), 0.0)) *
                       uintBitsToFloat(Const0.x);
    const float rcp = RcpMedium(4.0 * lobe + 1.0);
    Store(ip, (lobe * b + lobe * d + lobe * h + lobe * f + e) * rcp);
}
