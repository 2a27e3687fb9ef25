// Robust contrast-adaptive sharpening (RCAS, as AMD published it for FSR 1)
// on a cross of five texels: the centre e and its four neighbours. Colours may
// exceed 1: they are divided by the local peak (at least 1) before the filter
// and multiplied back after, and the result stays within 0..peak. `con` is the
// sharpness constant: 1 is full strength, each halving one stop less.
// Shared by the upscaler's own sharpening and the extra-sharpen pass.

const float RCAS_LOBE_LIMIT = 0.25 - 1.0 / 16.0;

float rcasMax(vec3 c) {
    return max(c.r, max(c.g, c.b));
}

float rcasLuma(vec3 c) {
    return 0.5 * c.b + 0.5 * c.r + c.g;
}

vec3 rcasSharpen(vec3 e, vec3 l, vec3 r, vec3 t, vec3 b, float con) {
    vec3 mx4 = max(max(l, r), max(t, b));
    vec3 mn4 = min(min(l, r), min(t, b));
    vec3 peak = max(mx4, e);
    vec3 low = min(mn4, e);
    float scale = max(1.0, rcasMax(peak));
    if (all(lessThanEqual(peak - low, vec3(1.0e-6 * scale)))) {
        return e; // flat
    }
    // Divisions are slow on a CPU driver: one reciprocal, then products.
    float toUnit = 1.0 / scale;
    e *= toUnit;
    l *= toUnit;
    r *= toUnit;
    t *= toUnit;
    b *= toUnit;
    mx4 *= toUnit;
    mn4 *= toUnit;
    // The most negative lobe that keeps every channel of the result within
    // 0..1, per channel, then the least sharpening of the three.
    vec3 hitMin = min(mn4, e) / max(4.0 * mx4, vec3(1.0e-6));
    vec3 hitMax = (1.0 - max(mx4, e)) / min(4.0 * mn4 - 4.0, vec3(-1.0e-6));
    vec3 lobeRgb = max(-hitMin, hitMax);
    float lobe = max(-RCAS_LOBE_LIMIT, min(rcasMax(lobeRgb), 0.0)) * con;
    // Noise removal: less sharpening where the centre stands out alone.
    float eL = rcasLuma(e);
    float lL = rcasLuma(l);
    float rL = rcasLuma(r);
    float tL = rcasLuma(t);
    float bL = rcasLuma(b);
    float range = max(max(max(lL, rL), max(tL, bL)), eL) - min(min(min(lL, rL), min(tL, bL)), eL);
    float noise = abs(0.25 * (lL + rL + tL + bL) - eL) / max(range, 1.0e-6);
    lobe *= 1.0 - 0.5 * clamp(noise, 0.0, 1.0);
    vec3 result = (lobe * (l + r + t + b) + e) * (1.0 / (4.0 * lobe + 1.0));
    return clamp(result * scale, vec3(0.0), vec3(scale));
}
