// The camera motion pass on lavapipe: its vectors against a reprojection
// through world space written in Python, the dispatch's reach at odd sizes,
// and the merge of an object-motion target.

#include <bit>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_buffer.h"
#include "pass_image.h"
#include "upscaler_fixture.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "zov_settings.h"

namespace {

using Matrix = Vulkan::CameraDetection::Matrix;
using MotionTest::Barrier;
using MotionTest::MakeImage;
using MotionTest::PassImage;
using SpirvTest::HostBuffer;

// One camera pair from the reference script with its expected vectors. depth, motion_x and
// motion_y grow together, one entry for each pixel line, so index i names the same pixel in all
// three: y * width + x, the packing the upload and the readback use.
struct Case {
    std::string name;
    u32 width = 0;
    u32 height = 0;
    std::array<float, 2> jitter{};
    Matrix view{}, inv_view{}, prev_view{}, prev_inv_view{};
    std::array<float, 4> proj{}, prev_proj{};
    std::vector<float> depth, motion_x, motion_y;
};

// Runs the Python script and parses what it prints. The word "case" opens a case with its name,
// size, jitter and six labelled blocks; any other word starts a pixel line of depth, x and y for
// the case opened last.
std::vector<Case> ReferenceCases() {
    FILE* pipe = popen(ZOV_PYTHON " " REPROJECTION_REFERENCE, "r");
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
        text.append(chunk, n);
    }
    // pclose waits for the script and gives its exit status, so a script that fails after printing
    // some cases is still noticed. The check is EXPECT because gtest's fatal asserts need a
    // function returning void.
    EXPECT_EQ(pclose(pipe), 0);
    std::vector<Case> cases;
    std::istringstream in{text};
    std::string word;
    while (in >> word) {
        if (word == "case") {
            Case& c = cases.emplace_back();
            in >> c.name >> c.width >> c.height >> c.jitter[0] >> c.jitter[1];
            // Drops one label, then reads as many floats as the target holds, four for a
            // projection. No label is compared, so the calls below must keep the order in which
            // the script prints the blocks.
            const auto values = [&in](auto& target) {
                std::string label;
                in >> label;
                for (float& value : target) {
                    in >> value;
                }
            };
            values(c.view), values(c.inv_view), values(c.proj);
            values(c.prev_view), values(c.prev_inv_view), values(c.prev_proj);
            continue;
        }
        Case& c = cases.back();
        float x, y;
        in >> x >> y;
        c.depth.push_back(std::stof(word));
        c.motion_x.push_back(x);
        c.motion_y.push_back(y);
    }
    return cases;
}

// A depth (R32 float, read as the red channel) and a motion image filled with
// `sentinel`, both in GENERAL as the pass expects them.
class Pass {
public:
    // Makes both images and records their filling. depth must hold width * height floats, since
    // the copy reads tightly packed texels. The recorded commands use the images and the upload
    // buffer after the constructor returns, so all three are members and the object must stay
    // where it is.
    Pass(UpscalerTest::Parts& parts, const std::vector<float>& depth, u32 width, u32 height,
         float sentinel)
        : parts{parts}, width{width}, height{height},
          depth_image{MakeImage(parts.instance, vk::Format::eR32Sfloat, width, height,
                                vk::ImageUsageFlagBits::eSampled)},
          motion_image{MakeImage(parts.instance, vk::Format::eR16G16Sfloat, width, height,
                                 vk::ImageUsageFlagBits::eStorage)},
          upload{parts.instance, depth.size() * 4, vk::BufferUsageFlagBits::eTransferSrc} {
        std::memcpy(upload.mapped, depth.data(), depth.size() * 4);
        parts.scheduler.Record([this, sentinel](vk::CommandBuffer cmd) {
            Barrier(cmd, *depth_image.image, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eTransferDstOptimal);
            cmd.copyBufferToImage(*upload.buffer, *depth_image.image,
                                  vk::ImageLayout::eTransferDstOptimal,
                                  vk::BufferImageCopy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                      {}, {this->width, this->height, 1}});
            Barrier(cmd, *depth_image.image, vk::ImageLayout::eTransferDstOptimal,
                    vk::ImageLayout::eGeneral);
            Barrier(cmd, *motion_image.image, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eGeneral);
            // A pixel the dispatch misses keeps the sentinel, 99 in these tests, and so fails the
            // comparison instead of passing as zero motion. The image has two channels, so the
            // last two clear values go unused.
            cmd.clearColorImage(*motion_image.image, vk::ImageLayout::eGeneral,
                                vk::ClearColorValue{sentinel, sentinel, 0.0f, 0.0f},
                                vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
            Barrier(cmd, *motion_image.image, vk::ImageLayout::eGeneral,
                    vk::ImageLayout::eGeneral);
        });
    }

    void Run() {
        parts.camera.RecordMotion(*depth_image.view, *motion_image.view, width, height);
    }

    // Two floats per pixel, rows in order.
    std::vector<float> Motion() {
        return MotionTest::ReadMotion(parts.instance, parts.scheduler, *motion_image.image, width,
                                      height);
    }

private:
    UpscalerTest::Parts& parts;
    u32 width;
    u32 height;
    PassImage depth_image;
    PassImage motion_image;
    HostBuffer upload;
};

// Loads a reference case straight into the camera state that RecordMotion works from.
// previous_jitter gets a value of its own so that a pass which did use it would miss the
// reference.
void SetCameras(Vulkan::CameraMotion& camera, const Case& c) {
    camera.previous = {c.prev_view, c.prev_inv_view, c.prev_proj, true};
    camera.current = {c.view, c.inv_view, c.proj, true};
    camera.jitter = c.jitter;
    camera.previous_jitter = {0.5f, -0.5f}; // not read by the pass
    camera.committed = true;
}

class CameraMotionPass : public testing::Test {
protected:
    void SetUp() override {
        UpscalerTest::ResetSettings();
    }
    void TearDown() override {
        object_motion.reset();
        parts.scheduler.Finish();
        EXPECT_EQ(UpscalerTest::ValidationMessages(), "");
        UpscalerTest::ResetSettings();
    }

    // Object motion on, handed to the camera motion as the rasterizer does.
    void EnableObjectMotion() {
        // The settings are in place before the constructor runs, and the assert confirms that it
        // took them up. A fatal assert leaves just this helper, not the test calling it.
        ZovSettings::Get().upscaler = 4;
        ZovSettings::Get().object_motion = true;
        object_motion = std::make_unique<Vulkan::ObjectMotion>(parts.instance, parts.scheduler);
        ASSERT_TRUE(object_motion->enabled);
        parts.camera.object_motion = object_motion.get();
    }

    // One pass at width x height whose object-motion target is cleared to `texel`.
    void DrawObjectMotion(u32 width, u32 height, std::array<float, 4> texel) {
        object_motion->OnFrameStart();
        Vulkan::RenderState state{};
        state.width = static_cast<u16>(width);
        state.height = static_cast<u16>(height);
        object_motion->Attach(state, width, height);
        for (u32 i = 0; i < 4; ++i) {
            // Clear values are carried as raw bits, so 1.0f goes in as 0x3F800000 and a NaN keeps
            // its pattern. This comes after Attach so that nothing Attach sets in the slot can
            // replace it.
            state.color_attachments[7].clear_value[i] = std::bit_cast<u32>(texel[i]);
        }
        // No draw follows: beginning the pass clears the target, and that alone gives every pixel
        // the texel.
        parts.scheduler.BeginRendering(state);
        parts.scheduler.EndRendering();
    }

    // Declared before object_motion, which is built from its instance and scheduler: members are
    // destroyed in reverse order, so the user goes first.
    UpscalerTest::Parts parts;
    std::unique_ptr<Vulkan::ObjectMotion> object_motion;
};

TEST_F(CameraMotionPass, MatchesWorldSpaceReprojection) {
    const std::vector<Case> cases = ReferenceCases();
    // Without this count an empty output would run no comparison and pass.
    ASSERT_EQ(cases.size(), 3u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetCameras(parts.camera, c);
        Pass pass{parts, c.depth, c.width, c.height, 99.0f};
        pass.Run();
        const std::vector<float> motion = pass.Motion();
        for (std::size_t i = 0; i < c.depth.size(); ++i) {
            const float x = c.motion_x[i], y = c.motion_y[i];
            // The tolerance grows with the vector: a component of 50 may be off by 0.11, one of
            // zero by 0.01.
            ASSERT_NEAR(motion[i * 2], x, 0.01f + 2e-3f * std::abs(x)) << "pixel " << i;
            ASSERT_NEAR(motion[i * 2 + 1], y, 0.01f + 2e-3f * std::abs(y)) << "pixel " << i;
            // With both cameras equal, the result must be ten times closer to zero than the
            // reference check asks.
            if (c.name == "identical") {
                ASSERT_NEAR(motion[i * 2], 0.0f, 1e-3f);
                ASSERT_NEAR(motion[i * 2 + 1], 0.0f, 1e-3f);
            }
            // Translation alone leaves the sky where it was; rotation moves it.
            if (c.depth[i] == 1.0f && c.name == "translated") {
                ASSERT_NEAR(motion[i * 2], 0.0f, 1e-3f);
                ASSERT_NEAR(motion[i * 2 + 1], 0.0f, 1e-3f);
            }
            if (c.depth[i] == 1.0f && c.name == "rotated") {
                ASSERT_GT(std::abs(motion[i * 2]), 0.5f);
            }
        }
    }
}

TEST_F(CameraMotionPass, ReachesEveryPixelOfOddSizes) {
    // 1921 wide needs 241 groups of 8 across; 240 would leave the last column.
    for (const auto& [width, height] : {std::pair{1921u, 2u}, std::pair{1u, 1u}}) {
        SCOPED_TRACE(width);
        // No case is loaded, so the fixture's own identical cameras give zero motion and an
        // unreached pixel stands out as 99. The 1x1 size checks that less than one full group
        // still gets dispatched.
        const std::vector<float> depth(std::size_t{width} * height, 0.95f);
        Pass pass{parts, depth, width, height, 99.0f};
        pass.Run();
        const std::vector<float> motion = pass.Motion();
        for (std::size_t i = 0; i < motion.size(); ++i) {
            ASSERT_NEAR(motion[i], 0.0f, 1e-3f) << "value " << i;
        }
    }
}

TEST_F(CameraMotionPass, ObjectMotionReplacesCameraMotionWhereValid) {
    EnableObjectMotion();
    // The fixture's cameras are identical: camera motion is zero everywhere.
    constexpr u32 kWidth = 16, kHeight = 8;
    std::vector<float> depth(kWidth * kHeight, 0.5f);
    // Even indices move to depth 0.6 while odd ones keep 0.5, the object texel's fourth value.
    // Validity is the same across the target, so it is this depth that lets just half of the
    // pixels take the object's motion.
    for (u32 i = 0; i < depth.size(); i += 2) {
        depth[i] = 0.6f; // another surface than the object's
    }
    struct Row {
        const char* what;
        std::array<float, 4> texel;
        u32 pass_width;
        bool object;
    };
    const float nan = std::nanf("");
    const Row rows[] = {
        {"valid texel", {3.0f, -2.0f, 1.0f, 0.5f}, kWidth, true},
        {"validity 0.99 is not valid", {3.0f, -2.0f, 0.99f, 0.5f}, kWidth, false},
        {"NaN motion", {nan, -2.0f, 1.0f, 0.5f}, kWidth, false},
        {"target of another size", {3.0f, -2.0f, 1.0f, 0.5f}, kWidth * 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DrawObjectMotion(row.pass_width, kHeight, row.texel);
        Pass pass{parts, depth, kWidth, kHeight, 99.0f};
        pass.Run();
        const std::vector<float> motion = pass.Motion();
        for (u32 i = 0; i < depth.size(); ++i) {
            const bool object = row.object && depth[i] == 0.5f;
            ASSERT_NEAR(motion[i * 2], object ? 3.0f : 0.0f, 1e-3f) << "pixel " << i;
            ASSERT_NEAR(motion[i * 2 + 1], object ? -2.0f : 0.0f, 1e-3f) << "pixel " << i;
        }
        // The image is offered when the target has the size asked for, so the 32x8 row gets none;
        // the view is there in all four rows, invalid texels included.
        const bool written = row.pass_width == kWidth;
        EXPECT_EQ(static_cast<bool>(parts.camera.ObjectMotionImage(kWidth, kHeight)), written);
        EXPECT_TRUE(parts.camera.ObjectMotionView());
    }
}

TEST_F(CameraMotionPass, WithoutObjectMotionNoTargetIsOffered) {
    EXPECT_FALSE(parts.camera.ObjectMotionView());
    EXPECT_FALSE(parts.camera.ObjectMotionImage(16, 8));
}

} // namespace
