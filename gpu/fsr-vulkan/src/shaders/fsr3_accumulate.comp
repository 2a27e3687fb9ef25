#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_EXT_control_flow_attributes : require
// Pass 2, per output pixel: the current colour reconstructed from the nearest
// render samples, blended with the reprojected history unless that history
// shows another surface, is off-screen, or is reset.
//
// Each invocation resolves a 2x2 block of output pixels. When output pixels
// are no larger than render pixels (BLOCK_SAMPLES, the upscaling case), the
// block's nearest samples lie in a 2x2 square, so the 3x3 neighbourhoods of all
// four lie in one 4x4 square of samples, fetched and converted once: 16
// fetches instead of 36. A downscale reads each neighbourhood on its own.

layout(local_size_x = 8, local_size_y = 8) in;

// Every loop carries the unroll hint: without it lavapipe keeps some of them
// as loops, and the pass takes about an eighth more processor time there.
//
// Built with BLOCK_SAMPLES 1 or 0, and MASKS 1 when a reactive or
// transparency mask is given: a CPU driver runs both sides of a branch, so
// absent masks are left out of the shader instead.
#if !defined(BLOCK_SAMPLES) || !defined(MASKS)
#error "BLOCK_SAMPLES and MASKS must be defined"
#endif

#include "fsr3_common.glsl"

layout(set = 0, binding = 0) uniform texture2D colorTex;
// The dilated images are read as the storage images they are written as: a
// CPU driver's texel fetch works out a mip level for each lane, an image load
// has none to work out.
layout(set = 0, binding = 1, r32f) uniform readonly image2D dilatedDepth;
layout(set = 0, binding = 2, rg16f) uniform readonly image2D dilatedMotion;
layout(set = 0, binding = 3, r32ui) uniform readonly uimage2D previousDepth;
layout(set = 0, binding = 4) uniform sampler2D historyIn;
layout(set = 0, binding = 5, rgba16f) uniform writeonly image2D historyOut;
layout(set = 0, binding = 6) uniform texture2D reactiveTex;
layout(set = 0, binding = 7) uniform texture2D transparencyTex;
layout(set = 0, binding = 8) uniform writeonly image2D outputImg;

// The most weight the history may carry, in samples.
const float MAX_ACCUMULATION = 16.0;

// Lanczos-2 of a distance, from its square: the polynomial approximation AMD
// published with FSR 1 (no sine, no square root), 1 at 0, 0 at 1 and from 2 on.
float lanczos2Squared(float d2) {
    d2 = min(d2, 4.0);
    float base = 0.4 * d2 - 1.0;
    float window = 0.25 * d2 - 1.0;
    return (25.0 / 16.0 * base * base - 9.0 / 16.0) * window * window;
}

vec3 rgbToYCoCg(vec3 c) {
    return vec3(0.25 * c.r + 0.5 * c.g + 0.25 * c.b, 0.5 * c.r - 0.5 * c.b,
                -0.25 * c.r + 0.5 * c.g - 0.25 * c.b);
}

vec3 yCoCgToRgb(vec3 c) {
    return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z);
}

// The working colour: exposure removed, tonemapped for HDR input.
vec3 loadColor(ivec2 q) {
    vec3 c = max(finiteOr0(texelFetch(colorTex, q, 0).rgb), vec3(0.0)) * (1.0 / pc.preExposure);
    return hasFlag(FLAG_HDR) ? tonemap(c) : c;
}

float loadMask(texture2D mask, uint flag, ivec2 q) {
    return hasFlag(flag) ? clamp(finiteOr0(texelFetch(mask, q, 0).r), 0.0, 1.0) : 0.0;
}

// The render sample nearest to output pixel o's centre.
ivec2 nearestSample(ivec2 o, vec2 toRender) {
    vec2 p = (vec2(o) + 0.5) * toRender;
    return clamp(ivec2(floor(p + pc.jitter)), ivec2(0), pc.renderSize - 1);
}

// Whether `previous` (the depth one frame ago in front at this place) is
// nearer than `depth` by more than a small relative tolerance.
bool occludedBefore(float previous, float depth) {
    float tolerance = 1.0e-4 + 0.02 * max(previous, depth);
    return hasFlag(FLAG_DEPTH_INVERTED) ? previous - depth > tolerance
                                        : depth - previous > tolerance;
}

// Resolves output pixel o from its 3x3 neighbourhood around `nearest`: the
// samples' working colours `rgb`, the same in YCoCg `ycc`, row by row.
void resolve(ivec2 o, ivec2 nearest, vec2 toRender, vec3 rgb[9], vec3 ycc[9]) {
    vec2 p = (vec2(o) + 0.5) * toRender;
    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    float sampleWeight = 0.0;
    vec3 lowRgb = vec3(1.0e30);
    vec3 highRgb = vec3(-1.0e30);
    vec3 lowBox = vec3(1.0e30);
    vec3 highBox = vec3(-1.0e30);
    [[unroll]] for (int dy = -1; dy <= 1; ++dy) {
        [[unroll]] for (int dx = -1; dx <= 1; ++dx) {
            int i = (dy + 1) * 3 + dx + 1;
            ivec2 q = clamp(nearest + ivec2(dx, dy), ivec2(0), pc.renderSize - 1);
            vec2 d = vec2(q) + 0.5 - pc.jitter - p;
            float w = lanczos2Squared(dot(d, d));
            if (i == 4) {
                sampleWeight = w;
            }
            sum += w * rgb[i];
            weightSum += w;
            lowRgb = min(lowRgb, rgb[i]);
            highRgb = max(highRgb, rgb[i]);
            lowBox = min(lowBox, ycc[i]);
            highBox = max(highBox, ycc[i]);
        }
    }
    // Lanczos lobes ring at edges: keep within the samples' range.
    vec3 current = abs(weightSum) > 1.0e-4 ? clamp(sum * (1.0 / weightSum), lowRgb, highRgb)
                                           : rgb[4];

    vec2 previous = p + imageLoad(dilatedMotion, nearest).rg;
    bool valid = !hasFlag(FLAG_RESET) && all(greaterThanEqual(previous, vec2(0.0))) &&
                 all(lessThan(previous, vec2(pc.renderSize)));
    if (valid) {
        uint bits = imageLoad(previousDepth, ivec2(floor(previous))).r;
        uint cleared = hasFlag(FLAG_DEPTH_INVERTED) ? 0u : 0xffffffffu;
        float depth = imageLoad(dilatedDepth, nearest).r;
        if (bits != cleared && occludedBefore(uintBitsToFloat(bits), depth)) {
            valid = false;
        }
    }
    vec3 history = current;
    float accumulated = 0.0;
    if (valid) {
        vec2 at = clamp(previous / toRender, vec2(0.5), vec2(pc.outputSize) - 0.5);
        vec4 h = textureLod(historyIn, at / vec2(pc.historySize), 0.0);
        vec3 y = clamp(rgbToYCoCg(max(finiteOr0(h.rgb), vec3(0.0))), lowBox, highBox);
        history = yCoCgToRgb(y);
        accumulated = clamp(finiteOr0(h.a), 0.0, MAX_ACCUMULATION);
    }

    float w = max(sampleWeight, 0.0);
    float total = min(accumulated + w, MAX_ACCUMULATION);
    float blend = total > 0.0 ? w / total : 1.0;
    if (MASKS != 0) {
        blend = max(blend, max(loadMask(reactiveTex, FLAG_REACTIVE, nearest),
                               loadMask(transparencyTex, FLAG_TRANSPARENCY, nearest)));
    }
    vec3 result = mix(history, current, blend);
    float kept = blend > 0.0 ? min(w / blend, MAX_ACCUMULATION) : total;
    imageStore(historyOut, o, vec4(result, kept));
    if (hasFlag(FLAG_WRITE_OUTPUT)) {
        vec3 linear = hasFlag(FLAG_HDR) ? untonemap(result) : result;
        imageStore(outputImg, o, vec4(linear * pc.preExposure, 1.0));
    }
}

void main() {
    ivec2 o0 = ivec2(gl_GlobalInvocationID.xy) * 2;
    if (any(greaterThanEqual(o0, pc.outputSize))) {
        return;
    }
    vec2 toRender = vec2(pc.renderSize) / vec2(pc.outputSize);
    ivec2 base = nearestSample(o0, toRender);
    vec3 tileRgb[16];
    vec3 tileYcc[16];
    if (BLOCK_SAMPLES != 0) {
        [[unroll]] for (int i = 0; i < 16; ++i) {
            ivec2 q = clamp(base + ivec2(i % 4 - 1, i / 4 - 1), ivec2(0), pc.renderSize - 1);
            tileRgb[i] = loadColor(q);
            tileYcc[i] = rgbToYCoCg(tileRgb[i]);
        }
    }
    [[unroll]] for (int k = 0; k < 4; ++k) {
        ivec2 o = o0 + ivec2(k % 2, k / 2);
        if (any(greaterThanEqual(o, pc.outputSize))) {
            continue;
        }
        ivec2 nearest = nearestSample(o, toRender);
        vec3 rgb[9];
        vec3 ycc[9];
        if (BLOCK_SAMPLES != 0) {
            // The neighbourhood starts one sample right and/or down in the
            // square where this pixel's nearest sample does.
            bvec3 right = bvec3(nearest.x != base.x);
            bvec3 down = bvec3(nearest.y != base.y);
            [[unroll]] for (int i = 0; i < 9; ++i) {
                int t = i / 3 * 4 + i % 3;
                rgb[i] = mix(mix(tileRgb[t], tileRgb[t + 1], right),
                             mix(tileRgb[t + 4], tileRgb[t + 5], right), down);
                ycc[i] = mix(mix(tileYcc[t], tileYcc[t + 1], right),
                             mix(tileYcc[t + 4], tileYcc[t + 5], right), down);
            }
        } else {
            [[unroll]] for (int i = 0; i < 9; ++i) {
                ivec2 q = clamp(nearest + ivec2(i % 3 - 1, i / 3 - 1), ivec2(0), pc.renderSize - 1);
                rgb[i] = loadColor(q);
                ycc[i] = rgbToYCoCg(rgb[i]);
            }
        }
        resolve(o, nearest, toRender, rgb, ycc);
    }
}
