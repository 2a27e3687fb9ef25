// The camera reprojection shared by the motion pass and its debug overlay:
// a pixel's depth back to current view space with this frame's projection,
// into previous view space, and out through the previous projection.
// Stored depth = proj.z + proj.w / z for view depth z > 0.

layout(push_constant) uniform Constants {
    vec4 reproject[3]; // current view space to previous view space, rows
    vec4 proj;
    vec4 prev_proj;
    vec2 size;
    vec2 jitter;
    vec2 previous_jitter;
    uint mode;
};

struct Reprojected {
    float d;
    vec2 uv;
    vec2 scene_uv;
    bool sky;
    float z;
    vec2 motion; // render pixels, x right and y down the rows
};

Reprojected Reproject(ivec2 p, float d) {
    Reprojected r;
    r.d = d;
    r.uv = (vec2(p) + 0.5) / size;
    r.scene_uv = r.uv - jitter / size;
    vec2 ndc = r.scene_uv * 2.0 - 1.0;
    r.sky = d >= 1.0;
    r.z = r.sky ? 1.0 : proj.w / min(d - proj.z, -1e-8);
    // A sky pixel is a direction: translation does not move it.
    vec4 view = vec4(ndc.x * r.z / proj.x, ndc.y * r.z / proj.y, r.z, r.sky ? 0.0 : 1.0);
    vec3 pv = vec3(dot(reproject[0], view), dot(reproject[1], view), dot(reproject[2], view));
    vec2 prev_ndc = vec2(pv.x * prev_proj.x, pv.y * prev_proj.y) / max(pv.z, 1e-4);
    vec2 prev_uv = prev_ndc * 0.5 + 0.5;
    r.motion = (prev_uv - r.scene_uv) * size;
    return r;
}
