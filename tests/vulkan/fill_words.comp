#version 450
// Writes its invocation index into each word of the bound buffer.
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Words {
    uint words[];
};
void main() {
    words[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x;
}
