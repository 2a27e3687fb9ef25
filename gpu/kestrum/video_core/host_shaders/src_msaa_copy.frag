#version 450
#extension GL_EXT_samplerless_texture_functions : require

// Sample by sample from a multisampled source of the same size.

layout(set = 0, binding = 0) uniform texture2DMS source;

layout(location = 0) out vec4 color;

void main() {
    color = texelFetch(source, ivec2(gl_FragCoord.xy), gl_SampleID);
}
