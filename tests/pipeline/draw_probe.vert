#version 450
// Corners from the push block by vertex index; instanced draws move each
// instance one cell right and pass on the attribute at location 3 (its
// fetch semantic).
layout(push_constant) uniform Push {
    vec4 pos[7];
    vec4 color;
} pc;
#ifdef INSTANCED
layout(location = 3) in vec4 inst_color;
layout(location = 0) out vec4 color;
#endif

void main() {
    vec2 p = pc.pos[gl_VertexIndex].xy;
#ifdef INSTANCED
    p.x += float(gl_InstanceIndex) * pc.pos[6].x;
    color = inst_color;
#endif
    gl_Position = vec4(p, 0.0, 1.0);
}
