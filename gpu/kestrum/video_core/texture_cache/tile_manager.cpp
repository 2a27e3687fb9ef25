/*
 * Converts surfaces between the guest's tiled layout and a linear one with compute shaders, in
 * either direction. Each mip gets a pipeline specialised for its tile mode, element width, sample
 * count and direction, which is built at first use and kept. DetileImage, TileImage and
 * TileImageOver obtain a linear staging buffer and order the copies and barriers, while Dispatch
 * works out the per-mip parameters and group counts and RecordTilingDispatch records the commands.
 * All pipelines share one layout, so the buffers are pushed once per surface and only a mip number
 * changes between dispatches. Barriers must be flushed before each Dispatch, which does not do so
 * itself.
 */
#include "video_core/texture_cache/tile_manager.h"

#include <algorithm>
#include <bit>

#include <boost/container/static_vector.hpp>

#include "common/assert.h"
#include "common/hash.h"
#include "common/logging/log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/host_shaders/tiling_macro_128_comp.h"
#include "video_core/host_shaders/tiling_macro_16_comp.h"
#include "video_core/host_shaders/tiling_macro_32_comp.h"
#include "video_core/host_shaders/tiling_macro_64_comp.h"
#include "video_core/host_shaders/tiling_macro_8_comp.h"
#include "video_core/host_shaders/tiling_macro_96_comp.h"
#include "video_core/host_shaders/tiling_micro_128_comp.h"
#include "video_core/host_shaders/tiling_micro_16_comp.h"
#include "video_core/host_shaders/tiling_micro_32_comp.h"
#include "video_core/host_shaders/tiling_micro_64_comp.h"
#include "video_core/host_shaders/tiling_micro_8_comp.h"
#include "video_core/host_shaders/tiling_micro_96_comp.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

using Stage = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;

// A workgroup is eight by eight micro tiles; an invocation moves a tile of
// eight by eight elements.
constexpr u32 kGroupSide = 8;
// With kGroupSide, a workgroup spans 64 by 64 elements.
constexpr u32 kTileSide = 8;

// Chooses by the real element width: 96-bit elements have shaders of their own, although their
// address constants are those of 32-bit ones.
std::span<const u32> ShaderCode(bool macro, u32 num_bits) {
    using Code = std::span<const u32>;
    switch (num_bits) {
    case 8:
        return macro ? Code{TILING_MACRO_8_COMP} : Code{TILING_MICRO_8_COMP};
    case 16:
        return macro ? Code{TILING_MACRO_16_COMP} : Code{TILING_MICRO_16_COMP};
    case 32:
        return macro ? Code{TILING_MACRO_32_COMP} : Code{TILING_MICRO_32_COMP};
    case 64:
        return macro ? Code{TILING_MACRO_64_COMP} : Code{TILING_MICRO_64_COMP};
    case 96:
        return macro ? Code{TILING_MACRO_96_COMP} : Code{TILING_MICRO_96_COMP};
    case 128:
        return macro ? Code{TILING_MACRO_128_COMP} : Code{TILING_MICRO_128_COMP};
    default:
        UNREACHABLE_MSG("Unsupported tiling pixel width {}", num_bits);
    }
}

// A 96-bit element is addressed as three 32-bit ones: the constants of the
// address walk are those of 32-bit elements then.
u32 AddressedBits(u32 num_bits) {
    return num_bits == 96 ? 32 : num_bits;
}

// Widths in elements are multiplied by this wherever the shader counts 32-bit pieces: a 96-bit row
// of 100 elements is 300 parts wide.
u32 Parts(u32 num_bits) {
    return num_bits == 96 ? 3 : 1;
}

TileManager::GroupCount DeviceGroupLimits(const Vulkan::Instance& instance) {
    const auto& count = instance.GetPhysicalDevice().getProperties().limits.maxComputeWorkGroupCount;
    return {count[0], count[1], count[2]};
}

// Rounds up, so 65 / 8 gives 9. The sum is formed in 64 bits and only the quotient is narrowed;
// the divisor must not be zero.
u32 CeilDiv(u64 value, u64 divisor) {
    return static_cast<u32>((value + divisor - 1) / divisor);
}

} // namespace

std::size_t TileManager::TilingKeyHash::operator()(const TilingKey& key) const {
    u64 hash = Common::HashCombine(static_cast<u64>(key.tile_mode), key.num_bits);
    hash = Common::HashCombine(hash, key.num_samples);
    return Common::HashCombine(hash, key.is_tiler ? 1 : 0);
}

TileManager::TileManager(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, StreamBuffer& stream_buffer_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      stream_buffer{stream_buffer_}, group_limits{DeviceGroupLimits(instance_)} {
    const vk::Device device = instance.GetDevice();
    // The binding numbers are fixed for both directions: 0 is the tiled buffer, 1 the linear one
    // and 2 the TilingInfo parameters. RecordTilingDispatch writes its descriptors in this order.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eUniformBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
    };
    // With push descriptors the buffers are written straight into the command buffer, so no
    // descriptor pool or sets have to be kept alive.
    auto [layout_result, layout] = device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(layout_result));
    desc_layout = std::move(layout);

    const vk::DescriptorSetLayout set_layout = *desc_layout;
    // The push constant names the mip a dispatch moves.
    const vk::PushConstantRange mip_range{vk::ShaderStageFlagBits::eCompute, 0, sizeof(u32)};
    auto [pl_result, pipeline_layout] =
        device.createPipelineLayoutUnique({{}, 1, &set_layout, 1, &mip_range});
    ASSERT_MSG(pl_result == vk::Result::eSuccess, "Failed to create pipeline layout: {}",
               vk::to_string(pl_result));
    pl_layout = std::move(pipeline_layout);
}

TileManager::~TileManager() = default;

// Gathers the shader code and its specialization constants for one mip. The tile mode is asked per
// mip, because levels of one image need not share it.
TileManager::TilingShader TileManager::MakeTilingShader(const ImageInfo& info, u32 mip,
                                                       bool is_tiler) {
    const AmdGpu::TileMode tile_mode = info.MipTileMode(mip);
    const AmdGpu::ArrayMode array_mode = AmdGpu::GetArrayMode(tile_mode);
    const bool macro = AmdGpu::IsMacroTiled(array_mode);
    // Only the address constants use this width; the shader itself is chosen by the real num_bits.
    const u32 bits = AddressedBits(info.num_bits);
    const AmdGpu::MicroTileMode micro = AmdGpu::GetMicroTileMode(tile_mode);
    const u32 thickness = AmdGpu::GetMicroTileThickness(array_mode);
    TilingShader shader;
    shader.code = ShaderCode(macro, info.num_bits);
    // The position in this array is the constant's id in the shader, so the order must not change.
    // Micro-tiled modes use only these four.
    shader.constants = {info.num_samples, static_cast<u32>(micro), thickness, is_tiler ? 1u : 0u};
    shader.num_constants = 4;
    if (macro) {
        const AmdGpu::MacroTileMode macro_mode =
            AmdGpu::CalculateMacrotileMode(tile_mode, bits, info.num_samples);
        const u32 banks = AmdGpu::GetNumBanks(macro_mode);
        shader.constants[4] = static_cast<u32>(array_mode);
        shader.constants[5] = static_cast<u32>(AmdGpu::GetPipeConfig(tile_mode));
        shader.constants[6] = AmdGpu::GetBankWidth(macro_mode);
        shader.constants[7] = AmdGpu::GetBankHeight(macro_mode);
        shader.constants[8] = banks;
        shader.constants[9] = banks == 0 ? 0 : static_cast<u32>(std::bit_width(banks)) - 1;
        // The base-2 logarithm of the bank count: 8 banks have a bit width of 4, which gives 3.
        // Zero is handled apart because 0 - 1 would wrap.
        shader.constants[10] = AmdGpu::CalculateTileSplit(tile_mode, array_mode, micro, bits);
        shader.constants[11] = AmdGpu::GetMacrotileAspect(macro_mode);
        shader.num_constants = 12;
    }
    for (u32 i = 0; i < shader.num_constants; ++i) {
        // Constant i is read from the four bytes at offset i * 4, which relies on the constants
        // being packed 32-bit words.
        shader.entries[i] = vk::SpecializationMapEntry{i, i * 4, 4};
    }
    return shader;
}

vk::Pipeline TileManager::GetTilingPipeline(const ImageInfo& info, u32 mip, bool is_tiler) {
    const AmdGpu::TileMode tile_mode = info.MipTileMode(mip);
    // The key must cover everything MakeTilingShader derives its result from. Mips that resolve to
    // the same tile mode share a pipeline. A new constant that depends on anything else has to
    // join the key and its hash, or surfaces would get a pipeline built for another.
    const TilingKey key{tile_mode, info.num_bits, info.num_samples, is_tiler};
    if (const auto it = tiling_pipelines.find(key); it != tiling_pipelines.end()) {
        return *it->second;
    }
    const TilingShader shader = MakeTilingShader(info, mip, is_tiler);
    // Vulkan's specialization info holds only pointers to the map entries and data, so shader has
    // to stay alive until the pipeline is created.
    const vk::SpecializationInfo specialization = shader.Specialization();

    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module = Vulkan::CompileSPV(shader.code, device);
    const std::string name = fmt::format("{}_{} {}", AmdGpu::NameOf(tile_mode),
                                         info.num_bits, is_tiler ? "tiler" : "detiler");
    LOG_INFO("Render.Vulkan", "Creating tiling pipeline {}", name);
    Vulkan::SetObjectName(device, module, std::string_view{name});

    // Dispatch base: a mip may need more groups than one dispatch allows.
    const vk::ComputePipelineCreateInfo create_info{
        vk::PipelineCreateFlagBits::eDispatchBase,
        {{}, vk::ShaderStageFlagBits::eCompute, module, "main", &specialization},
        *pl_layout};
    auto [result, pipeline] = device.createComputePipelineUnique({}, create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Detiler pipeline creation failed {}",
               vk::to_string(result));
    // A shader module is no longer needed once the pipeline that uses it has been created.
    device.destroyShaderModule(module);
    // Taken before the owning handle moves into the map, which keeps the pipeline alive for later
    // calls.
    const vk::Pipeline handle = *pipeline;
    tiling_pipelines.emplace(key, std::move(pipeline));
    return handle;
}

// Counts the workgroups that cover a mip in x, y and slices. With 32-bit elements, pitch 256,
// height 128 and a size of 786432 bytes there are 196608 elements, so the result is 4, 2 and
// 196608 / 32768 = 6. With 96-bit elements the same pitch is 768 parts wide and needs 12 groups
// across.
TileManager::GroupCount TileManager::MipGroups(const ImageInfo::MipInfo& mip, u32 num_bits) {
    const u64 row = u64{mip.pitch} * Parts(num_bits);
    const u32 element_bytes = num_bits / 8;
    const u64 parts = element_bytes == 0 ? 0 : u64{mip.size} / element_bytes * Parts(num_bits);
    // Avoids dividing by zero below; RecordTilingDispatch skips a mip with zero groups.
    if (row == 0 || mip.height == 0 || parts == 0) {
        return {0, 0, 0};
    }
    return {CeilDiv(CeilDiv(row, kTileSide), kGroupSide),
            CeilDiv(CeilDiv(mip.height, kTileSide), kGroupSide), CeilDiv(parts, row * mip.height)};
}

void TileManager::RecordTilingDispatch(std::span<const vk::Pipeline> mip_pipelines,
                                       const vk::DescriptorBufferInfo& tiled,
                                       const vk::DescriptorBufferInfo& linear,
                                       const vk::DescriptorBufferInfo& params,
                                       std::span<const GroupCount> mip_groups) {
    struct MipDispatch {
        u32 mip;
        vk::Pipeline pipeline;
        GroupCount groups;
    };
    ASSERT(mip_groups.size() <= ImageInfo::MaxMips && mip_pipelines.size() == mip_groups.size());
    boost::container::static_vector<MipDispatch, ImageInfo::MaxMips> dispatches;
    for (u32 m = 0; m < mip_groups.size(); ++m) {
        const GroupCount& groups = mip_groups[m];
        if (groups[0] != 0 && groups[1] != 0 && groups[2] != 0) {
            // The mip's own number is stored because skipped mips would otherwise shift the
            // numbering the shader uses to find its parameters.
            dispatches.push_back({m, mip_pipelines[m], groups});
        }
    }
    if (dispatches.empty()) {
        return;
    }
    // The lambda holds copies of everything it needs, so it does not depend on the caller's spans.
    // The descriptor writes point at those copies.
    scheduler.RecordCrumb(
        Vulkan::Breadcrumbs::Crumb{Vulkan::Breadcrumbs::Kind::Pass, "tiling"},
        [layout = *pl_layout, tiled, linear, params, dispatches,
         limits = group_limits](vk::CommandBuffer cmd) {
            // The pushed descriptors stay bound across pipelines of one layout.
            vk::Pipeline bound = dispatches.front().pipeline;
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, bound);
            const std::array writes{
                vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                                       &tiled},
                vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                                       &linear},
                vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eUniformBuffer, nullptr,
                                       &params},
            };
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
            for (const MipDispatch& dispatch : dispatches) {
                // Rebinds only when the pipeline changes, since neighbouring mips often share one.
                if (dispatch.pipeline != bound) {
                    bound = dispatch.pipeline;
                    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, bound);
                }
                cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(u32),
                                  &dispatch.mip);
                const auto [gx, gy, gz] = dispatch.groups;
                // Splits a dispatch that exceeds the device's group limits. With a limit of 65535
                // and 70000 groups in x, the first call covers 65535 groups from base 0 and the
                // second 4465 from base 65535. The base is added to the workgroup ids, so the
                // shader sees one continuous range.
                for (u32 z = 0; z < gz; z += limits[2]) {
                    for (u32 y = 0; y < gy; y += limits[1]) {
                        for (u32 x = 0; x < gx; x += limits[0]) {
                            cmd.dispatchBase(x, y, z, std::min(gx - x, limits[0]),
                                             std::min(gy - y, limits[1]),
                                             std::min(gz - z, limits[2]));
                        }
                    }
                }
            }
        });
}

// Builds the parameter block the shaders read. Volumes count their depth as slices and other
// images their layers. The mip count is capped at MaxMips to stay inside the mip array.
TilingInfo TileManager::MakeTilingInfo(const ImageInfo& info, u32 num_mips) {
    TilingInfo params{};
    params.bank_swizzle = info.bank_swizzle;
    params.num_slices = info.props.is_volume ? info.size.depth : info.resources.layers;
    params.num_mips = std::min(num_mips, ImageInfo::MaxMips);
    for (u32 m = 0; m < params.num_mips; ++m) {
        ImageInfo::MipInfo mip = info.mips_layout[m];
        // Block-compressed images are moved a 4 by 4 block at a time, so pitch and height become
        // block counts, rounded up: a pitch of 130 texels gives 33 blocks.
        if (info.props.is_block) {
            mip.pitch = std::max((mip.pitch + 3) / 4, 1u);
            mip.height = std::max((mip.height + 3) / 4, 1u);
        }
        params.mips[m] = mip;
    }
    return params;
}

// The offset returned by the copy goes into the descriptor, and the alignment is the one the
// device demands of uniform buffer offsets.
vk::DescriptorBufferInfo TileManager::UploadParams(const TilingInfo& params) {
    const u64 offset = stream_buffer.Copy(&params, sizeof(params), instance.UniformMinAlignment());
    return {stream_buffer.Handle(), offset, sizeof(params)};
}

// The linear copy is given as many bytes as the tiled surface. Its alignment lets Dispatch bind it
// at its exact offset, without the shift the tiled side may need.
std::pair<const Buffer*, u64> TileManager::LinearStaging(const ImageInfo& info) {
    const Vulkan::StagingBufferRef staging = runtime.GetStagingPool().Request(
        info.guest_size, MemoryType::DeviceLocal, instance.StorageMinAlignment());
    return {staging.buffer, staging.offset};
}

// Both directions bind the tiled buffer first and the linear one second; is_tiler only selects the
// pipeline. The caller must have ended rendering and flushed barriers, and records the buffer
// accesses afterwards.
void TileManager::Dispatch(const ImageInfo& info, u32 num_mips, bool is_tiler,
                           const Buffer* tiled, u64 tiled_offset, const Buffer* linear,
                           u64 linear_offset) {
    const u64 size = info.guest_size;
    ASSERT_MSG(size <= instance.MaxStorageBufferRange(),
               "Tiled surface {:#x} of {:#x} bytes exceeds the storage buffer range {:#x}",
               info.guest_address, size, instance.MaxStorageBufferRange());
    // A storage buffer binds at an aligned offset: the tiled side starts lower
    // and its mips lie that much further in.
    TilingInfo params = MakeTilingInfo(info, num_mips);
    // With an alignment of 64 and a tiled offset of 1000, the shift is 40: the buffer is bound at
    // 960 with 40 bytes more, and each mip offset grows by 40.
    const u64 shift = tiled_offset % instance.StorageMinAlignment();
    // The shift must be a whole number of addressed elements, which for 96-bit formats means a
    // multiple of 4 bytes, not 12.
    ASSERT_MSG(shift % (AddressedBits(info.num_bits) / 8) == 0,
               "Tiled surface {:#x} is not aligned to its elements", info.guest_address);
    for (u32 m = 0; m < params.num_mips; ++m) {
        params.mips[m].offset += static_cast<u32>(shift);
    }
    std::array<GroupCount, ImageInfo::MaxMips> mip_groups;
    std::array<vk::Pipeline, ImageInfo::MaxMips> mip_pipelines;
    for (u32 m = 0; m < params.num_mips; ++m) {
        // The adjusted mips are used here, so block-compressed images get groups for blocks and
        // not for texels.
        mip_groups[m] = MipGroups(params.mips[m], info.num_bits);
        mip_pipelines[m] = GetTilingPipeline(info, m, is_tiler);
    }
    // Only the first num_mips entries of both arrays were filled, so the spans stop there.
    RecordTilingDispatch(std::span{mip_pipelines.data(), params.num_mips},
                         {tiled->Handle(), tiled_offset - shift, size + shift},
                         {linear->Handle(), linear_offset, size}, UploadParams(params),
                         std::span{mip_groups.data(), params.num_mips});
}

// Returns the buffer and offset where the linear pixels can be read. A linear surface gives back
// its input and records nothing; a tiled one gives a staging buffer that the recorded dispatch
// fills when the GPU runs it.
std::pair<const Buffer*, u64> TileManager::DetileImage(const Buffer* input, u64 offset,
                                                       const ImageInfo& info) {
    if (!info.props.is_tiled) {
        return {input, offset};
    }
    const auto [staging, staging_offset] = LinearStaging(info);
    // Vulkan does not allow compute dispatches inside a render pass.
    scheduler.EndRendering();
    runtime.FlushBarriers();
    Dispatch(info, info.resources.levels, false, input, offset, staging, staging_offset);
    // Tells the runtime what the dispatch did to both buffers, so that later uses of them can be
    // ordered after it.
    runtime.AccessBuffer(input, offset, info.guest_size, Stage::eComputeShader,
                         AccessBit::eShaderRead);
    runtime.AccessBuffer(staging, staging_offset, info.guest_size, Stage::eComputeShader,
                         AccessBit::eShaderWrite);
    return {staging, staging_offset};
}

// Writes an image to output in its guest layout. The offsets in copies are relative to the surface
// and are rebased in place, so the caller's copies are changed. For tiled images the number of
// copies is taken as the number of mips, which requires one copy per level, starting at level 0.
void TileManager::TileImage(Image& image, std::span<vk::BufferImageCopy> copies,
                            const Buffer* output, u64 offset) {
    const ImageInfo& info = image.info;
    if (!info.props.is_tiled) {
        for (vk::BufferImageCopy& copy : copies) {
            copy.bufferOffset += offset;
        }
        runtime.DownloadImage(&image, output, copies);
        return;
    }
    const auto [staging, staging_offset] = LinearStaging(info);
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += staging_offset;
    }
    runtime.DownloadImage(&image, staging, copies);
    // The dispatch reads the staging bytes the download has just written, so the barrier between
    // them must be recorded first.
    runtime.FlushBarriers();
    Dispatch(info, static_cast<u32>(copies.size()), true, output, offset, staging,
             staging_offset);
    runtime.AccessBuffer(staging, staging_offset, info.guest_size, Stage::eComputeShader,
                         AccessBit::eShaderRead);
    runtime.AccessBuffer(output, offset, info.guest_size, Stage::eComputeShader,
                         AccessBit::eShaderWrite);
}

// Like TileImage, but detiles the current contents of output into staging first. The image is then
// copied over them and the result tiled back, so bytes the copies do not reach return with their
// old values. Output must therefore already hold the surface's current tiled bytes.
void TileManager::TileImageOver(Image& image, std::span<vk::BufferImageCopy> copies,
                                const Buffer* output, u64 offset) {
    const ImageInfo& info = image.info;
    ASSERT(info.props.is_tiled && !copies.empty() && copies.size() <= ImageInfo::MaxMips);
    const u32 num_mips = static_cast<u32>(copies.size());
    const auto [staging, staging_offset] = LinearStaging(info);
    scheduler.EndRendering();
    runtime.FlushBarriers();
    // The first pass runs from tiled to linear, so output is read here and written only by the
    // last pass.
    Dispatch(info, num_mips, false, output, offset, staging, staging_offset);
    runtime.AccessBuffer(output, offset, info.guest_size, Stage::eComputeShader,
                         AccessBit::eShaderRead);
    runtime.AccessBuffer(staging, staging_offset, info.guest_size, Stage::eComputeShader,
                         AccessBit::eShaderWrite);
    // Only the image copies need the staging offset; both dispatches get it as an argument.
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += staging_offset;
    }
    runtime.DownloadImage(&image, staging, copies);
    // The second pass reads what the download wrote to staging and overwrites the output that the
    // first pass read, so it must wait for both.
    runtime.FlushBarriers();
    Dispatch(info, num_mips, true, output, offset, staging, staging_offset);
    runtime.AccessBuffer(staging, staging_offset, info.guest_size, Stage::eComputeShader,
                         AccessBit::eShaderRead);
    runtime.AccessBuffer(output, offset, info.guest_size, Stage::eComputeShader,
                         AccessBit::eShaderWrite);
}

} // namespace VideoCore
