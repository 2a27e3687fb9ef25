#version 450
#extension GL_GOOGLE_include_directive : require
// Pass 3, with sharpening: RCAS from the new history into the output.

layout(local_size_x = 8, local_size_y = 8) in;

#include "fsr3_common.glsl"
#include "rcas.glsl"

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D source;
layout(set = 0, binding = 1) uniform writeonly image2D outputImg;

vec3 load(ivec2 q) {
    vec3 c = imageLoad(source, clamp(q, ivec2(0), pc.outputSize - 1)).rgb;
    c = hasFlag(FLAG_HDR) ? untonemap(c) : c;
    return max(c * pc.preExposure, vec3(0.0));
}

void main() {
    ivec2 o = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(o, pc.outputSize))) {
        return;
    }
    vec3 sharpened = rcasSharpen(load(o), load(o - ivec2(1, 0)), load(o + ivec2(1, 0)),
                                 load(o - ivec2(0, 1)), load(o + ivec2(0, 1)), pc.rcasConstant);
    imageStore(outputImg, o, vec4(sharpened, 1.0));
}
