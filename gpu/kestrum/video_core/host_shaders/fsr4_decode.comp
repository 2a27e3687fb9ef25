#version 450
#extension GL_EXT_samplerless_texture_functions : require

// sRGB-encoded colour to linear light for FSR 4; alpha passes through.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D source_tex;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D result_img;

vec3 ToLinear(vec3 x) {
    return mix(pow((x + 0.055) / 1.055, vec3(2.4)), x / 12.92, lessThan(x, vec3(0.04045)));
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(result_img)))) {
        return;
    }
    vec4 v = texelFetch(source_tex, p, 0);
    imageStore(result_img, p, vec4(ToLinear(clamp(v.rgb, 0.0, 1.0)), v.a));
}
