/*
 * Turns text and numbers into checked values without touching a device. ParseSize reads both
 * halves of a size through ReadSide, while ParsePresetFile pulls integers with ReadField and then
 * filters them through InRange. The remaining functions are plain arithmetic on their arguments.
 * Nothing is remembered between calls, though ReadField clears errno.
 */
#include "video_core/renderer_vulkan/vk_temporal_upscaler_rules.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace Vulkan::UpscalerRules {

namespace {

// One unsigned decimal number after optional blanks; no sign accepted.
const char* ReadSide(const char* text, u32 max_side, u32& side) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    if (!std::isdigit(static_cast<unsigned char>(*text))) {
        return nullptr;
    }
    u64 value = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        value = value * 10 + static_cast<u64>(*text - '0');
        // Checked after each digit, so value stays at most ten times max_side plus nine and cannot
        // overflow u64, however long the text is.
        if (value > max_side) {
            return nullptr;
        }
        ++text;
    }
    if (value == 0) {
        return nullptr;
    }
    side = static_cast<u32>(value);
    return text;
}

// The next decimal integer of the text; false at its end or at anything else.
// A value outside long counts as outside every field's range.
bool ReadField(const char*& text, long& value) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text) {
        return false;
    }
    // The text still moves past an overflowing number, so the fields after it keep their places;
    // InRange then rejects the -1.
    value = errno == ERANGE ? -1 : parsed;
    text = end;
    return true;
}

std::optional<int> InRange(long value, long last) {
    if (value < 0 || value > last) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

} // namespace

std::optional<Size> ParseSize(const char* text, u32 max_side) {
    if (text == nullptr) {
        return std::nullopt;
    }
    Size size{};
    text = ReadSide(text, max_side, size.width);
    if (text == nullptr || *text != 'x') {
        return std::nullopt;
    }
    if (ReadSide(text + 1, max_side, size.height) == nullptr) {
        return std::nullopt;
    }
    return size;
}

PresetFile ParsePresetFile(const char* text) {
    PresetFile file;
    long values[3]{};
    int read = 0;
    while (read < 3 && ReadField(text, values[read])) {
        ++read;
    }
    if (read >= 1) {
        file.preset = InRange(values[0], 4);
    }
    if (read >= 2) {
        file.output = InRange(values[1], 14);
    }
    if (read == 3) {
        file.provider = InRange(values[2], 5);
    }
    return file;
}

u32 RenderSide(u32 output_side, double scale) {
    // std::round takes halves away from zero.
    const double half = std::round(static_cast<double>(output_side) / scale * 0.5);
    // Rounding the half and then doubling it keeps the side even: 1080 at 1.7 gives 317.6, then
    // 318, then 636.
    return 2 * static_cast<u32>(std::max(half, 1.0));
}

u32 JitterPhases(u32 output_width, u32 render_width) {
    if (output_width == 0 || render_width == 0) {
        return 8;
    }
    const double ratio = static_cast<double>(output_width) / static_cast<double>(render_width);
    // 1920 over 1130 is about 1.7, which gives 23.1 and so 24 phases.
    const double phases = std::ceil(8.0 * ratio * ratio);
    return static_cast<u32>(std::clamp(phases, 8.0, 256.0));
}

float RadicalInverse(u32 index, u32 base) {
    const float inverse_base = 1.0f / static_cast<float>(base);
    float fraction = inverse_base;
    float result = 0.0f;
    // Takes the digits lowest first, each weighing 1/base of the one before: 5 in base 3 is 2/3 +
    // 1/9 = 7/9. The loop ends only for a base of 2 or more.
    while (index > 0) {
        result += fraction * static_cast<float>(index % base);
        index /= base;
        fraction *= inverse_base;
    }
    return result;
}

float FrameMs(s64 elapsed_ns) {
    const float ms = static_cast<float>(elapsed_ns) / 1e6f;
    return ms > 0.0f && ms <= 200.0f ? ms : 16.6f;
}

} // namespace Vulkan::UpscalerRules
