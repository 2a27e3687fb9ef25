#pragma once

// Camera motion vectors: one compute pass over the render-size depth that
// reprojects each pixel with the current and previous cameras found by
// CameraDetection, and takes the object-motion target's motion where it is
// valid for the same surface; and, for diagnosis, an overlay that paints the
// reprojection into the display image. Owns both passes' Vulkan objects; the
// motion image belongs to the temporal upscaler, which calls the pass. Runs
// on the thread that records draws.

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "video_core/renderer_vulkan/camera_detection.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
class Buffer;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;
class ObjectMotion;

// The push block of the motion pass and of the overlay: `Constants` in both shaders.
struct PushConstants {
    std::array<std::array<float, 4>, 3> reproject;
    std::array<float, 4> proj;
    std::array<float, 4> prev_proj;
    std::array<float, 2> size;
    std::array<float, 2> jitter;
    std::array<float, 2> previous_jitter;
    u32 mode; // motion pass: 1 merges object motion
};
static_assert(sizeof(PushConstants) == 108);
static_assert(offsetof(PushConstants, proj) == 48);
static_assert(offsetof(PushConstants, prev_proj) == 64);
static_assert(offsetof(PushConstants, size) == 80);
static_assert(offsetof(PushConstants, jitter) == 88);
static_assert(offsetof(PushConstants, previous_jitter) == 96);
static_assert(offsetof(PushConstants, mode) == 104);

class CameraMotion : public CameraDetection {
public:
    CameraMotion(const Instance& instance, Scheduler& scheduler,
                 VideoCore::TextureCache& texture_cache, Runtime& runtime);
    ~CameraMotion() override;

    CameraMotion(const CameraMotion&) = delete;
    CameraMotion& operator=(const CameraMotion&) = delete;

    // The caller has moved depth to GENERAL for shader reads and motion to
    // GENERAL for compute writes, and orders later reads of motion itself.
    void RecordMotion(vk::ImageView depth, vk::ImageView motion, u32 width, u32 height);
    // The push block for a pass of width x height.
    PushConstants Constants(u32 width, u32 height, u32 mode) const;

    // The object-motion target last prepared for reading, or null.
    vk::ImageView ObjectMotionView() const;
    // The object-motion image of exactly width x height written this frame, or null.
    vk::Image ObjectMotionImage(u32 width, u32 height) const;

    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::TextureCache& texture_cache;
    Runtime& runtime;
    vk::UniqueDescriptorSetLayout motion_desc_layout;
    vk::UniquePipelineLayout motion_pipeline_layout;
    vk::UniquePipeline motion_pipeline;
    // Set by the rasterizer right after construction; null without object motion.
    ObjectMotion* object_motion = nullptr;
    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline overlay_pipeline;
    // This and the last overlay frame's colours, one packed word per pixel.
    std::array<std::unique_ptr<VideoCore::Buffer>, 2> frames;
    u32 frame_index = 0;

protected:
    void Overlay(u32 frame) override;

private:
    void CreateMotionPass();
    void CreateOverlay();
    vk::UniquePipeline ComputePipeline(std::span<const u32> code, vk::PipelineLayout layout,
                                       const char* name) const;
};

} // namespace Vulkan
