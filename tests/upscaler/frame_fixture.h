#pragma once

// A game frame as the rasterizer drives the upscaler, for tests of the frame
// paths. The game's images live in the texture cache over guest memory: an
// RGBA16F scene colour with storage usage, a D32S8 depth buffer, an RGBA8
// UNORM LDR target and a registered display buffer. Each frame calls the
// hooks in the rasterizer's order: the display pass and the frame start; a
// G-buffer pass with the camera block, drawing the known scene's depth; the
// scene colour pass; a blended draw and the composite; the trigger shader's
// dispatch; a post-processing pass into the LDR target. The scene is drawn
// into the scene targets' proxies where the rasterizer would draw there, else
// into the guest images. The camera moves along x from frame to frame.
//
// The known scene: a background and, over the rectangle [w/4, w/2) x
// [h/4, h/2), a nearer quad of another colour; the blended draw then covers
// [w/2, 3w/4) x [h/2, 3h/4) with a third colour.

#include <array>

#include "pass_images.h"
#include "upscaler_fixture.h"

namespace UpscalerTest {

struct FrameImages {
    u32 width = 1920;
    u32 height = 1080;
    // Mip levels of the scene colour: more than one makes it ineligible for proxies.
    u32 color_levels = 1;
};

class FrameFixture : public Fixture {
protected:
    static constexpr std::array<float, 4> kBackground{0.25f, 0.5f, 0.75f, 1.0f};
    static constexpr std::array<float, 4> kQuad{2.0f, 1.0f, 0.5f, 0.5f};
    static constexpr std::array<float, 4> kBlended{0.1f, 0.1f, 3.0f, 0.75f};
    static constexpr float kBackgroundDepth = 0.8f;
    static constexpr float kQuadDepth = 0.4f;
    // The camera's step along x per frame.
    static constexpr float kStep = 0.05f;

    void TearDown() override;

    // Makes the game's images; the upscaler is built before with Build().
    void MakeImages(const FrameImages& images = {});

    // The scene colour of width x height as the known scene's draws leave it.
    static Texels KnownScene(u32 width, u32 height);

    // One more colour image of the game, in guest memory of its own (up to four).
    VideoCore::ImageId AddImage(vk::Format format, u32 bits, u32 width, u32 height);

    // The 864-byte camera block of frame n at the render size.
    static std::array<float, 216> CameraBlock(u32 frame, u32 render_width, u32 render_height);

    // One whole frame; without the trigger when asked.
    void Frame(bool trigger = true);
    // Its steps, in order.
    void DisplayPass();
    void GBufferPass();
    void ScenePass();
    void BlendedDrawAndComposite();
    void Trigger();
    void PostProcess();
    // The post-processing pass of a frame with a UI: the known scene, clamped
    // to 0..1, drawn into the LDR target.
    void LdrPass();

    // The guest image brought up to date from its proxies, read back.
    Texels ReadGuest(VideoCore::ImageId id);

    VideoCore::ImageId scene = VideoCore::kInvalidImageId;
    VideoCore::ImageId depth = VideoCore::kInvalidImageId;
    VideoCore::ImageId ldr = VideoCore::kInvalidImageId;
    VideoCore::ImageId display = VideoCore::kInvalidImageId;
    VAddr display_address = 0;
    u32 frame_number = 0;
    u32 added_images = 0;

private:
    // Draws the known scene into one attachment, or the blended draw over it.
    void Draw(VideoCore::ImageId id, bool is_depth, bool blended = false);
    vk::UniqueImageView GuestAttachmentView(const VideoCore::Image& image);
};

} // namespace UpscalerTest
