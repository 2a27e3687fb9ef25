// Image descriptions from display buffers, colour and depth targets and
// texture descriptors, their guest layouts, and the macro-tile table and
// whole mip chains against models of AMD's address library
// (macro_tile_model.py, tiling_address_model.py).

#include <functional>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "core/libraries/videoout/buffer.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;

// Checks how image descriptions and their guest memory layouts are derived, against generated
// model tables and sizes worked out by hand. The macro-tile lookup comes first, since the layouts
// of macro-tiled surfaces build on its extents. Most later tests fill a descriptor or register
// block, construct an ImageInfo from it and read back pitch, height, size and offset for each
// level; a few set the fields directly and call UpdateSize. The death tests at the end cover input
// that must stop the process instead of giving a layout.
struct ModelCell {
    u32 tile_mode;
    u32 bits;
    u32 samples;
    u32 width;
    u32 height;
};

// The included rows are brace initialisers in the field order of ModelCell, so reordering the
// struct would silently change their meaning.
constexpr ModelCell kModel[] = {
#include "macro_tile_model.h"
};

#include "tiling_chain_model.h"

// The table treats Thin3DThinPrt as partially resident; its tile-mode row
// (Array3DTiledThin1) does not, so the model gives the plain 3D extents there.
const std::set<std::tuple<u32, u32>> kThin3DThinPrtDifferences = {
    {8, 1}, {16, 1}, {32, 1}, {8, 2}, {16, 2}, {8, 4}, {16, 4}, {8, 8}, {16, 8},
};

TEST(MacroTileExtents, TableAgreesWithTheAddressLibraryModel) {
    // 440 cells; a shortened model file fails here instead of passing with fewer comparisons.
    ASSERT_EQ(std::size(kModel), 22u * 5 * 4);
    u32 differences = 0;
    for (const ModelCell& cell : kModel) {
        const MacroTileExtent extent = GetMacroTileExtents(static_cast<TileMode>(cell.tile_mode),
                                                           cell.bits, cell.samples, false);
        const bool agrees = extent.width == cell.width && extent.height == cell.height;
        // A disagreement in this mode is accepted only for a listed pair of bits and samples. Any
        // other mode falls through to the plain check below.
        if (cell.tile_mode == static_cast<u32>(TileMode::Thin3DThinPrt) && !agrees) {
            ++differences;
            EXPECT_TRUE(kThin3DThinPrtDifferences.contains({cell.bits, cell.samples}))
                << cell.bits << " bits " << cell.samples << " samples";
            continue;
        }
        EXPECT_TRUE(agrees) << "tile mode " << cell.tile_mode << ", " << cell.bits << " bits, "
                            << cell.samples << " samples: " << extent.width << "x"
                            << extent.height << " against " << cell.width << "x" << cell.height;
    }
    // The set lists nine pairs. Together with the lookup above, the count shows that each of them
    // really differs, so an entry that no longer applies is noticed too.
    EXPECT_EQ(differences, 9u);
}

TEST(MacroTileExtents, ColumnsAndRowsOfTheLookup) {
    // A 24-bit element falls into the 16-bit column; modes without macro tiles hold nothing.
    EXPECT_EQ(GetMacroTileExtents(TileMode::Display2DThin, 24, 1, false).width, 128u);
    EXPECT_EQ(GetMacroTileExtents(TileMode::Display1DThin, 32, 1, false).width, 0u);
    // No column exists below 8 bits and no row above 8 samples; both answer with an extent of 0
    // instead of reading outside the table. UpdateSize has to stop on such a case, which the death
    // tests below check.
    EXPECT_EQ(GetMacroTileExtents(TileMode::Display2DThin, 4, 1, false).width, 0u);
    EXPECT_EQ(GetMacroTileExtents(TileMode::Display2DThin, 32, 16, false).width, 0u);
    // The last argument picks the alternative extents; this is the only lookup here that sets it.
    const MacroTileExtent alt = GetMacroTileExtents(TileMode::Depth2DThinPrt1K, 128, 8, true);
    EXPECT_EQ(alt.width, 128u);
    EXPECT_EQ(alt.height, 32u);
}

// A T# of a 2D texture in the given format; fields count from 1.
AmdGpu::Image Tsharp(u32 width, u32 height, DataFormat format, NumberFormat number,
                     TileMode tile_mode) {
    // Zeroed first, so fields not set below mean one level, one layer and base level 0. Tests
    // change single fields afterwards.
    AmdGpu::Image image{};
    // The field counts units of 256 bytes: 0x1000 here is guest address 0x100000.
    image.base_address = 0x1000;
    image.width = width - 1;
    image.height = height - 1;
    image.pitch = width - 1;
    image.data_format = static_cast<u64>(format);
    image.num_format = static_cast<u64>(number);
    image.tiling_index = static_cast<u64>(tile_mode);
    image.type = static_cast<u64>(ImageType::Color2D);
    return image;
}

const Shader::ImageResource kSampled{};

TEST(ImageInfoTest, DisplayBuffersKeepOrAlignTheirPitch) {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.attrib.pixel_format = Libraries::VideoOut::PixelFormat::A8B8G8R8Srgb;
    group.attrib.width = 1000;
    group.attrib.height = 8;
    group.attrib.tiling_mode = Libraries::VideoOut::TilingMode::Linear;
    // The address is passed in bytes here, unlike the base fields of descriptors and registers,
    // and arrives unchanged as guest_address.
    const ImageInfo linear{group, 0x10000};
    // The reported pitch remains the 1000 texels of the buffer; only the guest size below takes
    // the padded rows into account.
    EXPECT_EQ(linear.pitch, 1000u);
    EXPECT_EQ(linear.tile_mode, TileMode::DisplayLinearAligned);
    EXPECT_EQ(linear.pixel_format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(linear.guest_address, 0x10000u);
    // 1000 texels of 4 bytes align to 1008 (pitch alignment 16, slice alignment 64).
    EXPECT_EQ(linear.guest_size, 1008u * 8 * 4);

    group.attrib.tiling_mode = Libraries::VideoOut::TilingMode::Tile;
    group.attrib.pixel_format = Libraries::VideoOut::PixelFormat::A2R10G10B10;
    const ImageInfo tiled{group, 0x10000};
    // Tiled buffers do change their pitch: 1000 rounds up to 8 macro tiles of 128 texels, and the
    // 8 rows to one macro tile of 64.
    EXPECT_EQ(tiled.pitch, 1024u);
    EXPECT_EQ(tiled.tile_mode, TileMode::Display2DThin);
    EXPECT_TRUE(tiled.props.is_tiled);
    EXPECT_EQ(tiled.pixel_format, vk::Format::eA2B10G10R10UnormPack32);
    // Whole 128x64 macro tiles of 32 bits.
    EXPECT_EQ(tiled.mips_layout[0].height, 64u);
    EXPECT_EQ(tiled.guest_size, 1024u * 64 * 4);
}

TEST(ImageInfoTest, LinearAlignedRowsGrowToTheSliceAlignment) {
    const ImageInfo info{Tsharp(100, 1, DataFormat::Format32, NumberFormat::Float,
                                TileMode::DisplayLinearAligned),
                         kSampled};
    // With a single row the pitch itself has to meet the slice alignment of 64: 100 texels align
    // to 112 first, which is no multiple of 64, and grow to 128. At 4 bytes each this gives 512
    // bytes.
    EXPECT_EQ(info.mips_layout[0].pitch, 128u);
    EXPECT_EQ(info.mips_layout[0].size, 512u);
    EXPECT_EQ(info.guest_size, 512u);
    EXPECT_EQ(info.guest_address, 0x100000u);
}

TEST(ImageInfoTest, DescriptorLayersLevelsAndSamples) {
    struct Case {
        const char* name;
        ImageType type;
        u32 depth_field;
        bool pow2pad;
        u32 last_level;
        u32 levels, layers, samples;
    };
    // The depth field holds the count minus one: 2 means three layers, which padding rounds up to
    // the next power of two, 4. For cubes it counts whole cubes of six faces, so 1 gives 12
    // layers. In the MSAA row last_level 2 means 1 << 2 = 4 samples and adds no levels.
    const Case cases[] = {
        {"2D array of 3, padded", ImageType::Color2DArray, 2, true, 0, 1, 4, 1},
        {"2D array of 3", ImageType::Color2DArray, 2, false, 0, 1, 3, 1},
        {"one padded layer stays one", ImageType::Color2DArray, 0, true, 0, 1, 1, 1},
        {"cube", ImageType::Cube, 0, false, 0, 1, 6, 1},
        {"two cubes", ImageType::Cube, 1, false, 0, 1, 12, 1},
        {"MSAA: last level is log2 of the samples", ImageType::Color2DMsaa, 0, false, 2, 1, 1, 4},
        {"mips", ImageType::Color2D, 0, false, 4, 5, 1, 1},
    };
    for (const Case& c : cases) {
        AmdGpu::Image image = Tsharp(64, 64, DataFormat::Format8_8_8_8, NumberFormat::Unorm,
                                     TileMode::Thin1DThin);
        image.type = static_cast<u64>(c.type);
        image.depth = c.depth_field;
        image.pow2pad = c.pow2pad;
        image.last_level = c.last_level;
        const ImageInfo info{image, kSampled};
        // Arrays, cubes and MSAA textures all end up as plain 2D images; what set them apart is
        // left in the layer and sample counts.
        EXPECT_EQ(info.type, ImageType::Color2D) << c.name;
        EXPECT_EQ(info.resources.levels, c.levels) << c.name;
        EXPECT_EQ(info.resources.layers, c.layers) << c.name;
        EXPECT_EQ(info.num_samples, c.samples) << c.name;
    }
}

TEST(ImageInfoTest, SmallMipsOfAMacroTiledSurfaceUseMicroTiles) {
    // 32 bits, one sample: 128x64 macro tiles.
    AmdGpu::Image image =
        Tsharp(512, 512, DataFormat::Format32, NumberFormat::Float, TileMode::Thin2DThin);
    image.last_level = 3;
    const ImageInfo info{image, kSampled};
    struct Mip {
        u32 size, pitch, height, offset;
    };
    // Each offset is the sum of the sizes before it: 1048576 + 262144 = 1310720, and another 65536
    // gives 1376256. The 128x128 level still fills macro tiles; the next one is narrower than 128
    // and changes to micro tiles.
    const Mip expected[] = {
        {512 * 512 * 4, 512, 512, 0},
        {256 * 256 * 4, 256, 256, 1048576},
        {128 * 128 * 4, 128, 128, 1310720},
        // Narrower than a macro tile: 64 texels, not 128.
        {64 * 64 * 4, 64, 64, 1376256},
    };
    for (u32 m = 0; m < 4; ++m) {
        EXPECT_EQ(info.mips_layout[m].size, expected[m].size) << m;
        EXPECT_EQ(info.mips_layout[m].pitch, expected[m].pitch) << m;
        EXPECT_EQ(info.mips_layout[m].height, expected[m].height) << m;
        EXPECT_EQ(info.mips_layout[m].offset, expected[m].offset) << m;
    }
    // The end of the last level: 64 * 64 * 4 = 16384 bytes after its offset.
    EXPECT_EQ(info.guest_size, 1376256u + 16384);
}

// Whole mip chains of every tiled mode at 8 to 128 bits, laid out as the
// model of the address library lays them out: the levels smaller than one
// macro tile in the micro-tiled fallback of their micro-tile kind.
struct ChainLevel {
    u32 tile_mode, bits, level, micro_fallback, pitch, height, offset, size;
};
// The rows of one tile mode and bit size must stand together in level order, as the test takes
// each such run for one chain.
const ChainLevel kChainLevels[] = {ZOV_CHAIN_LEVELS};

TEST(ImageInfoTest, EveryLevelOfAFullChainIsLaidOutAsTheAddressLibraryDoes) {
    u32 chains = 0;
    // There is no step in the loop header: first moves to the end of the run in the body.
    for (const ChainLevel* first = std::begin(kChainLevels); first != std::end(kChainLevels);) {
        const ChainLevel* last = first;
        while (last != std::end(kChainLevels) && last->tile_mode == first->tile_mode &&
               last->bits == first->bits) {
            ++last;
        }
        const auto mode = static_cast<TileMode>(first->tile_mode);
        const u32 levels = static_cast<u32>(last - first);
        // Keeps the start of the run before first moves on. That move has to come before the
        // continue below, or a skipped chain would be visited forever.
        const ChainLevel* level = first;
        first = last;
        // The chains have one sample, so only the listed pairs with 1 sample count: 8, 16 and 32
        // bits.
        if (mode == TileMode::Thin3DThinPrt &&
            kThin3DThinPrtDifferences.contains({level->bits, 1})) {
            continue; // the known difference of the macro-tile table above
        }
        // The description is filled by hand, without a descriptor, so everything UpdateSize reads
        // about mode, bits, pitch and extent has to be set before the call.
        ImageInfo info{};
        info.tile_mode = mode;
        info.array_mode = AmdGpu::GetArrayMode(mode);
        info.props.is_tiled = 1;
        info.num_bits = level->bits;
        info.pitch = level->pitch; // the first level is whole macro tiles
        info.size = {level->pitch, level->height, 1};
        info.resources = {levels, 2};
        // Thick modes become volumes two micro tiles deep, for example 8 slices at a thickness of
        // 4, with one layer. The others are 2D images with the two layers set above.
        if (const u32 thickness = AmdGpu::GetMicroTileThickness(info.array_mode); thickness > 1) {
            info.type = ImageType::Color3D;
            info.props.is_volume = 1;
            info.size.depth = 2 * thickness;
            info.resources.layers = 1;
        } else {
            info.type = ImageType::Color2D;
        }
        info.UpdateSize();
        for (u32 m = 0; m < levels; ++m, ++level) {
            const ImageInfo::MipInfo& mip = info.mips_layout[m];
            // A level has fallen back when its tile mode is no longer that of the surface. This is
            // compared with the model as well, since equal sizes alone could hide a wrong mode.
            const bool fallback = info.MipTileMode(m) != mode;
            EXPECT_TRUE(mip.pitch == level->pitch && mip.height == level->height &&
                        mip.offset == level->offset && mip.size == level->size &&
                        fallback == (level->micro_fallback != 0))
                << AmdGpu::NameOf(mode) << " " << level->bits << " bits, level " << m << ": "
                << mip.pitch << "x" << mip.height << " at " << mip.offset << ", " << mip.size
                << " bytes, fallback " << fallback << "; model " << level->pitch << "x"
                << level->height << " at " << level->offset << ", " << level->size
                << " bytes, fallback " << level->micro_fallback;
        }
        ++chains;
    }
    // 26 modes at 5 bit sizes give 130 chains, less the three skipped ones: 127. A grouping error
    // or missing rows would change the count.
    EXPECT_EQ(chains, 26u * 5 - 3);
}

TEST(ImageInfoTest, BlockCompressedMipsCountBlocks) {
    // BC1 (64 bits a block), micro-tiled: 16x16 texels are 4x4 blocks, padded to 8x8.
    AmdGpu::Image image =
        Tsharp(16, 16, DataFormat::FormatBc1, NumberFormat::Unorm, TileMode::Thin1DThin);
    image.last_level = 1;
    const ImageInfo info{image, kSampled};
    EXPECT_TRUE(info.props.is_block);
    EXPECT_EQ(info.pixel_format, vk::Format::eBc1RgbaUnormBlock);
    // 8x8 padded blocks of 8 bytes: 512 bytes, which is also where the second level starts.
    EXPECT_EQ(info.mips_layout[0].size, 8u * 8 * 8);
    // Pitch and height back in texels, at least 32.
    EXPECT_EQ(info.mips_layout[0].pitch, 32u);
    EXPECT_EQ(info.mips_layout[1].offset, 512u);
}

// Macro-tiled target of 256x128 texels in two layers: slice_start stays 0 and slice_max is
// inclusive. The base is in units of 256 bytes, so 0x200 is address 0x20000. The pitch field
// counts 8-texel tiles and the slice field tiles of 64 texels, each minus one: 32 * 8 = 256 and
// 512 * 64 = 32768.
AmdGpu::ColorBuffer ColourTarget() {
    AmdGpu::ColorBuffer buffer{};
    buffer.base_address = 0x200;
    buffer.pitch.tile_max = 31;  // 256 texels
    buffer.slice.tile_max = 511; // 32768 texels: 128 rows
    buffer.view.slice_max = 1;
    buffer.info.format = static_cast<u32>(DataFormat::Format8_8_8_8);
    buffer.attrib.tile_mode_index = static_cast<u32>(TileMode::Display2DThin);
    return buffer;
}

TEST(ImageInfoTest, MacroTiledBlockCompressedMipsTakeTheBlockAsTheElement) {
    // BC1 in 2D thin tiles: 64x64 texels are 16x16 blocks of 64 bits, in one
    // 128x64 macro tile; the second level (8x8 blocks) falls back to micro tiles.
    AmdGpu::Image image =
        Tsharp(64, 64, DataFormat::FormatBc1, NumberFormat::Unorm, TileMode::Thin2DThin);
    image.last_level = 1;
    const ImageInfo info{image, kSampled};
    // Size is counted in blocks, but pitch and height are reported in texels: one macro tile of
    // 128x64 blocks at 8 bytes takes 65536 bytes and reads as 512x256 texels.
    EXPECT_EQ(info.mips_layout[0].size, 128u * 64 * 8);
    EXPECT_EQ(info.mips_layout[0].pitch, 128u * 4);
    EXPECT_EQ(info.mips_layout[0].height, 64u * 4);
    EXPECT_EQ(info.MipTileMode(0), TileMode::Thin2DThin);
    // The 8x8 blocks fill one micro tile exactly, 512 bytes; the pitch of 8 blocks is 32 texels.
    EXPECT_EQ(info.mips_layout[1].size, 8u * 8 * 8);
    EXPECT_EQ(info.mips_layout[1].pitch, 32u);
    EXPECT_EQ(info.MipTileMode(1), TileMode::Thin1DThin);
}

// Descriptors the cache cannot describe are refused with the reason; levels
// past what the extent allows and the height of a 1D texture are dropped.
TEST(ImageInfoTest, OddDescriptorsAreRefusedOrClamped) {
    struct Row {
        const char* what;
        std::function<void(AmdGpu::Image&)> change;
        const char* refusal;
    };
    // Each row changes a valid 64x64 descriptor. Such an image has levels 0 to 6, so a last level
    // of 15 is cut to 6 before the base level is compared: base 7 lies past it, base 6 does not.
    const Row rows[] = {
        {"plain", [](AmdGpu::Image&) {}, ""},
        {"tile mode 27", [](AmdGpu::Image& i) { i.tiling_index = 27; }, "unknown tile mode"},
        {"linear general",
         [](AmdGpu::Image& i) {
             i.tiling_index = static_cast<u64>(TileMode::DisplayLinearGeneral);
         },
         "linear-general tiling"},
        {"base level above the last",
         [](AmdGpu::Image& i) {
             i.base_level = 2;
             i.last_level = 1;
         },
         "base level past the last level"},
        {"base level past what the extent allows",
         [](AmdGpu::Image& i) {
             i.base_level = 7;
             i.last_level = 15;
         },
         "base level past the last level"},
        {"last base level the extent allows",
         [](AmdGpu::Image& i) {
             i.base_level = 6;
             i.last_level = 15;
         },
         ""},
        {"32 GiB",
         [](AmdGpu::Image& i) {
             // Extents and depth hold the count minus one: 16384 * 16384 texels of 16 bytes are 4
             // GiB, and 8 layers make 32 GiB. The constructor stops the process on the same
             // descriptor, so the refusal has to be asked for first.
             i.width = i.height = i.pitch = 16383;
             i.data_format = static_cast<u64>(DataFormat::Format32_32_32_32);
             i.num_format = static_cast<u64>(NumberFormat::Float);
             i.type = static_cast<u64>(ImageType::Color2DArray);
             i.depth = 7;
         },
         "more than 4 GiB of guest bytes"},
        {"2D-tiled BC1",
         [](AmdGpu::Image& i) {
             i.data_format = static_cast<u64>(DataFormat::FormatBc1);
             i.tiling_index = static_cast<u64>(TileMode::Thin2DThin);
         },
         ""},
    };
    for (const Row& row : rows) {
        // Built anew for each row so that no change carries over to the next.
        AmdGpu::Image image = Tsharp(64, 64, DataFormat::Format8_8_8_8, NumberFormat::Unorm,
                                     TileMode::DisplayLinearAligned);
        row.change(image);
        EXPECT_EQ(ImageInfo::TextureRefusal(image), row.refusal) << row.what;
    }

    AmdGpu::Image small =
        Tsharp(4, 4, DataFormat::Format8_8_8_8, NumberFormat::Unorm, TileMode::Thin1DThin);
    // 15 asks for 16 levels, but a 4x4 image has only three: 4, 2 and 1.
    small.last_level = 15;
    EXPECT_EQ((ImageInfo{small, kSampled}.resources.levels), 3u);
    // The height of 256 must be dropped before the levels are counted: 64 texels allow 7 levels,
    // while 256 would allow 9.
    AmdGpu::Image line =
        Tsharp(64, 256, DataFormat::Format8_8_8_8, NumberFormat::Unorm, TileMode::Thin1DThin);
    line.type = static_cast<u64>(ImageType::Color1D);
    line.last_level = 15;
    const ImageInfo line_info{line, kSampled};
    EXPECT_EQ(line_info.size.height, 1u);
    EXPECT_EQ(line_info.resources.levels, 7u);
}

TEST(ImageInfoTest, ColourTargetsTakeTheHintButTheRegisterHeight) {
    AmdGpu::ColorBuffer buffer = ColourTarget();
    // An empty hint leaves the extent to the registers.
    const ImageInfo plain{buffer, AmdGpu::CbDbExtent{}};
    EXPECT_EQ(plain.size.width, 256u);
    EXPECT_EQ(plain.size.height, 128u);
    EXPECT_EQ(plain.pitch, 256u);
    EXPECT_EQ(plain.resources.layers, 2u);
    EXPECT_EQ(plain.pixel_format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(plain.guest_address, 0x20000u);
    // 512 * 64 is the 32768 texels of the slice register; 4 bytes each in two layers give 262144
    // bytes.
    EXPECT_EQ(plain.guest_size, 512u * 64 * 4 * 2);

    AmdGpu::CbDbExtent hint{};
    hint.width = 200;
    hint.height = 100;
    const ImageInfo hinted{buffer, hint};
    // The hint narrows only the visible extent. The layout keeps the 128 rows and the size of the
    // registers, so the guest range covered by the image does not depend on the hint.
    EXPECT_EQ(hinted.size.width, 200u);
    EXPECT_EQ(hinted.size.height, 100u);
    EXPECT_EQ(hinted.mips_layout[0].height, 128u);
    EXPECT_EQ(hinted.mips_layout[0].size, plain.guest_size);

    // Linear general: the low address bits ride in the slice start; no cmask without fast clear.
    buffer.info.linear_general = 1;
    buffer.view.slice_start = 0x40;
    buffer.info.compression = 1;
    buffer.fmask_base_address = 0x30;
    const ImageInfo linear{buffer, AmdGpu::CbDbExtent{}};
    // The linear_general bit overrules the tile mode index, which still names Display2DThin. The
    // slice start of 0x40 is added to the base: 0x20000 + 0x40.
    EXPECT_EQ(linear.tile_mode, TileMode::DisplayLinearGeneral);
    EXPECT_FALSE(linear.props.is_tiled);
    EXPECT_EQ(linear.guest_address, 0x20040u);
    EXPECT_EQ(linear.meta_info.cmask_addr, 0u);
    EXPECT_EQ(linear.meta_info.fmask_addr, 0x3000u);
    EXPECT_EQ(linear.mips_layout[0].pitch, 256u);
}

TEST(ImageInfoTest, DepthTargetsReadTheBasesOfTheirDirection) {
    // The four bases differ so that a mix-up of read and write or of depth and stencil shows in
    // the addresses. They count 256 bytes, while the htile address passed to the constructor is
    // already in bytes.
    AmdGpu::DepthBuffer buffer{};
    buffer.z_info.format = static_cast<u32>(AmdGpu::DepthBuffer::ZFormat::Z32Float);
    buffer.z_info.tile_mode_index = static_cast<u32>(TileMode::Depth2DThin256);
    buffer.z_info.tile_surface_enable = 1;
    buffer.stencil_info.format = 1;
    buffer.z_read_base = 0x100;
    buffer.stencil_read_base = 0x200;
    buffer.z_write_base = 0x300;
    buffer.stencil_write_base = 0x400;
    buffer.depth_size.pitch_tile_max = 15;  // 128
    buffer.depth_size.height_tile_max = 7;  // 64
    buffer.depth_slice.tile_max = 127;      // 8192 texels

    const ImageInfo read{buffer, 2, 0x9000, AmdGpu::CbDbExtent{}, false};
    EXPECT_EQ(read.guest_address, 0x10000u);
    EXPECT_EQ(read.stencil_addr, 0x20000u);
    EXPECT_EQ(read.pixel_format, vk::Format::eD32SfloatS8Uint);
    EXPECT_TRUE(read.props.is_depth);
    EXPECT_TRUE(read.props.has_stencil);
    EXPECT_EQ(read.meta_info.htile_addr, 0x9000u);
    EXPECT_EQ(read.size.width, 128u);
    EXPECT_EQ(read.size.height, 64u);
    // Stencil takes one byte a texel and its size covers a single layer: 8192 bytes. The guest
    // size below counts both layers of 4-byte depth and leaves stencil out.
    EXPECT_EQ(read.stencil_size, 128u * 64);
    EXPECT_EQ(read.guest_size, 128u * 64 * 4 * 2);
    EXPECT_EQ(read.resources.layers, 2u);

    // Only the last argument differs from the first description; it selects the write bases.
    const ImageInfo written{buffer, 2, 0x9000, AmdGpu::CbDbExtent{}, true};
    EXPECT_EQ(written.guest_address, 0x30000u);
    EXPECT_EQ(written.stencil_addr, 0x40000u);
}

TEST(ImageInfoTest, NoLevelsLeavesTheLayoutAlone) {
    ImageInfo info{};
    info.resources.levels = 0;
    // Marker values in the order size, pitch, height, offset. With no levels UpdateSize clears the
    // total but must not touch the entries.
    info.mips_layout[0] = {1, 2, 3, 4};
    info.guest_size = 99;
    info.UpdateSize();
    EXPECT_EQ(info.guest_size, 0u);
    EXPECT_EQ(info.mips_layout[0].size, 1u);
    EXPECT_EQ(info.mips_layout[0].offset, 4u);
}

TEST(ImageInfoDeathTest, InvariantsStop) {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.attrib.pixel_format = Libraries::VideoOut::PixelFormat::A16R16G16B16Float;
    // EXPECT_EXIT runs the statement in a child process and matches the text against its error
    // output. The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EXIT((ImageInfo{group, 0}), testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown format=3238395904");

    // Descriptors with this tiling are turned down by TextureRefusal; a layout asked for directly
    // must stop.
    ImageInfo linear_general{};
    linear_general.array_mode = AmdGpu::ArrayMode::ArrayLinearGeneral;
    EXPECT_EXIT(linear_general.UpdateSize(), testing::ExitedWithCode(23),
                "Unhandled array mode: ArrayLinearGeneral");

    ImageInfo many_samples{};
    many_samples.tile_mode = TileMode::Thin2DThin;
    many_samples.array_mode = AmdGpu::ArrayMode::Array2DTiledThin1;
    many_samples.num_bits = 32;
    // The sample count has its own message, although the lookup would also give a zero extent for
    // 16 samples.
    many_samples.num_samples = 16;
    EXPECT_EXIT(many_samples.UpdateSize(), testing::ExitedWithCode(23),
                "Macro-tiled surface with 16 samples");

    // Back to one sample, so that the bit size is the only fault: 4 bits have no column and the
    // extent comes back as 0.
    ImageInfo no_tile = many_samples;
    no_tile.num_samples = 1;
    no_tile.num_bits = 4;
    EXPECT_EXIT(no_tile.UpdateSize(), testing::ExitedWithCode(23), "Zero macro-tile extent");

    AmdGpu::DepthBuffer depth{};
    // Stencil is enabled while the depth format stays zero, a pairing the constructor asserts
    // against.
    depth.stencil_info.format = 1;
    EXPECT_EXIT((ImageInfo{depth, 1, 0, AmdGpu::CbDbExtent{}, false}),
                testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(ImageInfoDeathTest, GuestSizesBeyond32BitsStopInsteadOfWrapping) {
    // 16384 x 16384 texels of 16 bytes in 8 layers: 32 GiB.
    AmdGpu::Image image = Tsharp(16384, 16384, DataFormat::Format32_32_32_32,
                                 NumberFormat::Float, TileMode::DisplayLinearAligned);
    image.type = static_cast<u64>(ImageType::Color2DArray);
    image.depth = 7;
    // 0x800000000 has its low 32 bits clear, so a wrapped size would read as 0 and describe an
    // empty image.
    EXPECT_EXIT((ImageInfo{image, kSampled}), testing::ExitedWithCode(23),
                "Guest size 0x800000000 of the surface at 0x100000 does not fit 32 bits");

    AmdGpu::ColorBuffer buffer = ColourTarget();
    buffer.info.format = static_cast<u32>(DataFormat::Format32_32_32_32);
    buffer.info.number_type = static_cast<u32>(NumberFormat::Float);
    // 2^22 tiles of 64 texels are 2^28 texels; at 16 bytes they take 4 GiB a layer, and the four
    // layers 0x400000000 bytes. This covers the same limit on the colour target's own path.
    buffer.slice.tile_max = (1u << 22) - 1;
    buffer.view.slice_max = 3;
    EXPECT_EXIT((ImageInfo{buffer, AmdGpu::CbDbExtent{}}), testing::ExitedWithCode(23),
                "Guest size 0x400000000 of the surface");
}

} // namespace
} // namespace VideoCore
