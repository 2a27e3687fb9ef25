#version 450
layout(push_constant) uniform Push {
    vec4 pos[7];
    vec4 color;
} pc;
layout(location = 0) out vec4 out_color;
#ifdef INSTANCED
layout(location = 0) in vec4 color;
#endif

void main() {
#ifdef INSTANCED
    out_color = color;
#else
    out_color = pc.color;
#endif
}
