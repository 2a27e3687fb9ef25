/*
 * Builds the set-0 layout of a pipeline and records its push constants and descriptors into the
 * scheduler. AppendStageBindings numbers the bindings stage by stage, and
 * CreateDescriptorSetLayout decides from their count between push descriptors and allocated sets.
 * BindResources follows that choice for each draw or dispatch, and asks the scheduler's dynamic
 * state whether a graphics push can be skipped. When recording is deferred, the descriptor data is
 * first copied into the scheduler's record memory, because the commands run after the caller's
 * arrays may be gone.
 */
#include <cstring>
#include <span>

#include "common/assert.h"

#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// The stages named by a graphics constant push. Vulkan wants this mask to cover every stage of the
// layout's ranges that the pushed bytes touch.
constexpr vk::ShaderStageFlags AllGraphicsStageBits =
    vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eTessellationControl |
    vk::ShaderStageFlagBits::eTessellationEvaluation | vk::ShaderStageFlagBits::eGeometry |
    vk::ShaderStageFlagBits::eFragment;

template <typename T>
bool Inside(const T* first, u32 count, std::span<const T> span) {
    // Compared as addresses: the pointer may belong to another array.
    const auto begin = reinterpret_cast<uintptr_t>(span.data());
    const auto end = begin + span.size_bytes();
    const auto start = reinterpret_cast<uintptr_t>(first);
    // Checking start against end first keeps the subtraction from wrapping, and dividing avoids
    // the overflow that scaling the count could cause. In a span of four, a pointer to element 2
    // leaves room for two: a count of 2 passes and 3 fails.
    return start >= begin && start <= end && (end - start) / sizeof(T) >= count;
}

// Carries an element's index over to the copy: a pointer to from[2] becomes one to to[2], and null
// stays null. The pointer must lie inside from, which WritesFitInfoSpans establishes beforehand.
template <typename T>
const T* Rebase(const T* pointer, std::span<const T> from, std::span<const T> to) {
    return pointer ? to.data() + (pointer - from.data()) : nullptr;
}

} // namespace

Pipeline::Pipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                   const Shader::Profile& profile_, vk::PipelineCache, bool is_compute_)
    : instance{instance_}, scheduler{scheduler_}, desc_heap{desc_heap_}, profile{profile_},
      is_compute{is_compute_} {}

Pipeline::~Pipeline() = default;

std::string Pipeline::GetDebugString() const {
    // Written out by hand: a warm-up names every pipeline it loads, and the
    // formatter's parse of a format text cost more than the writing.
    constexpr char Digits[] = "0123456789abcdef";
    std::string name;
    for (const Shader::Info* info : stages) {
        if (!info) {
            continue;
        }
        if (!name.empty()) {
            name += ',';
        }
        name += Shader::NameOf(info->hw_stage);
        name += "_0x";
        // Starts at the top four bits and writes all 16 digits with leading zeros, so the hash
        // 0x1a2b reads 0x0000000000001a2b.
        for (int shift = 60; shift >= 0; shift -= 4) {
            name += Digits[(info->pgm_hash >> shift) & 0xF];
        }
    }
    return name;
}

// Starting at 0 with two buffers, an image of three levels and a sampler, the buffers get 0 and 1,
// the image gets 2 with a count of 3, the sampler gets 5, and 6 is returned for the next stage.
u32 Pipeline::AppendStageBindings(const Shader::Info& info, u32 binding, LayoutBindings& out) {
    const vk::ShaderStageFlags stage = LogicalStageToStageBit[static_cast<size_t>(info.sw_stage)];
    for (size_t i = 0; i < info.buffers.size(); ++i) {
        out.push_back({binding++, vk::DescriptorType::eStorageBuffer, 1, stage, nullptr});
    }
    for (const Shader::ImageResource& image : info.images) {
        const u32 count = image.NumBindings(info);
        out.push_back({binding,
                       image.is_written ? vk::DescriptorType::eStorageImage
                                        : vk::DescriptorType::eSampledImage,
                       count, stage, nullptr});
        binding += count;
    }
    for (size_t i = 0; i < info.samplers.size(); ++i) {
        out.push_back({binding++, vk::DescriptorType::eSampler, 1, stage, nullptr});
    }
    return binding;
}

void Pipeline::CreateDescriptorSetLayout(const LayoutBindings& bindings,
                                         u32 num_binding_numbers, u32 max_push_descriptors,
                                         const char* failure) {
    // Numbers are compared rather than entries, since an image with three levels is one entry but
    // uses three descriptors. With a limit of 32, 31 numbers are pushed and 32 go to an allocated
    // set.
    uses_push_descriptors = num_binding_numbers < max_push_descriptors;
    const vk::DescriptorSetLayoutCreateInfo info{
        uses_push_descriptors ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                              : vk::DescriptorSetLayoutCreateFlags{},
        static_cast<u32>(bindings.size()), bindings.data()};
    auto [result, layout] = instance.GetDevice().createDescriptorSetLayoutUnique(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "{}: {}", failure, vk::to_string(result));
    desc_layout = std::move(layout);
}

bool WritesFitInfoSpans(std::span<const vk::WriteDescriptorSet> writes,
                        std::span<const vk::DescriptorImageInfo> image_infos,
                        std::span<const vk::DescriptorBufferInfo> buffer_infos) {
    // With both spans empty there is nothing to check the pointers against, so the caller falls
    // back to copying write by write.
    if (image_infos.empty() && buffer_infos.empty()) {
        return false;
    }
    for (const vk::WriteDescriptorSet& write : writes) {
        if (write.pTexelBufferView) {
            return false;
        }
        if (write.pImageInfo && !Inside(write.pImageInfo, write.descriptorCount, image_infos)) {
            return false;
        }
        if (write.pBufferInfo && !Inside(write.pBufferInfo, write.descriptorCount, buffer_infos)) {
            return false;
        }
    }
    return true;
}

void Pipeline::BindResources(DescriptorWrites& set_writes, const Shader::PushData& push_data,
                             std::span<const vk::DescriptorImageInfo> image_infos,
                             std::span<const vk::DescriptorBufferInfo> buffer_infos) const {
    const vk::PipelineBindPoint bind_point =
        is_compute ? vk::PipelineBindPoint::eCompute : vk::PipelineBindPoint::eGraphics;
    const vk::ShaderStageFlags stage_flags =
        is_compute ? vk::ShaderStageFlags{vk::ShaderStageFlagBits::eCompute} : AllGraphicsStageBits;
    const vk::PipelineLayout layout = *pipeline_layout;

    static_assert(sizeof(Shader::PushData) == 128);
    DynamicState& graphics_state = scheduler.GetDynamicState();
    // Both bind points share the command buffer's constants: a compute push
    // overwrites what the graphics memo describes.
    if (is_compute) {
        graphics_state.ForgetPushConstants();
    }
    // A compute push is recorded each time. A graphics push is recorded only when the dynamic
    // state reports that layout, stages or bytes call for it, and the block is captured by value
    // because the command may run later.
    if (is_compute || graphics_state.TakePushConstants(layout, stage_flags,
                                                       std::as_bytes(std::span{&push_data, 1}))) {
        scheduler.Record([layout, stage_flags, push_data](vk::CommandBuffer cmdbuf) {
            cmdbuf.pushConstants(layout, stage_flags, 0u, sizeof(push_data), &push_data);
        });
    }
    if (!is_compute && (set_writes.empty() || !uses_push_descriptors)) {
        // Whatever this pipeline binds, set 0 may no longer hold the last push.
        graphics_state.ForgetPushDescriptors();
    }
    if (set_writes.empty()) {
        return;
    }

    if (uses_push_descriptors) {
        // A set the command buffer already holds is not pushed again.
        if (!is_compute && !graphics_state.TakePushDescriptors(
                               layout, {set_writes.data(), set_writes.size()})) {
            return;
        }
        if (!scheduler.IsRecordingDeferred()) {
            // Runs before this returns: the caller's arrays are still alive.
            scheduler.Record([bind_point, layout, &set_writes](vk::CommandBuffer cmdbuf) {
                cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0,
                                            static_cast<u32>(set_writes.size()), set_writes.data());
            });
            return;
        }
        PushDescriptorsDeferred({set_writes.data(), set_writes.size()}, image_infos, buffer_infos,
                                bind_point);
        return;
    }

    // The target set is known only now, so it is filled into the caller's writes. The update reads
    // the info arrays at once, which leaves just the set handle for the recorded command to carry.
    const vk::DescriptorSet set = desc_heap.Commit(*desc_layout);
    for (vk::WriteDescriptorSet& write : set_writes) {
        write.dstSet = set;
    }
    instance.GetDevice().updateDescriptorSets(static_cast<u32>(set_writes.size()),
                                              set_writes.data(), 0, nullptr);
    scheduler.Record([bind_point, layout, set](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindDescriptorSets(bind_point, layout, 0, set, {});
    });
}

// Copies the writes and the infos they point to into record memory and records the push from
// there. If the two spans cover all infos they are copied whole and the pointers shifted;
// otherwise each write's arrays are copied separately.
void Pipeline::PushDescriptorsDeferred(std::span<const vk::WriteDescriptorSet> writes,
                                       std::span<const vk::DescriptorImageInfo> image_infos,
                                       std::span<const vk::DescriptorBufferInfo> buffer_infos,
                                       vk::PipelineBindPoint bind_point) const {
    const vk::PipelineLayout layout = *pipeline_layout;
    const auto record = [&](std::span<const vk::WriteDescriptorSet> copied) {
        // Only a pointer and a count are captured, so the data must already be in record memory
        // and not in the caller's arrays.
        scheduler.Record([bind_point, layout, data = copied.data(),
                          count = static_cast<u32>(copied.size())](vk::CommandBuffer cmdbuf) {
            cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, count, data);
        });
    };

    if (WritesFitInfoSpans(writes, image_infos, buffer_infos)) {
        // One reservation keeps the writes and both arrays in one chunk.
        scheduler.ReserveRecordData(writes.size_bytes() + image_infos.size_bytes() +
                                    buffer_infos.size_bytes() + 256);
        const auto copied_writes = scheduler.RecordData(writes);
        const auto copied_images = scheduler.RecordData(image_infos);
        const auto copied_buffers = scheduler.RecordData(buffer_infos);
        // The chunk's copy is ours to edit.
        auto* rebased = const_cast<vk::WriteDescriptorSet*>(copied_writes.data());
        // The copied writes still hold the caller's addresses, so each offset is taken against the
        // original span and applied to its copy. Texel views need no shift, as a write with one
        // never gets here.
        for (size_t i = 0; i < copied_writes.size(); ++i) {
            rebased[i].pImageInfo = Rebase(rebased[i].pImageInfo, image_infos, copied_images);
            rebased[i].pBufferInfo = Rebase(rebased[i].pBufferInfo, buffer_infos, copied_buffers);
        }
        record(copied_writes);
        return;
    }

    size_t bytes = writes.size_bytes() + 64;
    for (const vk::WriteDescriptorSet& write : writes) {
        // An upper bound that charges each write for all three kinds of info, though only those
        // present are copied. On a 64-bit build a write of three descriptors counts 3 * (24 + 24 +
        // 8) + 32 = 200 bytes.
        bytes += size_t{write.descriptorCount} *
                     (sizeof(vk::DescriptorBufferInfo) + sizeof(vk::DescriptorImageInfo) +
                      sizeof(vk::BufferView)) +
                 32;
    }
    scheduler.ReserveRecordData(bytes);
    const auto copied_writes = scheduler.RecordData(writes);
    auto* copies = const_cast<vk::WriteDescriptorSet*>(copied_writes.data());
    // Until its pointers are replaced, a copied write refers to the caller's arrays. All of them
    // must be exchanged before the push is recorded.
    for (size_t i = 0; i < copied_writes.size(); ++i) {
        vk::WriteDescriptorSet& write = copies[i];
        const size_t count = write.descriptorCount;
        if (write.pBufferInfo) {
            write.pBufferInfo = scheduler.RecordData(std::span{write.pBufferInfo, count}).data();
        }
        if (write.pImageInfo) {
            write.pImageInfo = scheduler.RecordData(std::span{write.pImageInfo, count}).data();
        }
        if (write.pTexelBufferView) {
            write.pTexelBufferView =
                scheduler.RecordData(std::span{write.pTexelBufferView, count}).data();
        }
    }
    record(copied_writes);
}

} // namespace Vulkan
