#version 450
// Each vertex's position plus its offset, from two vertex buffers, as a point
// that carries the vertex's number to the fragment stage.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 offset;
layout(location = 0) flat out uint vertex;

void main() {
    gl_Position = vec4(position + offset, 0.0, 1.0);
    gl_PointSize = 1.0;
    vertex = gl_VertexIndex;
}
