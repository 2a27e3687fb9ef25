#version 450
// One buffer, a storage image bound as an array of four levels, a sampled
// image and a sampler: binding numbers 0, 1-4, 5 and 6.
layout(local_size_x = 1) in;
layout(push_constant) uniform Push { uint words[32]; } pc;
layout(set = 0, binding = 0, std430) buffer Out { uint v[2]; } o;
layout(set = 0, binding = 1, r32ui) uniform readonly uimage2D levels[4];
layout(set = 0, binding = 5) uniform texture2D tex;
layout(set = 0, binding = 6) uniform sampler samp;

void main() {
    o.v[0] = imageLoad(levels[pc.words[0] & 3], ivec2(0)).x;
    o.v[1] = uint(textureLod(sampler2D(tex, samp), vec2(0.5), 0.0).x * 255.0);
}
