#pragma once

// An upscaler in a fixed-render run (render 16x16, output 32x32 until a test
// changes it) with the game's targets in the texture cache over guest memory:
// an 8-bit colour target, depth buffers and registered display buffers. The
// UI images are read back whole.

#include <vector>

#include "upscaler_fixture.h"

namespace UpscalerTest {

class UiFixture : public Fixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // A colour target, display buffer or depth buffer of the format, in its
    // own slot of guest memory.
    VideoCore::ImageId Guest(u32 slot, u32 width, u32 height,
                              vk::Format format = vk::Format::eR8G8B8A8Unorm);
    VAddr Address(u32 slot) const;

    void ClearColour(VideoCore::ImageId id, float value);
    void ClearDepth(VideoCore::ImageId id, float value);

    // The UI depth image's depth, one float per texel, rows top to bottom.
    std::vector<float> UiDepth();
    std::vector<u8> UiStencil();

    VulkanTest::EnvScope env{{"ZOV_OUTPUT_RES", "32x32"}, {"ZOV_RENDER_RES", "16x16"}};
};

} // namespace UpscalerTest
