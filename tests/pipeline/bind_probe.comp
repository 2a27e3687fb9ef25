#version 450
// Adds what BindResources bound: the whole push block, a storage buffer at
// the offset the write names, and a storage texel buffer when present.
layout(local_size_x = 1) in;
layout(push_constant) uniform Push {
    uint words[32];
} pc;
layout(set = 0, binding = 0, std430) buffer Out {
    uint values[];
} out_buf;
layout(set = 0, binding = 1, std430) readonly buffer In {
    uint value;
} in_buf;
#ifdef TEXELS
layout(set = 0, binding = 2, r32ui) uniform readonly uimageBuffer texels;
#endif

void main() {
    // words[0]: the slot; words[31]: proves the last bytes of the block arrived.
    uint value = in_buf.value + pc.words[31];
#ifdef TEXELS
    value += imageLoad(texels, 0).x;
#endif
    out_buf.values[pc.words[0]] = value;
}
