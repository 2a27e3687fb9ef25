#version 450
// A stand-in for one FSR 4 v07 pass (PASS = its shader slot) on the backend's
// binding contract: set 0, full passes with textures at 0-20, writable
// textures at 21-33, the scratch buffer at 32, constants at 43 and 34 and the
// sampler at 35; model passes with four storage buffers at 0-3. Each pass
// writes a few values a CPU port can predict from the inputs and constants.
#extension GL_EXT_samplerless_texture_functions : require
// The full passes are dispatched in 16 x 16 tiles of the output.
layout(local_size_x = 16, local_size_y = 16) in;

#if PASS >= 1 && PASS <= 12
layout(set = 0, binding = 0, std430) readonly buffer ScratchIn { uint words[]; } scratch_in;
layout(set = 0, binding = 1, std430) readonly buffer Initializer { uint words[]; } initializer;
layout(set = 0, binding = 2, std430) buffer ScratchOut { uint words[]; } scratch_out;
layout(set = 0, binding = 3, std430) buffer ScratchOut2 { uint words[]; } scratch_out2;

void main() {
    if (gl_GlobalInvocationID != uvec3(0)) {
        return;
    }
    // Each model pass adds its initializer word to the previous pass's sum.
    scratch_out.words[PASS] = scratch_in.words[PASS - 1] + initializer.words[PASS];
    scratch_out2.words[100 + PASS] = gl_NumWorkGroups.x * 1000u + gl_NumWorkGroups.y;
}
#else
// The MLSR block is 104 bytes, the SPD and RCAS blocks 32.
#if PASS == 0 || PASS == 13
#define CONSTANT_VECTORS 6
#else
#define CONSTANT_VECTORS 2
#endif
layout(set = 0, binding = 43, std140) uniform Constants {
    uvec4 words[CONSTANT_VECTORS];
#if PASS == 0 || PASS == 13
    uint rcas_sharpness; // word 24 (offset 96), as float bits
#endif
} cb0;
layout(set = 0, binding = 35) uniform sampler linear;
#if PASS == 0 // pre: colour, exposure -> reprojected, scratch[0]
layout(set = 0, binding = 3) uniform texture2D color;
layout(set = 0, binding = 6) uniform texture2D exposure;
layout(set = 0, binding = 24, rgba16f) uniform image2D reprojected;
layout(set = 0, binding = 32, std430) buffer Scratch { uint words[]; } scratch;
layout(set = 0, binding = 34, std140) uniform Weights { uvec4 words[64]; } weights;
#elif PASS == 13 // post: colour, exposure, reprojected -> output or RCAS input
layout(set = 0, binding = 3) uniform texture2D color;
layout(set = 0, binding = 6) uniform texture2D exposure;
layout(set = 0, binding = 9) uniform texture2D reprojected;
layout(set = 0, binding = 23, rgba16f) uniform image2D result;
layout(set = 0, binding = 32, std430) buffer Scratch { uint words[]; } scratch;
#elif PASS == 14 // RCAS: its input -> output
layout(set = 0, binding = 6) uniform texture2D exposure;
layout(set = 0, binding = 18) uniform texture2D rcas_input;
layout(set = 0, binding = 32, rgba16f) uniform image2D result;
#else // SPD: colour -> exposure
layout(set = 0, binding = 0) uniform texture2D color;
layout(set = 0, binding = 21, r32ui) uniform uimage2D spd_atomic;
layout(set = 0, binding = 22, r32f) uniform image2D mip5;
layout(set = 0, binding = 23, r32f) uniform image2D exposure_out;
#endif

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
#if PASS == 0
    // Constant word 19 (offset 76) is the render width.
    const uint render_w = cb0.words[4].w;
    if (p == ivec2(0)) {
        scratch.words[0] = weights.words[63].w + render_w;
    }
    if (p.x < imageSize(reprojected).x && p.y < imageSize(reprojected).y) {
        const vec4 c = texelFetch(color, min(p, textureSize(color, 0) - 1), 0);
        imageStore(reprojected, p, vec4(c.rgb * texelFetch(exposure, ivec2(0), 0).x, 1.0));
    }
#elif PASS == 13
    const ivec2 size = imageSize(result);
    if (p.x < size.x && p.y < size.y) {
        const vec4 r = texelFetch(reprojected, p, 0);
        const vec4 c = textureLod(sampler2D(color, linear), (vec2(p) + 0.5) / vec2(size), 0.0);
        // Words 16 and 17 (offset 64) are the aligned output size; the
        // sharpness the block carries is added to show what arrived.
        imageStore(result, p, vec4(r.r, c.g, float(scratch.words[12] % 1024u),
                                   float(cb0.words[4].x) + texelFetch(exposure, ivec2(0), 0).x +
                                       uintBitsToFloat(cb0.rcas_sharpness)));
    }
#elif PASS == 14
    const ivec2 size = imageSize(result);
    if (p.x < size.x && p.y < size.y) {
        const vec4 v = texelFetch(rcas_input, p, 0);
        // Word 0 is A as float bits, word 1 its half twice.
        imageStore(result, p, vec4(v.rg, uintBitsToFloat(cb0.words[0].x), float(cb0.words[0].y & 0xffffu)));
    }
#else
    if (p == ivec2(0)) {
        imageStore(spd_atomic, ivec2(0), uvec4(cb0.words[0].x));
        imageStore(mip5, ivec2(0), vec4(1.0));
        // The exposure: the pre-exposure word times two.
        imageStore(exposure_out, ivec2(0), vec4(uintBitsToFloat(cb0.words[1].z) * 2.0));
    }
#endif
}
#endif
