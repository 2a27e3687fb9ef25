// Recording a frame: the set choice, the uniform ring, and the 29 passes bound
// by the names their shaders give their resources.

#include "fsr411.h"

#include <cstdio>
#include <cstring>
#include <numeric>

#include "fsr411_impl.h"

namespace Fsr411 {

namespace {

// The views that can differ from frame to frame; ImageFor takes the remaining ones from the
// replayer's own images.
struct Views {
    VkImageView color, depth, motion, output, exposure_read, mlsr_write;
};

// The view bound for an image name, or null when the name is not an image's.
VkImageView ImageFor(const Upscaler::Impl& s, const Views& v, const std::string& name) {
    // The number is an index into the views array below, so both lists have to change together.
    // Most read and write names of one resource share an index, but exposure has two: reads (6)
    // may go to the constant identity image, while writes (7) go to the real one.
    static const std::pair<const char*, int> kNames[] = {
        {"r_input_color", 0},        {"r_depth", 1},
        {"r_velocity", 2},           {"r_recurrent_0", 3},
        {"rw_recurrent_0", 3},       {"r_history_color", 4},
        {"rw_history_color", 4},     {"r_reprojected_color", 5},
        {"rw_reprojected_color", 5}, {"r_auto_exposure_texture", 6},
        {"rw_auto_exposure_texture", 7}, {"r_rcas_input", 8},
        {"rw_rcas_output", 9},       {"rw_mlsr_output_color", 10},
        {"rw_autoexp_mip_5", 11},    {"rw_spd_global_atomic", 12},
    };
    for (const auto& [known, which] : kNames) {
        if (name != known) {
            continue;
        }
        const VkImageView views[] = {v.color,          v.depth,          v.motion,
                                     s.recurrent.view, s.history.view,   s.reprojected.view,
                                     v.exposure_read,  s.exposure.view,  s.mlsr_output.view,
                                     v.output,         v.mlsr_write,     s.spd_mip5.view,
                                     s.spd_atomic.view};
        return views[which];
    }
    return VK_NULL_HANDLE;
}

} // namespace

// Checks the sizes, builds or rebuilds the set if needed, fills this frame's uniform slot and
// records the passes in order with a barrier after each. The temporal state it keeps is the frame
// counter and the previous pre-exposure, both advanced before the first dispatch.
bool Upscaler::Impl::Record(const Frame& frame) {
    error.clear();
    const uint32_t ow = frame.output.width;
    const uint32_t oh = frame.output.height;
    const uint32_t rw = frame.render_width;
    const uint32_t rh = frame.render_height;
    if (std::string size_error = SizeError(ow, oh, rw, rh); !size_error.empty()) {
        return Fail(std::move(size_error));
    }
    const std::string wanted = WantedSet(ow, oh, frame.ultra_performance);
    // Create begins by destroying the old set, so the GPU must be done with it by now. This
    // condition has to stay in step with NeedsBuild, which announces the rebuild to the caller.
    if ((!ready || wanted != set || ow != out_w || oh != out_h) && !Create(wanted, ow, oh)) {
        return false;
    }
    VkCommandBuffer cmd = frame.cmdbuf;
    // Runs once per build and ahead of the passes, which read the initializer and the cleared
    // history.
    if (!uploaded) {
        Upload(cmd);
    }
    // Zero, negative and NaN values all fail the comparison and become 1.
    const float pre = frame.pre_exposure > 0.0f ? frame.pre_exposure : 1.0f;
    const uint32_t slot = static_cast<uint32_t>(frame_index % kUniformSlots);
    ++frame_index;
    // Each slot spans four aligned blocks, of which three are filled: with an alignment of 256,
    // slot 3 starts at byte 3072. Reusing a slot is sound only once its earlier frame has left the
    // GPU.
    const VkDeviceSize base = slot * 4 * ubo_align;

    // Must come before the reset below, which discards the timestamps that the slot's previous
    // frame left behind.
    CollectProfile(slot);
    if (profile_pool) {
        vkCmdResetQueryPool(cmd, profile_pool, slot * kProfileSlotQueries, kProfileSlotQueries);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, profile_pool,
                            slot * kProfileSlotQueries);
    }

    const BlockInput in{
        .ow = ow,
        .oh = oh,
        .rw = rw,
        .rh = rh,
        .jitter = {frame.jitter[0], frame.jitter[1]},
        .motion_scale = {frame.motion_scale[0], frame.motion_scale[1]},
        .reset = frame.reset,
        .pre = pre,
        .previous_pre = previous_pre_exposure,
        .sharpen = frame.sharpen,
        .sharpness = frame.sharpness,
    };
    auto* ring = static_cast<uint8_t*>(ubo.mapped) + base;
    const MlsrBlock mlsr = MakeMlsr(in);
    const SpdBlock spd = MakeSpd(in);
    const RcasBlock rcas = MakeRcas(in);
    std::memcpy(ring, &mlsr, sizeof(mlsr));
    std::memcpy(ring + ubo_align, &spd, sizeof(spd));
    std::memcpy(ring + 2 * ubo_align, &rcas, sizeof(rcas));
    // Stored only after the blocks are made, as they need the value of the frame before.
    previous_pre_exposure = pre;

    // With sharpening, the upscaled colour goes to mlsr_output, which the RCAS pass reads to write
    // the output. Without it that pass is skipped, so the colour is written straight to the
    // output.
    const Views views{
        .color = frame.color.view,
        .depth = frame.depth.view,
        .motion = frame.motion.view,
        .output = frame.output.view,
        .exposure_read = frame.auto_exposure ? exposure.view : exposure_identity.view,
        .mlsr_write = frame.sharpen ? mlsr_output.view : frame.output.view,
    };
    const DispatchSizes sizes{ow, oh, rw, rh, IsLargeSet(set)};
    const std::pair<const char*, VkDescriptorBufferInfo> kBuffers[] = {
        {"ScratchBuffer", {scratch.buffer, 0, VK_WHOLE_SIZE}},
        {"InitializerBuffer", {initializer.buffer, 0, VK_WHOLE_SIZE}},
        {"MLSR_Optimized_Constants", {ubo.buffer, base, sizeof(MlsrBlock)}},
        {"AutoExposureSPDConstants", {ubo.buffer, base + ubo_align, sizeof(SpdBlock)}},
        {"cbRCAS", {ubo.buffer, base + 2 * ubo_align, sizeof(RcasBlock)}},
        {"CsTensorSizes", {tensor_ubo.buffer, 0, 272}},
    };

    uint32_t dispatched = 0;
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorImageInfo> image_infos;
    std::vector<VkDescriptorBufferInfo> buffer_infos;
    for (size_t k = 0; k < kPassCount; ++k) {
        if ((k == kRcasPass && !frame.sharpen) || (k == kSpdPass && !frame.auto_exposure)) {
            continue;
        }
        const Pass& pass = passes[k];
        const auto& bindings = pass.refl.bindings;
        writes.clear();
        image_infos.clear();
        buffer_infos.clear();
        // Reserved so the writes' pointers into them stay valid.
        image_infos.reserve(bindings.size());
        buffer_infos.reserve(bindings.size());
        for (const Binding& b : bindings) {
            // The set layout holds the sampler as an immutable one, so it needs no write.
            if (b.type == VK_DESCRIPTOR_TYPE_SAMPLER) {
                continue;
            }
            VkWriteDescriptorSet write{
                .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                .dstBinding = b.binding,
                .descriptorCount = 1,
                .descriptorType = b.type,
            };
            const VkDescriptorBufferInfo* buffer = nullptr;
            for (const auto& [name, info] : kBuffers) {
                // Compares with every entry and keeps the match. A buffer name takes precedence
                // over an image name in the test below.
                buffer = b.name == name ? &info : buffer;
            }
            const VkImageView view = ImageFor(*this, views, b.name);
            if (buffer) {
                buffer_infos.push_back(*buffer);
                write.pBufferInfo = &buffer_infos.back();
            } else if (view) {
                image_infos.push_back({VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL});
                write.pImageInfo = &image_infos.back();
            } else {
                // Passes before this one are already in the command buffer at this point.
                // profile_count stays 0 for the slot, so its incomplete timings are never read.
                return Fail(std::string(kPasses[k]) + ": unknown resource " + b.name);
            }
            writes.push_back(write);
        }
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.pipeline);
        if (!writes.empty()) {
            push_descriptors(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.layout, 0,
                             static_cast<uint32_t>(writes.size()), writes.data());
        }
        const Groups groups = PassGroups(*rules, k, sizes, pass.refl.local_size[0]);
        vkCmdDispatch(cmd, groups.x, groups.y, 1);
        if (profile_pool) {
            // Query 0 of the slot is the start and query d + 1 the end of dispatch d. Skipped
            // passes leave no gap in the queries, hence profile_pass to map a dispatch back to its
            // pass.
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, profile_pool,
                                slot * kProfileSlotQueries + 1 + dispatched);
            profile_pass[slot][dispatched] = static_cast<uint8_t>(k);
        }
        ++dispatched;
        // Makes this pass's writes visible to the next one. It also follows the last pass, which
        // covers the history that the next frame's compute work on the same queue reads.
        const VkMemoryBarrier barrier{
            .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
            .srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT,
            .dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
        };
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0,
                             nullptr);
    }
    profile_count[slot] = dispatched;
    return true;
}

// Adds the timings of the frame that last used this slot to the per-pass sums and prints averages
// after every 300 collected frames.
void Upscaler::Impl::CollectProfile(uint32_t slot) {
    if (!profile_pool || profile_count[slot] == 0) {
        return;
    }
    const uint32_t n = profile_count[slot];
    // Cleared before the fetch, so a frame whose results are not available is dropped and not
    // tried again. The fetch does not wait for the GPU.
    profile_count[slot] = 0;
    uint64_t stamps[kProfileSlotQueries];
    if (vkGetQueryPoolResults(device, profile_pool, slot * kProfileSlotQueries, n + 1,
                              sizeof(stamps), stamps, sizeof(uint64_t),
                              VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
        return;
    }
    for (uint32_t d = 0; d < n; ++d) {
        // Ticks times nanoseconds per tick, scaled to milliseconds: 100000 ticks at 10 ns are 1
        // ms.
        profile_ms[profile_pass[slot][d]] +=
            static_cast<double>(stamps[d + 1] - stamps[d]) * period_ns * 1e-6;
    }
    if (++profile_frames % 300 != 0) {
        return;
    }
    const double total = std::accumulate(std::begin(profile_ms), std::end(profile_ms), 0.0);
    std::printf("FSR 4.1.1 profile: %.3f ms/frame\n", total / 300);
    for (size_t k = 0; k < kPassCount; ++k) {
        if (profile_ms[k] > 0) {
            std::printf("  %6.3f ms/frame  %s\n", profile_ms[k] / 300, kPasses[k]);
        }
        // The sums restart with each report, while profile_frames keeps counting. A pass skipped
        // in some of the 300 frames is still averaged over all of them.
        profile_ms[k] = 0;
    }
    std::fflush(stdout);
}

// Loads no pass files and creates no pipelines; that waits until the first Record, when the output
// size is known.
Upscaler::Upscaler(VkPhysicalDevice physical, VkDevice device, std::string dir,
                   Features features)
    : impl(std::make_unique<Impl>(physical, device, std::move(dir), features)) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Upscaler::~Upscaler() = default;

bool Upscaler::Record(const Frame& frame) {
    return impl->Record(frame);
}

bool Upscaler::NeedsBuild(const Frame& frame) const {
    const uint32_t ow = frame.output.width;
    const uint32_t oh = frame.output.height;
    // Record refuses such sizes before it reaches Create, so the built set survives and there is
    // nothing to wait for.
    if (!SizeError(ow, oh, frame.render_width, frame.render_height).empty()) {
        return false;
    }
    // Also true before the first build and after a failed one, since ready is then false.
    return !impl->ready || WantedSet(ow, oh, frame.ultra_performance) != impl->set ||
           ow != impl->out_w || oh != impl->out_h;
}

const std::string& Upscaler::Error() const {
    // A reference to the live text, which the next Record clears; copy it to keep it longer.
    return impl->error;
}

std::string Upscaler::Describe() const {
    return std::string(impl->rules->name) + " " + impl->set + " output " +
           std::to_string(impl->out_w) + "x" + std::to_string(impl->out_h);
}

} // namespace Fsr411
