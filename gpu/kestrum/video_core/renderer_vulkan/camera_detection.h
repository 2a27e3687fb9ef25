#pragma once

// The game's camera, found in the constant blocks its G-buffer draws bind:
// the camera of the displayed frame and of the frame before, the G-buffer
// passes of a frame and the depth of the last one. Owns no GPU object: the
// motion pass and the overlay that project with these cameras are
// CameraMotion's. Every entry point runs on the thread that records draws.
//
// Projection convention: a view-space point (x, y, z) with z > 0 in front
// lands at normalised x = proj[0] * x / z, y = proj[1] * y / z, and stored
// depth = proj[2] + proj[3] / z.

#include <array>

#include "common/types.h"

namespace Vulkan {

class CameraDetection {
public:
    using Matrix = std::array<float, 12>; // three rows of four, translation in 3, 7, 11
    using Rows = std::array<std::array<float, 4>, 3>;

    struct Camera {
        Matrix view{};
        Matrix inv_view{};
        std::array<float, 4> proj{};
        bool valid = false;
    };

    static constexpr u32 kNoImage = ~u32{0};
    // The recognised block: 216 floats.
    static constexpr u32 kBlockBytes = 864;

    // [R | t] to [R^-1 | -R^-1 t], R^-1 by adjugate; a matrix whose |det R|
    // is below 1e-12 comes back unchanged.
    static Matrix OwnInverse(const Matrix& view);

    void OnConstants(const float* data);
    void OnGBufferPass(u32 depth, float x_sign, float y_sign);
    void OnDisplayPass(u32 frame);
    virtual ~CameraDetection() = default;
    // Moves the pass camera to the current one, once per frame.
    void Commit();

    // Current view space to previous view space: the previous view times the
    // current inverse view, each completed with the row (0, 0, 0, 1).
    Rows Reprojection() const;
    float VerticalFov() const;
    float Near() const;
    Rows TaaDepthParameters() const;
    void PrintState(int frame) const;

    Camera current;
    Camera previous;
    bool frame_has_camera = false;
    Camera pass_camera;
    bool pass_has_camera = false;
    bool committed = false;
    u32 frame_gbuffer_passes = 0;
    std::array<std::array<float, 3>, 4> pass_positions{};
    std::array<float, 2> jitter{};
    std::array<float, 2> previous_jitter{};
    std::array<u32, 2> render_size{};
    u32 depth_id = kNoImage;
    float gbuffer_x_sign = 1.0f;
    float gbuffer_y_sign = 1.0f;
    // Camera motion is in use: for the overlay or for an upscaler.
    bool debug_overlay = false;
    bool for_upscaler = false;

protected:
    // The display pass's debug view onto image `frame`, drawn where the GPU
    // objects for it exist.
    virtual void Overlay(u32) {}
};

} // namespace Vulkan
