#version 450
#extension GL_EXT_samplerless_texture_functions : require

// Every sample of a multisampled depth target from one colour texel: sample i
// takes component i (samples past the fourth take the fourth).

layout(set = 0, binding = 0) uniform texture2D source;

layout(location = 0) in vec2 uv;

void main() {
    const ivec2 texel = ivec2(uv * vec2(textureSize(source, 0)));
    gl_FragDepth = texelFetch(source, texel, 0)[min(gl_SampleID, 3)];
}
