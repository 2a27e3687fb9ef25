#pragma once

// The FSR 4 front end behind the upscaler choices "fsr4" and "fsr411". The
// v07 path loads the INT8 model's files, creates the v07 backend and provider
// and dispatches one upscale per frame; the FSR 4.1.1 path converts the frame
// for the replayer and bounds its frames in flight. It keeps a problem text
// and a fatal flag; the upscaler falls back to FSR 3.1 after a fatal failure.
//
// Called only from the thread that records the upscaler's work.

#include <memory>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

class Fsr4Upscaler {
public:
    struct Image {
        vk::Image image;
        vk::ImageView view;
        u32 width = 0;
        u32 height = 0;
        vk::Format format = vk::Format::eUndefined;
    };

    struct Frame {
        vk::CommandBuffer cmdbuf;
        Image color;
        Image depth;
        Image motion;
        Image output; // its size is the upscale size
        u32 render_width = 0;
        u32 render_height = 0;
        int preset = 0;
        float jitter[2] = {};
        float frame_ms = 0.0f;
        float near_plane = 0.0f;
        float far_plane = 0.0f;
        float vertical_fov = 0.0f;
        float sharpness = 0.0f;
        bool sharpen = false;
        bool reset = false;
        bool auto_exposure = false;
    };

    // What the device offers, from the instance's FSR 4 getters.
    struct Capabilities {
        bool int8_model = false;     // INT8 dot products and compute derivatives
        bool replay = false;         // and mixed float dot products
        bool replay_matrices = false; // cooperative matrices for the FP8-emulated passes
        bool replay_fp8 = false;     // and 8-bit floats
    };

    Fsr4Upscaler(const Instance& instance, Scheduler& scheduler);
    Fsr4Upscaler(const Instance& instance, Scheduler& scheduler, const Capabilities& capabilities);
    ~Fsr4Upscaler();
    Fsr4Upscaler(const Fsr4Upscaler&) = delete;
    Fsr4Upscaler& operator=(const Fsr4Upscaler&) = delete;

    // Records one upscale into frame.cmdbuf. False: nothing usable was
    // recorded; Problem() tells why and Fatal() whether it can ever work.
    bool Record(const Frame& frame);
    const char* Problem() const;
    bool Fatal() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
