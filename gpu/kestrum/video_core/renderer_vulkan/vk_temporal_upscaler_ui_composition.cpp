// Which draw starts the game's UI and what lies under it: the movie and UI
// quad shaders, the background choice, and the sizes of the scene the UI
// phase reads.

#include <algorithm>

#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace Vulkan {

namespace UiComposition {

bool MovieShader(u64 hash) {
    switch (hash) {
    case 0x09957251:
    case 0x24042a9b:
    case 0x34e8a281:
    case 0x81d336ce:
    case 0xa400228b:
        return true;
    default:
        return false;
    }
}

Background Choose(bool scaled, bool ui_draw, bool scene_ready, bool fsr_active) {
    if (!scaled || !ui_draw) {
        return Background::None;
    }
    return fsr_active && scene_ready ? Background::Temporal : Background::Copy;
}

} // namespace UiComposition

bool TemporalUpscaler::RenderTarget(u32 w, u32 h) const {
    if (scaled_session) {
        // The game rounds its render-size targets up a little.
        return w >= render_width && w < render_width + 8 && h >= render_height &&
               h < render_height + 8;
    }
    return w == 1920 && h == 1080;
}

vk::Extent2D TemporalUpscaler::SceneSize(u32 w, u32 h) const {
    if (!scaled_session) {
        return {render_width, render_height};
    }
    const std::array<u32, 2>& camera = camera_motion.render_size;
    const bool known = camera[0] != 0 && camera[1] != 0;
    return {std::min(w, known ? camera[0] : render_width),
            std::min(h, known ? camera[1] : render_height)};
}

} // namespace Vulkan
