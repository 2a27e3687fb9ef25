/*
 * Maps a colour target's component swap and component count to the channel order the render target
 * uses, by table lookup followed by the format's own adjustment.
 */
#include "video_core/amdgpu/color_buffer.h"

namespace AmdGpu {

namespace {

constexpr CompSwizzle Z = CompSwizzle::Zero;
constexpr CompSwizzle R = CompSwizzle::Red;
constexpr CompSwizzle G = CompSwizzle::Green;
constexpr CompSwizzle B = CompSwizzle::Blue;
constexpr CompSwizzle A = CompSwizzle::Alpha;

// [comp_swap][components - 1]
constexpr CompMapping kRenderTargetSwizzle[4][4] = {
    {{R, Z, Z, Z}, {R, G, Z, Z}, {R, G, B, Z}, {R, G, B, A}},
    {{G, Z, Z, Z}, {R, A, Z, Z}, {R, G, A, Z}, {B, G, R, A}},
    {{B, Z, Z, Z}, {G, R, Z, Z}, {B, G, R, Z}, {A, B, G, R}},
    {{A, Z, Z, Z}, {A, R, Z, Z}, {A, G, R, Z}, {A, R, G, B}},
};

} // namespace

CompMapping ColorBuffer::Swizzle() const {
    const auto format = static_cast<DataFormat>(info.format);
    const u32 components = NumComponents(format);
    // The count becomes a column index as components - 1, so 0 would wrap around and 5 would leave
    // the table.
    if (components == 0 || components > 4) {
        return {Z, Z, Z, Z};
    }
    // With comp_swap 1, four components pick {B, G, R, A}.
    return RemapSwizzle(format, kRenderTargetSwizzle[info.comp_swap][components - 1]);
}

} // namespace AmdGpu
