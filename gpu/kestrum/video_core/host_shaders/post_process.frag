#version 450

// The output colour transfer of every presented frame: HDR passes the sample
// through; SDR optionally decodes sRGB input, then encodes with an sRGB-shaped
// curve whose exponent and slope follow the game's gamma.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

layout(binding = 0) uniform sampler2D texSampler;

layout(push_constant) uniform settings {
    float gamma;
    uint hdr;
    uint srgb_input;
} pp;

// The encoder's threshold times its slope, as single precision gives it.
const float DECODE_THRESHOLD = 0.0031308 * 12.92;

float degamma(float x) {
    return x < DECODE_THRESHOLD ? x / 12.92 : pow(max(x + 0.055, 0.0) / 1.055, 2.4);
}

float encode(float x) {
    return x < 0.0031308 ? (x * 12.92) / pp.gamma
                         : 1.055 * pow(x, 1.0 / (3.4 - pp.gamma)) - 0.055;
}

void main() {
    vec4 t = texture(texSampler, uv);
    if (pp.hdr != 0) {
        color = t;
        return;
    }
    if (pp.srgb_input != 0) {
        t.rgb = vec3(degamma(t.r), degamma(t.g), degamma(t.b));
    }
    color = vec4(encode(t.r), encode(t.g), encode(t.b), t.a);
}
