#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_EXT_control_flow_attributes : require
// Pass 1, per render pixel: the nearest depth of the 3x3 neighbourhood and
// that pixel's motion (dilated, so that thin near edges keep their motion),
// and this pixel's depth scattered to its previous position, where the
// accumulation pass finds what was in front there one frame ago.

layout(local_size_x = 8, local_size_y = 8) in;

#include "fsr3_common.glsl"

layout(set = 0, binding = 0) uniform texture2D depthTex;
layout(set = 0, binding = 1) uniform texture2D motionTex;
layout(set = 0, binding = 2, r32f) uniform writeonly image2D dilatedDepth;
layout(set = 0, binding = 3, rg16f) uniform writeonly image2D dilatedMotion;
layout(set = 0, binding = 4, r32ui) uniform uimage2D previousDepth;

float loadDepth(ivec2 q) {
    // Non-negative, so that the bits of two depths order as the depths do.
    return max(finiteOr0(texelFetch(depthTex, q, 0).r), 0.0);
}

vec2 loadMotion(ivec2 q) {
    return finiteOr0(finiteOr0(texelFetch(motionTex, q, 0).rg) * pc.motionScale);
}

bool nearer(float a, float b) {
    return hasFlag(FLAG_DEPTH_INVERTED) ? a > b : a < b;
}

// Each invocation handles a 4x4 block of render pixels, whose 3x3
// neighbourhoods lie in one 6x6 square of depths, fetched once: 36 fetches
// for sixteen pixels instead of 64. On a CPU driver each fetch of a sampled
// image is an out-of-line call that works out a mip level for each lane.
const int BLOCK = 4;
const int SIDE = BLOCK + 2;

void main() {
    ivec2 q0 = ivec2(gl_GlobalInvocationID.xy) * BLOCK;
    if (any(greaterThanEqual(q0, pc.renderSize))) {
        return;
    }
    float tile[SIDE * SIDE];
    [[unroll]] for (int i = 0; i < SIDE * SIDE; ++i) {
        tile[i] = loadDepth(
            clamp(q0 + ivec2(i % SIDE - 1, i / SIDE - 1), ivec2(0), pc.renderSize - 1));
    }
    [[unroll]] for (int k = 0; k < BLOCK * BLOCK; ++k) {
        ivec2 q = q0 + ivec2(k % BLOCK, k / BLOCK);
        if (any(greaterThanEqual(q, pc.renderSize))) {
            continue;
        }
        int c = (k / BLOCK + 1) * SIDE + k % BLOCK + 1;
        float own = tile[c];
        float best = own;
        ivec2 bestAt = q;
        [[unroll]] for (int dy = -1; dy <= 1; ++dy) {
            [[unroll]] for (int dx = -1; dx <= 1; ++dx) {
                float d = tile[c + dy * SIDE + dx];
                if (nearer(d, best)) {
                    best = d;
                    bestAt = clamp(q + ivec2(dx, dy), ivec2(0), pc.renderSize - 1);
                }
            }
        }
        imageStore(dilatedDepth, q, vec4(best));
        imageStore(dilatedMotion, q, vec4(loadMotion(bestAt), 0.0, 0.0));

        vec2 previous = vec2(q) + 0.5 - pc.jitter + loadMotion(q);
        if (all(greaterThanEqual(previous, vec2(0.0))) &&
            all(lessThan(previous, vec2(pc.renderSize)))) {
            ivec2 at = ivec2(floor(previous));
            uint bits = floatBitsToUint(own);
            if (hasFlag(FLAG_DEPTH_INVERTED)) {
                imageAtomicMax(previousDepth, at, bits);
            } else {
                imageAtomicMin(previousDepth, at, bits);
            }
        }
    }
}
