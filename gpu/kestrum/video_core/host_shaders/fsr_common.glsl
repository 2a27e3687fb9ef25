// What the two FSR 1 passes share: the push block, the bindings, the
// workgroup's 16x16 output block walked as four 8x8 quarters, and the
// bit-pattern reciprocal approximations the algorithm is built on.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform const_buffer {
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample;
};

// About 1/a from the bits, good to a few percent.
float RcpLow(float a) {
    return uintBitsToFloat(0x7ef07ebbu - floatBitsToUint(a));
}

// About 1/sqrt(a) from the bits.
float RsqLow(float a) {
    return uintBitsToFloat(0x5f347d74u - (floatBitsToUint(a) >> 1));
}

// 1/a from the bits refined by one Newton step.
float RcpMedium(float a) {
    const float b = uintBitsToFloat(0x7ef19fffu - floatBitsToUint(a));
    return b * (-b * a + 2.0);
}

float Min3(float a, float b, float c) {
    return min(a, min(b, c));
}

float Max3(float a, float b, float c) {
    return max(a, max(b, c));
}

void Filter(uvec2 pos);

void Store(uvec2 pos, vec3 color) {
    // Linear input read as encoded: squaring brings it back for HDR output.
    if (Sample.x == 1u) {
        color *= color;
    }
    imageStore(OutputTexture, ivec2(pos), vec4(color, 1.0));
}

void main() {
    // 0..63 onto an 8x8 quarter, then the workgroup's four quarters.
    const uint a = gl_LocalInvocationID.x;
    uvec2 pos = uvec2((a >> 1) & 7u, ((a >> 3) & 6u) | (a & 1u)) + (gl_WorkGroupID.xy << 4u);
    const uvec2 size = uvec2(imageSize(OutputTexture));
    for (uint quarter = 0u; quarter < 4u; ++quarter) {
        const uvec2 at = pos + uvec2((quarter & 1u) * 8u, (quarter >> 1) * 8u);
        if (all(lessThan(at, size))) {
            Filter(at);
        }
    }
}
