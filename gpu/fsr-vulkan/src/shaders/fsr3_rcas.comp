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

// Each invocation sharpens a 2x2 block: the four crosses share their
// texels, 12 loads instead of 20.
void main() {
    ivec2 o0 = ivec2(gl_GlobalInvocationID.xy) * 2;
    if (any(greaterThanEqual(o0, pc.outputSize))) {
        return;
    }
    // The 4x4 square around the block without its corners, which no cross
    // reaches.
    vec3 tile[16];
    for (int i = 0; i < 16; ++i) {
        int x = i % 4;
        int y = i / 4;
        if ((x == 0 || x == 3) && (y == 0 || y == 3)) {
            tile[i] = vec3(0.0);
        } else {
            tile[i] = load(o0 + ivec2(x - 1, y - 1));
        }
    }
    for (int k = 0; k < 4; ++k) {
        ivec2 o = o0 + ivec2(k % 2, k / 2);
        if (any(greaterThanEqual(o, pc.outputSize))) {
            continue;
        }
        int c = (k / 2 + 1) * 4 + k % 2 + 1;
        vec3 sharpened = rcasSharpen(tile[c], tile[c - 1], tile[c + 1], tile[c - 4], tile[c + 4],
                                     pc.rcasConstant);
        imageStore(outputImg, o, vec4(sharpened, 1.0));
    }
}
