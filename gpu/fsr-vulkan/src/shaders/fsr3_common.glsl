// Shared by the substitute upscaler's passes: the push constants (one block
// for all three, filled once per dispatch) and the input rules.
//
// Conventions: render pixel q shows the unjittered scene point
// q + 0.5 - jitter (in render pixels); motion, scaled by motionScale, is in
// render pixels and points from the current position to the previous one.

layout(push_constant) uniform Constants {
    ivec2 renderSize;
    ivec2 outputSize;
    ivec2 historySize; // the history images' size (the maximum output size)
    vec2 jitter;
    vec2 motionScale;
    float preExposure;
    float rcasConstant;
    uint flags;
} pc;

const uint FLAG_RESET = 1u;
const uint FLAG_HDR = 2u;
const uint FLAG_DEPTH_INVERTED = 4u;
const uint FLAG_REACTIVE = 8u;
const uint FLAG_TRANSPARENCY = 16u;
const uint FLAG_WRITE_OUTPUT = 32u;

bool hasFlag(uint flag) {
    return (pc.flags & flag) != 0u;
}

// Inputs may hold NaN or infinities: they read as 0.
float finiteOr0(float v) {
    return (isnan(v) || isinf(v)) ? 0.0 : v;
}
vec2 finiteOr0(vec2 v) {
    return vec2(finiteOr0(v.x), finiteOr0(v.y));
}
vec3 finiteOr0(vec3 v) {
    return vec3(finiteOr0(v.x), finiteOr0(v.y), finiteOr0(v.z));
}

float maxOf(vec3 c) {
    return max(c.r, max(c.g, c.b));
}

// HDR colour is accumulated through an invertible tonemap, so that one very
// bright sample cannot dominate the blend.
vec3 tonemap(vec3 c) {
    return c * (1.0 / (1.0 + maxOf(c)));
}
vec3 untonemap(vec3 c) {
    return c * (1.0 / max(1.0 - maxOf(c), 1.0e-4));
}
