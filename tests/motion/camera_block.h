#pragma once

// Constant blocks in which the camera detection recognises the game's camera.

#include <array>
#include <cmath>

namespace MotionTest {

// At position (1, 2, 3), turned by `angle` about y.
inline std::array<float, 216> CameraBlock(float angle = 0.3f) {
    std::array<float, 216> block{};
    block[0] = 3000.0f;
    block[1] = 1.0f / 3000.0f;
    block[4] = 1280.0f;
    block[5] = 720.0f;
    const float c = std::cos(angle), s = std::sin(angle);
    const float position[3] = {1.0f, 2.0f, 3.0f};
    const float rotation[3][3] = {{c, 0, -s}, {0, 1, 0}, {s, 0, c}};
    for (int row = 0; row < 3; ++row) {
        float moved = 0.0f;
        for (int column = 0; column < 3; ++column) {
            block[8 + row * 4 + column] = rotation[row][column];
            block[180 + row * 4 + column] = rotation[column][row];
            moved += rotation[row][column] * position[column];
        }
        block[8 + row * 4 + 3] = -moved;
        block[180 + row * 4 + 3] = position[row];
    }
    block[52] = 1.5f;
    block[57] = 2.0f;
    block[62] = 0.0f;
    block[63] = 0.1f;
    return block;
}

// Unturned at `position` along x for a render size; the projection stores
// depth 1 - 0.1 / z (near plane 0.1).
inline std::array<float, 216> SlidingCameraBlock(float position, float render_width,
                                                 float render_height) {
    std::array<float, 216> block{};
    block[0] = 3000.0f;
    block[1] = 1.0f / 3000.0f;
    block[4] = render_width;
    block[5] = render_height;
    // Identity rotation: the view moves the world by -position, its inverse back.
    for (int row = 0; row < 3; ++row) {
        block[8 + row * 5] = 1.0f;
        block[180 + row * 5] = 1.0f;
    }
    block[8 + 3] = -position;
    block[180 + 3] = position;
    block[52] = 1.5f;
    block[57] = 2.0f;
    block[62] = 1.0f;
    block[63] = -0.1f;
    return block;
}

} // namespace MotionTest
