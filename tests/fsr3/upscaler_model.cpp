/*
 * Runs a temporal upscaler on the CPU, one frame per Run call. Dilate spreads the motion of the
 * nearest surface and scatters depth to where pixels were in the previous frame; Run then filters
 * the jittered colours around each output pixel, reprojects the history, rejects or clamps it, and
 * blends the two. Two history buffers swap roles between calls, so frames must come in order
 * unless one resets. History holds colour with exposure divided out, tonemapped for HDR, plus an
 * accumulated weight in the fourth channel. Sharpening, if asked for, is a second pass over the
 * finished history.
 */
#include <algorithm>
#include <bit>
#include <cmath>

#include "upscaler_model.h"

namespace Fsr3Test {

namespace {

// Cap on the weight a history pixel can gather. With a sample weight of 1, the current frame
// therefore keeps a share of at least 1/16.
constexpr float kMaxAccumulation = 16.0f;

struct Vec3 {
    float v[3];
    float& operator[](int i) {
        return v[i];
    }
    float operator[](int i) const {
        return v[i];
    }
};

float FiniteOr0(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

float MaxOf(const Vec3& c) {
    return std::max(c[0], std::max(c[1], c[2]));
}

// Divides by one plus the largest channel, which brings non-negative colours below 1 and keeps the
// channel ratios. (3, 1, 0) becomes (0.75, 0.25, 0).
Vec3 Tonemap(Vec3 c) {
    const float r = 1.0f / (1.0f + MaxOf(c));
    return {{c[0] * r, c[1] * r, c[2] * r}};
}

// Inverse of Tonemap: for (0.75, 0.25, 0) the factor is 1 / 0.25 = 4, giving (3, 1, 0) again. The
// floor limits the gain to 10000 when the largest channel has reached 1 through rounding.
Vec3 Untonemap(Vec3 c) {
    const float r = 1.0f / std::max(1.0f - MaxOf(c), 1.0e-4f);
    return {{c[0] * r, c[1] * r, c[2] * r}};
}

// The polynomial Lanczos-2 of a squared distance, as the shader has it.
float Lanczos2Squared(float d2) {
    // The window is zero at a squared distance of 4 and would grow again beyond it, hence the
    // clamp. The result is 1 at distance 0, 0 at distance 1 and negative between 1 and 2, so sums
    // of these weights can come close to zero.
    d2 = std::min(d2, 4.0f);
    const float base = 0.4f * d2 - 1.0f;
    const float window = 0.25f * d2 - 1.0f;
    return (25.0f / 16.0f * base * base - 9.0f / 16.0f) * window * window;
}

Vec3 ToYCoCg(const Vec3& c) {
    return {{0.25f * c[0] + 0.5f * c[1] + 0.25f * c[2], 0.5f * c[0] - 0.5f * c[2],
             -0.25f * c[0] + 0.5f * c[1] - 0.25f * c[2]}};
}

Vec3 FromYCoCg(const Vec3& c) {
    return {{c[0] + c[1] - c[2], c[0] + c[2], c[0] - c[1] - c[2]}};
}

int Clamp(int v, int low, int high) {
    return std::min(std::max(v, low), high);
}

// RCAS as rcas.glsl: the cross e (centre), l, r, t, b; sharpness constant con.
float RcasLuma(const Vec3& c) {
    return 0.5f * c[2] + 0.5f * c[0] + c[1];
}

Vec3 Rcas(Vec3 e, Vec3 l, Vec3 r, Vec3 t, Vec3 b, float con) {
    Vec3 mx4, mn4, peak, low;
    for (int i = 0; i < 3; ++i) {
        mx4[i] = std::max(std::max(l[i], r[i]), std::max(t[i], b[i]));
        mn4[i] = std::min(std::min(l[i], r[i]), std::min(t[i], b[i]));
        peak[i] = std::max(mx4[i], e[i]);
        low[i] = std::min(mn4[i], e[i]);
    }
    // The limits below assume a ceiling of 1, so brighter neighbourhoods are scaled down by their
    // peak and the result is scaled back at the end.
    const float scale = std::max(1.0f, MaxOf(peak));
    bool flat = true;
    for (int i = 0; i < 3; ++i) {
        flat &= peak[i] - low[i] <= 1.0e-6f * scale;
    }
    // Without contrast there is nothing to sharpen, and the centre is returned exactly instead of
    // with rounding error from the division below.
    if (flat) {
        return e;
    }
    const float to_unit = 1.0f / scale;
    for (Vec3* c : {&e, &l, &r, &t, &b, &mx4, &mn4}) {
        for (int i = 0; i < 3; ++i) {
            (*c)[i] *= to_unit;
        }
    }
    Vec3 lobe_rgb;
    for (int i = 0; i < 3; ++i) {
        // hit_min bounds how negative the lobe may get before the result could fall below 0, and
        // hit_max before it could exceed 1. The small floors keep both divisors away from zero.
        // The larger, less negative bound wins, first per channel and then across channels, so one
        // lobe serves all three.
        const float hit_min = std::min(mn4[i], e[i]) / std::max(4.0f * mx4[i], 1.0e-6f);
        const float hit_max = (1.0f - std::max(mx4[i], e[i])) / std::min(4.0f * mn4[i] - 4.0f, -1.0e-6f);
        lobe_rgb[i] = std::max(-hit_min, hit_max);
    }
    // The lobe stays within [-0.1875, 0], so the divisor 4 * lobe + 1 below is at least 0.25.
    float lobe = std::max(-(0.25f - 1.0f / 16.0f), std::min(MaxOf(lobe_rgb), 0.0f)) * con;
    const float eL = RcasLuma(e), lL = RcasLuma(l), rL = RcasLuma(r), tL = RcasLuma(t),
                bL = RcasLuma(b);
    const float range = std::max(std::max(std::max(lL, rL), std::max(tL, bL)), eL) -
                        std::min(std::min(std::min(lL, rL), std::min(tL, bL)), eL);
    // Measures how far the centre stands out from the average of its neighbours; a lone pixel
    // reaches 1 and has its lobe halved. With grey centre 0.5, neighbours 0.4 and con 1, the lobe
    // goes from -0.1875 to -0.09375 and the result is (0.5 - 0.15) / 0.625 = 0.56.
    const float noise = std::fabs(0.25f * (lL + rL + tL + bL) - eL) / std::max(range, 1.0e-6f);
    lobe *= 1.0f - 0.5f * std::clamp(noise, 0.0f, 1.0f);
    Vec3 result;
    for (int i = 0; i < 3; ++i) {
        const float v = (lobe * (l[i] + r[i] + t[i] + b[i]) + e[i]) * (1.0f / (4.0f * lobe + 1.0f));
        result[i] = std::clamp(v * scale, 0.0f, scale);
    }
    return result;
}

} // namespace

// Keeps the value as a float but snaps it to what a half can store; NaN and infinity pass through.
// For 0.1 the exponent is -3 and the step 2^-14, so 1638.4 steps round to 1638, about 0.099976.
float RoundToHalf(float value) {
    if (!std::isfinite(value)) {
        return value;
    }
    const float magnitude = std::fabs(value);
    if (magnitude >= 65520.0f) {
        return std::copysign(INFINITY, value);
    }
    // Spacing of half floats around the value: 2^(e-10), at least 2^-24.
    int exponent = 0;
    std::frexp(magnitude, &exponent); // magnitude = m * 2^exponent, m in [0.5, 1)
    const float step = std::ldexp(1.0f, std::max(exponent - 11, -24));
    return std::copysign(std::nearbyint(magnitude / step) * step, value);
}

// Both histories are allocated at the maximum output size, four floats per pixel, so the size
// given to Run must not exceed it in either dimension.
UpscalerModel::UpscalerModel(Size max_output, bool hdr, bool depth_inverted)
    : max_output{max_output}, hdr{hdr}, inverted{depth_inverted} {
    for (std::vector<float>& h : history) {
        h.assign(static_cast<std::size_t>(max_output.width) * max_output.height * 4, 0.0f);
    }
}

// Builds three maps at render resolution: the nearest depth in each 3x3 neighbourhood, the motion
// of the pixel that had it, and the depths moved to their previous positions. Taking motion from
// the nearest pixel lets the edge of a foreground object carry its own motion.
UpscalerModel::Dilated UpscalerModel::Dilate(const ModelFrame& f) const {
    const int w = f.render.width;
    const int h = f.render.height;
    Dilated d;
    d.depth.resize(static_cast<std::size_t>(w) * h);
    d.motion.resize(static_cast<std::size_t>(w) * h * 2);
    // Starts at the farthest value, so the first depth to land replaces it; Run also uses it to
    // recognise a pixel where nothing landed.
    d.previous.assign(static_cast<std::size_t>(w) * h, inverted ? 0u : 0xffffffffu);
    const auto depth = [&](int x, int y) {
        return std::max(FiniteOr0(f.depth[static_cast<std::size_t>(y) * w + x]), 0.0f);
    };
    const auto motion = [&](int x, int y, int c) {
        // The second check catches a product that overflowed although both factors were finite.
        return FiniteOr0(FiniteOr0(f.motion[(static_cast<std::size_t>(y) * w + x) * 2 + c]) *
                         f.motionScale[c]);
    };
    // The comparison is strict, so on equal depths the centre pixel keeps its own motion.
    const auto nearer = [&](float a, float b) { return inverted ? a > b : a < b; };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float own = depth(x, y);
            float best = own;
            int bx = x, by = y;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = Clamp(x + dx, 0, w - 1);
                    const int ny = Clamp(y + dy, 0, h - 1);
                    if (nearer(depth(nx, ny), best)) {
                        best = depth(nx, ny);
                        bx = nx;
                        by = ny;
                    }
                }
            }
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            d.depth[i] = best;
            d.motion[i * 2] = RoundToHalf(motion(bx, by, 0));
            d.motion[i * 2 + 1] = RoundToHalf(motion(bx, by, 1));
            // The scatter uses the pixel's own depth and unrounded motion, not the dilated ones.
            // Motion is added, so it points from the current position to the previous one, in
            // render pixels.
            const float px = static_cast<float>(x) + 0.5f - f.jitter[0] + motion(x, y, 0);
            const float py = static_cast<float>(y) + 0.5f - f.jitter[1] + motion(x, y, 1);
            if (px >= 0.0f && py >= 0.0f && px < static_cast<float>(w) && py < static_cast<float>(h)) {
                const std::size_t at =
                    static_cast<std::size_t>(std::floor(py)) * w + static_cast<std::size_t>(std::floor(px));
                // Bit patterns of positive floats sort like the floats themselves, so an integer
                // min or max keeps the nearest depth when several pixels land in one place.
                const std::uint32_t bits = std::bit_cast<std::uint32_t>(own);
                d.previous[at] = inverted ? std::max(d.previous[at], bits) : std::min(d.previous[at], bits);
            }
        }
    }
    return d;
}

// Bilinear lookup with pixel centres at .5: x = 2.5 gives u = 2 and fx = 0, which reads column 2
// alone. Texels are clamped to the maximum size, so the caller has to keep x and y inside the
// current output.
void UpscalerModel::SampleHistory(const std::vector<float>& h, float x, float y, float out[4]) const {
    const float u = x - 0.5f;
    const float v = y - 0.5f;
    const int x0 = static_cast<int>(std::floor(u));
    const int y0 = static_cast<int>(std::floor(v));
    const float fx = u - static_cast<float>(x0);
    const float fy = v - static_cast<float>(y0);
    const auto texel = [&](int tx, int ty, int c) {
        tx = Clamp(tx, 0, max_output.width - 1);
        ty = Clamp(ty, 0, max_output.height - 1);
        return h[(static_cast<std::size_t>(ty) * max_output.width + tx) * 4 + c];
    };
    for (int c = 0; c < 4; ++c) {
        const float top = texel(x0, y0, c) * (1.0f - fx) + texel(x0 + 1, y0, c) * fx;
        const float bottom = texel(x0, y0 + 1, c) * (1.0f - fx) + texel(x0 + 1, y0 + 1, c) * fx;
        out[c] = top * (1.0f - fy) + bottom * fy;
    }
}

std::vector<float> UpscalerModel::Run(const ModelFrame& f, Size out_size) {
    const Dilated dilated = Dilate(f);
    const int rw = f.render.width;
    const int rh = f.render.height;
    const int ow = out_size.width;
    const int oh = out_size.height;
    // The first call has no history to read and acts as a reset.
    const bool reset = f.reset || !ready;
    ready = true;
    // Both references are bound before next flips, so this call writes one buffer and reads the
    // one written by the call before.
    std::vector<float>& out_history = history[next];
    const std::vector<float>& in_history = history[1 - next];
    next = 1 - next;
    std::vector<float> output(static_cast<std::size_t>(ow) * oh * 4, 0.0f);
    const float exposure = f.preExposure;
    const auto load_color = [&](int x, int y) {
        Vec3 c;
        for (int i = 0; i < 3; ++i) {
            // Dividing the exposure out keeps history comparable when it changes between frames;
            // it is multiplied back on output. preExposure must not be zero.
            c[i] = std::max(FiniteOr0(f.color[(static_cast<std::size_t>(y) * rw + x) * 4 + i]), 0.0f) *
                   (1.0f / exposure);
        }
        return hdr ? Tonemap(c) : c;
    };
    const float to_render_x = static_cast<float>(rw) / static_cast<float>(ow);
    const float to_render_y = static_cast<float>(rh) / static_cast<float>(oh);
    for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
            const float px = (static_cast<float>(ox) + 0.5f) * to_render_x;
            const float py = (static_cast<float>(oy) + 0.5f) * to_render_y;
            // Texel q was sampled at q + 0.5 - jitter, so adding the jitter finds the texel
            // nearest to px. At 2x scale, output column 0 has px = 0.25; with jitter 0.25 it picks
            // texel 0, sampled at exactly 0.25.
            const int nx = Clamp(static_cast<int>(std::floor(px + f.jitter[0])), 0, rw - 1);
            const int ny = Clamp(static_cast<int>(std::floor(py + f.jitter[1])), 0, rh - 1);
            Vec3 sum{{0, 0, 0}}, centre{{0, 0, 0}};
            // Two boxes are gathered: the RGB one limits the filtered colour, the YCoCg one limits
            // the history.
            Vec3 low{{1e30f, 1e30f, 1e30f}}, high{{-1e30f, -1e30f, -1e30f}};
            Vec3 low_box = low, high_box = high;
            float weight_sum = 0.0f;
            float sample_weight = 0.0f;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int qx = Clamp(nx + dx, 0, rw - 1);
                    const int qy = Clamp(ny + dy, 0, rh - 1);
                    const Vec3 c = load_color(qx, qy);
                    const float ddx = static_cast<float>(qx) + 0.5f - f.jitter[0] - px;
                    const float ddy = static_cast<float>(qy) + 0.5f - f.jitter[1] - py;
                    const float w = Lanczos2Squared(ddx * ddx + ddy * ddy);
                    if (dx == 0 && dy == 0) {
                        sample_weight = w;
                        centre = c;
                    }
                    const Vec3 y = ToYCoCg(c);
                    for (int i = 0; i < 3; ++i) {
                        sum[i] += w * c[i];
                        low[i] = std::min(low[i], c[i]);
                        high[i] = std::max(high[i], c[i]);
                        low_box[i] = std::min(low_box[i], y[i]);
                        high_box[i] = std::max(high_box[i], y[i]);
                    }
                    weight_sum += w;
                }
            }
            Vec3 current = centre;
            // Negative weights can nearly cancel the sum, in which case the centre texel is used
            // unfiltered. The clamp removes the overshoot those weights can cause.
            if (std::fabs(weight_sum) > 1.0e-4f) {
                for (int i = 0; i < 3; ++i) {
                    current[i] = std::clamp(sum[i] * (1.0f / weight_sum), low[i], high[i]);
                }
            }
            const std::size_t n = static_cast<std::size_t>(ny) * rw + nx;
            const float prev_x = px + dilated.motion[n * 2];
            const float prev_y = py + dilated.motion[n * 2 + 1];
            bool valid = !reset && prev_x >= 0.0f && prev_y >= 0.0f &&
                         prev_x < static_cast<float>(rw) && prev_y < static_cast<float>(rh);
            if (valid) {
                const std::uint32_t bits =
                    dilated.previous[static_cast<std::size_t>(std::floor(prev_y)) * rw +
                                     static_cast<std::size_t>(std::floor(prev_x))];
                const std::uint32_t cleared = inverted ? 0u : 0xffffffffu;
                const float depth = dilated.depth[n];
                // Something landed where this pixel came from. If it is nearer than this surface
                // by more than the tolerance, the surface was hidden there and its history belongs
                // to something else. With normal depth 0.5 against 0.4, the gap of 0.1 exceeds
                // 0.0101 and the history is dropped. An empty entry leaves the history valid.
                if (bits != cleared) {
                    const float previous = std::bit_cast<float>(bits);
                    const float tolerance = 1.0e-4f + 0.02f * std::max(previous, depth);
                    valid = !(inverted ? previous - depth > tolerance : depth - previous > tolerance);
                }
            }
            Vec3 h = current;
            float accumulated = 0.0f;
            if (valid) {
                // Goes from render to output pixels. Staying half a pixel inside the edge gives
                // texels beyond the current output zero weight.
                const float hx = std::clamp(prev_x / to_render_x, 0.5f, static_cast<float>(ow) - 0.5f);
                const float hy = std::clamp(prev_y / to_render_y, 0.5f, static_cast<float>(oh) - 0.5f);
                float sampled[4];
                SampleHistory(in_history, hx, hy, sampled);
                Vec3 y = ToYCoCg({{std::max(FiniteOr0(sampled[0]), 0.0f),
                                   std::max(FiniteOr0(sampled[1]), 0.0f),
                                   std::max(FiniteOr0(sampled[2]), 0.0f)}});
                for (int i = 0; i < 3; ++i) {
                    // Pulls history that no longer matches the current neighbourhood back into its
                    // colour range, which limits ghosting.
                    y[i] = std::clamp(y[i], low_box[i], high_box[i]);
                }
                h = FromYCoCg(y);
                accumulated = std::clamp(FiniteOr0(sampled[3]), 0.0f, kMaxAccumulation);
            }
            const float w = std::max(sample_weight, 0.0f);
            const float total = std::min(accumulated + w, kMaxAccumulation);
            // The current frame's share of the gathered weight: w = 1 on top of 3 gives 0.25. With
            // no weight at all the current colour is taken whole.
            float blend = total > 0.0f ? w / total : 1.0f;
            if (!f.reactive.empty()) {
                blend = std::max(blend, std::clamp(FiniteOr0(f.reactive[n]), 0.0f, 1.0f));
            }
            // Stores the weight that matches the blend actually used. If the reactive mask raises
            // 0.25 to 0.5 with w = 1, 2 is kept instead of 4, so later frames trust this pixel's
            // history less.
            const float kept = blend > 0.0f ? std::min(w / blend, kMaxAccumulation) : total;
            Vec3 result;
            for (int i = 0; i < 3; ++i) {
                result[i] = h[i] + (current[i] - h[i]) * blend;
            }
            // History rows are spaced by the maximum width, while output rows below are packed to
            // the current width.
            const std::size_t o = (static_cast<std::size_t>(oy) * max_output.width + ox) * 4;
            for (int i = 0; i < 3; ++i) {
                out_history[o + i] = RoundToHalf(result[i]);
            }
            out_history[o + 3] = RoundToHalf(kept);
            if (!f.sharpen) {
                const Vec3 linear = hdr ? Untonemap(result) : result;
                const std::size_t p = (static_cast<std::size_t>(oy) * ow + ox) * 4;
                for (int i = 0; i < 3; ++i) {
                    output[p + i] = RoundToHalf(linear[i] * exposure);
                }
                output[p + 3] = 1.0f;
            }
        }
    }
    // Has to wait until the whole history is written, since it reads neighbours on all four sides.
    if (f.sharpen) {
        // Sharpness 1 gives 1, 0.5 gives 0.5 and 0 gives 0.25, so the lowest setting still
        // sharpens a little.
        const float con = std::exp2(-2.0f * (1.0f - std::clamp(f.sharpness, 0.0f, 1.0f)));
        const auto load = [&](int x, int y) {
            x = Clamp(x, 0, ow - 1);
            y = Clamp(y, 0, oh - 1);
            const std::size_t o = (static_cast<std::size_t>(y) * max_output.width + x) * 4;
            Vec3 c{{out_history[o], out_history[o + 1], out_history[o + 2]}};
            c = hdr ? Untonemap(c) : c;
            for (int i = 0; i < 3; ++i) {
                // Exposure is applied before sharpening, so Rcas works on the final output values
                // and its result is stored without further scaling.
                c[i] = std::max(c[i] * exposure, 0.0f);
            }
            return c;
        };
        for (int y = 0; y < oh; ++y) {
            for (int x = 0; x < ow; ++x) {
                const Vec3 s = Rcas(load(x, y), load(x - 1, y), load(x + 1, y), load(x, y - 1),
                                    load(x, y + 1), con);
                const std::size_t p = (static_cast<std::size_t>(y) * ow + x) * 4;
                for (int i = 0; i < 3; ++i) {
                    output[p + i] = RoundToHalf(s[i]);
                }
                output[p + 3] = 1.0f;
            }
        }
    }
    return output;
}

} // namespace Fsr3Test
