#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require

// The camera reprojection painted over the display image: motion vectors over
// the picture (mode 0), stored depth (1), linear view depth (2), the previous
// overlay frame's picture warped by the motion (3) or four times its
// difference from this frame (4). Every mode keeps this frame's colours for
// the next one.

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, rgba8) uniform image2D color_img;
layout(set = 0, binding = 2, std430) readonly buffer PrevFrame {
    uint prev_frame[];
};
layout(set = 0, binding = 3, std430) writeonly buffer NextFrame {
    uint next_frame[];
};

#include "camera_motion_common.glsl"

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) {
        return;
    }
    Reprojected r = Reproject(p, texelFetch(depth_tex, p, 0).r);
    vec4 current = imageLoad(color_img, p);
    int width = int(size.x);
    next_frame[p.y * width + p.x] = packUnorm4x8(current);
    if (mode == 3u || mode == 4u) {
        ivec2 q = ivec2(floor(r.uv * size + r.motion + previous_jitter - jitter));
        vec4 prev = vec4(0.0, 0.0, 0.0, 1.0);
        if (q.x >= 0 && q.x < width && q.y >= 0 && q.y < int(size.y)) {
            prev = unpackUnorm4x8(prev_frame[q.y * width + q.x]);
        }
        vec3 colour = mode == 3u ? prev.rgb : 4.0 * abs(prev.rgb - current.rgb);
        imageStore(color_img, p, vec4(colour, current.a));
    } else if (mode == 1u) {
        imageStore(color_img, p, vec4(fract(4.0 * r.d), r.d, r.d < 0.0 ? 1.0 : 0.0, 1.0));
    } else if (mode == 2u) {
        float v = r.z / 50.0;
        imageStore(color_img, p, vec4(fract(4.0 * v), v, v < 0.0 ? 1.0 : 0.0, 1.0));
    } else {
        vec3 motion_colour = r.sky ? vec3(0.0, 0.0, 0.3)
                                   : vec3(0.5 + r.motion.x / 128.0, 0.5 + r.motion.y / 128.0, 0.5);
        imageStore(color_img, p, vec4(mix(current.rgb, motion_colour, 0.75), current.a));
    }
}
