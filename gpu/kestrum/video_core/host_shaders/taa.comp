#version 450

// The own temporal anti-aliasing at output size: resolve the jittered current
// frame, reproject last frame's result with the motion vectors, keep only
// history of the same surface (its depth is in the history's alpha), clamp or
// clip it to the current neighbourhood and blend.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D color_tex;
layout(set = 0, binding = 1) uniform sampler2D depth_tex;
layout(set = 0, binding = 2) uniform sampler2D motion_tex;
layout(set = 0, binding = 3) uniform sampler2D history_tex;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D result_img;
layout(set = 0, binding = 5, rgba32f) uniform writeonly image2D next_history;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D diagnostic_img;

layout(push_constant) uniform Params {
    vec2 jitter;
    uint reset_history;
    uint pad; // bits 0-7 diagnostic mode, bits 8-12 variant bits
    vec4 proj;
    vec4 prev_proj;
    vec4 previous_z;
};

const uint kTonemapBlend = 1u;
const uint kClip = 2u;
const uint kVariance = 4u;
const uint kFilter = 8u;
const uint kKeepNearerOff = 16u;

// 1 - 2^-23: a history depth below 1 never reads as background.
const float kNearlyOne = 0.99999988;

ivec2 size;

ivec2 Clamped(ivec2 q) {
    return clamp(q, ivec2(0), size - 1);
}

vec4 Color(ivec2 q) {
    return texelFetch(color_tex, Clamped(q), 0);
}

float Depth(ivec2 q) {
    return texelFetch(depth_tex, Clamped(q), 0).r;
}

vec4 History(ivec2 q) {
    return texelFetch(history_tex, Clamped(q), 0);
}

bool Finite(vec3 v) {
    return !any(isnan(v)) && !any(isinf(v));
}

bool Finite4(vec4 v) {
    return !any(isnan(v)) && !any(isinf(v));
}

// A texel that is not a number or infinite counts as black, so that it cannot
// reach the output through a zero filter weight (NaN x 0 is NaN).
vec3 FiniteColor(ivec2 q) {
    vec3 v = Color(q).rgb;
    return Finite(v) ? v : vec3(0.0);
}

float Luma(vec3 v) {
    return dot(v, vec3(0.2126, 0.7152, 0.0722));
}

vec3 Tonemap(vec3 v) {
    vec3 u = max(v, vec3(0.0));
    return u / (1.0 + Luma(u));
}

vec3 Untonemap(vec3 v) {
    return v / max(1.0 - Luma(v), 0.0001);
}

vec3 YCoCg(vec3 v) {
    return vec3(dot(v, vec3(0.25, 0.5, 0.25)), dot(v, vec3(0.5, 0.0, -0.5)),
                dot(v, vec3(-0.25, 0.5, -0.25)));
}

vec3 FromYCoCg(vec3 y) {
    return vec3(y.x + y.y - y.z, y.x + y.z, y.x - y.y - y.z);
}

vec3 ClipToBox(vec3 h, vec3 lo, vec3 hi) {
    vec3 centre = (hi + lo) * 0.5;
    vec3 extent = max((hi - lo) * 0.5, vec3(0.00001));
    vec3 offset = h - centre;
    vec3 units = abs(offset / extent);
    float m = max(units.x, max(units.y, units.z));
    return m > 1.0 ? centre + offset / m : h;
}

// The depth change per pixel along an axis, from the flatter side; none
// across an edge (a jump larger than a tenth of the distance term).
float DepthSlope(float d, ivec2 s, ivec2 axis) {
    float left = d - Depth(s - axis);
    float right = Depth(s + axis) - d;
    float slope = abs(left) < abs(right) ? left : right;
    return abs(slope) <= max(2e-7, abs(proj.z - d) * 0.1) ? slope : 0.0;
}

// The depth this surface had in the previous frame's projection; -1 when it
// was behind the previous camera.
float ExpectedPreviousDepth(float d, vec2 pos) {
    if (d >= 1.0) {
        return 1.0;
    }
    vec2 uv = (pos + 0.5 - jitter) / vec2(size);
    vec2 ndc = 2.0 * uv - 1.0;
    float z = proj.w / min(d - proj.z, -1e-8);
    float prev_z = dot(previous_z, vec4(ndc.x * z / proj.x, ndc.y * z / proj.y, z, 1.0));
    return prev_z <= 0.0 ? -1.0 : prev_proj.z + prev_proj.w / prev_z;
}

void main() {
    size = imageSize(result_img);
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    uint diag = pad & 255u;
    uint variant = pad >> 8;

    vec2 current_pos = vec2(p) + jitter;
    ivec2 color_source = Clamped(ivec2(floor(current_pos + 0.5)));

    vec3 rgb_lo = vec3(1e9);
    vec3 rgb_hi = vec3(-1e9);
    vec3 lo = vec3(1e9);
    vec3 hi = vec3(-1e9);
    vec3 filtered = vec3(0.0);
    float filter_weight = 0.0;
    vec3 moment1 = vec3(0.0);
    vec3 moment2 = vec3(0.0);
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            vec3 v = Color(color_source + ivec2(x, y)).rgb;
            if (!Finite(v)) {
                v = vec3(0.0);
            }
            rgb_lo = min(rgb_lo, v);
            rgb_hi = max(rgb_hi, v);
            vec2 d = vec2(color_source + ivec2(x, y)) - current_pos;
            float w = exp(-2.29 * dot(d, d));
            vec3 t = Tonemap(v);
            filtered += t * w;
            filter_weight += w;
            vec3 s = YCoCg(t);
            moment1 += s;
            moment2 += s * s;
            lo = min(lo, s);
            hi = max(hi, s);
        }
    }

    vec3 current;
    if ((variant & kFilter) != 0u) {
        current = Untonemap(filtered / filter_weight);
    } else {
        ivec2 b = ivec2(floor(current_pos));
        vec2 f = fract(current_pos);
        vec3 top = mix(FiniteColor(b), FiniteColor(b + ivec2(1, 0)), f.x);
        vec3 bottom = mix(FiniteColor(b + ivec2(0, 1)), FiniteColor(b + ivec2(1, 1)), f.x);
        current = mix(top, bottom, f.y);
    }
    rgb_lo = min(rgb_lo, current);
    rgb_hi = max(rgb_hi, current);
    vec3 current_ycocg = YCoCg(Tonemap(current));
    lo = min(lo, current_ycocg);
    hi = max(hi, current_ycocg);

    // The nearest surface of the neighbourhood carries the motion and depth.
    float depth = Depth(color_source);
    ivec2 source = color_source;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            ivec2 q = Clamped(color_source + ivec2(x, y));
            float candidate = Depth(q);
            if (candidate < depth) {
                depth = candidate;
                source = q;
            }
        }
    }
    if (depth < 1.0) {
        vec2 slope = vec2(DepthSlope(depth, source, ivec2(1, 0)),
                          DepthSlope(depth, source, ivec2(0, 1)));
        depth = clamp(depth + dot(current_pos - vec2(source), slope), 0.0, kNearlyOne);
    }

    vec3 result = current;
    float history_weight = 0.0;
    vec3 diagnostic_history = current;
    vec3 diagnostic_sample = current;
    vec3 diagnostic_direct = current;
    float diagnostic_displacement = 0.0;

    if (reset_history == 0u) {
        vec2 motion = texelFetch(motion_tex, source, 0).xy;
        vec2 previous_pos = vec2(p) + motion;
        if (diag != 0u) {
            diagnostic_direct = History(p).rgb;
            diagnostic_displacement = length(previous_pos - vec2(p));
        }
        bool inside = all(greaterThanEqual(previous_pos, vec2(0.0))) &&
                      all(lessThanEqual(previous_pos, vec2(size - 1)));
        if (!any(isnan(motion)) && !any(isinf(motion)) && inside) {
            float expected = ExpectedPreviousDepth(depth, current_pos);
            ivec2 base = p + ivec2(floor(motion));
            vec2 f = motion - floor(motion);
            float threshold = max(2e-7, abs(prev_proj.z - expected) * 0.02);
            vec3 history_rgb = vec3(0.0);
            float coverage = 0.0;
            for (int y = 0; y <= 1; ++y) {
                for (int x = 0; x <= 1; ++x) {
                    vec4 tap = History(base + ivec2(x, y));
                    float w = (x == 0 ? 1.0 - f.x : f.x) * (y == 0 ? 1.0 - f.y : f.y);
                    bool same = depth >= 1.0 ? tap.a >= 1.0
                                             : (tap.a < 1.0 && abs(tap.a - expected) <= threshold);
                    // Under sub-pixel motion a nearer surface seen last frame
                    // counts as the same one (thin edges would flicker else).
                    if (!same && (variant & kKeepNearerOff) == 0u && length(motion) < 1.0 &&
                        tap.a < expected && expected < 1.0) {
                        same = true;
                    }
                    if (same && Finite4(tap)) {
                        history_rgb += tap.rgb * w;
                        coverage += w;
                    }
                }
            }
            if (expected >= 0.0 && coverage > 0.01) {
                vec3 history_sample = history_rgb / coverage;
                diagnostic_sample = history_sample;
                float moving = clamp(length(motion) / 8.0, 0.0, 1.0);
                vec3 clipped;
                if ((variant & kClip) != 0u) {
                    vec3 box_lo = lo;
                    vec3 box_hi = hi;
                    if ((variant & kVariance) != 0u) {
                        vec3 mean = moment1 / 9.0;
                        vec3 sigma = sqrt(max(moment2 / 9.0 - mean * mean, vec3(0.0)));
                        float gamma = mix(1.25, 0.9, moving);
                        box_lo = max(lo, mean - gamma * sigma);
                        box_hi = min(hi, mean + gamma * sigma);
                    }
                    clipped = Untonemap(
                        FromYCoCg(ClipToBox(YCoCg(Tonemap(history_sample)), box_lo, box_hi)));
                } else {
                    clipped = clamp(history_sample, rgb_lo, rgb_hi);
                }
                diagnostic_history = clipped;
                float weight = mix(0.98, 0.85, moving) * coverage;
                history_weight = weight;
                if ((variant & kTonemapBlend) != 0u) {
                    result = Untonemap(mix(Tonemap(current), Tonemap(clipped), weight));
                } else {
                    result = mix(current, clipped, weight);
                }
            }
        }
    }

    vec3 output_color = diag == 2u ? current : (diag == 3u ? diagnostic_history : result);
    imageStore(result_img, p, vec4(output_color, diag != 0u ? history_weight : 1.0));
    imageStore(next_history, p, vec4(result, depth));
    if (diag != 0u) {
        imageStore(diagnostic_img, p,
                   diag == 2u ? vec4(diagnostic_direct, diagnostic_displacement)
                              : vec4(diagnostic_history, history_weight));
    }
}
