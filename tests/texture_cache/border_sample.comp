#version 450
// Samples the bound texture far outside [0, 1] in both directions and
// stores what the sampler returned.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform sampler2D image;
layout(std430, set = 0, binding = 1) buffer Result {
    vec4 colour;
};
void main() {
    colour = textureLod(image, vec2(2.5, -1.5), 0.0);
}
