#version 450

// The reactive mask by difference: how much the blended effects changed each
// pixel of the opaque scene, relative to the pixel's brightest channel.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D opaque;
layout(set = 0, binding = 1, rgba16f) uniform readonly image2D scene;
layout(set = 0, binding = 2, r8) uniform writeonly image2D reactive;

layout(push_constant) uniform Params {
    float scale;
    float max_value;
    float threshold;
};

float Largest(vec3 v) {
    return max(v.r, max(v.g, v.b));
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(scene)))) {
        return;
    }
    vec3 before = max(imageLoad(opaque, p).rgb, vec3(0.0));
    vec3 after = max(imageLoad(scene, p).rgb, vec3(0.0));
    float change = Largest(abs(after - before)) / max(max(Largest(before), Largest(after)), 0.001);
    float value = change * scale;
    imageStore(reactive, p, vec4(value < threshold ? 0.0 : min(value, max_value)));
}
