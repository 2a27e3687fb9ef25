/*
 * Computes temporal antialiasing, sharpening, change masks and blends in plain loops over float
 * images, giving tests expected values to hold against an upscaler's output. Each pass reads its
 * inputs as const and returns new images, so the passes share no state and the order in which
 * texels are visited does not matter. The temporal pass has a small class that binds the inputs
 * and resolves one pixel at a time; its history output carries depth in alpha, which the next
 * frame's call needs to reject stale samples. The sharpen pass brings each five-texel cross into
 * 0..1 before calling the RCAS kernel and scales the result back afterwards.
 */
#include "pass_model.h"

#include <algorithm>
#include <cmath>

namespace UpscalerModel {

namespace {

using Vec3 = std::array<float, 3>;

Vec3 Add(Vec3 a, Vec3 b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Vec3 Sub(Vec3 a, Vec3 b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 Scale(Vec3 a, float s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}
Vec3 Mul(Vec3 a, Vec3 b) {
    return {a[0] * b[0], a[1] * b[1], a[2] * b[2]};
}
Vec3 Min(Vec3 a, Vec3 b) {
    return {std::min(a[0], b[0]), std::min(a[1], b[1]), std::min(a[2], b[2])};
}
Vec3 Max(Vec3 a, Vec3 b) {
    return {std::max(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2])};
}
// The factor t is not clamped. Sharpen relies on this when it passes up to 2 to go beyond the
// sharpened colour.
Vec3 Mix(Vec3 a, Vec3 b, float t) {
    return Add(a, Scale(Sub(b, a), t));
}
float Mix(float a, float b, float t) {
    return a + (b - a) * t;
}
float Largest(Vec3 v) {
    return std::max(v[0], std::max(v[1], v[2]));
}
float Dot(Vec3 a, Vec3 b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
bool Finite(Vec3 v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

struct Int2 {
    int x;
    int y;
};

// Resolves single pixels from one set of inputs. Pixel drives the other methods; they are const
// and keep nothing between pixels.
class Taa {
public:
    explicit Taa(const TaaInputs& in_) : in{in_}, w{int(in.color->width)}, h{int(in.color->height)} {}

    // Repeats the border texels outside the image, so neighbourhood and history reads need no
    // bounds checks of their own.
    Int2 Clamped(Int2 q) const {
        return {std::clamp(q.x, 0, w - 1), std::clamp(q.y, 0, h - 1)};
    }
    Vec3 Color(Int2 q) const {
        q = Clamped(q);
        const Texels& c = *in.color;
        return {c.At(q.x, q.y, 0), c.At(q.x, q.y, 1), c.At(q.x, q.y, 2)};
    }
    float Depth(Int2 q) const {
        q = Clamped(q);
        return in.depth->At(q.x, q.y, 0);
    }
    std::array<float, 4> History(Int2 q) const {
        q = Clamped(q);
        const Texels& t = *in.history;
        return {t.At(q.x, q.y, 0), t.At(q.x, q.y, 1), t.At(q.x, q.y, 2), t.At(q.x, q.y, 3)};
    }

    static float Luma(Vec3 v) {
        return Dot(v, {0.2126f, 0.7152f, 0.0722f});
    }
    // Negative channels are cut to 0 first, which keeps the divisor at 1 or more. The luma of the
    // result stays below 1: a luma of 3 is scaled by 1/4 to 0.75.
    static Vec3 Tonemap(Vec3 v) {
        const Vec3 u = Max(v, {0, 0, 0});
        return Scale(u, 1.0f / (1.0f + Luma(u)));
    }
    // Inverts Tonemap: a luma L became L / (1 + L), so 1 minus it is 1 / (1 + L). For 0.75 the
    // factor is 1 / 0.25 = 4, which gives back 3. The floor limits the factor to 10000 when
    // clipping or blending leaves a luma at or above 1.
    static Vec3 Untonemap(Vec3 v) {
        return Scale(v, 1.0f / std::max(1.0f - Luma(v), 0.0001f));
    }
    static Vec3 YCoCg(Vec3 v) {
        return {Dot(v, {0.25f, 0.5f, 0.25f}), Dot(v, {0.5f, 0.0f, -0.5f}),
                Dot(v, {-0.25f, 0.5f, -0.25f})};
    }
    // Exact inverse of YCoCg. Pure red becomes (0.25, 0.5, -0.25), and back: 0.25 + 0.5 + 0.25 =
    // 1, 0.25 - 0.25 = 0, 0.25 - 0.5 + 0.25 = 0.
    static Vec3 FromYCoCg(Vec3 y) {
        return {y[0] + y[1] - y[2], y[0] + y[2], y[0] - y[1] - y[2]};
    }
    // Pulls hv along the line to the box centre until it touches the box, instead of clamping each
    // axis alone. With centre 0.5, half size 0.1 and hv 0.8 on the worst axis, m is 3 and all
    // three offsets are divided by 3, so that axis ends at 0.6. A point already inside is returned
    // unchanged.
    static Vec3 ClipToBox(Vec3 hv, Vec3 lo, Vec3 hi) {
        const Vec3 centre = Scale(Add(hi, lo), 0.5f);
        Vec3 extent = Scale(Sub(hi, lo), 0.5f);
        // A uniform neighbourhood gives a box of zero size; the floor keeps the division below
        // defined.
        for (float& e : extent) {
            e = std::max(e, 0.00001f);
        }
        const Vec3 offset = Sub(hv, centre);
        float m = 0.0f;
        for (int i = 0; i < 3; ++i) {
            m = std::max(m, std::fabs(offset[i] / extent[i]));
        }
        return m > 1.0f ? Add(centre, Scale(offset, 1.0f / m)) : hv;
    }
    // Depth change per texel along axis, taken from the side with the smaller difference so that
    // an object's edge does not count as a slope. A slope above a tenth of the distance between d
    // and proj[2] is treated as an edge too and gives 0. On the image border the clamped read
    // returns d itself, so the slope there is 0.
    float DepthSlope(float d, Int2 s, Int2 axis) const {
        const float left = d - Depth({s.x - axis.x, s.y - axis.y});
        const float right = Depth({s.x + axis.x, s.y + axis.y}) - d;
        const float slope = std::fabs(left) < std::fabs(right) ? left : right;
        return std::fabs(slope) <= std::max(2e-7f, std::fabs(in.proj[2] - d) * 0.1f) ? slope : 0.0f;
    }
    // Depth this surface point should have had in the previous frame. Depth is proj[2] + proj[3] /
    // z, so z is recovered as proj[3] / (d - proj[2]): with proj[2] = 1, proj[3] = -0.1 and d =
    // 0.9, z is 1. The view position is then turned into the previous view depth with previous_z
    // and projected again. The far value 1 stays 1; a point behind the previous camera gives -1,
    // which Pixel rejects.
    float Expected(float d, float pos_x, float pos_y) const {
        if (d >= 1.0f) {
            return 1.0f;
        }
        // The caller's position includes the jitter, so it is taken off again to get the place on
        // the unjittered screen.
        const float uv_x = (pos_x + 0.5f - in.jitter[0]) / float(w);
        const float uv_y = (pos_y + 0.5f - in.jitter[1]) / float(h);
        const float ndc_x = 2.0f * uv_x - 1.0f;
        const float ndc_y = 2.0f * uv_y - 1.0f;
        const float z = in.proj[3] / std::min(d - in.proj[2], -1e-8f);
        const auto& r = in.previous_z;
        const float prev_z =
            r[0] * (ndc_x * z / in.proj[0]) + r[1] * (ndc_y * z / in.proj[1]) + r[2] * z + r[3];
        return prev_z <= 0.0f ? -1.0f : in.prev_proj[2] + in.prev_proj[3] / prev_z;
    }

    // Resolves one output pixel: gathers the 3x3 neighbourhood, picks the current colour, finds
    // the nearest depth and its motion, then fetches, tests, clips and blends the history. When
    // any history test fails, the current colour is the result and the history weight stays 0.
    void Pixel(int px, int py, TaaOutputs& out) const {
        const u32 diag = in.mode & 255;
        const u32 variant = in.mode >> 8;
        const float cx = float(px) + in.jitter[0];
        const float cy = float(py) + in.jitter[1];
        // Nearest input texel to the jittered sample position. With px = 5 and a jitter of 0.3,
        // floor(5.8) gives 5; with 0.6, floor(6.1) gives 6.
        const Int2 src = Clamped({int(std::floor(cx + 0.5f)), int(std::floor(cy + 0.5f))});

        Vec3 rgb_lo{1e9f, 1e9f, 1e9f}, rgb_hi{-1e9f, -1e9f, -1e9f};
        Vec3 lo = rgb_lo, hi = rgb_hi, filtered{}, m1{}, m2{};
        float filter_weight = 0.0f;
        for (int y = -1; y <= 1; ++y) {
            for (int x = -1; x <= 1; ++x) {
                Vec3 v = Color({src.x + x, src.y + y});
                // One infinite or NaN texel would otherwise spread into the sums and bounds, and
                // through the history into later frames.
                if (!Finite(v)) {
                    v = {0, 0, 0};
                }
                rgb_lo = Min(rgb_lo, v);
                rgb_hi = Max(rgb_hi, v);
                const float dx = float(src.x + x) - cx;
                const float dy = float(src.y + y) - cy;
                // Weights fall with the squared distance from the sample position: 1 at the
                // position itself, about 0.1 one texel away.
                const float wgt = std::exp(-2.29f * (dx * dx + dy * dy));
                const Vec3 t = Tonemap(v);
                filtered = Add(filtered, Scale(t, wgt));
                filter_weight += wgt;
                const Vec3 s = YCoCg(t);
                // First and second moments of the nine tonemapped samples, used further down for
                // the mean and deviation of the narrower box.
                m1 = Add(m1, s);
                m2 = Add(m2, Mul(s, s));
                lo = Min(lo, s);
                hi = Max(hi, s);
            }
        }
        Vec3 current;
        // Variant bit 8 takes the weighted 3x3 average made in tonemapped space, where bright
        // texels dominate less. Without it the colour is a plain bilinear sample at the jittered
        // position.
        if (variant & 8) {
            current = Untonemap(Scale(filtered, 1.0f / filter_weight));
        } else {
            const int bx = int(std::floor(cx));
            const int by = int(std::floor(cy));
            const float fx = cx - std::floor(cx);
            const float fy = cy - std::floor(cy);
            // Non-finite texels count as black here too.
            const auto finite = [this](Int2 q) {
                const Vec3 v = Color(q);
                return Finite(v) ? v : Vec3{0, 0, 0};
            };
            const Vec3 top = Mix(finite({bx, by}), finite({bx + 1, by}), fx);
            const Vec3 bottom = Mix(finite({bx, by + 1}), finite({bx + 1, by + 1}), fx);
            current = Mix(top, bottom, fy);
        }
        // The bounds are widened to include the current colour, because bilinear filtering happens
        // before tonemapping and can land outside a box built from tonemapped texels.
        rgb_lo = Min(rgb_lo, current);
        rgb_hi = Max(rgb_hi, current);
        lo = Min(lo, YCoCg(Tonemap(current)));
        hi = Max(hi, YCoCg(Tonemap(current)));

        // Takes the nearest surface in the 3x3 block (smaller depth is nearer) and remembers where
        // it was found, so edge pixels follow the motion of the foreground. The comparison is
        // strict, so the centre wins a tie.
        float depth = Depth(src);
        Int2 source = src;
        for (int y = -1; y <= 1; ++y) {
            for (int x = -1; x <= 1; ++x) {
                const Int2 q = Clamped({src.x + x, src.y + y});
                if (Depth(q) < depth) {
                    depth = Depth(q);
                    source = q;
                }
            }
        }
        // Carries the depth from the texel where it was found to the sample position along the
        // local slopes. The upper clamp stays below 1 because exactly 1 marks the background in
        // the history test.
        if (depth < 1.0f) {
            const float sx = DepthSlope(depth, source, {1, 0});
            const float sy = DepthSlope(depth, source, {0, 1});
            depth = std::clamp(depth + ((cx - float(source.x)) * sx + (cy - float(source.y)) * sy),
                               0.0f, 0.99999988f);
        }

        Vec3 result = current;
        float history_weight = 0.0f;
        Vec3 diag_history = current, diag_direct = current;
        float diag_displacement = 0.0f;
        if (!in.reset) {
            // Motion is in texels and points from this pixel to its place in the previous frame.
            // It is read at the texel that supplied the depth, so both belong to the same surface.
            const float mx = in.motion->At(source.x, source.y, 0);
            const float my = in.motion->At(source.x, source.y, 1);
            const float prev_x = float(px) + mx;
            const float prev_y = float(py) + my;
            if (diag != 0) {
                const auto direct = History({px, py});
                diag_direct = {direct[0], direct[1], direct[2]};
                diag_displacement = std::hypot(prev_x - float(px), prev_y - float(py));
            }
            // Non-finite motion has to be excluded before the floor results below are converted to
            // int, which is undefined for such values. Positions outside the previous image have
            // no history.
            if (std::isfinite(mx) && std::isfinite(my) && prev_x >= 0 && prev_y >= 0 &&
                prev_x <= float(w - 1) && prev_y <= float(h - 1)) {
                const float expected = Expected(depth, cx, cy);
                // Whole and fractional parts are split from the motion alone. As px is an integer,
                // this gives the same four texels as splitting the sum, without losing fraction
                // bits at large coordinates.
                const int base_x = px + int(std::floor(mx));
                const int base_y = py + int(std::floor(my));
                const float fx = mx - std::floor(mx);
                const float fy = my - std::floor(my);
                const float threshold =
                    std::max(2e-7f, std::fabs(in.prev_proj[2] - expected) * 0.02f);
                const float motion_length = std::hypot(mx, my);
                Vec3 history_rgb{};
                float coverage = 0.0f;
                for (int y = 0; y <= 1; ++y) {
                    for (int x = 0; x <= 1; ++x) {
                        const auto tap = History({base_x + x, base_y + y});
                        const float wgt = (x == 0 ? 1.0f - fx : fx) * (y == 0 ? 1.0f - fy : fy);
                        // Background accepts only background history, and geometry only geometry
                        // whose stored depth lies within the threshold of the expected one. This
                        // keeps a newly uncovered surface from inheriting the colour of what hid
                        // it.
                        bool same = depth >= 1.0f
                                        ? tap[3] >= 1.0f
                                        : (tap[3] < 1.0f &&
                                           std::fabs(tap[3] - expected) <= threshold);
                        // Unless variant bit 16 is set, a history texel nearer than expected is
                        // also accepted while the motion is under one texel. Thin edges that come
                        // and go with the jitter thus keep their history.
                        if (!same && (variant & 16) == 0 && motion_length < 1.0f &&
                            tap[3] < expected && expected < 1.0f) {
                            same = true;
                        }
                        if (same && Finite({tap[0], tap[1], tap[2]}) && std::isfinite(tap[3])) {
                            history_rgb = Add(history_rgb, Scale({tap[0], tap[1], tap[2]}, wgt));
                            coverage += wgt;
                        }
                    }
                }
                // Dividing by the coverage makes up for rejected texels. If taps weighing 0.25 and
                // 0.5 pass, their sum is divided by 0.75 and the blend weight further down shrinks
                // by the same 0.75. Below 0.01 the quotient would rest on almost nothing. A
                // negative expected depth means there is no usable previous position.
                if (expected >= 0.0f && coverage > 0.01f) {
                    const Vec3 sample = Scale(history_rgb, 1.0f / coverage);
                    const float moving = std::clamp(motion_length / 8.0f, 0.0f, 1.0f);
                    Vec3 clipped;
                    // Variant bit 2 clips in tonemapped YCoCg; otherwise each RGB channel is
                    // clamped to the neighbourhood's range.
                    if (variant & 2) {
                        Vec3 box_lo = lo, box_hi = hi;
                        if (variant & 4) {
                            const Vec3 mean = Scale(m1, 1.0f / 9.0f);
                            Vec3 sigma{};
                            for (int i = 0; i < 3; ++i) {
                                // Rounding can make the variance of equal samples slightly
                                // negative, so it is cut to 0 before the root.
                                sigma[i] = std::sqrt(
                                    std::max(m2[i] / 9.0f - mean[i] * mean[i], 0.0f));
                            }
                            // Faster motion narrows the box. At 4 texels of motion, moving is 0.5
                            // and gamma 1.075. Intersecting with lo and hi means the box can only
                            // shrink.
                            const float gamma = Mix(1.25f, 0.9f, moving);
                            box_lo = Max(lo, Sub(mean, Scale(sigma, gamma)));
                            box_hi = Min(hi, Add(mean, Scale(sigma, gamma)));
                        }
                        clipped = Untonemap(
                            FromYCoCg(ClipToBox(YCoCg(Tonemap(sample)), box_lo, box_hi)));
                    } else {
                        clipped = Min(Max(sample, rgb_lo), rgb_hi);
                    }
                    diag_history = clipped;
                    // Still pixels keep 98% history and pixels moving 8 texels or more keep 85%,
                    // in both cases times the coverage. At 4 texels with full coverage the weight
                    // is 0.915.
                    const float weight = Mix(0.98f, 0.85f, moving) * coverage;
                    history_weight = weight;
                    result = (variant & 1)
                                 ? Untonemap(Mix(Tonemap(current), Tonemap(clipped), weight))
                                 : Mix(current, clipped, weight);
                }
            }
        }
        // Diagnostic modes change only what is shown. The history always gets the real result, so
        // switching a view on does not alter later frames.
        const Vec3 shown = diag == 2 ? current : (diag == 3 ? diag_history : result);
        for (int c = 0; c < 3; ++c) {
            out.result.At(px, py, c) = shown[c];
            out.history.At(px, py, c) = result[c];
        }
        out.result.At(px, py, 3) = diag != 0 ? history_weight : 1.0f;
        // The next frame reads this alpha as the stored depth and compares it with the value from
        // Expected.
        out.history.At(px, py, 3) = depth;
        if (diag != 0) {
            const Vec3 d = diag == 2 ? diag_direct : diag_history;
            for (int c = 0; c < 3; ++c) {
                out.diagnostic.At(px, py, c) = d[c];
            }
            out.diagnostic.At(px, py, 3) = diag == 2 ? diag_displacement : history_weight;
        }
    }

private:
    // Only a reference is held, so the inputs and the images they point to must outlive this
    // object.
    const TaaInputs& in;
    int w;
    int h;
};

} // namespace

// Runs Pixel over the colour image's size. Depth, motion and, without reset, history are addressed
// with the same coordinates, so they must have that size too.
TaaOutputs Taa(const TaaInputs& in) {
    const u32 w = in.color->width;
    const u32 h = in.color->height;
    TaaOutputs out{UpscalerTest::MakeTexels(w, h), UpscalerTest::MakeTexels(w, h),
                   UpscalerTest::MakeTexels(w, h)};
    // The class keyword is needed: the plain name Taa would also find this function.
    const class Taa taa{in};
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            taa.Pixel(int(x), int(y), out);
        }
    }
    return out;
}

// As published with FSR 1 (FsrRcasF with FSR_RCAS_DENOISE): the lobe limit
// keeps every channel within 0..1, the least of the three is taken, noise
// halves it; the approximate reciprocals are exact here.
Vec3 Rcas(const Vec3& e, const Vec3& l, const Vec3& r, const Vec3& t, const Vec3& b, float con) {
    // At 0.1875 the divisor 4 * lobe + 1 cannot fall below 0.25 as long as con is at most 1.
    constexpr float kLimit = 0.25f - 1.0f / 16.0f;
    const Vec3 mn4 = Min(Min(l, r), Min(t, b));
    const Vec3 mx4 = Max(Max(l, r), Max(t, b));
    float lobe_max = -1e30f;
    for (int c = 0; c < 3; ++c) {
        // Strongest negative lobe that keeps the output from dropping below 0 (hit_min) or rising
        // above 1 (hit_max). With a grey ring of 0.5 and a centre of 0.4 these are 0.2 and -0.25.
        // The larger of -0.2 and -0.25 is -0.2, which kLimit then cuts to -0.1875.
        const float hit_min = std::min(mn4[c], e[c]) / (4.0f * mx4[c]);
        const float hit_max = (1.0f - std::max(mx4[c], e[c])) / (4.0f * mn4[c] - 4.0f);
        lobe_max = std::max(lobe_max, std::max(-hit_min, hit_max));
    }
    float lobe = std::max(-kLimit, std::min(lobe_max, 0.0f)) * con;
    const auto luma = [](const Vec3& v) { return v[2] * 0.5f + (v[0] * 0.5f + v[1]); };
    const float lt = luma(t), ll = luma(l), le = luma(e), lr = luma(r), lb = luma(b);
    // Compares the centre with the ring's average relative to the local range; a lone outlier
    // scores 1. In the grey example the lobe halves to -0.09375, and the output is (0.4 - 0.1875)
    // / 0.625 = 0.34.
    float noise = 0.25f * lt + 0.25f * ll + 0.25f * lr + 0.25f * lb - le;
    const float range = std::max({lt, ll, le, lr, lb}) - std::min({lt, ll, le, lr, lb});
    noise = std::clamp(std::fabs(noise) / range, 0.0f, 1.0f);
    lobe *= -0.5f * noise + 1.0f;
    const float rcp = 1.0f / (4.0f * lobe + 1.0f);
    Vec3 out{};
    for (int c = 0; c < 3; ++c) {
        out[c] = (lobe * t[c] + lobe * l[c] + lobe * b[c] + lobe * r[c] + e[c]) * rcp;
    }
    return out;
}

// Sharpens each texel against its four direct neighbours and sets alpha to 1. A strength of 0
// copies the colour with negative channels cut to 0.
Texels Sharpen(const Texels& source, float strength) {
    const int w = int(source.width);
    const int h = int(source.height);
    Texels out = UpscalerTest::MakeTexels(source.width, source.height);
    const auto load = [&](int x, int y) {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return Max({source.At(x, y, 0), source.At(x, y, 1), source.At(x, y, 2)}, {0, 0, 0});
    };
    const float amount = std::clamp(strength, 0.0f, 2.0f);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Vec3 centre = load(x, y);
            Vec3 value = centre;
            if (amount != 0.0f) {
                const Vec3 l = load(x - 1, y), r = load(x + 1, y), t = load(x, y - 1),
                           b = load(x, y + 1);
                const Vec3 peak = Max(Max(Max(l, r), Max(t, b)), centre);
                const Vec3 low = Min(Min(Min(l, r), Min(t, b)), centre);
                // Values above 1 are divided by the cross's largest channel, because Rcas works
                // out its limits for 0..1. A peak of 4 is processed at a quarter and multiplied
                // back.
                const float scale = std::max(1.0f, Largest(peak));
                bool flat = true;
                for (int c = 0; c < 3; ++c) {
                    flat = flat && peak[c] - low[c] <= 1e-6f * scale;
                }
                // A flat cross keeps its colour. In Rcas its luma range would be 0, and the noise
                // term 0 / 0.
                if (!flat) {
                    const float inv = 1.0f / scale;
                    // Below 1 the strength acts twice, in the kernel and in the mix: 0.5 gives con
                    // = 2^-1 = 0.5 and then half of the result. Above 1 the kernel stays at full
                    // and the mix extrapolates, which is why the value is clamped afterwards.
                    const float con = std::exp2(-2.0f * (1.0f - std::min(amount, 1.0f)));
                    const Vec3 sharpened = Scale(
                        Rcas(Scale(centre, inv), Scale(l, inv), Scale(r, inv), Scale(t, inv),
                             Scale(b, inv), con),
                        scale);
                    value = Mix(centre, sharpened, amount);
                    for (float& v : value) {
                        v = std::clamp(v, 0.0f, scale);
                    }
                }
            }
            for (int c = 0; c < 3; ++c) {
                out.At(x, y, c) = value[c];
            }
            out.At(x, y, 3) = 1.0f;
        }
    }
    return out;
}

// Marks where scene differs from opaque, relative to the brighter of the two. Going from 1.0 to
// 0.5 gives 0.5 / 1.0 = 0.5. Only the first channel is written, and opaque must cover the scene's
// size.
Texels Reactive(const Texels& opaque, const Texels& scene, float scale, float max_value,
                float threshold) {
    Texels out = UpscalerTest::MakeTexels(scene.width, scene.height);
    for (u32 y = 0; y < scene.height; ++y) {
        for (u32 x = 0; x < scene.width; ++x) {
            const Vec3 before = Max({opaque.At(x, y, 0), opaque.At(x, y, 1), opaque.At(x, y, 2)},
                                    {0, 0, 0});
            const Vec3 after =
                Max({scene.At(x, y, 0), scene.At(x, y, 1), scene.At(x, y, 2)}, {0, 0, 0});
            const Vec3 diff = Sub(after, before);
            // The floor of 0.001 avoids dividing by 0 where both are black and damps noise in very
            // dark texels.
            const float change =
                Largest({std::fabs(diff[0]), std::fabs(diff[1]), std::fabs(diff[2])}) /
                std::max(std::max(Largest(before), Largest(after)), 0.001f);
            const float value = change * scale;
            // Values under the threshold drop to 0 rather than being shifted; the rest are capped
            // at max_value.
            out.At(x, y, 0) = value < threshold ? 0.0f : std::min(value, max_value);
        }
    }
    return out;
}

namespace {

// Bilinear sampling with clamp to edge at normalised coordinates.
std::array<float, 4> Bilinear(const Texels& t, float u, float v) {
    // Texel centres lie at half positions. For u = 0.5 and a width of 4, x is 1.5, halfway between
    // texels 1 and 2.
    const float x = u * float(t.width) - 0.5f;
    const float y = v * float(t.height) - 0.5f;
    const int x0 = int(std::floor(x));
    const int y0 = int(std::floor(y));
    const float fx = x - std::floor(x);
    const float fy = y - std::floor(y);
    const auto at = [&](int xi, int yi, int c) {
        return t.At(u32(std::clamp(xi, 0, int(t.width) - 1)),
                    u32(std::clamp(yi, 0, int(t.height) - 1)), u32(c));
    };
    std::array<float, 4> out{};
    for (int c = 0; c < 4; ++c) {
        const float top = Mix(at(x0, y0, c), at(x0 + 1, y0, c), fx);
        const float bottom = Mix(at(x0, y0 + 1, c), at(x0 + 1, y0 + 1, c), fx);
        out[c] = Mix(top, bottom, fy);
    }
    return out;
}

} // namespace

// Blends the current frame into the upscaled output where the mask is set. Texels with a mask of
// 0, and alpha everywhere, keep the output's values.
Texels Fsr4Reactive(const Texels& output, const Texels& current, const Texels& reactive,
                    std::array<float, 2> render_size, std::array<float, 2> jitter,
                    float strength) {
    Texels out = output;
    for (u32 y = 0; y < output.height; ++y) {
        for (u32 x = 0; x < output.width; ++x) {
            // Centre of the output texel in render pixels. From a render width of 16 to an output
            // of 32, x = 3 gives 3.5 * 16 / 32 = 1.75.
            const float rx = (float(x) + 0.5f) * render_size[0] / float(output.width);
            const float ry = (float(y) + 0.5f) * render_size[1] / float(output.height);
            const float r = std::clamp(
                Bilinear(reactive, rx / render_size[0], ry / render_size[1])[0] * strength, 0.0f,
                1.0f);
            if (r <= 0.0f) {
                continue;
            }
            // The jitter is added for the colour only; the mask above is sampled without it.
            const auto now = Bilinear(current, (rx + jitter[0]) / render_size[0],
                                      (ry + jitter[1]) / render_size[1]);
            for (u32 c = 0; c < 3; ++c) {
                out.At(x, y, c) = Mix(output.At(x, y, c), now[c], r);
            }
        }
    }
    return out;
}

// Starts from a copy of the scene so that its alpha survives, then replaces the colour. The
// upscaled image is read at scene coordinates and must cover that size.
Texels Merge(const Texels& upscaled, const Texels& scene, const Texels& reactive,
             const Texels& motion, const Texels& objects, u32 mode) {
    Texels out = scene;
    const u32 s_w = scene.width;
    const u32 s_h = scene.height;
    for (u32 y = 0; y < s_h; ++y) {
        for (u32 x = 0; x < s_w; ++x) {
            std::array<float, 3> color{upscaled.At(x, y, 0), upscaled.At(x, y, 1),
                                       upscaled.At(x, y, 2)};
            if (mode == 1) {
                // Nearest mask texel by integer scaling: for a scene width of 32 and a mask width
                // of 16, x = 31 gives 15.
                const u32 qx = std::min(x * reactive.width / s_w, reactive.width - 1);
                const u32 qy = std::min(y * reactive.height / s_h, reactive.height - 1);
                const float mask = reactive.At(qx, qy, 0);
                const std::array<float, 3> red{4.0f, 0.0f, 0.0f};
                for (u32 c = 0; c < 3; ++c) {
                    // The picture is dimmed to a quarter so the mask stands out; a mask of 1 gives
                    // pure red at 4.
                    color[c] = Mix(color[c] * 0.25f, red[c], mask);
                }
            } else if (mode == 2) {
                const u32 qx = std::min(x * motion.width / s_w, motion.width - 1);
                const u32 qy = std::min(y * motion.height / s_h, motion.height - 1);
                // The sizes are checked first because qx and qy are computed for the motion image;
                // an objects image of another size is not read.
                const bool object = objects.width == motion.width &&
                                    objects.height == motion.height &&
                                    objects.At(qx, qy, 2) > 0.99f;
                const float luma = std::min(color[0], 1.0f) * 0.3f +
                                   std::min(color[1], 1.0f) * 0.6f +
                                   std::min(color[2], 1.0f) * 0.1f;
                // Over a dimmed grey picture, red and green show horizontal and vertical motion
                // without its sign, full at 8 texels. Blue marks objects.
                color = {
                    luma * 0.3f + std::clamp(std::abs(motion.At(qx, qy, 0)) / 8.0f, 0.0f, 1.0f),
                    luma * 0.3f + std::clamp(std::abs(motion.At(qx, qy, 1)) / 8.0f, 0.0f, 1.0f),
                    luma * 0.3f + (object ? 0.6f : 0.0f)};
            }
            for (u32 c = 0; c < 3; ++c) {
                out.At(x, y, c) = color[c];
            }
        }
    }
    return out;
}

} // namespace UpscalerModel
