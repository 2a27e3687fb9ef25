#version 450
#extension GL_EXT_samplerless_texture_functions : require

// Nearest pick of the source depth for each destination pixel: source texel
// floor((x + 0.5) * source / destination), clamped to the last one. Shrinks
// and enlarges alike.

layout(location = 0) in vec2 uv;

layout(set = 0, binding = 0) uniform texture2D src_depth;

void main() {
    const ivec2 size = textureSize(src_depth, 0);
    const ivec2 coord = min(ivec2(uv * vec2(size)), size - 1);
    gl_FragDepth = texelFetch(src_depth, coord, 0).r;
}
