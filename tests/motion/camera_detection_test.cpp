// The camera found in the game's constant blocks: recognition, the own
// inverse, signs and switches, passes and frames. Readers of the environment
// keep their first answer, so those rows run in forked children.

#include <array>
#include <atomic>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "camera_block.h"
#include "child_process.h"
#include "video_core/renderer_vulkan/camera_detection.h"
#include "zov_toggles.h"

// The guest runtime's switch mask, owned here in place of the runtime.
std::atomic<u64> runtime_disabled_optimizations{0};

namespace {

using Vulkan::CameraDetection;
using Matrix = CameraDetection::Matrix;

std::array<float, 216> Block(float angle = 0.3f) {
    return MotionTest::CameraBlock(angle);
}

// Multiplies two 3x4 row-major matrices whose missing fourth row is taken as 0 0 0 1. That row is
// why column 3 starts from a's own translation and the sum needs only three terms.
Matrix Product(const Matrix& a, const Matrix& b) {
    Matrix p{};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column) {
            float sum = column == 3 ? a[row * 4 + 3] : 0.0f;
            for (int k = 0; k < 3; ++k) {
                sum += a[row * 4 + k] * b[k * 4 + column];
            }
            p[row * 4 + column] = sum;
        }
    }
    return p;
}

TEST(CameraDetection, OwnInverseByAdjugate) {
    const Matrix identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const auto block = Block();
    Matrix view;
    std::copy_n(block.begin() + 8, 12, view.begin());
    const struct {
        const char* name;
        Matrix view;
    } invertible[] = {
        {"identity", identity},
        {"turned and moved", view},
        {"scaled and sheared", {2, 0.5f, 0, 4, 0, 3, 0, -1, 0.25f, 0, 0.5f, 7}},
    };
    // The scaled and sheared view is not a rotation, so transposing its 3x3 part would not invert
    // it; only a full inverse brings the product back to the identity.
    for (const auto& row : invertible) {
        const Matrix product = Product(CameraDetection::OwnInverse(row.view), row.view);
        for (int i = 0; i < 12; ++i) {
            EXPECT_NEAR(product[i], identity[i], 1e-5) << row.name << " element " << i;
        }
    }
    // |det| below 1e-12: the matrix itself. 1e-5 cubed is 1e-15.
    const Matrix singular[] = {
        {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0},
        {1e-5f, 0, 0, 1, 0, 1e-5f, 0, 2, 0, 0, 1e-5f, 3},
    };
    // In the first matrix the second row is twice the first, so the determinant is 0. The
    // comparison is exact because the input comes back unchanged.
    for (const Matrix& m : singular) {
        EXPECT_EQ(CameraDetection::OwnInverse(m), m);
    }
    // 1.001e-4 cubed is just above 1e-12: inverted. (The float nearest 1e-4
    // is below it, and its cube below 1e-12.)
    const Matrix small{1.001e-4f, 0, 0, 0, 0, 1.001e-4f, 0, 0, 0, 0, 1.001e-4f, 0};
    EXPECT_NEAR(CameraDetection::OwnInverse(small)[0], 1.0f / 1.001e-4f, 0.01f);
    const Matrix below{1e-4f, 0, 0, 0, 0, 1e-4f, 0, 0, 0, 0, 1e-4f, 0};
    EXPECT_EQ(CameraDetection::OwnInverse(below), below);
}

// Each row sets one element of a block that is otherwise accepted; the first writes the value
// already there and serves as the control. The marker must be exactly 3000: floats near it are
// about 0.00024 apart, and 3000.0002 rounds to the next one above. The NaN rows need checks that a
// false comparison can't slip through.
TEST(CameraDetection, BlockRecognition) {
    const struct {
        const char* name;
        int index;
        float value;
        bool accepted;
    } rows[] = {
        {"1/3000", 1, 1.0f / 3000.0f, true},
        {"0.001", 1, 0.001f, false},
        {"width 64", 4, 64.0f, true},
        {"width 63", 4, 63.0f, false},
        {"height 63", 5, 63.0f, false},
        {"marker 3000.0001", 0, 3000.0002f, false},
        {"NaN marker", 0, NAN, false},
        {"NaN width", 4, NAN, false},
    };
    testing::internal::CaptureStdout();
    for (const auto& row : rows) {
        // Every row needs a new detector, since one that already has a camera for its pass ignores
        // further blocks.
        CameraDetection camera;
        auto block = Block();
        block[row.index] = row.value;
        camera.OnConstants(block.data());
        EXPECT_EQ(camera.pass_has_camera, row.accepted) << row.name;
        EXPECT_EQ(camera.pass_camera.valid, row.accepted) << row.name;
    }
    testing::internal::GetCapturedStdout();
}

// A new depth id begins a pass, and the pass takes the first block it is given. OnDisplayPass ends
// the frame: the last pass's camera becomes current, unless Commit has already fixed one, and the
// camera of the frame before becomes previous.
TEST(CameraDetection, PassesAndFrames) {
    CameraDetection camera;
    testing::internal::CaptureStdout();
    // First pass: two blocks, only the first is taken.
    camera.OnGBufferPass(7, 1.0f, 1.0f);
    const auto first = Block(0.1f);
    camera.OnConstants(first.data());
    camera.OnConstants(Block(0.2f).data());
    // The view starts at element 8 of the block, which holds the cosine of the angle, so this
    // value tells which block was taken.
    EXPECT_FLOAT_EQ(camera.pass_camera.view[0], std::cos(0.1f));
    // The same depth again is the same pass.
    camera.OnGBufferPass(7, 1.0f, 1.0f);
    camera.OnConstants(Block(0.2f).data());
    EXPECT_FLOAT_EQ(camera.pass_camera.view[0], std::cos(0.1f));
    // A second depth starts a pass whose camera replaces it.
    camera.OnGBufferPass(9, 1.0f, 1.0f);
    camera.OnConstants(Block(0.3f).data());
    // Three calls count as two passes because depth 7 came twice.
    EXPECT_EQ(camera.frame_gbuffer_passes, 2u);
    const std::string start = testing::internal::GetCapturedStdout();
    EXPECT_EQ(start,
              "Camera motion: projection x 1.5000 y 2.0000 z 0.000000 0.100000, G-buffer "
              "viewport y not flipped: screen y follows view +y\n"
              "Camera motion: scene render size 1280x720\n");

    testing::internal::CaptureStdout();
    camera.OnDisplayPass(3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Camera motion: 2 G-buffer passes this frame, cameras at (1.00 2.00 3.00) (1.00 "
              "2.00 3.00); the last pass's camera goes with its depth\n");
    EXPECT_FLOAT_EQ(camera.current.view[0], std::cos(0.3f));
    EXPECT_TRUE(camera.current.valid);
    EXPECT_FALSE(camera.previous.valid) << "the frame before had no camera";
    EXPECT_EQ(camera.depth_id, CameraDetection::kNoImage);
    EXPECT_EQ(camera.frame_gbuffer_passes, 0u);

    // Five passes: four positions kept.
    testing::internal::CaptureStdout();
    for (u32 pass = 0; pass < 5; ++pass) {
        camera.OnGBufferPass(20 + pass, 1.0f, 1.0f);
        auto block = Block(0.0f);
        // Only the view is changed; the block's stored inverse still says x = 1. The x of 3
        // expected for the fourth pass therefore comes from the view.
        block[8 + 3] = -static_cast<float>(pass); // camera at x = pass
        camera.OnConstants(block.data());
        if (pass == 0) {
            camera.Commit(); // the motion pass in mid-frame
        }
    }
    EXPECT_EQ(camera.pass_positions[3][0], 3.0f);
    camera.OnDisplayPass(3);
    // Reported at most every two seconds: this frame's report is not due.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The first pass's camera was committed; later ones were dropped.
    EXPECT_EQ(camera.current.view[3], 0.0f);
    EXPECT_TRUE(camera.previous.valid);

    // A frame without a block leaves both cameras invalid; the next frame
    // with one still has no previous camera.
    camera.OnGBufferPass(5, 1.0f, 1.0f);
    camera.OnDisplayPass(3);
    EXPECT_FALSE(camera.current.valid);
    // The frame before did have a camera, yet previous is invalid too: a frame without one
    // discards the pair and doesn't keep the older camera for later.
    EXPECT_FALSE(camera.previous.valid);
    camera.OnGBufferPass(5, 1.0f, 1.0f);
    camera.OnConstants(Block().data());
    camera.OnDisplayPass(3);
    EXPECT_TRUE(camera.current.valid);
    EXPECT_FALSE(camera.previous.valid);
}

TEST(CameraDetection, ReportLinesOnlyOnChange) {
    CameraDetection camera;
    testing::internal::CaptureStdout();
    camera.OnConstants(Block().data());
    // Clearing the flag lets another block be taken without a new depth or a new frame. This block
    // has the same values, so the lines appear only once.
    camera.pass_has_camera = false;
    camera.OnConstants(Block().data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Camera motion: projection x 1.5000 y 2.0000 z 0.000000 0.100000, G-buffer "
              "viewport y not flipped: screen y follows view +y\n"
              "Camera motion: scene render size 1280x720\n");
    testing::internal::CaptureStdout();
    camera.pass_has_camera = false;
    camera.gbuffer_y_sign = -1.0f;
    auto block = Block();
    // The report cuts the size and doesn't round it: 721.9 prints as 721.
    block[5] = 721.9f;
    camera.OnConstants(block.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Camera motion: projection x 1.5000 y 2.0000 z 0.000000 0.100000, G-buffer "
              "viewport y flipped: screen y follows view -y\n"
              "Camera motion: scene render size 1280x721\n");
    // One pass report needs two passes.
    testing::internal::CaptureStdout();
    camera.OnGBufferPass(1, 1.0f, 1.0f);
    camera.OnDisplayPass(3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// With "down" the y scale stays 2 although the viewport sign is -1, and with "up" it becomes -2
// although the sign is 1; without either the viewport sign is applied. Bit 62 turns the y sign
// over once more. Bit 60 reverses the choice of the inverse: alone it selects the own one,
// together with "own" the block's.
TEST(CameraDetection, SignsAndInverseSwitches) {
    const struct {
        const char* name;
        const char* camera_y;
        const char* inverse;
        u64 mask;
        float x_sign;
        float y_sign;
        float proj_x;
        float proj_y;
        bool own_inverse;
    } rows[] = {
        {"viewport signs", nullptr, nullptr, 0, -1.0f, -1.0f, -1.5f, -2.0f, false},
        {"down keeps float 57", "down", nullptr, 0, 1.0f, -1.0f, 1.5f, 2.0f, false},
        {"down and bit 62", "down", nullptr, ZovToggle::CameraYFlip, 1.0f, -1.0f, 1.5f, -2.0f,
         false},
        {"up", "up", nullptr, 0, 1.0f, 1.0f, 1.5f, -2.0f, false},
        {"other text", "sideways", nullptr, 0, 1.0f, -1.0f, 1.5f, -2.0f, false},
        {"bit 62 alone", nullptr, nullptr, ZovToggle::CameraYFlip, 1.0f, 1.0f, 1.5f, -2.0f,
         false},
        {"own inverse", nullptr, "own", 0, 1.0f, 1.0f, 1.5f, 2.0f, true},
        {"bit 60 alone", nullptr, "block", ZovToggle::CameraOwnInverse, 1.0f, 1.0f, 1.5f, 2.0f,
         true},
        {"own and bit 60", nullptr, "own", ZovToggle::CameraOwnInverse, 1.0f, 1.0f, 1.5f, 2.0f,
         false},
    };
    for (const auto& row : rows) {
        const std::string result = TestSupport::RunInChild(
            {{"ZOV_CAMERA_Y", row.camera_y}, {"ZOV_CAMERA_INVERSE", row.inverse}}, [&] {
                runtime_disabled_optimizations = row.mask;
                CameraDetection camera;
                camera.OnGBufferPass(1, row.x_sign, row.y_sign);
                auto block = Block();
                // A block inverse that differs from the own one in its translation.
                block[180 + 3] += 1.0f;
                testing::internal::CaptureStdout();
                camera.OnConstants(block.data());
                testing::internal::GetCapturedStdout();
                // The block's inverse now has 2 here and the one worked out from the view has 1,
                // so closeness to 1 tells which was used.
                const bool own = std::abs(camera.pass_camera.inv_view[3] - 1.0f) < 0.01f;
                // The child answers with text such as "-1.500000 -2.000000 block", because the
                // parent process can't see its objects.
                return std::to_string(camera.pass_camera.proj[0]) + " " +
                       std::to_string(camera.pass_camera.proj[1]) + (own ? " own" : " block");
            });
        EXPECT_EQ(result, std::to_string(row.proj_x) + " " + std::to_string(row.proj_y) +
                              (row.own_inverse ? " own" : " block"))
            << row.name;
    }
}

TEST(CameraDetection, DerivedValues) {
    CameraDetection camera;
    camera.current.proj = {1.5f, -1.0f, -0.5f, 0.05f};
    // A y scale of -1 gives 2 * atan(1), or 90 degrees, so its sign doesn't matter. The near plane
    // is 0.05 / 0.5 = 0.1, also by magnitude.
    EXPECT_FLOAT_EQ(camera.VerticalFov(), 2.0f * std::atan(1.0f));
    EXPECT_FLOAT_EQ(camera.Near(), 0.1f);
    // Depth row of the reprojection: previous view's z row over the current inverse.
    camera.previous.view = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -5};
    camera.current.inv_view = {0, 0, 1, 2, 0, 1, 0, 0, -1, 0, 0, 3};
    camera.previous.proj = {1, 1, 0, 0.1f};
    const auto rows = camera.TaaDepthParameters();
    EXPECT_EQ(rows[0], camera.current.proj);
    EXPECT_EQ(rows[1], camera.previous.proj);
    // The previous z row (0, 0, 1, -5) picks the third row of the inverse, (-1, 0, 0, 3), and adds
    // -5 to its last element: 3 - 5 = -2.
    EXPECT_EQ(rows[2], (std::array<float, 4>{-1, 0, 0, -2}));
    testing::internal::CaptureStdout();
    camera.jitter = {0.25f, -0.5f};
    camera.PrintState(4);
    const std::string line = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 matches only at the start of the line. The zeros are
    // current.view, which this test never sets.
    EXPECT_EQ(line.rfind("Dump camera: frame 4 view 0 0 0 0", 0), 0u) << line;
    // Nine significant digits are enough to give back the exact float, hence 0.0500000007 for
    // 0.05.
    EXPECT_NE(line.find(" proj 1.5 -1 -0.5 0.0500000007 prev_proj 1 1 0 0.100000001 jitter 0.25 "
                        "-0.5 prev_jitter 0 0\n"),
              std::string::npos)
        << line;
}

} // namespace
