#version 450
// Copies the first 16 words of each of four bound buffers, each read from
// the byte offset the push block gives for its binding, into the output.
layout(local_size_x = 16) in;
layout(push_constant) uniform Push {
    uint words[32];
} pc;
layout(set = 0, binding = 0, std430) readonly buffer B0 { uint w[]; } b0;
layout(set = 0, binding = 1, std430) readonly buffer B1 { uint w[]; } b1;
layout(set = 0, binding = 2, std430) readonly buffer B2 { uint w[]; } b2;
layout(set = 0, binding = 3, std430) readonly buffer B3 { uint w[]; } b3;
layout(set = 0, binding = 4, std430) writeonly buffer Out { uint w[]; } copied;

// The buffer offsets are bytes from byte 80 of the push block.
uint OffsetWords(uint binding) {
    return ((pc.words[20 + binding / 4] >> (8 * (binding % 4))) & 0xFFu) / 4;
}

void main() {
    uint j = gl_LocalInvocationID.x;
    copied.w[j] = b0.w[OffsetWords(0) + j];
    copied.w[16 + j] = b1.w[OffsetWords(1) + j];
    copied.w[32 + j] = b2.w[OffsetWords(2) + j];
    copied.w[48 + j] = b3.w[OffsetWords(3) + j];
}
