#version 450
#extension GL_GOOGLE_include_directive : require

// FSR 1 edge-adaptive spatial upsampling, written from AMD's published
// algorithm: a 12-tap window around the output position, shaped by the
// local edge direction and strength, with a Lanczos-2-like weight and the
// result clamped to the four nearest input texels.

#include "fsr_common.glsl"

vec4 GatherR(vec2 p) {
    return textureGather(sampler2D(InputTexture, InputSampler), p, 0);
}
vec4 GatherG(vec2 p) {
    return textureGather(sampler2D(InputTexture, InputSampler), p, 1);
}
vec4 GatherB(vec2 p) {
    return textureGather(sampler2D(InputTexture, InputSampler), p, 2);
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
    // The 12 taps, gathered four at a time:
    //     b c
    //   e f g h
    //   i j k l
    //     n o
    const vec2 p0 = fp * uintBitsToFloat(Const1.xy) + uintBitsToFloat(Const1.zw);
    const vec2 p1 = p0 + uintBitsToFloat(Const2.xy);
    const vec2 p2 = p0 + uintBitsToFloat(Const2.zw);
    const vec2 p3 = p0 + uintBitsToFloat(Const3.xy);
    const vec4 bczzR = GatherR(p0), bczzG = GatherG(p0), bczzB = GatherB(p0);
    const vec4 ijfeR = GatherR(p1), ijfeG = GatherG(p1), ijfeB = GatherB(p1);
    const vec4 klhgR = GatherR(p2), klhgG = GatherG(p2), klhgB = GatherB(p2);
    const vec4 zzonR = GatherR(p3), zzonG = GatherG(p3), zzonB = GatherB(p3);
    // Twice an approximate luma.
    const vec4 bczzL = bczzB * 0.5 + (bczzR * 0.5 + bczzG);
    const vec4 ijfeL = ijfeB * 0.5 + (ijfeR * 0.5 + ijfeG);
    const vec4 klhgL = klhgB * 0.5 + (klhgR * 0.5 + klhgG);
    const vec4 zzonL = zzonB * 0.5 + (zzonR * 0.5 + zzonG);
    const float bL = bczzL.x, cL = bczzL.y;
    const float iL = ijfeL.x, jL = ijfeL.y, fL = ijfeL.z, eL = ijfeL.w;
    const float kL = klhgL.x, lL = klhgL.y, hL = klhgL.z, gL = klhgL.w;
    const float oL = zzonL.z, nL = zzonL.w;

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

    const vec3 f = vec3(ijfeR.z, ijfeG.z, ijfeB.z);
    const vec3 g = vec3(klhgR.w, klhgG.w, klhgB.w);
    const vec3 j = vec3(ijfeR.y, ijfeG.y, ijfeB.y);
    const vec3 k = vec3(klhgR.x, klhgG.x, klhgB.x);
    const vec3 min4 = min(min(f, g), min(j, k));
    const vec3 max4 = max(max(f, g), max(j, k));

    vec3 acc = vec3(0.0);
    float weight = 0.0;
    Tap(acc, weight, vec2(0.0, -1.0) - pp, dir, len2, lob, clp, vec3(bczzR.x, bczzG.x, bczzB.x));
    Tap(acc, weight, vec2(1.0, -1.0) - pp, dir, len2, lob, clp, vec3(bczzR.y, bczzG.y, bczzB.y));
    Tap(acc, weight, vec2(-1.0, 1.0) - pp, dir, len2, lob, clp, vec3(ijfeR.x, ijfeG.x, ijfeB.x));
    Tap(acc, weight, vec2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
    Tap(acc, weight, vec2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
    Tap(acc, weight, vec2(-1.0, 0.0) - pp, dir, len2, lob, clp, vec3(ijfeR.w, ijfeG.w, ijfeB.w));
    Tap(acc, weight, vec2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
    Tap(acc, weight, vec2(2.0, 1.0) - pp, dir, len2, lob, clp, vec3(klhgR.y, klhgG.y, klhgB.y));
    Tap(acc, weight, vec2(2.0, 0.0) - pp, dir, len2, lob, clp, vec3(klhgR.z, klhgG.z, klhgB.z));
    Tap(acc, weight, vec2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
    Tap(acc, weight, vec2(1.0, 2.0) - pp, dir, len2, lob, clp, vec3(zzonR.z, zzonG.z, zzonB.z));
    Tap(acc, weight, vec2(0.0, 2.0) - pp, dir, len2, lob, clp, vec3(zzonR.w, zzonG.w, zzonB.w));
    // Normalised and kept within the four nearest texels: no ringing.
    Store(ip, min(max4, max(min4, acc * (1.0 / weight))));
}
