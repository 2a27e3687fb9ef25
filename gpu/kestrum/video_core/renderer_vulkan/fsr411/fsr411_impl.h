/*
 * Gathers what building creates and recording needs: the compiled passes with their reflection,
 * the images and buffers they work on, and per-slot uniform and profiling records. The nested
 * holders have no destructors, so copying one does not duplicate its Vulkan object and dropping
 * one does not release it. Their handles start null, which Vulkan's destroy and free calls accept,
 * so a partly built state can be released handle by handle.
 */
#pragma once

// The replayer's state, shared by its build and record halves.

#include <array>
#include <string>
#include <vector>

#include "fsr411.h"
#include "fsr411_reflect.h"
#include "fsr411_rules.h"

namespace Fsr411 {

// Equals kPassCount + 1 (29 + 1) but is a literal, so it does not follow when the pass count
// changes.
constexpr uint32_t kProfileSlotQueries = 30;

struct Upscaler::Impl {
    struct Pass {
        Reflection refl;
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
    };
    struct Img {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    struct Buf {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkDeviceSize size = 0;
        void* mapped = nullptr;
    };

    VkPhysicalDevice physical;
    VkDevice device;
    std::string dir;
    // Points at a namespace-scope constant, so it is never freed and is valid before a variant has
    // been chosen.
    const Rules* rules = &kInt8;
    std::string error;
    VkPhysicalDeviceMemoryProperties memory{};
    // 256 is the largest uniform offset alignment Vulkan lets a device demand, so offsets aligned
    // to this default suit any device.
    VkDeviceSize ubo_align = 256;
    // An extension command, so its address has to be fetched at run time; it is null until then.
    PFN_vkCmdPushDescriptorSetKHR push_descriptors = nullptr;
    std::string set;
    uint32_t out_w = 0;
    uint32_t out_h = 0;
    bool ready = false;
    bool uploaded = false;
    std::array<Pass, kPassCount> passes;
    VkSampler linear_clamp = VK_NULL_HANDLE;
    Img recurrent, history, reprojected, mlsr_output, exposure, exposure_identity, spd_atomic,
        spd_mip5;
    Buf scratch, initializer, staging, ubo, tensor_ubo;
    std::vector<uint8_t> initializer_data;
    uint64_t frame_index = 0;
    float previous_pre_exposure = 0.0f;
    VkQueryPool profile_pool = VK_NULL_HANDLE;
    float period_ns = 1.0f;
    uint32_t profile_count[kUniformSlots] = {};
    uint8_t profile_pass[kUniformSlots][kPassCount] = {};
    double profile_ms[kPassCount] = {};
    uint64_t profile_frames = 0;

    Impl(VkPhysicalDevice physical, VkDevice device, std::string dir, const Features& features);
    ~Impl();

    // The folder of the built (or wanted) set: dir/folder/set/.
    std::string SetFolder() const;
    bool Fail(std::string text);

    bool Create(const std::string& wanted, uint32_t ow, uint32_t oh);
    bool LoadPass(size_t index);
    bool MakeImage(Img& img, VkFormat format, uint32_t width, uint32_t height);
    bool MakeBuffer(Buf& buf, VkDeviceSize size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags wanted);
    bool Allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags wanted,
                  VkDeviceMemory& out);
    void Upload(VkCommandBuffer cmdbuf);
    void CollectProfile(uint32_t slot);
    void Destroy();

    bool Record(const Frame& frame);
};

} // namespace Fsr411
