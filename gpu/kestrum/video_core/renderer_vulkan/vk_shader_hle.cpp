// The copy loop's dispatches as transfers. Its table comes from guest
// memory and is untrusted: entries are read only where memory is mapped,
// products are 64-bit, and a copy that leaves mapped memory or the 32-bit
// range of a transfer is skipped with a warning.

#include "video_core/renderer_vulkan/vk_shader_hle.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "common/assert.h"
#include "common/env_readers.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/host_shaders/multi_copy_comp.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

// Three 32-bit words per table entry: destination offset, source offset and length minus one, each
// counted in elements of the buffers' stride.
constexpr u64 kControlStride = 12;
// One TiB, far enough below 64 bits that sums of values under it cannot wrap.
constexpr u64 kGuestSpace = u64{1} << 40;
constexpr u64 kProfilerKey = 0xC0B1C0B1;

// Each kind of refusal is reported once: a game dispatching it every frame
// would otherwise flood the log.
void WarnOnce(std::atomic<bool>& warned, u64 a, u64 b, u64 c, const char* what) {
    // The exchange lets exactly one thread see false, so concurrent callers still log once.
    // Relaxed order is enough because the flag publishes no other data.
    if (!warned.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING("Render.Vulkan", "Copy shader {:#x}: {} ({:#x}, {:#x}, {:#x})",
                    kCopyShaderHash, what, a, b, c);
    }
}

// Whether [base + offset, + size) is a range a transfer may name.
bool CopyRangeUsable(Core::MemoryManager& memory, VAddr base, u64 offset, u64 size) {
    // Each test keeps the next subtraction from wrapping, so their order matters. With an offset
    // 16 bytes below the limit and a size of 32, the second test refuses because 32 exceeds 16.
    if (offset >= kGuestSpace || size > kGuestSpace - offset || base > kGuestSpace - offset - size) {
        return false;
    }
    return memory.ClampRangeSize(base + offset, size) == size;
}

// The table's copies, checked; the table itself is read only as far as
// memory is mapped.
void ReadCopyTable(Core::MemoryManager& memory, VAddr control, u32 count, u64 stride,
                   VAddr src_base, VAddr dst_base, std::vector<vk::BufferCopy>& copies) {
    static std::atomic<bool> warned_table{false};
    static std::atomic<bool> warned_copy{false};
    // Widened before multiplying: a count of 0x20000000 needs 0x180000000 bytes, which 32 bits
    // cannot hold.
    const u64 wanted = u64{count} * kControlStride;
    const u64 readable = memory.ClampRangeSize(control, wanted);
    if (readable < wanted) {
        WarnOnce(warned_table, control, count, readable, "control table not mapped in full");
    }
    // Rounds down to whole entries: with 40 of 60 bytes readable, three entries are used and 36
    // bytes read. With none, the loop below does not run and the list stays empty.
    const u64 entries = readable / kControlStride;
    std::vector<u32> words(entries * 3);
    memory.CopySparseMemory(control, reinterpret_cast<u8*>(words.data()),
                            entries * kControlStride);
    copies.reserve(entries);
    for (u64 i = 0; i < entries; ++i) {
        const u32* entry = &words[i * 3];
        // With a stride of 16, the entry {4, 0, 7} copies 128 bytes from offset 0 to offset 64.
        // The length is widened before 1 is added, so 0xFFFFFFFF does not wrap to zero.
        const u64 dst_offset = stride * entry[0];
        const u64 src_offset = stride * entry[1];
        const u64 size = stride * (u64{entry[2]} + 1);
        // A stride of 0 ends up here; Vulkan does not allow copy regions of size zero.
        if (size == 0) {
            continue;
        }
        if (size > std::numeric_limits<u32>::max() ||
            !CopyRangeUsable(memory, src_base, src_offset, size) ||
            !CopyRangeUsable(memory, dst_base, dst_offset, size)) {
            WarnOnce(warned_copy, src_base + src_offset, dst_base + dst_offset, size,
                     "copy outside mapped memory skipped");
            continue;
        }
        copies.push_back({src_offset, dst_offset, size});
    }
}

// One dispatch of the copy shader for the batch (offsets already relative to
// the two buffers).
void MultiCopy(Rasterizer& rasterizer, const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
               std::span<const vk::BufferCopy> batch) {
    Scheduler& scheduler = rasterizer.GetScheduler();
    Runtime& runtime = rasterizer.GetRuntime();
    const u64 alignment = rasterizer.GetInstance().StorageMinAlignment();
    // The begins start at the highest value so that the first copy replaces them. The batch must
    // therefore not be empty.
    u64 src_begin = ~u64{0}, src_end = 0, dst_begin = ~u64{0}, dst_end = 0;
    for (const vk::BufferCopy& copy : batch) {
        src_begin = std::min(src_begin, copy.srcOffset);
        src_end = std::max(src_end, copy.srcOffset + copy.size);
        dst_begin = std::min(dst_begin, copy.dstOffset);
        dst_end = std::max(dst_end, copy.dstOffset + copy.size);
    }
    // Storage buffer descriptors must start at a multiple of the device's alignment, a power of
    // two, so masking rounds down. With an alignment of 64, a hull starting at 100 is bound from
    // 64, and the copy at 100 gets word index 9.
    src_begin &= ~(alignment - 1);
    dst_begin &= ~(alignment - 1);

    // Kept per thread to reuse its capacity. Each region takes four words: source, destination,
    // length and a zero. Dividing by 4 loses nothing, because UsesCopyShader admits only batches
    // in whole words.
    thread_local std::vector<u32> regions;
    regions.clear();
    for (const vk::BufferCopy& copy : batch) {
        regions.push_back(static_cast<u32>((copy.srcOffset - src_begin) / 4));
        regions.push_back(static_cast<u32>((copy.dstOffset - dst_begin) / 4));
        regions.push_back(static_cast<u32>(copy.size / 4));
        regions.push_back(0);
    }
    VideoCore::StreamBuffer& stream = rasterizer.GetBufferCache().stream_buffer;
    const u64 table_size = regions.size() * sizeof(u32);
    // The table is bound as a storage buffer too, hence the same alignment.
    const u64 table_offset = stream.Copy(regions.data(), table_size, alignment);

    if (GpuProfiler* profiler = GpuProfiler::Get(); profiler != nullptr) {
        profiler->described.try_emplace(kProfilerKey, "copy shader HLE: barrier + dispatch");
        // Written ahead of the barrier, since the label covers both barrier and dispatch.
        profiler->WriteTimestamp(kProfilerKey);
    }
    // Vulkan does not allow a dispatch inside a rendering pass.
    scheduler.EndRendering();
    // The source is checked as a read and the destination as a write; barriers are flushed only if
    // one of them conflicts with an access already noted.
    if (runtime.IsBufferAccessed(src, src_begin, src_end - src_begin, false) ||
        runtime.IsBufferAccessed(dst, dst_begin, dst_end - dst_begin, true)) {
        runtime.FlushBarriers();
    }
    CopyShader& shader = rasterizer.GetCopyShader();
    const vk::DescriptorBufferInfo source{src->Handle(), src_begin, src_end - src_begin};
    const vk::DescriptorBufferInfo destination{dst->Handle(), dst_begin, dst_end - dst_begin};
    const vk::DescriptorBufferInfo table{stream.Handle(), table_offset, table_size};
    const u32 count = static_cast<u32>(batch.size());
    Breadcrumbs::Crumb crumb{Breadcrumbs::Kind::Pass, "HLE copy shader"};
    // Everything is captured by value because the commands may run after this function has
    // returned. The descriptor writes point at the captured copies, not at the locals above.
    scheduler.RecordCrumb(crumb, [pipeline = shader.Pipeline(), layout = shader.Layout(), source,
                                  destination, table, count](vk::CommandBuffer cmd) {
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const std::array writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                                   &source},
            vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                                   &destination},
            vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                                   &table},
        };
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(count), &count);
        cmd.dispatch(count, 1, 1);
    });
    // Noted so that a later IsBufferAccessed on these ranges can tell that a barrier is needed.
    runtime.AccessBuffer(src, src_begin, src_end - src_begin,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    runtime.AccessBuffer(dst, dst_begin, dst_end - dst_begin,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
}

} // namespace

// The setting is in KiB and read once: the default 64 gives 65536 bytes. Negative values become 0,
// which disables merging, and 4194304 or more is capped at the 32-bit maximum.
u64 CopyMergeLimit() {
    static const u64 limit = [] {
        const int kib = Common::EnvNumber("ZOV_COPY_MERGE_KB", 64);
        // A hull is one buffer lookup, whose size is 32-bit.
        return std::min<u64>(static_cast<u64>(std::max(kib, 0)) * 1024,
                             std::numeric_limits<u32>::max());
    }();
    return limit;
}

// Extends a run of neighbouring copies while the hulls of source and destination both stay within
// the limit. The head is taken even if it alone exceeds the limit, so the count is at least 1;
// `first` must be a valid index. With a limit of 65536 and equal offsets on both sides, copies at
// 0, 8192 and 200000 of 4096 bytes each give a batch of two with the hull 0 to 12288.
CopyBatch NextCopyBatch(std::span<const vk::BufferCopy> copies, std::size_t first, u64 limit) {
    const vk::BufferCopy& head = copies[first];
    CopyBatch batch{first, 1, head.srcOffset, head.srcOffset + head.size, head.dstOffset,
                    head.dstOffset + head.size};
    for (std::size_t i = first + 1; i < copies.size(); ++i) {
        const vk::BufferCopy& copy = copies[i];
        const u64 src_begin = std::min(batch.src_begin, copy.srcOffset);
        const u64 src_end = std::max(batch.src_end, copy.srcOffset + copy.size);
        const u64 dst_begin = std::min(batch.dst_begin, copy.dstOffset);
        const u64 dst_end = std::max(batch.dst_end, copy.dstOffset + copy.size);
        if (src_end - src_begin > limit || dst_end - dst_begin > limit) {
            break;
        }
        batch = {first, batch.count + 1, src_begin, src_end, dst_begin, dst_end};
    }
    return batch;
}

bool UsesCopyShader(std::span<const vk::BufferCopy> batch) {
    if (batch.size() < kMultiCopyMinimum || ZovToggle::Disabled(ZovToggle::MultiCopyShader)) {
        return false;
    }
    return std::ranges::all_of(batch, [](const vk::BufferCopy& copy) {
        // One OR tests all three values, since a low bit set in any of them survives: 8, 12 and 6
        // give 14, which is not a multiple of 4.
        return (copy.srcOffset | copy.dstOffset | copy.size) % 4 == 0;
    });
}

// Returns false when the caller should run the translated shader, and true when the dispatch has
// been dealt with here, even if the table yielded no copies. All shape checks come before the
// first copy, so a refusal leaves nothing half done.
bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs&,
                      const AmdGpu::ComputeProgram& program, Rasterizer& rasterizer) {
    if (info.pgm_hash != kCopyShaderHash) {
        return false;
    }
    static std::atomic<bool> warned_shape{false};
    if (info.buffers.size() < 3) {
        WarnOnce(warned_shape, info.buffers.size(), 0, 0,
                 "fewer than three buffers; running the translated shader");
        return false;
    }
    const AmdGpu::Buffer control = info.buffers[0].GetSharp(info);
    const AmdGpu::Buffer source = info.buffers[1].GetSharp(info);
    const AmdGpu::Buffer destination = info.buffers[2].GetSharp(info);
    // One stride scales both source and destination offsets, so the two must agree, and the table
    // is read as entries of exactly 12 bytes.
    if (source.stride != destination.stride || control.stride != kControlStride) {
        WarnOnce(warned_shape, control.stride, source.stride, destination.stride,
                 "unexpected strides; running the translated shader");
        return false;
    }

    // One recording thread at a time: the table is reused across calls.
    static std::vector<vk::BufferCopy> copies;
    copies.clear();
    Core::MemoryManager& memory = *Common::Singleton<Core::MemoryManager>::Instance();
    // The X dimension of the dispatch serves as the number of table entries.
    ReadCopyTable(memory, control.base_address, program.dim_x, source.stride,
                  source.base_address, destination.base_address, copies);

    VideoCore::BufferCache& buffer_cache = rasterizer.GetBufferCache();
    Runtime& runtime = rasterizer.GetRuntime();
    const u64 limit = CopyMergeLimit();
    for (std::size_t first = 0; first < copies.size();) {
        CopyBatch batch = NextCopyBatch(copies, first, limit);
        // A destination hull over unmapped memory is copied copy by copy, so
        // that no write-back ever names that gap.
        if (batch.count > 1 &&
            memory.ClampRangeSize(destination.base_address + batch.dst_begin,
                                  batch.dst_end - batch.dst_begin) <
                batch.dst_end - batch.dst_begin) {
            // With a limit of 0 no second copy fits, since sizes are never zero, so the head goes
            // alone. ReadCopyTable has checked its range by itself. The copies after it are
            // considered for merging again in the next round.
            batch = NextCopyBatch(copies, first, 0);
        }
        // Both sizes fit the 32-bit casts below: a merged hull is bounded by CopyMergeLimit, a
        // single copy by ReadCopyTable.
        const u64 src_size = batch.src_end - batch.src_begin;
        const u64 dst_size = batch.dst_end - batch.dst_begin;
        const auto [src, src_offset] = buffer_cache.ObtainBuffer(
            source.base_address + batch.src_begin, static_cast<u32>(src_size), false);
        const auto [dst, dst_offset] = buffer_cache.ObtainBuffer(
            destination.base_address + batch.dst_begin, static_cast<u32>(dst_size), true);
        const std::span<vk::BufferCopy> part{copies.data() + first, batch.count};
        // Turns offsets from the guest base into offsets within the host buffers. If the hull
        // starts at 8192 and sits at 256 in its buffer, a copy at 12288 moves to 4352. The list is
        // changed in place, but later batches start past this part and still hold guest offsets.
        for (vk::BufferCopy& copy : part) {
            copy.srcOffset += src_offset - batch.src_begin;
            copy.dstOffset += dst_offset - batch.dst_begin;
        }
        LOG_TRACE("Render.Vulkan", "HLE buffer copy: src_size = {}, dst_size = {}", src_size,
                  dst_size);
        // MultiCopy rounds the hull's start down, which can widen the bound range by almost one
        // alignment, so that much is added before comparing with the device limit.
        const u64 widest = std::max(src_size, dst_size) + rasterizer.GetInstance().StorageMinAlignment();
        if (UsesCopyShader(part) && widest <= rasterizer.GetInstance().MaxStorageBufferRange()) {
            MultiCopy(rasterizer, src, dst, part);
        } else {
            runtime.CopyBuffer(src, dst, part);
        }
        // The count is at least 1, so the loop always advances.
        first += batch.count;
    }
    return true;
}

// Builds the pipeline that MultiCopy binds, and the two must match: bindings 0, 1 and 2 are
// source, destination and table, and the push constant is the region count. Push descriptors are
// written straight into the command buffer, so no descriptor pool or set has to be kept alive.
CopyShader::CopyShader(const Instance& instance) {
    const vk::Device device = instance.GetDevice();
    std::array<vk::DescriptorSetLayoutBinding, 3> bindings;
    for (u32 i = 0; i < bindings.size(); ++i) {
        bindings[i] = {i, vk::DescriptorType::eStorageBuffer, 1,
                       vk::ShaderStageFlagBits::eCompute};
    }
    auto [layout_result, layout] = device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "vk::Result={}",
               vk::to_string(layout_result));
    set_layout = std::move(layout);
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, sizeof(u32)};
    const vk::DescriptorSetLayout set = *set_layout;
    auto [pl_result, pl] = device.createPipelineLayoutUnique({{}, 1, &set, 1, &push});
    ASSERT_MSG(pl_result == vk::Result::eSuccess, "vk::Result={}", vk::to_string(pl_result));
    pipeline_layout = std::move(pl);

    const vk::ShaderModule module = CompileSPV(MULTI_COPY_COMP, device);
    SetObjectName(device, module, std::string_view{"multi copy"});
    const vk::ComputePipelineCreateInfo create_info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, *pipeline_layout};
    auto [result, created] = device.createComputePipelineUnique({}, create_info);
    // Vulkan lets the module go once pipeline creation has returned. Doing it before the assertion
    // releases it on failure as well.
    device.destroyShaderModule(module);
    ASSERT_MSG(result == vk::Result::eSuccess, "vk::Result={}", vk::to_string(result));
    pipeline = std::move(created);
}

CopyShader::~CopyShader() = default;

// Built on first use, so a run that never needs the shader does not compile it. No lock is taken,
// so calls must not overlap.
CopyShader& Rasterizer::GetCopyShader() {
    if (copy_shader == nullptr) {
        copy_shader = std::make_unique<CopyShader>(instance);
    }
    return *copy_shader;
}

} // namespace Vulkan
