#pragma once

// The FSR 4.1.1 replayer: a fixed chain of 29 compute passes whose shaders and
// initializer data are files on disk. It reflects each shader's descriptor
// interface itself, owns its history, scratch and constant resources and binds
// every resource by the name the shader gives it, through push descriptors.
// It talks to Vulkan directly and uses nothing else of the program.
//
// Called only from the thread that records the upscaler's work. The caller
// keeps at most eight recorded frames in flight (the uniform ring and the
// timing slots have eight entries) and lets the GPU finish earlier work before
// a rebuild (NeedsBuild) or destruction.

#include <memory>
#include <string>

#include <vulkan/vulkan.h>

namespace Fsr411 {

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct Features {
    bool fp8_matrices = false;
    bool fp16_matrices = false;
};

// One frame's input. The four images must be usable in GENERAL by compute
// shaders when the recorded work runs; no barrier is recorded for them.
struct Frame {
    VkCommandBuffer cmdbuf = VK_NULL_HANDLE;
    Image color;
    Image depth;
    Image motion;
    Image output;
    uint32_t render_width = 0;
    uint32_t render_height = 0;
    bool ultra_performance = false;
    float jitter[2] = {};
    float motion_scale[2] = {};
    float pre_exposure = 1.0f;
    float sharpness = 0.0f;
    bool sharpen = false;
    bool reset = false;
    bool auto_exposure = false;
};

class Upscaler {
public:
    Upscaler(VkPhysicalDevice physical, VkDevice device, std::string dir, Features features);
    ~Upscaler();
    Upscaler(const Upscaler&) = delete;
    Upscaler& operator=(const Upscaler&) = delete;

    // Records one upscale into frame.cmdbuf, building the pass set first when
    // needed. False: Error() tells why and no result was produced.
    bool Record(const Frame& frame);
    // True when Record(frame) would destroy the built set and build another:
    // the caller lets the GPU finish the frames in flight first.
    bool NeedsBuild(const Frame& frame) const;
    const std::string& Error() const;
    // "<variant> <set> output <w>x<h>".
    std::string Describe() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Fsr411
