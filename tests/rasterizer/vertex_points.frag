#version 450
// Red holds the vertex's number plus one.
layout(location = 0) flat in uint vertex;
layout(location = 0) out vec4 colour;

void main() {
    colour = vec4(float(vertex + 1) / 255.0, 1.0, 0.0, 1.0);
}
