/*
 * Recognises a camera block among the constants of G-buffer draws and turns it into a current and
 * a previous camera for reprojection. Depth target and viewport signs arrive through
 * OnGBufferPass, which has to run before OnConstants, because the signs go into the projection and
 * a new depth target reopens the search. An accepted block fills pass_camera, and Commit shifts
 * current to previous and pass_camera to current. The display pass commits if that has not
 * happened yet, then resets the per-frame state. The query methods read only the committed pair,
 * so their results describe this frame only after Commit.
 */
#include "video_core/renderer_vulkan/camera_detection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zov_toggles.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;

// Float indices of the camera block.
constexpr u32 kMarker = 0;
constexpr u32 kMarkerReciprocal = 1;
constexpr u32 kRenderWidth = 4;
constexpr u32 kRenderHeight = 5;
// Twelve floats are copied from here (8 to 19) and twelve from kInverseView (180 to 191), both
// within the 216 floats of the block.
constexpr u32 kView = 8;
// Relative to index 52 these four are offsets 0, 5, 10 and 11: elements (0,0), (1,1), (2,2) and
// (2,3) of a row-major 4x4 matrix.
constexpr u32 kProjX = 52;
constexpr u32 kProjY = 57;
constexpr u32 kProjZ = 62;
constexpr u32 kProjW = 63;
constexpr u32 kInverseView = 180;

bool OwnInverseChosen() {
    static const bool own_inverse = [] {
        const char* value = std::getenv("ZOV_CAMERA_INVERSE");
        return value != nullptr && std::strcmp(value, "own") == 0;
    }();
    // The toggle inverts the environment's choice: with the variable set to "own" and the toggle
    // disabled, true != true gives false and the block's own inverse is kept.
    return own_inverse != ZovToggle::Disabled(ZovToggle::CameraOwnInverse);
}

// Returns 0 when no direction is forced, which OnConstants takes as "use the viewport's sign". The
// environment is read once, on the first call.
float ForcedY() {
    static const float forced_y = [] {
        const char* value = std::getenv("ZOV_CAMERA_Y");
        if (value == nullptr) {
            return 0.0f;
        }
        if (std::strcmp(value, "up") == 0) {
            return -1.0f;
        }
        return std::strcmp(value, "down") == 0 ? 1.0f : 0.0f;
    }();
    return forced_y;
}

void LogCamera(const CameraDetection::Matrix& block_inverse, const CameraDetection::Matrix& own) {
    static const bool camera_log = std::getenv("ZOV_CAMERA_LOG") != nullptr;
    if (!camera_log) {
        return;
    }
    static const Clock::time_point start = Clock::now();
    static Clock::time_point next = start;
    const Clock::time_point now = Clock::now();
    if (now < next) {
        return;
    }
    // At most one line per 100 ms; the calls in between return before any comparison is made.
    next = now + std::chrono::milliseconds{100};
    float largest = 0.0f;
    for (std::size_t i = 0; i < own.size(); ++i) {
        largest = std::max(largest, std::abs(own[i] - block_inverse[i]));
    }
    const double seconds = std::chrono::duration<double>(now - start).count();
    // Elements 3, 7 and 11 of an inverse view are its translation, which is the camera's position
    // in world space.
    std::printf("Camera: %.3f s at %.3f %.3f %.3f (inverse of view: %.3f %.3f %.3f, largest "
                "difference %.4f)\n",
                seconds, block_inverse[3], block_inverse[7], block_inverse[11], own[3], own[7],
                own[11], static_cast<double>(largest));
    std::fflush(stdout);
}

} // namespace

CameraDetection::Matrix CameraDetection::OwnInverse(const Matrix& m) {
    const double a = m[0], b = m[1], c = m[2];
    const double d = m[4], e = m[5], f = m[6];
    const double g = m[8], h = m[9], i = m[10];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    if (std::abs(det) < 1e-12) {
        return m;
    }
    // Cofactors, transposed, over the determinant.
    const double r[3][3] = {
        {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
        {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
        {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det},
    };
    const double t[3] = {m[3], m[7], m[11]};
    Matrix inverse{};
    // The inverse translation is -R^-1 t. Sums stay in double and are narrowed only on storing,
    // which limits the rounding error for large world coordinates.
    for (int row = 0; row < 3; ++row) {
        double moved = 0.0;
        for (int column = 0; column < 3; ++column) {
            inverse[row * 4 + column] = static_cast<float>(r[row][column]);
            moved += r[row][column] * t[column];
        }
        inverse[row * 4 + 3] = static_cast<float>(-moved);
    }
    return inverse;
}

// Takes the first block per depth target that passes the tests; later ones are ignored until
// OnGBufferPass clears pass_has_camera. The data must be readable up to index 191, the end of the
// inverse view.
void CameraDetection::OnConstants(const float* data) {
    // A NaN marker fails the equality.
    if (!(data[kMarker] == 3000.0f) || !(data[kRenderWidth] >= 64.0f) ||
        !(data[kRenderHeight] >= 64.0f) ||
        !(std::abs(data[kMarkerReciprocal] * 3000.0f - 1.0f) <= 0.001f) || pass_has_camera) {
        return;
    }
    std::copy_n(data + kView, 12, pass_camera.view.begin());
    std::copy_n(data + kInverseView, 12, pass_camera.inv_view.begin());
    // Copied before a possible replacement below, so the log still compares the block's inverse
    // with the computed one.
    const Matrix block_inverse = pass_camera.inv_view;
    const Matrix own = OwnInverse(pass_camera.view);
    if (OwnInverseChosen()) {
        pass_camera.inv_view = own;
    }
    LogCamera(block_inverse, own);

    pass_camera.proj[0] = data[kProjX] * gbuffer_x_sign;
    // A forced sign replaces the viewport's sign, and the toggle then negates whichever was
    // chosen: "up" with the toggle disabled ends as +1.
    float y_sign = ForcedY() != 0.0f ? ForcedY() : gbuffer_y_sign;
    if (ZovToggle::Disabled(ZovToggle::CameraYFlip)) {
        y_sign = -y_sign;
    }
    pass_camera.proj[1] = y_sign * data[kProjY];
    pass_camera.proj[2] = data[kProjZ];
    pass_camera.proj[3] = data[kProjW];

    static int last_sign = 0;
    // Yields -3, -1, 1 or 3 for the four sign combinations and never 0, so the initial last_sign
    // of 0 makes the first camera print. After that only a change of sign prints.
    const int state = 4 * (data[kProjY] >= 0.0f) + 2 * (gbuffer_y_sign >= 0.0f) - 3;
    if (state != last_sign) {
        last_sign = state;
        std::printf("Camera motion: projection x %.4f y %.4f z %.6f %.6f, G-buffer viewport y %s: "
                    "screen y follows view %s\n",
                    data[kProjX], data[kProjY], data[kProjZ], data[kProjW],
                    gbuffer_y_sign < 0.0f ? "flipped" : "not flipped",
                    pass_camera.proj[1] < 0.0f ? "-y" : "+y");
        std::fflush(stdout);
    }
    // A zero scale would collapse an axis, and VerticalFov divides by proj[1], so such a camera is
    // stored but marked invalid.
    pass_camera.valid = pass_camera.proj[0] != 0.0f && pass_camera.proj[1] != 0.0f;

    const std::array<u32, 2> size{static_cast<u32>(data[kRenderWidth]),
                                  static_cast<u32>(data[kRenderHeight])};
    if (size != render_size) {
        std::printf("Camera motion: scene render size %ux%u\n", size[0], size[1]);
        std::fflush(stdout);
        render_size = size;
    }
    pass_has_camera = true;
    frame_has_camera = true;

    // Passes count from 1 and there are four position slots; a fifth pass still supplies a camera
    // but leaves no position.
    if (frame_gbuffer_passes >= 1 && frame_gbuffer_passes <= 4) {
        // The camera's world position: -R^T t.
        const Matrix& v = pass_camera.view;
        auto& position = pass_positions[frame_gbuffer_passes - 1];
        for (int column = 0; column < 3; ++column) {
            // Uses the transpose in place of the inverse, which holds for a pure rotation. With an
            // identity R and t = (1, 2, 3) the position is (-1, -2, -3).
            position[column] =
                -(v[column] * v[3] + v[4 + column] * v[7] + v[8 + column] * v[11]);
        }
    }
}

void CameraDetection::OnGBufferPass(u32 depth, float x_sign, float y_sign) {
    // Only a change of depth target starts a pass, so consecutive draws to one target count once,
    // while returning to an earlier target after another counts again.
    if (depth != depth_id) {
        depth_id = depth;
        pass_has_camera = false;
        ++frame_gbuffer_passes;
    }
    gbuffer_x_sign = x_sign;
    gbuffer_y_sign = y_sign;
}

// The committed flag matters because a second shift in one frame would copy the current camera
// into previous and make all camera motion vanish.
void CameraDetection::Commit() {
    if (committed || !pass_has_camera) {
        return;
    }
    previous = current;
    current = pass_camera;
    committed = true;
}

void CameraDetection::OnDisplayPass(u32 frame) {
    Commit();
    // Has to precede the resets below, since it tests depth_id, and needs two valid cameras to
    // have a motion to show.
    if (frame != kNoImage && debug_overlay && depth_id != kNoImage && current.valid &&
        previous.valid) {
        Overlay(frame);
    }
    if (frame_gbuffer_passes >= 2) {
        static Clock::time_point next = Clock::now();
        const Clock::time_point now = Clock::now();
        if (now >= next) {
            next = now + std::chrono::seconds{2};
            std::printf("Camera motion: %u G-buffer passes this frame, cameras at",
                        frame_gbuffer_passes);
            for (u32 i = 0; i < std::min(frame_gbuffer_passes, 4u); ++i) {
                std::printf(" (%.2f %.2f %.2f)", pass_positions[i][0], pass_positions[i][1],
                            pass_positions[i][2]);
            }
            std::printf("; the last pass's camera goes with its depth\n");
            std::fflush(stdout);
        }
    }
    // A frame without any camera breaks the history. The next camera then shifts an invalid
    // current into previous, so it takes two frames with cameras until both are valid again.
    if (!frame_has_camera) {
        previous.valid = false;
        current.valid = false;
    }
    frame_has_camera = false;
    pass_has_camera = false;
    committed = false;
    frame_gbuffer_passes = 0;
    depth_id = kNoImage;
}

float CameraDetection::VerticalFov() const {
    // The absolute value drops the flip sign carried by proj[1]. A scale of 1 gives 2 * atan(1),
    // which is 90 degrees, in radians.
    return 2.0f * std::atan(1.0f / std::abs(current.proj[1]));
}

float CameraDetection::Near() const {
    // Solves proj[2] + proj[3] / z = 0 for z, the distance stored as depth 0: with 1 and -0.1 it
    // gives 0.1.
    return -current.proj[3] / current.proj[2];
}

CameraDetection::Rows CameraDetection::Reprojection() const {
    Rows rows{};
    for (u32 row = 0; row < 3; ++row) {
        const float* p = &previous.view[row * 4];
        for (u32 column = 0; column < 4; ++column) {
            rows[row][column] = p[0] * current.inv_view[column] +
                                p[1] * current.inv_view[4 + column] +
                                p[2] * current.inv_view[8 + column];
        }
        // The implied last row (0, 0, 0, 1) of the inverse view contributes the previous
        // translation to the fourth column only.
        rows[row][3] += p[3];
    }
    return rows;
}

CameraDetection::Rows CameraDetection::TaaDepthParameters() const {
    // The third reprojection row alone gives a point's previous view-space z, which the previous
    // projection can turn into a stored depth.
    return {current.proj, previous.proj, Reprojection()[2]};
}

void CameraDetection::PrintState(int frame) const {
    std::printf("Dump camera: frame %d", frame);
    const auto list = [](const char* label, const float* values, std::size_t count) {
        std::printf(" %s", label);
        for (std::size_t i = 0; i < count; ++i) {
            // Nine significant digits are enough to restore a float exactly from the text.
            std::printf(" %.9g", static_cast<double>(values[i]));
        }
    };
    list("view", current.view.data(), 12);
    list("prev_view", previous.view.data(), 12);
    list("proj", current.proj.data(), 4);
    list("prev_proj", previous.proj.data(), 4);
    list("jitter", jitter.data(), 2);
    list("prev_jitter", previous_jitter.data(), 2);
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace Vulkan
