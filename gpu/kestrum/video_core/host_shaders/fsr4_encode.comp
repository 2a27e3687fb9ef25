#version 450

// Linear light back to sRGB encoding in place after FSR 4; values above 1
// are lost, alpha passes through.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform image2D color_img;

vec3 ToSrgb(vec3 x) {
    return mix(1.055 * pow(x, vec3(1.0 / 2.4)) - 0.055, 12.92 * x, lessThan(x, vec3(0.0031308)));
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(color_img)))) {
        return;
    }
    vec4 v = imageLoad(color_img, p);
    imageStore(color_img, p, vec4(ToSrgb(clamp(v.rgb, 0.0, 1.0)), v.a));
}
