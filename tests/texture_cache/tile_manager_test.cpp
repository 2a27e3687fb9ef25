// The compute tilers on lavapipe, with validation and synchronization
// validation, held to the CPU walk of amdgpu/tiling_address (itself held to
// AMD's address library): every tiled mode at every element size, 96-bit
// included; whole surfaces back and forth through an image; the write-back
// over guest bytes; one dispatch per mip, in pieces where a mip passes the
// group-count limits; invocations past the described mips or the bound ranges.

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "stop_in_child.h"
#include "video_core/amdgpu/tiling_address.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tile_manager.h"

// The guest runtime's switch mask, owned here in place of the runtime.
std::atomic<u64> runtime_disabled_optimizations{0};

#include "tiling_chain_model.h"

namespace VideoCore {
namespace {

using AmdGpu::ArrayMode;
using AmdGpu::TileMode;
using VulkanTest::LavapipeDevice;

struct ModeRow {
    TileMode mode;
    ArrayMode array;
};
const ModeRow kModes[] = {
#define ZOV_TILE_MODE(name, value, array, micro, pipe, sample_split, tile_split)                   \
    {TileMode::name, ArrayMode::array},
#include "video_core/amdgpu/tile_modes.inc"
#undef ZOV_TILE_MODE
};

using GroupCount = TileManager::GroupCount;

// Group counts of the dispatches recorded since the last clear.
std::vector<GroupCount> g_dispatches;
PFN_vkCmdDispatchBase g_real_dispatch_base = nullptr;

VKAPI_ATTR void VKAPI_CALL CountDispatch(VkCommandBuffer cmd, u32 base_x, u32 base_y, u32 base_z,
                                         u32 x, u32 y, u32 z) {
    g_dispatches.push_back({x, y, z});
    g_real_dispatch_base(cmd, base_x, base_y, base_z, x, y, z);
}

// Counts the dispatches recorded while it lives.
class DispatchCounter {
public:
    DispatchCounter()
        : captured{Capture()}, entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatchBase,
                                     &CountDispatch} {}

private:
    // Before the entry is replaced: the counter forwards to the driver's.
    static bool Capture() {
        g_dispatches.clear();
        g_real_dispatch_base = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatchBase;
        return true;
    }

    bool captured;
    VulkanTest::ScopedEntry<PFN_vkCmdDispatchBase> entry;
};

vk::Format FormatOf(u32 bits) {
    switch (bits) {
    case 8:
        return vk::Format::eR8Uint;
    case 16:
        return vk::Format::eR16Uint;
    case 64:
        return vk::Format::eR32G32Uint;
    case 96:
        return vk::Format::eR32G32B32Uint;
    case 128:
        return vk::Format::eR32G32B32A32Uint;
    default:
        return vk::Format::eR32Uint;
    }
}

// A tiled surface two macro tiles (or two 8x8 micro tiles) wide and high,
// over two slices or two slice groups.
ImageInfo TiledInfo(TileMode mode, u32 bits, u32 samples, u32 levels) {
    ImageInfo info{};
    info.tile_mode = mode;
    info.array_mode = AmdGpu::GetArrayMode(mode);
    info.props.is_tiled = 1;
    info.num_bits = bits;
    info.num_samples = samples;
    info.pixel_format = FormatOf(bits);
    info.bank_swizzle = 3;
    info.guest_address = 0x10000000;
    u32 width = 16;
    u32 height = 16;
    if (AmdGpu::IsMacroTiled(info.array_mode)) {
        const MacroTileExtent extent = GetMacroTileExtents(mode, bits, samples, false);
        width = std::max(2 * extent.width, width);
        height = std::max(2 * extent.height, height);
    }
    const u32 thickness = AmdGpu::GetMicroTileThickness(info.array_mode);
    info.size = {width, height, 1};
    info.pitch = width;
    info.resources = {levels, 1};
    if (thickness > 1) {
        info.type = AmdGpu::ImageType::Color3D;
        info.props.is_volume = 1;
        info.size.depth = thickness * 2;
    } else {
        info.type = AmdGpu::ImageType::Color2D;
        info.resources.layers = 2;
    }
    info.UpdateSize();
    return info;
}

std::vector<AmdGpu::TiledMip> CpuMips(const ImageInfo& info, u32 num_mips) {
    const TilingInfo params = TileManager::MakeTilingInfo(info, num_mips);
    std::vector<AmdGpu::TiledMip> mips;
    for (u32 m = 0; m < params.num_mips; ++m) {
        const ImageInfo::MipInfo& mip = params.mips[m];
        mips.push_back(
            {mip.size, mip.pitch, mip.height, mip.offset, info.MipTileMode(m) != info.tile_mode});
    }
    return mips;
}

AmdGpu::TiledSurface CpuSurface(const ImageInfo& info) {
    return {info.tile_mode, info.num_bits, info.num_samples, info.bank_swizzle};
}

// Distinct-looking bytes: a wrong element shows.
void FillPattern(std::span<u8> bytes, u32 seed) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<u8>((i * 2654435761u + seed) >> 11 ^ i);
    }
}

class TileManagerTest : public testing::Test {
protected:
    void TearDown() override {
        scheduler.Finish();
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    Buffer& HostBuffer(u64 size) {
        return buffers.emplace_back(instance, 0, size, MemoryType::HostCached);
    }

    Image& MakeImage(const ImageInfo& info) {
        return images.emplace_back(instance, runtime, views, info);
    }

    // The GPU's detiling of the tiled bytes, placed `at` bytes into their
    // buffer, read back.
    std::vector<u8> GpuDetile(const ImageInfo& info, std::span<const u8> tiled, u32 at = 0) {
        Buffer& input = HostBuffer(at + tiled.size());
        std::memcpy(input.mapped_data.data() + at, tiled.data(), tiled.size());
        input.Flush(0, at + tiled.size());
        const auto [linear, offset] = tile_manager.DetileImage(&input, at, info);
        Buffer& output = HostBuffer(info.guest_size);
        const vk::BufferCopy copy{offset, 0, info.guest_size};
        runtime.CopyBuffer(linear, &output, std::span{&copy, 1});
        scheduler.Finish();
        output.Invalidate(0, info.guest_size);
        return {output.mapped_data.begin(), output.mapped_data.begin() + info.guest_size};
    }

    // The GPU's tiling of the linear bytes over a tiled buffer holding
    // `before`, read back.
    std::vector<u8> GpuTile(const ImageInfo& info, u32 num_mips, std::span<const u8> linear,
                            std::span<const u8> before) {
        Buffer& source = HostBuffer(linear.size());
        std::memcpy(source.mapped_data.data(), linear.data(), linear.size());
        source.Flush(0, linear.size());
        Buffer& target = HostBuffer(before.size());
        std::memcpy(target.mapped_data.data(), before.data(), before.size());
        target.Flush(0, before.size());
        const TilingInfo params = TileManager::MakeTilingInfo(info, num_mips);
        const u64 params_offset =
            stream.Copy(&params, sizeof(params), instance.UniformMinAlignment());
        std::vector<GroupCount> groups;
        std::vector<vk::Pipeline> pipelines;
        for (u32 m = 0; m < params.num_mips; ++m) {
            groups.push_back(TileManager::MipGroups(params.mips[m], info.num_bits));
            pipelines.push_back(tile_manager.GetTilingPipeline(info, m, true));
        }
        tile_manager.RecordTilingDispatch(
            pipelines, {target.Handle(), 0, before.size()},
            {source.Handle(), 0, linear.size()}, {stream.Handle(), params_offset, sizeof(params)},
            groups);
        scheduler.Finish();
        target.Invalidate(0, before.size());
        return {target.mapped_data.begin(), target.mapped_data.end()};
    }

    // Detiles a patterned surface on the GPU, expecting what the CPU walk
    // gives; the group counts of the dispatches.
    std::vector<GroupCount> DetileAsTheCpuDoes(const ImageInfo& info, u32 num_mips) {
        std::vector<u8> tiled(info.guest_size);
        FillPattern(tiled, num_mips);
        std::vector<u8> expected(info.guest_size, 0);
        AmdGpu::DetileSurface(CpuSurface(info), CpuMips(info, num_mips), tiled, expected);
        const DispatchCounter counter;
        EXPECT_TRUE(GpuDetile(info, tiled) == expected);
        return g_dispatches;
    }

    // One copy per level, rows of the mips' pitch.
    static std::vector<vk::BufferImageCopy> Copies(const ImageInfo& info) {
        std::vector<vk::BufferImageCopy> copies;
        for (u32 m = 0; m < info.resources.levels; ++m) {
            const ImageInfo::MipInfo& mip = info.mips_layout[m];
            copies.push_back({mip.offset,
                              mip.pitch,
                              mip.height,
                              {vk::ImageAspectFlagBits::eColor, m, 0, info.resources.layers},
                              {0, 0, 0},
                              {std::max(info.size.width >> m, 1u),
                               std::max(info.size.height >> m, 1u), 1}});
        }
        return copies;
    }

    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    StreamBuffer stream{instance, scheduler, MemoryType::Stream, 4 << 20};
    TileManager tile_manager{instance, scheduler, runtime, stream};
    std::deque<Buffer> buffers;
    Common::SlotVector<ImageView> views;
    std::deque<Image> images; // after the views: destroyed before them
};

TEST_F(TileManagerTest, TilingEqualsTheCpuWalkForEveryTiledModeAndElementSize) {
    struct Case {
        u32 bits;
        u32 samples;
    };
    const Case sizes[] = {{8, 1},  {16, 1}, {32, 1}, {64, 1},
                          {96, 1}, {128, 1}, {32, 2}, {64, 2}};
    u32 checked = 0;
    for (const ModeRow& row : kModes) {
        if (row.array == ArrayMode::ArrayLinearGeneral ||
            row.array == ArrayMode::ArrayLinearAligned) {
            continue;
        }
        for (const Case& c : sizes) {
            const ImageInfo info = TiledInfo(row.mode, c.bits, c.samples, 2);
            std::vector<u8> tiled(info.guest_size);
            FillPattern(tiled, row.array == ArrayMode::Array2DTiledThin1 ? 7 : 3);
            // Elements whose tiled address lies past the surface (samples
            // walked as further slices) are skipped: compare the others.
            std::vector<u8> expected(info.guest_size, 0);
            std::vector<u8> written(info.guest_size, 0xFF);
            const std::vector<AmdGpu::TiledMip> mips = CpuMips(info, 2);
            AmdGpu::DetileSurface(CpuSurface(info), mips, tiled, expected);
            AmdGpu::DetileSurface(CpuSurface(info), mips, tiled, written);
            std::vector<u8> linear = GpuDetile(info, tiled);
            for (std::size_t i = 0; i < linear.size(); ++i) {
                if (expected[i] != written[i]) {
                    linear[i] = expected[i];
                }
            }
            EXPECT_TRUE(linear == expected) << AmdGpu::NameOf(row.mode) << " " << c.bits
                                            << " bits, " << c.samples << " samples detiled";

            // And back: other linear bytes tiled over the tiled ones, the
            // bytes no element reaches kept. The first mip only: in these
            // surfaces elements of the second share tiled bytes with others,
            // and two invocations writing one byte have no order.
            std::vector<u8> other(info.guest_size);
            FillPattern(other, 9);
            std::vector<u8> retiled = tiled;
            AmdGpu::TileSurface(CpuSurface(info), std::span{mips.data(), 1}, other, retiled);
            EXPECT_TRUE(GpuTile(info, 1, other, tiled) == retiled)
                << AmdGpu::NameOf(row.mode) << " " << c.bits << " bits, " << c.samples
                << " samples tiled";
            ++checked;
        }
    }
    EXPECT_EQ(checked, 26u * std::size(sizes));
}

// Whole mip chains down to one element, every tiled mode at 32 bits,
// both ways: each level's elements move from and to where the model of the
// address library puts them (tiling_address_model.py), the small levels of
// macro-tiled modes in their micro-tiled fallback. Every level is tiled into
// its own bytes: no level's elements land on another's.
struct ChainElement {
    u32 tile_mode, bits, level, x, y, slice;
    u64 address;
};
const ChainElement kChainElements[] = {ZOV_CHAIN_ELEMENTS};

TEST_F(TileManagerTest, EveryLevelOfAFullChainMovesToTheModelsAddresses) {
    u32 chains = 0;
    for (const ChainElement* first = std::begin(kChainElements);
         first != std::end(kChainElements);) {
        const ChainElement* last = first;
        u32 levels = 0;
        for (; last != std::end(kChainElements) && last->tile_mode == first->tile_mode &&
               last->bits == first->bits;
             ++last) {
            levels = std::max(levels, last->level + 1);
        }
        const std::span<const ChainElement> elements{first, last};
        first = last;
        const auto mode = static_cast<TileMode>(elements[0].tile_mode);
        const u32 bits = elements[0].bits;
        // The macro-tile table's own extents for these (checked against the
        // model with the layouts) give other chains.
        if (bits != 32 || mode == TileMode::Thin3DThinPrt) {
            continue;
        }
        const ImageInfo info = TiledInfo(mode, bits, 1, levels);
        const u32 bytes = bits / 8;
        std::vector<u8> tiled(info.guest_size);
        FillPattern(tiled, 13);
        const std::vector<u8> linear = GpuDetile(info, tiled);
        std::vector<u8> source(info.guest_size);
        FillPattern(source, 17);
        const std::vector<u8> retiled =
            GpuTile(info, levels, source, std::vector<u8>(info.guest_size, 0));
        u32 mismatches = 0;
        for (const ChainElement& e : elements) {
            const ImageInfo::MipInfo& mip = info.mips_layout[e.level];
            const u64 at =
                mip.offset + ((u64{e.slice} * mip.height + e.y) * mip.pitch + e.x) * bytes;
            const bool detiled = std::equal(&linear[at], &linear[at] + bytes, &tiled[e.address]);
            const bool tiled_back =
                std::equal(&source[at], &source[at] + bytes, &retiled[e.address]);
            if ((!detiled || !tiled_back) && ++mismatches <= 3) {
                ADD_FAILURE() << AmdGpu::NameOf(mode) << " " << bits << " bits, level "
                              << e.level << " (" << e.x << ", " << e.y << ", " << e.slice
                              << "), byte " << e.address << ": detiled " << detiled
                              << ", tiled " << tiled_back;
            }
        }
        ++chains;
    }
    EXPECT_EQ(chains, 25u);
}

// Whole tiles move through registers only where the tiled bytes are 32-byte
// aligned in their binding, 32-bit neighbours as one 64-bit access where
// 8-byte aligned; 4 or 12 bytes in, element by element. All give the CPU
// walk.
TEST_F(TileManagerTest, SurfacesAtAnyElementOffsetDetileAsTheCpuDoes) {
    const ImageInfo info = TiledInfo(TileMode::Thin2DThin, 32, 1, 1);
    std::vector<u8> tiled(info.guest_size);
    FillPattern(tiled, 1);
    std::vector<u8> expected(info.guest_size, 0);
    AmdGpu::DetileSurface(CpuSurface(info), CpuMips(info, 1), tiled, expected);
    for (const u32 at : {4u, 8u, 12u}) {
        EXPECT_TRUE(GpuDetile(info, tiled, at) == expected) << at << " bytes in";
    }
}

// A mip whose size ends inside a micro tile: its partial last rows convert
// too, and the next mip's rows, which then start out of alignment on the
// linear side. One dispatch per mip.
TEST_F(TileManagerTest, TheLastPartialRowsConvertTheTail) {
    struct Case {
        const char* name;
        ImageInfo::MipInfo first;
        ImageInfo::MipInfo second;
    };
    const Case cases[] = {
        // 64 elements, then 36 of a second 8x8 mip (four rows and a half).
        {"second mip partial", {256, 8, 8, 0}, {144, 8, 8, 256}},
        // 61 elements, then a whole 8x8 mip from the 62nd linear element on.
        {"first mip partial", {244, 8, 8, 0}, {256, 8, 8, 256}},
    };
    for (const Case& c : cases) {
        ImageInfo info{};
        info.tile_mode = TileMode::Thin1DThin;
        info.array_mode = ArrayMode::Array1DTiledThin1;
        info.props.is_tiled = 1;
        info.num_bits = 32;
        info.resources = {2, 1};
        info.mips_layout[0] = c.first;
        info.mips_layout[1] = c.second;
        info.guest_size = c.second.offset + c.second.size;
        EXPECT_EQ(DetileAsTheCpuDoes(info, 2), (std::vector<GroupCount>{{1, 1, 1}, {1, 1, 1}}))
            << c.name;
    }
}

// Invocations past the described mips, or whose element lies past a bound
// range, write nothing: bytes there keep their value.
TEST_F(TileManagerTest, InvocationsStayInsideTheMipsAndTheBoundRanges) {
    const ImageInfo info = TiledInfo(TileMode::Thin2DThin, 32, 1, 1);
    const u32 size = info.guest_size;
    const u32 half = size / 2;
    struct Case {
        const char* name;
        bool is_tiler;
        u32 described; // bytes of the one mip described
        u32 tiled_range;
        u32 linear_range;
    };
    const Case cases[] = {
        {"half the mip described", false, half, size, size},
        {"half the tiled range bound", true, size, half, size},
        {"half the linear range bound", false, size, size, half},
    };
    for (const Case& c : cases) {
        Buffer& tiled = HostBuffer(size);
        Buffer& linear = HostBuffer(size);
        Buffer& source = c.is_tiler ? linear : tiled;
        Buffer& target = c.is_tiler ? tiled : linear;
        FillPattern(source.mapped_data, 5);
        std::memset(target.mapped_data.data(), 0xEE, size);
        tiled.Flush(0, size);
        linear.Flush(0, size);
        TilingInfo params = TileManager::MakeTilingInfo(info, 1);
        params.mips[0].size = c.described;
        const u64 params_offset =
            stream.Copy(&params, sizeof(params), instance.UniformMinAlignment());
        // Twice the columns and rows of the whole mip, four times its slices.
        const auto [x, y, z] = TileManager::MipGroups(info.mips_layout[0], 32);
        const GroupCount groups{2 * x, 2 * y, 4 * z};
        const vk::Pipeline pipeline = tile_manager.GetTilingPipeline(info, 0, c.is_tiler);
        tile_manager.RecordTilingDispatch(
            std::span{&pipeline, 1}, {tiled.Handle(), 0, c.tiled_range},
            {linear.Handle(), 0, c.linear_range},
            {stream.Handle(), params_offset, sizeof(params)}, std::span{&groups, 1});
        scheduler.Finish();
        target.Invalidate(0, size);
        const auto untouched = [](u8 b) { return b == 0xEE; };
        const std::span<const u8> bytes = target.mapped_data;
        EXPECT_TRUE(std::all_of(bytes.begin() + half, bytes.end(), untouched)) << c.name;
        EXPECT_FALSE(std::all_of(bytes.begin(), bytes.begin() + half, untouched)) << c.name;
    }
}

// Every element of a 2048-square 32-bit surface converts: one dispatch of
// 32 x 32 groups of 8 x 8 micro tiles.
TEST_F(TileManagerTest, A2048SquareSurfaceDetilesCompletely) {
    ImageInfo info{};
    info.tile_mode = TileMode::Thin2DThin;
    info.array_mode = ArrayMode::Array2DTiledThin1;
    info.props.is_tiled = 1;
    info.num_bits = 32;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.type = AmdGpu::ImageType::Color2D;
    info.size = {2048, 2048, 1};
    info.pitch = 2048;
    info.UpdateSize();
    ASSERT_EQ(info.guest_size, 2048u * 2048 * 4);
    EXPECT_EQ(DetileAsTheCpuDoes(info, 1), (std::vector<GroupCount>{{32, 32, 1}}));
}

// A mip needing more groups than the limits allow (lowered here: the
// device's are out of reach of a small surface) goes in pieces, each within
// the limits, that together cover its groups once.
TEST_F(TileManagerTest, MipsPastTheGroupLimitsDispatchInPieces) {
    // 128 x 256 x 2 layers: 2 x 4 x 2 groups.
    ImageInfo info = TiledInfo(TileMode::Thin2DThin, 32, 1, 1);
    info.size = {128, 256, 1};
    info.pitch = 128;
    info.UpdateSize();
    ASSERT_EQ(TileManager::MipGroups(info.mips_layout[0], 32), (GroupCount{2, 4, 2}));
    struct Case {
        const char* name;
        GroupCount limits;
        std::size_t pieces;
    };
    const Case cases[] = {
        {"taller than one dispatch allows", {65535, 3, 65535}, 2},
        {"one column and one slice a dispatch", {1, 65535, 1}, 4},
        {"limits in all three", {1, 3, 1}, 2 * 2 * 2},
    };
    for (const Case& c : cases) {
        tile_manager.LimitGroupCounts(c.limits);
        const std::vector<GroupCount> dispatches = DetileAsTheCpuDoes(info, 1);
        EXPECT_EQ(dispatches.size(), c.pieces) << c.name;
        u32 groups = 0;
        for (const auto& [x, y, z] : dispatches) {
            EXPECT_TRUE(x <= c.limits[0] && y <= c.limits[1] && z <= c.limits[2]) << c.name;
            groups += x * y * z;
        }
        EXPECT_EQ(groups, 2u * 4 * 2) << c.name;
    }
}

TEST_F(TileManagerTest, UntiledSurfacesComeBackUnchangedWithoutADispatch) {
    ImageInfo info{};
    info.tile_mode = TileMode::DisplayLinearAligned;
    info.array_mode = ArrayMode::ArrayLinearAligned;
    info.num_bits = 32;
    info.guest_size = 4096;
    Buffer& input = HostBuffer(8192);
    const DispatchCounter counter;
    const auto [buffer, offset] = tile_manager.DetileImage(&input, 256, info);
    scheduler.Finish();
    EXPECT_EQ(buffer, &input);
    EXPECT_EQ(offset, 256u);
    EXPECT_TRUE(g_dispatches.empty());
}

TEST_F(TileManagerTest, ParametersAndPipelines) {
    // Block-compressed mips are described in 4x4 blocks.
    ImageInfo bc{};
    bc.props.is_block = 1;
    bc.bank_swizzle = 6;
    bc.resources = {1, 4};
    bc.mips_layout[0] = {4096, 10, 3, 0};
    bc.mips_layout[1] = {64, 0, 2, 4096};
    const TilingInfo params = TileManager::MakeTilingInfo(bc, 2);
    EXPECT_EQ(params.bank_swizzle, 6u);
    EXPECT_EQ(params.num_slices, 4u);
    EXPECT_EQ(params.num_mips, 2u);
    EXPECT_EQ(params.mips[0].pitch, 3u);
    EXPECT_EQ(params.mips[0].height, 1u);
    EXPECT_EQ(params.mips[1].pitch, 1u);
    EXPECT_EQ(params.mips[1].height, 1u);
    EXPECT_EQ(params.mips[1].offset, 4096u);
    EXPECT_EQ(params.mips[2].size, 0u);

    // One pipeline per sample count and direction, kept.
    const ImageInfo one = TiledInfo(TileMode::Depth2DThin256, 32, 1, 1);
    const ImageInfo two = TiledInfo(TileMode::Depth2DThin256, 32, 2, 1);
    const vk::Pipeline detiler = tile_manager.GetTilingPipeline(one, 0, false);
    EXPECT_EQ(tile_manager.GetTilingPipeline(one, 0, false), detiler);
    EXPECT_NE(tile_manager.GetTilingPipeline(two, 0, false), detiler);
    EXPECT_NE(tile_manager.GetTilingPipeline(one, 0, true), detiler);

    // 96-bit surfaces have 12-byte elements, walked as a 32-bit surface three
    // times as wide: 16 x 16 x 2 layers, rows of 48 parts, six tiles.
    const ImageInfo wide = TiledInfo(TileMode::Thin1DThin, 96, 1, 1);
    ASSERT_EQ(wide.guest_size, 16u * 16 * 2 * 12);
    std::vector<u8> tiled(wide.guest_size, 0);
    const DispatchCounter counter;
    GpuDetile(wide, tiled);
    EXPECT_EQ(g_dispatches, (std::vector<GroupCount>{{1, 1, 2}}));
}

// Guest bytes detiled, uploaded, downloaded and tiled again are the same bytes.
TEST_F(TileManagerTest, SurfacesTiledBackThroughAnImageAreUnchanged) {
    for (const TileMode mode : {TileMode::Thin2DThin, TileMode::Display2DThin,
                                TileMode::Depth2DThin256, TileMode::Thin1DThin}) {
        ImageInfo info = TiledInfo(mode, 32, 1, 1);
        info.resources.layers = 1;
        info.UpdateSize();
        Buffer& guest = HostBuffer(info.guest_size);
        FillPattern(guest.mapped_data, 11);
        guest.Flush(0, info.guest_size);
        Image& image = MakeImage(info);
        std::vector<vk::BufferImageCopy> copies = Copies(info);
        const auto [linear, offset] = tile_manager.DetileImage(&guest, 0, info);
        for (vk::BufferImageCopy& copy : copies) {
            copy.bufferOffset += offset;
        }
        runtime.UploadImage(&image, linear, copies);
        Buffer& back = HostBuffer(info.guest_size);
        copies = Copies(info);
        tile_manager.TileImage(image, copies, &back, 0);
        scheduler.Finish();
        back.Invalidate(0, info.guest_size);
        EXPECT_EQ(std::memcmp(back.mapped_data.data(), guest.mapped_data.data(),
                              info.guest_size),
                  0)
            << AmdGpu::NameOf(mode);
    }
}

// Writing an image narrower than its pitch back over guest bytes: its texels
// land where the CPU walk puts them, the row padding keeps the guest's bytes.
TEST_F(TileManagerTest, TilingOverGuestBytesKeepsTheRowPadding) {
    ImageInfo info = TiledInfo(TileMode::Thin2DThin, 32, 1, 1);
    info.resources.layers = 1;
    const u32 pitch = info.pitch;
    info.size.width = pitch - 28;
    info.size.height -= 5;
    info.UpdateSize();
    ASSERT_EQ(info.mips_layout[0].pitch, pitch);
    const u32 width = info.size.width;
    const u32 height = info.size.height;

    // The image's texels, uploaded from rows of its own width.
    Buffer& texels = HostBuffer(u64{width} * height * 4);
    FillPattern(texels.mapped_data, 21);
    texels.Flush(0, texels.mapped_data.size());
    Image& image = MakeImage(info);
    const vk::BufferImageCopy upload{
        0, width, height, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0},
        {width, height, 1}};
    runtime.UploadImage(&image, &texels, std::span{&upload, 1});

    Buffer& guest = HostBuffer(info.guest_size);
    FillPattern(guest.mapped_data, 33);
    guest.Flush(0, info.guest_size);
    const std::vector<u8> before{guest.mapped_data.begin(), guest.mapped_data.end()};

    // Expected: the guest bytes detiled, the texels written in, tiled again.
    const std::vector<AmdGpu::TiledMip> mips = CpuMips(info, 1);
    std::vector<u8> linear(info.guest_size);
    AmdGpu::DetileSurface(CpuSurface(info), mips, before, linear);
    for (u32 y = 0; y < height; ++y) {
        std::memcpy(&linear[(u64{y} * pitch) * 4], &texels.mapped_data[u64{y} * width * 4],
                    u64{width} * 4);
    }
    std::vector<u8> expected = before;
    AmdGpu::TileSurface(CpuSurface(info), mips, linear, expected);

    std::vector<vk::BufferImageCopy> copies = Copies(info);
    tile_manager.TileImageOver(image, copies, &guest, 0);
    scheduler.Finish();
    guest.Invalidate(0, info.guest_size);
    EXPECT_EQ(std::memcmp(guest.mapped_data.data(), expected.data(), info.guest_size), 0);
    EXPECT_NE(expected, before);
}

TEST_F(TileManagerTest, UnsupportedRequestsStop) {
    ImageInfo odd = TiledInfo(TileMode::Thin2DThin, 32, 1, 1);
    odd.num_bits = 24;
    ImageInfo plain_info = TiledInfo(TileMode::Thin2DThin, 32, 1, 1);
    plain_info.props.is_tiled = 0;
    Image& plain = MakeImage(plain_info);
    Image& tiled = MakeImage(TiledInfo(TileMode::Thin2DThin, 32, 1, 1));
    Buffer& output = HostBuffer(tiled.info.guest_size);
    struct Row {
        std::function<void()> body;
        const char* message;
    };
    const Row rows[] = {
        {[&] { tile_manager.GetTilingPipeline(odd, 0, false); },
         "Unsupported tiling pixel width 24"},
        {[&] {
             std::vector<vk::BufferImageCopy> copies(1);
             tile_manager.TileImageOver(plain, copies, &output, 0);
         },
         "Assertion Failed!"},
        {[&] {
             std::vector<vk::BufferImageCopy> copies(17);
             tile_manager.TileImageOver(tiled, copies, &output, 0);
         },
         "Assertion Failed!"},
        {[&] { tile_manager.TileImageOver(tiled, {}, &output, 0); }, "Assertion Failed!"},
    };
    for (const Row& row : rows) {
        const auto child = VulkanTest::StopInChild(nullptr, row.body);
        EXPECT_NE(child.code, 0) << row.message;
        EXPECT_NE(child.err.find(row.message), std::string::npos) << child.err;
    }
}

} // namespace
} // namespace VideoCore
