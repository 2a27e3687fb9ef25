#version 450
#extension GL_GOOGLE_include_directive : require

// FSR 1 edge-adaptive spatial upsampling, written from AMD's published
// algorithm: a 12-tap window around the output position, shaped by the
// local edge direction and strength, with a Lanczos-2-like weight and the
// result clamped to the four nearest input texels.

#include "fsr_common.glsl"

// One input texel, the image's edge repeated outside it.
vec3 Texel(ivec2 p) {
    const ivec2 last = textureSize(sampler2D(InputTexture, InputSampler), 0) - 1;
    return texelFetch(sampler2D(InputTexture, InputSampler), clamp(p, ivec2(0), last), 0).rgb;
}

float Luma2(vec3 c) {
    return c.b * 0.5 + (c.r * 0.5 + c.g);
}

// Direction and edge length from one of the four bilinear corners:
//     a
//   b c d
//     e
void Accumulate(inout vec2 dir, inout float len, float w, float la, float lb, float lc, float ld,
                float le) {
    const float dc = ld - lc;
    const float cb = lc - lb;
    float len_x = RcpLow(max(abs(dc), abs(cb)));
    const float dir_x = ld - lb;
    dir.x += dir_x * w;
    len_x = clamp(abs(dir_x) * len_x, 0.0, 1.0);
    len += len_x * len_x * w;

    const float ec = le - lc;
    const float ca = lc - la;
    float len_y = RcpLow(max(abs(ec), abs(ca)));
    const float dir_y = le - la;
    dir.y += dir_y * w;
    len_y = clamp(abs(dir_y) * len_y, 0.0, 1.0);
    len += len_y * len_y * w;
}

void Tap(inout vec3 acc_color, inout float acc_weight, vec2 off, vec2 dir, vec2 len, float lob,
         float clp, vec3 c) {
    // Rotated into the edge's frame, then stretched.
    vec2 v = vec2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x) * len;
    const float d2 = min(v.x * v.x + v.y * v.y, clp);
    // Lanczos 2 without sin, rcp or sqrt:
    // (25/16 (2/5 x^2 - 1)^2 - (25/16 - 1)) (lob x^2 - 1)^2
    float base = 2.0 / 5.0 * d2 - 1.0;
    float window = lob * d2 - 1.0;
    base *= base;
    window *= window;
    base = 25.0 / 16.0 * base - (25.0 / 16.0 - 1.0);
    const float w = base * window;
    acc_color += c * w;
    acc_weight += w;
}

void Filter(uvec2 ip) {
    vec2 pp = vec2(ip) * uintBitsToFloat(Const0.xy) + uintBitsToFloat(Const0.zw);
    const vec2 fp = floor(pp);
    pp -= fp;
    // The 12 taps around f, fetched one by one with the edge clamped (what the
    // published form gathers four at a time through a clamping sampler):
    //     b c
    //   e f g h
    //   i j k l
    //     n o
    const ivec2 fi = ivec2(fp);
    const vec3 b = Texel(fi + ivec2(0, -1)), c = Texel(fi + ivec2(1, -1));
    const vec3 e = Texel(fi + ivec2(-1, 0)), f = Texel(fi), g = Texel(fi + ivec2(1, 0)),
               h = Texel(fi + ivec2(2, 0));
    const vec3 i = Texel(fi + ivec2(-1, 1)), j = Texel(fi + ivec2(0, 1)),
               k = Texel(fi + ivec2(1, 1)), l = Texel(fi + ivec2(2, 1));
    const vec3 n = Texel(fi + ivec2(0, 2)), o = Texel(fi + ivec2(1, 2));
    // Twice an approximate luma.
    const float bL = Luma2(b), cL = Luma2(c), eL = Luma2(e), fL = Luma2(f), gL = Luma2(g),
                hL = Luma2(h), iL = Luma2(i), jL = Luma2(j), kL = Luma2(k), lL = Luma2(l),
                nL = Luma2(n), oL = Luma2(o);

    vec2 dir = vec2(0.0);
    float len = 0.0;
    Accumulate(dir, len, (1.0 - pp.x) * (1.0 - pp.y), bL, eL, fL, gL, jL);
    Accumulate(dir, len, pp.x * (1.0 - pp.y), cL, fL, gL, hL, kL);
    Accumulate(dir, len, (1.0 - pp.x) * pp.y, fL, iL, jL, kL, nL);
    Accumulate(dir, len, pp.x * pp.y, gL, jL, kL, lL, oL);

    // Normalised direction; none at all reads as horizontal.
    const vec2 dir2 = dir * dir;
    float dir_r = dir2.x + dir2.y;
    const bool zero = dir_r < 1.0 / 32768.0;
    dir_r = zero ? 1.0 : RsqLow(dir_r);
    dir.x = zero ? 1.0 : dir.x;
    dir *= dir_r;
    // From 0..2 to 0..1, shaped by its square.
    len *= 0.5;
    len *= len;
    // 1 along the axes, up to sqrt(2) on diagonals.
    const float stretch = (dir.x * dir.x + dir.y * dir.y) * RcpLow(max(abs(dir.x), abs(dir.y)));
    const vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    const float lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
    const float clp = RcpLow(lob);

    const vec3 min4 = min(min(f, g), min(j, k));
    const vec3 max4 = max(max(f, g), max(j, k));

    vec3 acc = vec3(0.0);
    float weight = 0.0;
    Tap(acc, weight, vec2(0.0, -1.0) - pp, dir, len2, lob, clp, b);
    Tap(acc, weight, vec2(1.0, -1.0) - pp, dir, len2, lob, clp, c);
    Tap(acc, weight, vec2(-1.0, 1.0) - pp, dir, len2, lob, clp, i);
    Tap(acc, weight, vec2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
    Tap(acc, weight, vec2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
    Tap(acc, weight, vec2(-1.0, 0.0) - pp, dir, len2, lob, clp, e);
    Tap(acc, weight, vec2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
    Tap(acc, weight, vec2(2.0, 1.0) - pp, dir, len2, lob, clp, l);
    Tap(acc, weight, vec2(2.0, 0.0) - pp, dir, len2, lob, clp, h);
    Tap(acc, weight, vec2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
    Tap(acc, weight, vec2(1.0, 2.0) - pp, dir, len2, lob, clp, o);
    Tap(acc, weight, vec2(0.0, 2.0) - pp, dir, len2, lob, clp, n);
    // Normalised and kept within the four nearest texels: no ringing.
    Store(ip, min(max4, max(min4, acc * (1.0 / weight))));
}
