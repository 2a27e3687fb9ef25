// Our temporal upscaler through the portable layer on lavapipe: one dispatch
// 960x540 -> 1920x1080 with sharpening, submitted and waited for, beside a
// LINEAR vkCmdBlitImage of the same sizes, in the same run. Run under an X
// server.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench_report.h"
#include "bench_window.h"
#include "ffx_vk_portable.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

// Compares the GPU round trip of an upscaling dispatch with that of a scaled blit into the same
// output image. main creates the Vulkan instance and passes its handles on; a helper class then
// makes the images and records, submits and waits for one command buffer at a time. The measuring
// function sets up the upscaler context, runs dispatch and blit in turn on each pass, and prints
// the medians and their ratio. The instance must outlive the helper, and the context is destroyed
// while its images still exist.
constexpr std::uint32_t kRenderWidth = 960;
constexpr std::uint32_t kRenderHeight = 540;
constexpr std::uint32_t kOutputWidth = 1920;
constexpr std::uint32_t kOutputHeight = 1080;
// A blit takes a few milliseconds: on a loaded machine the median of twelve
// still moved the ratio by a quarter between runs, thirty-six by half that.
constexpr int kRuns = 36;


// Plain copies of handles that the Vulkan::Instance owns; nothing here is released through this
// struct.
struct Device {
    VkDevice device;
    VkPhysicalDevice physical;
    VkQueue queue;
    std::uint32_t family;
    PFN_vkGetDeviceProcAddr get_proc;
};

// The cast is unchecked, so T has to be the function pointer type that belongs to name.
// vkGetDeviceProcAddr finds device-level commands only, so instance-level ones cannot be loaded
// this way.
template <typename T>
T Load(const Device& d, const char* name) {
    return reinterpret_cast<T>(d.get_proc(d.device, name));
}

// One image in GENERAL with device-local memory.
struct Image {
    // Both handles are owned by the Bench that made them. The struct has no destructor, so copies
    // of it can be passed around and dropped freely.
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkFormat format;
    std::uint32_t width, height;
    VkImageUsageFlags usage;

    // Describes the image to the portable layer in the given resource state. The aspect follows
    // from the format: D32_SFLOAT gives depth, and the other formats made here give color. Make
    // also calls this with state 0, just to get the aspect for its barrier.
    FfxVkPortableImage Record(std::uint32_t state) const {
        const VkImageAspectFlags aspect =
            format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
        return {sizeof(FfxVkPortableImage), image, format, {width, height}, 1, 1, usage, aspect,
                state};
    }
};

// Owns one command pool, one command buffer and the images it makes. The single command buffer can
// be reused because Run does not return before the queue is idle, so calls to Run must not be
// nested or made from several threads.
class Bench {
public:
    explicit Bench(const Device& d) : d{d} {
        create_image = Load<PFN_vkCreateImage>(d, "vkCreateImage");
        get_requirements = Load<PFN_vkGetImageMemoryRequirements>(d, "vkGetImageMemoryRequirements");
        allocate = Load<PFN_vkAllocateMemory>(d, "vkAllocateMemory");
        bind = Load<PFN_vkBindImageMemory>(d, "vkBindImageMemory");
        create_pool = Load<PFN_vkCreateCommandPool>(d, "vkCreateCommandPool");
        allocate_buffers = Load<PFN_vkAllocateCommandBuffers>(d, "vkAllocateCommandBuffers");
        reset_pool = Load<PFN_vkResetCommandPool>(d, "vkResetCommandPool");
        begin = Load<PFN_vkBeginCommandBuffer>(d, "vkBeginCommandBuffer");
        end = Load<PFN_vkEndCommandBuffer>(d, "vkEndCommandBuffer");
        submit = Load<PFN_vkQueueSubmit>(d, "vkQueueSubmit");
        wait = Load<PFN_vkQueueWaitIdle>(d, "vkQueueWaitIdle");
        barrier = Load<PFN_vkCmdPipelineBarrier>(d, "vkCmdPipelineBarrier");
        blit = Load<PFN_vkCmdBlitImage>(d, "vkCmdBlitImage");
        destroy_image = Load<PFN_vkDestroyImage>(d, "vkDestroyImage");
        free_memory = Load<PFN_vkFreeMemory>(d, "vkFreeMemory");
        destroy_pool = Load<PFN_vkDestroyCommandPool>(d, "vkDestroyCommandPool");
        // The pool is created without the flag for resetting single command buffers, which is why
        // Run resets the whole pool before it records again.
        const VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                                VK_COMMAND_POOL_CREATE_TRANSIENT_BIT, d.family};
        create_pool(d.device, &pool_info, nullptr, &pool);
        const VkCommandBufferAllocateInfo allocate_info{
            VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
            VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        allocate_buffers(d.device, &allocate_info, &cmd);
    }

    // No wait is needed here, since each Run has already left the queue idle. Each image is
    // destroyed before the memory bound to it is freed, and destroying the pool also frees cmd.
    ~Bench() {
        for (const Image& image : made) {
            destroy_image(d.device, image.image, nullptr);
            free_memory(d.device, image.memory, nullptr);
        }
        destroy_pool(d.device, pool, nullptr);
    }

    // Creates an image with one mip level and one layer, binds dedicated memory to it and moves it
    // to GENERAL, the layout that Blit names for both of its images. The move is submitted through
    // Run, so it is finished when this returns.
    Image Make(VkFormat format, std::uint32_t w, std::uint32_t h, VkImageUsageFlags usage) {
        Image image{VK_NULL_HANDLE, VK_NULL_HANDLE, format, w, h, usage};
        const VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                     nullptr,
                                     0,
                                     VK_IMAGE_TYPE_2D,
                                     format,
                                     {w, h, 1},
                                     1,
                                     1,
                                     VK_SAMPLE_COUNT_1_BIT,
                                     VK_IMAGE_TILING_OPTIMAL,
                                     usage,
                                     VK_SHARING_MODE_EXCLUSIVE,
                                     0,
                                     nullptr,
                                     VK_IMAGE_LAYOUT_UNDEFINED};
        create_image(d.device, &info, nullptr, &image.image);
        VkMemoryRequirements requirements{};
        get_requirements(d.device, image.image, &requirements);
        VkPhysicalDeviceMemoryProperties properties{};
        // This is called directly rather than loaded like the others because it is an
        // instance-level command, which vkGetDeviceProcAddr does not return.
        vkGetPhysicalDeviceMemoryProperties(d.physical, &properties);
        std::uint32_t type = 0;
        // Takes the first memory type that the image allows and that is device-local. With
        // memoryTypeBits 0b110 and only type 2 device-local, type 0 fails the first test, type 1
        // the second, and type becomes 2. The loop has no bound of its own: it relies on Vulkan's
        // guarantee that the mask contains a device-local type.
        while ((requirements.memoryTypeBits & (1u << type)) == 0 ||
               (properties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) == 0) {
            ++type;
        }
        const VkMemoryAllocateInfo allocate_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                                 requirements.size, type};
        allocate(d.device, &allocate_info, nullptr, &image.memory);
        bind(d.device, image.image, image.memory, 0);
        // Starting from UNDEFINED allows the old contents to be discarded, which suits a new
        // image. Nothing has used the image yet, so the source access is 0 and the source stage is
        // the top of the pipe.
        Run([&](VkCommandBuffer c) {
            const VkImageMemoryBarrier to_general{
                VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER, nullptr, 0,
                VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_GENERAL, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                image.image,
                {image.Record(0).aspect, 0, 1, 0, 1}};
            barrier(c, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                    nullptr, 0, nullptr, 1, &to_general);
        });
        // From here on the destructor releases the image; the caller gets a copy of the handles
        // and must not destroy them.
        made.push_back(image);
        return image;
    }

    // Records, submits and waits for completion; returns the seconds taken.
    double Run(const std::function<void(VkCommandBuffer)>& record) {
        // The clock covers the pool reset, recording on the CPU, submission and the wait, so the
        // result is a full round trip and not GPU time alone.
        const auto start = std::chrono::steady_clock::now();
        // Resetting is allowed only when no command buffer of the pool is pending, which the queue
        // wait at the end of the previous Run ensures.
        reset_pool(d.device, pool, 0);
        const VkCommandBufferBeginInfo begin_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                                  nullptr,
                                                  VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
                                                  nullptr};
        begin(cmd, &begin_info);
        record(cmd);
        end(cmd);
        const VkSubmitInfo submit_info{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr,
                                       1, &cmd, 0, nullptr};
        // No fence is passed because the wait that follows covers everything submitted to the
        // queue.
        submit(d.queue, 1, &submit_info, VK_NULL_HANDLE);
        wait(d.queue);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    void Blit(VkCommandBuffer c, const Image& from, const Image& to) {
        // Makes earlier writes visible to the transfer, among them those the upscaler made to the
        // output in a previous submission. Waiting for the queue to go idle does not replace this
        // memory dependency.
        const VkMemoryBarrier before{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                                     VK_ACCESS_MEMORY_WRITE_BIT,
                                     VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT};
        barrier(c, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &before,
                0, nullptr, 0, nullptr);
        // The scaling comes from the two extents: the source corner at 960x540 maps to the
        // destination corner at 1920x1080, so both axes are doubled.
        const VkImageBlit region{{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                 {{0, 0, 0},
                                  {static_cast<std::int32_t>(from.width),
                                   static_cast<std::int32_t>(from.height), 1}},
                                 {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                 {{0, 0, 0},
                                  {static_cast<std::int32_t>(to.width),
                                   static_cast<std::int32_t>(to.height), 1}}};
        blit(c, from.image, VK_IMAGE_LAYOUT_GENERAL, to.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region,
             VK_FILTER_LINEAR);
        // Makes the blit's result visible to whatever comes next on the queue, such as the next
        // dispatch that writes the same output.
        const VkMemoryBarrier after{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                                    VK_ACCESS_TRANSFER_WRITE_BIT,
                                    VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
        barrier(c, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &after, 0,
                nullptr, 0, nullptr);
    }

private:
    // Held by reference, so the Device has to outlive the Bench; main keeps it on its stack for
    // the whole measurement.
    const Device& d;
    PFN_vkCreateImage create_image;
    PFN_vkGetImageMemoryRequirements get_requirements;
    PFN_vkAllocateMemory allocate;
    PFN_vkBindImageMemory bind;
    PFN_vkCreateCommandPool create_pool;
    PFN_vkAllocateCommandBuffers allocate_buffers;
    PFN_vkResetCommandPool reset_pool;
    PFN_vkBeginCommandBuffer begin;
    PFN_vkEndCommandBuffer end;
    PFN_vkQueueSubmit submit;
    PFN_vkQueueWaitIdle wait;
    PFN_vkCmdPipelineBarrier barrier;
    PFN_vkCmdBlitImage blit;
    PFN_vkDestroyImage destroy_image;
    PFN_vkFreeMemory free_memory;
    PFN_vkDestroyCommandPool destroy_pool;
    std::vector<Image> made;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
};

// Runs both and prints the result; the instance outlives everything made here.
int Measure(Vulkan::Instance& instance, const Device& d) {
    // Declared first so that it is destroyed last: the early return and the normal end both
    // release the images after all other work is done.
    Bench bench{d};
    // TRANSFER_SRC is there for color, which is also the source of the blit. The output needs
    // STORAGE for the upscaler and TRANSFER_DST for the blit.
    constexpr VkImageUsageFlags kInput = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    const Image color = bench.Make(VK_FORMAT_R16G16B16A16_SFLOAT, kRenderWidth, kRenderHeight, kInput);
    const Image depth = bench.Make(VK_FORMAT_D32_SFLOAT, kRenderWidth, kRenderHeight, kInput);
    const Image motion = bench.Make(VK_FORMAT_R16G16_SFLOAT, kRenderWidth, kRenderHeight, kInput);
    const Image output =
        bench.Make(VK_FORMAT_R16G16B16A16_SFLOAT, kOutputWidth, kOutputHeight,
                   VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);

    FfxVkPortableDeviceInfo device{};
    device.structSize = sizeof(device);
    device.instance = instance.GetInstance();
    device.physicalDevice = d.physical;
    device.device = d.device;
    device.getDeviceProcAddr = vkGetDeviceProcAddr;
    device.queue = d.queue;
    device.queueFamilyIndex = d.family;
    // These two features are stated here, not queried, so they have to agree with what the
    // Vulkan::Instance enabled on its device.
    device.synchronization2Enabled = VK_TRUE;
    device.shaderStorageImageWriteWithoutFormatEnabled = VK_TRUE;
    const FfxVkPortableUpscaleCreateInfo create{sizeof(create),
                                                FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT,
                                                {kRenderWidth, kRenderHeight},
                                                {kOutputWidth, kOutputHeight}};
    FfxVkPortableUpscaleContext* context = nullptr;
    if (ffxVkPortableUpscaleContextCreate(&device, &create, &context) != FFX_VK_PORTABLE_OK) {
        std::printf("FSR 3.1 substitute: context creation failed\n");
        return 1;
    }
    FfxVkPortableUpscaleDispatchInfo info{};
    info.structSize = sizeof(info);
    info.color = color.Record(FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ);
    info.depth = depth.Record(FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ);
    info.motionVectors = motion.Record(FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ);
    // These three images are not supplied: only the size of the struct is filled in, and the image
    // handle stays null from the initialization of info.
    info.exposure.structSize = sizeof(FfxVkPortableImage);
    info.reactiveMask.structSize = sizeof(FfxVkPortableImage);
    info.transparencyAndCompositionMask.structSize = sizeof(FfxVkPortableImage);
    info.output = output.Record(FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
    info.motionVectorScale = {1.0f, 1.0f};
    info.renderSize = {kRenderWidth, kRenderHeight};
    info.outputSize = {kOutputWidth, kOutputHeight};
    info.frameTimeMilliseconds = 16.7f;
    info.preExposure = 1.0f;
    info.cameraNear = 0.1f;
    info.cameraFar = 3000.0f;
    info.cameraVerticalFovRadians = 1.0f;
    info.viewSpaceToMeters = 1.0f;
    info.sharpness = 0.8f;
    info.enableSharpening = VK_TRUE;

    std::vector<double> upscale;
    std::vector<double> blit;
    // Makes 38 passes and keeps the last 36. Dispatch and blit alternate within a pass, so a
    // change in machine load tends to reach both.
    for (int i = 0; i < kRuns + 2; ++i) {
        // The horizontal offset cycles through -0.375, -0.125, 0.125 and 0.375 while the vertical
        // one stays at 0.125, so consecutive dispatches see a changing jitter as in a running
        // game.
        info.jitterOffset = {0.25f * static_cast<float>(i % 4) - 0.375f, 0.125f};
        // Only the first pass asks for a reset; the measured ones continue the sequence, as
        // ordinary frames do.
        info.reset = i == 0;
        const double seconds = bench.Run([&](VkCommandBuffer c) {
            // The command buffer is filled in here because Run hands it over only once recording
            // has begun.
            info.commandBuffer = c;
            ffxVkPortableUpscaleContextRecordDispatch(context, &info);
        });
        const double blit_seconds = bench.Run([&](VkCommandBuffer c) { bench.Blit(c, color, output); });
        if (i >= 2) { // the first runs compile and warm up
            upscale.push_back(seconds);
            blit.push_back(blit_seconds);
        }
    }
    // The last Run has waited for the queue, so no submitted work still uses the context, and the
    // images it was given are still alive.
    ffxVkPortableUpscaleContextDestroy(context);
    const double ours = BenchReport::Median(upscale);
    const double linear = BenchReport::Median(blit);
    std::printf("dispatch 960x540 -> 1920x1080 with sharpening %.2f ms, LINEAR blit %.2f ms "
                "(medians of %d)\n",
                ours * 1e3, linear * 1e3, kRuns);
    // This is a ratio of times, so lower is better: 12 ms for the dispatch against 2 ms for the
    // blit prints 6.00.
    std::printf("FSR 3.1 substitute ratio %.2f (goal at most 8)\n", ours / linear);
    return 0;
}

} // namespace

int main() {
    // Declared before the Device so that the handles copied from it stay valid until Measure has
    // returned and its Bench has released everything.
    Vulkan::Instance instance{BenchReport::X11WithoutWindow(), -1, false, false};
    const Device d{instance.GetDevice(), instance.GetPhysicalDevice(), instance.GetGraphicsQueue(),
                   instance.GetGraphicsQueueFamilyIndex(), vkGetDeviceProcAddr};
    return Measure(instance, d);
}
