#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
// Pass 2, per output pixel: the current colour reconstructed from the nearest
// render samples, blended with the reprojected history unless that history
// shows another surface, is off-screen, or is reset.

layout(local_size_x = 8, local_size_y = 8) in;

#include "fsr3_common.glsl"

layout(set = 0, binding = 0) uniform texture2D colorTex;
layout(set = 0, binding = 1) uniform texture2D dilatedDepthTex;
layout(set = 0, binding = 2) uniform texture2D dilatedMotionTex;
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
    vec3 c = max(finiteOr0(texelFetch(colorTex, q, 0).rgb), vec3(0.0)) / pc.preExposure;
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

void main() {
    ivec2 o = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(o, pc.outputSize))) {
        return;
    }
    vec2 toRender = vec2(pc.renderSize) / vec2(pc.outputSize);
    vec2 p = (vec2(o) + 0.5) * toRender;
    ivec2 nearest = nearestSample(o, toRender);

    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    float sampleWeight = 0.0;
    vec3 centre = vec3(0.0);
    vec3 lowRgb = vec3(1.0e30);
    vec3 highRgb = vec3(-1.0e30);
    vec3 lowBox = vec3(1.0e30);
    vec3 highBox = vec3(-1.0e30);
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            ivec2 q = clamp(nearest + ivec2(dx, dy), ivec2(0), pc.renderSize - 1);
            vec3 c = loadColor(q);
            vec2 d = vec2(q) + 0.5 - pc.jitter - p;
            float w = lanczos2Squared(dot(d, d));
            if (dx == 0 && dy == 0) {
                sampleWeight = w;
                centre = c;
            }
            sum += w * c;
            weightSum += w;
            lowRgb = min(lowRgb, c);
            highRgb = max(highRgb, c);
            vec3 y = rgbToYCoCg(c);
            lowBox = min(lowBox, y);
            highBox = max(highBox, y);
        }
    }
    // Lanczos lobes ring at edges: keep within the samples' range.
    vec3 current = abs(weightSum) > 1.0e-4 ? clamp(sum / weightSum, lowRgb, highRgb) : centre;

    vec2 previous = p + texelFetch(dilatedMotionTex, nearest, 0).rg;
    bool valid = !hasFlag(FLAG_RESET) && all(greaterThanEqual(previous, vec2(0.0))) &&
                 all(lessThan(previous, vec2(pc.renderSize)));
    if (valid) {
        uint bits = imageLoad(previousDepth, ivec2(floor(previous))).r;
        uint cleared = hasFlag(FLAG_DEPTH_INVERTED) ? 0u : 0xffffffffu;
        float depth = texelFetch(dilatedDepthTex, nearest, 0).r;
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
    blend = max(blend, max(loadMask(reactiveTex, FLAG_REACTIVE, nearest),
                           loadMask(transparencyTex, FLAG_TRANSPARENCY, nearest)));
    vec3 result = mix(history, current, blend);
    float kept = blend > 0.0 ? min(w / blend, MAX_ACCUMULATION) : total;
    imageStore(historyOut, o, vec4(result, kept));
    if (hasFlag(FLAG_WRITE_OUTPUT)) {
        vec3 linear = hasFlag(FLAG_HDR) ? untonemap(result) : result;
        imageStore(outputImg, o, vec4(linear * pc.preExposure, 1.0));
    }
}
