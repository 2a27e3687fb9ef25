#version 450

// The game's display pass: its UI target, texel for texel, into the display
// buffer.
#extension GL_EXT_samplerless_texture_functions : require

layout(set = 0, binding = 0) uniform texture2D ui;
layout(location = 0) out vec4 color;

void main() {
    color = texelFetch(ui, ivec2(gl_FragCoord.xy), 0);
}
