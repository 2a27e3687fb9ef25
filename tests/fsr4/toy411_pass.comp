#version 450
// A stand-in for one FSR 4.1.1 pass (PASS = its place in the chain): it binds
// resources by the names the replayer knows, logs its index in the scratch
// buffer and echoes the constants it reads, so a test can see the order, the
// bindings and the uniform values.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 1) in;

layout(set = 0, binding = 0, std430) buffer ScratchBlock {
    uint words[];
} ScratchBuffer;

#if PASS == 0
layout(set = 0, binding = 1, std140) uniform SpdBlock {
    uint mips;
    uint work_groups;
    uvec2 offset;
    vec2 inv_input_size;
    float pre_exposure;
} AutoExposureSPDConstants;
layout(set = 0, binding = 2, r32f) uniform image2D rw_auto_exposure_texture;
layout(set = 0, binding = 3, r32ui) uniform uimage2D rw_spd_global_atomic;
layout(set = 0, binding = 4, r32f) uniform image2D rw_autoexp_mip_5;
#elif PASS == 27
layout(set = 0, binding = 1, std140) uniform MlsrBlock {
    vec2 inv_size;
    vec2 scale;
    vec2 inv_scale;
    vec2 jitter;
    vec2 mv_scale;
    vec2 tex_size;
    vec2 max_render_size;
    vec2 mv_jitter_cancellation;
    uint width;
    uint height;
    uint reset;
    uint width_lr;
    uint height_lr;
    float pre_exposure;
    float previous_pre_exposure;
    uint rcas_enabled;
    float rcas_sharpness;
} MLSR_Optimized_Constants;
layout(set = 0, binding = 2) uniform texture2D r_depth_1;
layout(set = 0, binding = 3) uniform texture2D r_auto_exposure_texture;
layout(set = 0, binding = 4, rgba16f) uniform image2D rw_mlsr_output_color;
layout(set = 0, binding = 5, std140) uniform TensorBlock {
    uvec4 sizes[17];
} CsTensorSizes;
#elif PASS == 28
layout(set = 0, binding = 1, std140) uniform RcasBlock {
    uvec4 config;
    float pre_exposure;
} cbRCAS;
layout(set = 0, binding = 2) uniform texture2D r_rcas_input;
layout(set = 0, binding = 3, rgba16f) uniform image2D rw_rcas_output;
#else
layout(set = 0, binding = 1) uniform sampler linear;
layout(set = 0, binding = 2) uniform texture2D r_velocity;
layout(set = 0, binding = 3, std430) readonly buffer InitializerBlock {
    uint words[];
} InitializerBuffer;
#endif
#ifdef UNKNOWN
layout(set = 0, binding = 9) uniform texture2D r_mystery;
#endif

void main() {
    if (gl_GlobalInvocationID != uvec3(0)) {
        return;
    }
    uint n = atomicAdd(ScratchBuffer.words[0], 1u);
#ifdef UNKNOWN
    n += uint(texelFetch(r_mystery, ivec2(0), 0).x);
#endif
    ScratchBuffer.words[1 + n] = PASS;
#if PASS == 0
    ScratchBuffer.words[60] = AutoExposureSPDConstants.mips;
    ScratchBuffer.words[61] = AutoExposureSPDConstants.work_groups;
    ScratchBuffer.words[62] = imageLoad(rw_spd_global_atomic, ivec2(0)).x +
                              uint(imageLoad(rw_autoexp_mip_5, ivec2(0)).x);
    imageStore(rw_auto_exposure_texture, ivec2(0), vec4(AutoExposureSPDConstants.pre_exposure));
#elif PASS == 27
    const int row = 64;
    for (int i = 0; i < row; ++i) {
        imageStore(rw_mlsr_output_color, ivec2(i, 0), vec4(float(ScratchBuffer.words[i])));
    }
    const float echoed[] = float[](
        float(MLSR_Optimized_Constants.width), float(MLSR_Optimized_Constants.height),
        float(MLSR_Optimized_Constants.width_lr), float(MLSR_Optimized_Constants.height_lr),
        float(MLSR_Optimized_Constants.reset), MLSR_Optimized_Constants.pre_exposure,
        MLSR_Optimized_Constants.previous_pre_exposure,
        float(MLSR_Optimized_Constants.rcas_enabled), MLSR_Optimized_Constants.mv_scale.x,
        MLSR_Optimized_Constants.jitter.y, float(CsTensorSizes.sizes[0].x),
        float(CsTensorSizes.sizes[7].y), texelFetch(r_depth_1, ivec2(0), 0).x,
        texelFetch(r_auto_exposure_texture, ivec2(0), 0).x);
    for (int i = 0; i < echoed.length(); ++i) {
        imageStore(rw_mlsr_output_color, ivec2(i, 1), vec4(echoed[i]));
    }
#elif PASS == 28
    ivec2 size = imageSize(rw_rcas_output);
    for (int y = 0; y < size.y; ++y) {
        for (int x = 0; x < size.x; ++x) {
            imageStore(rw_rcas_output, ivec2(x, y), texelFetch(r_rcas_input, ivec2(x, y), 0));
        }
    }
    imageStore(rw_rcas_output, ivec2(0, 2), vec4(uintBitsToFloat(cbRCAS.config.x)));
    imageStore(rw_rcas_output, ivec2(1, 2), vec4(float(cbRCAS.config.y & 0xffffu)));
    imageStore(rw_rcas_output, ivec2(2, 2), vec4(float(cbRCAS.config.y >> 16)));
#else
    ScratchBuffer.words[32 + n] = InitializerBuffer.words[PASS] +
                                  uint(textureLod(sampler2D(r_velocity, linear), vec2(0.5), 0).x);
#endif
}
