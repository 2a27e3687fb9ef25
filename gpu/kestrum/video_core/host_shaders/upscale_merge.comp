#version 450
#extension GL_EXT_samplerless_texture_functions : require

// Writes the upscaled image back into the guest's scene colour, keeping the
// scene's alpha; optionally shows the reactive mask or the motion vectors.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D upscaled;
layout(set = 0, binding = 1, rgba16f) uniform image2D scene;
layout(set = 0, binding = 2, r8) uniform readonly image2D reactive;
layout(set = 0, binding = 3) uniform texture2D motion;
layout(set = 0, binding = 4) uniform texture2D objects;

layout(push_constant) uniform Params {
    uint mode; // 0 normal, 1 reactive mask, 2 motion vectors
};

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 s = imageSize(scene);
    if (any(greaterThanEqual(p, s))) {
        return;
    }
    vec4 before = imageLoad(scene, p);
    vec3 color = imageLoad(upscaled, p).rgb;
    if (mode == 1u) {
        ivec2 rs = imageSize(reactive);
        ivec2 q = min(p * rs / s, rs - 1);
        float mask = imageLoad(reactive, q).r;
        color = mix(color * 0.25, vec3(4.0, 0.0, 0.0), mask);
    } else if (mode == 2u) {
        ivec2 ms = textureSize(motion, 0);
        ivec2 q = min(p * ms / s, ms - 1);
        vec2 mv = texelFetch(motion, q, 0).xy;
        bool object = textureSize(objects, 0) == ms && texelFetch(objects, q, 0).b > 0.99;
        float luma = dot(min(color, vec3(1.0)), vec3(0.3, 0.6, 0.1));
        color = vec3(luma * 0.3) + vec3(clamp(abs(mv.x) / 8.0, 0.0, 1.0),
                                        clamp(abs(mv.y) / 8.0, 0.0, 1.0), object ? 0.6 : 0.0);
    }
    imageStore(scene, p, vec4(color, before.a));
}
