/*
 * Records the compute dispatch that turns a depth image and two camera states into a motion image,
 * builds its pipeline and decides whether object motion is merged in. The constructor reads two
 * environment variables and builds only the passes they ask for; the Vulkan objects of the other
 * stay null. RecordMotion calls Commit(), asks object_motion for a view, packs the camera state
 * with Constants() and hands the dispatch to the scheduler. ComputePipeline() and Constants() also
 * serve the overlay, which shares this class.
 */
#include "video_core/renderer_vulkan/vk_camera_motion.h"

#include <cstdlib>
#include <cstring>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/host_shaders/camera_motion_comp.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

CameraMotion::CameraMotion(const Instance& instance_, Scheduler& scheduler_,
                           VideoCore::TextureCache& texture_cache_, Runtime& runtime_)
    : instance{instance_}, scheduler{scheduler_}, texture_cache{texture_cache_},
      runtime{runtime_} {
    const char* debug = std::getenv("ZOV_DEBUG_MOTION");
    // Only the first character is compared, so "1" and "10" both turn the overlay on.
    debug_overlay = debug != nullptr && debug[0] == '1';
    const char* upscaler = std::getenv("ZOV_UPSCALER");
    // An unset variable counts as wanting motion; only the exact text "none" turns it off.
    // RecordMotion() binds the pipeline built here, so it may be called only when this is true.
    for_upscaler = upscaler == nullptr || std::strcmp(upscaler, "none") != 0;
    if (for_upscaler) {
        CreateMotionPass();
    }
    if (debug_overlay) {
        CreateOverlay();
    }
}

void CameraMotion::CreateMotionPass() {
    const vk::Device device = instance.GetDevice();
    using Type = vk::DescriptorType;
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, Type::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, Type::eStorageImage, 1, vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{2, Type::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
    };
    // A push descriptor layout: RecordMotion() writes the descriptors straight into the command
    // buffer, so there is no pool or set to keep alive.
    motion_desc_layout = Check<"create camera motion set layout">(
        device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}));
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, sizeof(PushConstants)};
    const vk::DescriptorSetLayout set_layout = *motion_desc_layout;
    motion_pipeline_layout = Check<"create camera motion pipeline layout">(
        device.createPipelineLayoutUnique({{}, set_layout, push}));
    motion_pipeline = ComputePipeline(CAMERA_MOTION_COMP, *motion_pipeline_layout, "camera motion");
}

vk::UniquePipeline CameraMotion::ComputePipeline(std::span<const u32> code,
                                                 vk::PipelineLayout layout,
                                                 const char* name) const {
    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module = CompileSPV(code, device);
    const vk::ComputePipelineCreateInfo pipeline_ci{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, layout};
    auto [result, pipeline] = device.createComputePipelineUnique({}, pipeline_ci);
    // The module is needed only while the pipeline is created. Destroying it before the check
    // frees it on failure too.
    device.destroyShaderModule(module);
    Check<"create camera motion pipeline">(result);
    SetObjectName(device, *pipeline, std::string_view{name});
    // A structured binding is not moved implicitly on return, and the unique handle cannot be
    // copied, so the move must be spelled out.
    return std::move(pipeline);
}

CameraMotion::~CameraMotion() {
    // Recorded passes may still use the pipelines and the overlay's buffers;
    // members then go in reverse: overlay buffers, overlay objects, motion pass.
    scheduler.Finish();
}

// The block is filled by position, so this order must follow the struct's fields. Swapping
// neighbours of one type, such as the two projections or the two jitters, would still compile.
PushConstants CameraMotion::Constants(u32 width, u32 height, u32 mode) const {
    return PushConstants{Reprojection(),
                         current.proj,
                         previous.proj,
                         {static_cast<float>(width), static_cast<float>(height)},
                         jitter,
                         previous_jitter,
                         mode};
}

void CameraMotion::RecordMotion(vk::ImageView depth, vk::ImageView motion, u32 width,
                                u32 height) {
    Commit();
    // Binding 2 needs a view even when there is no object motion, so depth fills it and mode 0
    // tells the shader not to merge.
    vk::ImageView object_view = depth;
    u32 mode = 0;
    if (object_motion != nullptr && object_motion->enabled) {
        bool valid = false;
        object_view = object_motion->PrepareRead(width, height, valid);
        mode = valid ? 1 : 0;
    }
    const PushConstants constants = Constants(width, height, mode);
    scheduler.RecordCrumb(
        Breadcrumbs::Crumb{Breadcrumbs::Kind::Dispatch, "camera motion"},
        [pipeline = *motion_pipeline, layout = *motion_pipeline_layout, depth, motion,
         object_view, constants, width, height](vk::CommandBuffer cmd) {
            using Type = vk::DescriptorType;
            const vk::DescriptorImageInfo depth_info{{}, depth, vk::ImageLayout::eGeneral};
            const vk::DescriptorImageInfo motion_info{{}, motion, vk::ImageLayout::eGeneral};
            const vk::DescriptorImageInfo object_info{{}, object_view, vk::ImageLayout::eGeneral};
            // These entries point at the local infos above, which is enough because the push call
            // below reads them before it returns.
            const std::array writes{
                vk::WriteDescriptorSet{{}, 0, 0, 1, Type::eSampledImage, &depth_info},
                vk::WriteDescriptorSet{{}, 1, 0, 1, Type::eStorageImage, &motion_info},
                vk::WriteDescriptorSet{{}, 2, 0, 1, Type::eSampledImage, &object_info},
            };
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
            cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants),
                              &constants);
            // Rounds up to whole groups of 8 so the edge pixels are covered: a height of 1080
            // gives 135 groups, 1081 gives 136.
            cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
        });
}

vk::ImageView CameraMotion::ObjectMotionView() const {
    if (object_motion == nullptr || !object_motion->enabled ||
        object_motion->read_target == nullptr) {
        return {};
    }
    return *object_motion->read_target->view;
}

vk::Image CameraMotion::ObjectMotionImage(u32 width, u32 height) const {
    if (object_motion == nullptr || !object_motion->enabled) {
        return {};
    }
    for (const ObjectMotion::Target& target : object_motion->targets) {
        if (target.Occupied() && target.width == width && target.height == height) {
            // The first occupied target of this size decides: if it is not yet written the result
            // is null, and later targets are not tried.
            return target.written ? *target.image : vk::Image{};
        }
    }
    return {};
}

} // namespace Vulkan
