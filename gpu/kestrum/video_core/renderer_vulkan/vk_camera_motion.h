#pragma once

// The camera of the current and of the previous displayed frame, as the
// upscaler's passes read it. Until the camera detection from the game's
// constant buffers is built, both cameras are one fixed perspective camera at
// the origin, and the render size the camera block would report is unknown (0).

#include <array>

#include "common/types.h"

namespace Vulkan {

class CameraMotion {
public:
    // view and inv_view: three rows of four, row-major, translation in
    // elements 3, 7 and 11. proj: x scale, y scale, depth scale, depth offset,
    // with depth = proj[2] + proj[3] / view z for view z > 0 in front.
    struct Camera {
        std::array<float, 12> view{};
        std::array<float, 12> inv_view{};
        std::array<float, 4> proj{};
        bool valid = false;
    };

    static constexpr Camera FixedCamera() {
        constexpr std::array<float, 12> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        return {identity, identity, {1.0f, 1.0f, 1.0f, -0.1f}, true};
    }

    Camera current = FixedCamera();
    Camera previous = FixedCamera();
    std::array<float, 2> jitter{};
    std::array<float, 2> previous_jitter{};
    std::array<u32, 2> render_size{};
};

} // namespace Vulkan
