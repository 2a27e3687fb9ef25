#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require

// Camera motion vectors from the scene depth and the two cameras; where the
// object-motion target holds valid motion for the same surface (mode 1), that
// motion wins.

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, rg16f) uniform writeonly image2D motion_img;
layout(set = 0, binding = 2) uniform texture2D object_tex;

#include "camera_motion_common.glsl"

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) {
        return;
    }
    Reprojected r = Reproject(p, texelFetch(depth_tex, p, 0).r);
    vec2 motion = r.motion;
    if (mode == 1u) {
        vec4 o = texelFetch(object_tex, p, 0);
        float threshold = max(2e-7, (proj.z - r.d) * 0.01);
        if (o.z > 0.99 && abs(o.w - r.d) < threshold && !any(isnan(o.xy)) && !any(isinf(o.xy))) {
            motion = o.xy;
        }
    }
    imageStore(motion_img, p, vec4(motion, 0.0, 0.0));
}
