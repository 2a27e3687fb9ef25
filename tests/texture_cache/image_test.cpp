// Images and views on lavapipe with validation and synchronization
// validation: every kind of image and view is created clean, views are reused,
// and the barriers GetBarriers produces are recorded and submitted clean.

#include <cstdlib>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "gpu_submit.h"
#include "lavapipe_device.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "zov_stats.h"

namespace VideoCore {
namespace {

using AmdGpu::ImageType;
using VulkanTest::LavapipeDevice;

// The guest layout is computed here, with 32 bits per element whatever the format. Tests that
// change the type, depth or sample count of the result keep this layout, as they do not run
// UpdateSize again.
ImageInfo Info(vk::Format format, u32 width, u32 height, u32 levels = 1, u32 layers = 1) {
    ImageInfo info{};
    info.type = ImageType::Color2D;
    info.pixel_format = format;
    info.size = {width, height, 1};
    info.pitch = width;
    info.num_bits = 32;
    info.resources = {levels, layers};
    info.guest_address = 0x100000;
    info.UpdateSize();
    return info;
}

ImageInfo DepthStencilInfo(u32 width, u32 height) {
    ImageInfo info = Info(vk::Format::eD32SfloatS8Uint, width, height);
    info.props.is_depth = 1;
    info.props.has_stencil = 1;
    return info;
}

// The device, and with it the list of validation messages, is shared between tests, while the
// scheduler, runtime, views and images are new for each one. TearDown empties the list, so a
// message is charged to the test that caused it.
class ImageTest : public testing::Test {
protected:
    void TearDown() override {
        // Waits for submitted work first: the images are destroyed after this, and validation may
        // still report on that work. A test that provokes a message on purpose has to take it
        // itself, or the check below fails.
        scheduler.Finish();
        EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    Image& Make(const ImageInfo& info) {
        // A deque keeps references to its elements valid when more are added at the end, so a test
        // can hold several images at once. They live until the fixture is destroyed, after
        // TearDown has waited for the device.
        return images.emplace_back(instance, runtime, views, info);
    }

    // Records the barriers on a command buffer of their own and waits for them.
    void Submit(const Barriers& barriers) {
        scheduler.Wait(VulkanTest::RecordAndSubmit(scheduler, [&](vk::CommandBuffer cmd) {
            // The empty arguments are the flags and the memory and buffer barriers; what
            // GetBarriers collects are image barriers, which go in the last place.
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barriers});
        }));
    }

    // Declaration order is construction order: the scheduler needs the instance, the runtime needs
    // both, and the images refer to the instance, runtime and views. Destruction runs the other
    // way, so moving a member can leave an image with a dead reference.
    const Vulkan::Instance& instance = LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    Common::SlotVector<ImageView> views;
    std::deque<Image> images; // after the views: destroyed before them
};

TEST_F(ImageTest, KindsOfImagesAreCreatedWithTheirUsageAndAspects) {
    using Usage = vk::ImageUsageFlagBits;
    Image& color = Make(Info(vk::Format::eR8G8B8A8Unorm, 64, 64, 3));
    EXPECT_TRUE(color.usage_flags & Usage::eColorAttachment);
    EXPECT_TRUE(color.usage_flags & Usage::eStorage);
    EXPECT_EQ(color.aspect_mask, vk::ImageAspectFlagBits::eColor);
    EXPECT_EQ(color.backing->image.image_ci.mipLevels, 3u);
    // One hash per level, so the count follows the level count of 3 and not the number of layers.
    EXPECT_EQ(color.mip_hashes.size(), 3u);
    EXPECT_EQ(color.flags, ImageFlagBits::Dirty);
    EXPECT_EQ(color.lru_touched_tick, ~u64{0});
    EXPECT_EQ(color.guest_end, color.guest_begin + color.info.guest_size);

    Image& depth = Make(DepthStencilInfo(32, 32));
    EXPECT_TRUE(depth.usage_flags & Usage::eDepthStencilAttachment);
    EXPECT_FALSE(depth.usage_flags & Usage::eStorage);
    EXPECT_EQ(depth.aspect_mask, vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil);

    ImageInfo bc = Info(vk::Format::eBc1RgbaUnormBlock, 64, 64);
    // Block-compressed formats cannot be rendered to, yet storage usage is still requested. Vulkan
    // allows that with the ExtendedUsage flag, where a usage need only be supported by some format
    // a view may have, here an uncompressed one.
    bc.props.is_block = 1;
    Image& block = Make(bc);
    EXPECT_FALSE(block.usage_flags & Usage::eColorAttachment);
    EXPECT_TRUE(block.usage_flags & Usage::eStorage);

    ImageInfo volume_info = Info(vk::Format::eR8G8B8A8Unorm, 16, 16);
    volume_info.type = ImageType::Color3D;
    volume_info.props.is_volume = 1;
    volume_info.size.depth = 8;
    Image& volume = Make(volume_info);
    EXPECT_EQ(volume.backing->image.image_ci.imageType, vk::ImageType::e3D);
    // Without this flag Vulkan does not allow 2D or 2D array views of a 3D image's depth slices.
    EXPECT_TRUE(volume.backing->image.image_ci.flags & vk::ImageCreateFlagBits::e2DArrayCompatible);

    // Eight guest samples: the device offers four, the backing keeps the guest's count.
    ImageInfo msaa = Info(vk::Format::eR8G8B8A8Unorm, 16, 16);
    msaa.num_samples = 8;
    Image& multisampled = Make(msaa);
    EXPECT_EQ(multisampled.backing->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    EXPECT_EQ(multisampled.backing->num_samples, 8u);

    // Identifiers grow in order of creation and start above 0, the value an image without a
    // backing keeps, as the next test shows.
    EXPECT_NE(color.image_uid, 0u);
    EXPECT_LT(color.image_uid, multisampled.image_uid);
}

TEST_F(ImageTest, AnImageWithoutAFormatHasNoBacking) {
    // An undefined format is a valid input that leaves the backing null, so code that takes an
    // arbitrary image has to check it before reading through it.
    Image& image = Make(Info(vk::Format::eUndefined, 16, 16));
    EXPECT_EQ(image.image_uid, 0u);
    EXPECT_EQ(image.backing, nullptr);
    EXPECT_TRUE(image.backing_images.empty());
}

// The driver's refusal is logged and creation goes on with one sample; the
// driver then reports the image it was asked for anyway.
TEST_F(ImageTest, AFormatTheDeviceRefusesIsLoggedAndCreationContinues) {
    // Block-compressed formats have no one-dimensional images on lavapipe.
    ImageInfo info = Info(vk::Format::eBc1RgbaUnormBlock, 64, 1);
    info.type = ImageType::Color1D;
    info.props.is_block = 1;
    // Two samples are requested so that the single sample found below shows the fallback and not
    // just the count asked for.
    info.num_samples = 2;
    // Capturing starts right before the creation and ends right after it, so the log holds what
    // this one image caused.
    testing::internal::CaptureStderr();
    Image& image = Make(info);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("image format Bc1RgbaUnormBlock type 1D is not supported (flags "
                       "{ MutableFormat | BlockTexelViewCompatible | ExtendedUsage }, usage "
                       "{ TransferSrc | TransferDst | Sampled | Storage })"),
              std::string::npos)
        << log;
    EXPECT_EQ(image.supported_samples, vk::SampleCountFlagBits::e1);
    EXPECT_EQ(image.backing->image.image_ci.samples, vk::SampleCountFlagBits::e1);
    // Taking the messages also empties the list. Without this line TearDown would find them and
    // fail the test.
    EXPECT_NE(LavapipeDevice::Get().TakeValidationMessages(), "");
}

TEST_F(ImageTest, ImageBytesAreCountedWhileTheyLive) {
    // The counter is global and may already include other images, so the test compares against its
    // value on entry instead of against zero.
    const u64 before = ZovStats::vk_image_bytes.load();
    {
        // A local image is used because one from Make would live until the fixture is destroyed,
        // too late to see its bytes given back at the end of this block. The driver may pad the 64
        // * 64 * 4 = 16384 bytes, hence the lower bound below.
        Image image{instance, runtime, views, Info(vk::Format::eR8G8B8A8Unorm, 64, 64)};
        EXPECT_EQ(ZovStats::vk_image_bytes.load(), before + image.backing->image.size_bytes);
        EXPECT_GE(image.backing->image.size_bytes, 64u * 64 * 4);
    }
    EXPECT_EQ(ZovStats::vk_image_bytes.load(), before);
}

// Run twice by ctest: with ZOV_VMA_DEDICATED_MB unset (4 MiB and up dedicated) and set to 0.
TEST_F(ImageTest, LargeImagesGetDedicatedMemoryUnlessSwitchedOff) {
    const char* setting = std::getenv("ZOV_VMA_DEDICATED_MB");
    // Any value at all counts as switched off here, which fits the two runs named above: unset, or
    // set to 0.
    const bool dedicated = setting == nullptr;
    VmaTotalStatistics before{};
    vmaCalculateStatistics(instance.GetAllocator(), &before);
    // 1024 * 1024 * 4 bytes is exactly 4 MiB, so this image sits right on the default threshold
    // and also checks that the limit itself is included.
    Make(Info(vk::Format::eR8G8B8A8Unorm, 1024, 1024));
    VmaTotalStatistics after{};
    vmaCalculateStatistics(instance.GetAllocator(), &after);
    // Dedicated memory is a block of exactly the allocation.
    const u64 new_block_bytes = after.total.blockBytes - before.total.blockBytes;
    const u64 new_allocation_bytes = after.total.allocationBytes - before.total.allocationBytes;
    EXPECT_GE(new_allocation_bytes, 4u << 20);
    // Both conditions are needed to tell the cases apart. An image placed in an existing block
    // adds no block, and one that opens a shared block adds more block bytes than it uses; a
    // dedicated one adds one block of its own size.
    EXPECT_EQ(new_block_bytes == new_allocation_bytes && after.total.blockCount ==
                                                             before.total.blockCount + 1,
              dedicated)
        << "ZOV_VMA_DEDICATED_MB=" << (setting ? setting : "(unset)");
}

TEST_F(ImageTest, EqualViewDescriptionsShareAView) {
    Image& image = Make(Info(vk::Format::eR8G8B8A8Unorm, 64, 64, 5));
    ImageViewInfo info{};
    info.range.extent.levels = 5;
    // Returns the raw Vulkan handle by value, so comparing two results shows whether a view was
    // reused, and no reference into the view storage is kept across calls.
    const auto handle = [&](const ImageViewInfo& view_info) {
        return *image.FindView(view_info, false).image_view;
    };
    const vk::ImageView first = handle(info);
    EXPECT_EQ(handle(info), first);
    ImageViewInfo with_lod = info;
    // The minimum LOD is part of the description, so a change in it alone must lead to a second
    // view.
    with_lod.min_lod = 384;
    const vk::ImageView second = handle(with_lod);
    EXPECT_NE(second, first);
    EXPECT_EQ(image.backing->image_view_infos.size(), 2u);
    EXPECT_EQ(image.backing->last_view, 0u); // a new view leaves it unchanged
    EXPECT_EQ(handle(with_lod), second);     // found by the walk, which remembers it
    EXPECT_EQ(image.backing->last_view, 1u);
    EXPECT_EQ(handle(info), first);
    EXPECT_EQ(image.backing->last_view, 0u);
}

TEST_F(ImageTest, BarriersTrackWholeImagesAndSubresources) {
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    // Three levels of two layers make the six subresources counted below. GetBarriers appends to
    // the list it is given and updates the tracked state at once, before anything is recorded.
    Image& image = Make(Info(vk::Format::eR8G8B8A8Unorm, 32, 32, 3, 2));
    Barriers barriers;

    // A read-only destination once reached needs nothing more; a write access always does.
    image.GetBarriers(barriers, vk::ImageLayout::eShaderReadOnlyOptimal, Access::eShaderRead,
                      Stage::eFragmentShader, std::nullopt);
    image.GetBarriers(barriers, vk::ImageLayout::eShaderReadOnlyOptimal, Access::eShaderRead,
                      Stage::eFragmentShader, std::nullopt);
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS);
    // Each batch is really submitted before the next is built. The next barriers name the layout
    // left by these as their old layout, and validation would report a mismatch if these had not
    // run. Submit leaves the list as it is, so it is cleared by hand.
    Submit(barriers);
    barriers.clear();
    // The first pass changes the layout; the second finds layout, access and stage unchanged and
    // still adds a barrier, because a write must wait for the write before it.
    for (int i = 0; i < 2; ++i) {
        image.GetBarriers(barriers, vk::ImageLayout::eGeneral, Access::eShaderWrite,
                          Stage::eComputeShader, std::nullopt);
    }
    EXPECT_EQ(barriers.size(), 2u);
    Submit(barriers);
    barriers.clear();

    // Level 1 alone: six tracked states, one barrier per layer of the level.
    image.GetBarriers(barriers, vk::ImageLayout::eTransferDstOptimal, Access::eTransferWrite,
                      Stage::eCopy, SubresourceRange{{1, 0}, {1, 2}});
    ASSERT_EQ(image.backing->subresource_states.size(), 6u);
    ASSERT_EQ(barriers.size(), 2u);
    for (u32 layer = 0; layer < 2; ++layer) {
        EXPECT_EQ(barriers[layer].subresourceRange.baseMipLevel, 1u);
        EXPECT_EQ(barriers[layer].subresourceRange.baseArrayLayer, layer);
        EXPECT_EQ(barriers[layer].subresourceRange.layerCount, 1u);
    }
    Submit(barriers);
    barriers.clear();

    // The whole image again: one barrier per subresource that differs, then uniform.
    image.GetBarriers(barriers, vk::ImageLayout::eTransferDstOptimal, Access::eTransferWrite,
                      Stage::eCopy, std::nullopt);
    EXPECT_EQ(barriers.size(), 6u); // all six: a write access always needs one
    EXPECT_TRUE(image.backing->subresource_states.empty());
    Submit(barriers);
    barriers.clear();
    // The range is written as base level and layer, then the number of levels and layers, so this
    // is level 2, layer 1 alone. It splits the uniform image again; the call after it skips this
    // subresource, which is already readable, and merges the states.
    image.GetBarriers(barriers, vk::ImageLayout::eShaderReadOnlyOptimal, Access::eShaderRead,
                      Stage::eFragmentShader, SubresourceRange{{2, 1}, {1, 1}});
    image.GetBarriers(barriers, vk::ImageLayout::eShaderReadOnlyOptimal, Access::eShaderRead,
                      Stage::eFragmentShader, std::nullopt);
    // One for level 2 layer 1, then the five others.
    EXPECT_EQ(barriers.size(), 6u);
    EXPECT_TRUE(image.backing->subresource_states.empty());
    Submit(barriers);
}

TEST_F(ImageTest, OnlyAReadAfterACoveredReadSkipsItsBarrier) {
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    using Layout = vk::ImageLayout;
    struct Use {
        Layout layout;
        vk::AccessFlags2 access;
        vk::PipelineStageFlags2 stage;
    };
    // A barrier for all commands covers the fragment stage, so a later fragment read needs
    // nothing. In the opposite order the first barrier made the data visible to the fragment stage
    // alone, and the wider read needs its own.
    const Use read_all{Layout::eShaderReadOnlyOptimal, Access::eShaderRead, Stage::eAllCommands};
    const Use read_fragment{Layout::eShaderReadOnlyOptimal, Access::eShaderRead,
                            Stage::eFragmentShader};
    // These two share the General layout, so the case that pairs them shows that an unchanged
    // layout is not enough to skip a barrier: the written data must still be made visible to the
    // read.
    const Use write_general{Layout::eGeneral, Access::eShaderWrite, Stage::eComputeShader};
    const Use read_general{Layout::eGeneral, Access::eShaderRead, Stage::eComputeShader};
    const struct {
        const char* name;
        Use first;
        Use second;
        bool second_needs_barrier;
    } cases[] = {
        {"steady read after read", read_all, read_all, false},
        {"read by a stage the last barrier covered", read_all, read_fragment, false},
        {"read after a write in the same layout", write_general, read_general, true},
        {"write after a write", write_general, write_general, true},
        {"read by a stage the last barrier left out", read_fragment, read_all, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new image for each case starts from the initial state, so the first use gives exactly
        // one barrier and a second one can come from the second use alone.
        Image& image = Make(Info(vk::Format::eR8G8B8A8Unorm, 32, 32, 3, 2));
        Barriers barriers;
        image.GetBarriers(barriers, c.first.layout, c.first.access, c.first.stage, std::nullopt);
        ASSERT_EQ(barriers.size(), 1u);
        image.GetBarriers(barriers, c.second.layout, c.second.access, c.second.stage,
                          std::nullopt);
        EXPECT_EQ(barriers.size(), c.second_needs_barrier ? 2u : 1u);
        Submit(barriers);
    }

    // A part of a uniform image read as it was last read keeps the image whole.
    Image& image = Make(Info(vk::Format::eR8G8B8A8Unorm, 32, 32, 3, 2));
    Barriers barriers;
    image.GetBarriers(barriers, read_all.layout, read_all.access, read_all.stage, std::nullopt);
    // Splitting the state here would leave six entries to track and merge later. As the range is
    // already readable in the same way, the call returns with the image still uniform and no
    // barrier added.
    image.GetBarriers(barriers, read_all.layout, read_all.access, read_all.stage,
                      SubresourceRange{{1, 0}, {1, 2}});
    EXPECT_EQ(barriers.size(), 1u);
    EXPECT_TRUE(image.backing->subresource_states.empty());
    Submit(barriers);
}

TEST_F(ImageTest, ABarrierRangeOutsideTheImageStops) {
    Image& image = Make(Info(vk::Format::eR8G8B8A8Unorm, 32, 32, 3, 2));
    // The failing check ends the process, so the call runs in a child whose exit code and error
    // output are then examined. Level 2 plus 2 levels is 4, past the 3 there are, while layer 1
    // plus 1 is exactly 2 and fits, so the levels cause the stop.
    const TestSupport::ChildExit exit = TestSupport::RunToExit([&] {
        Barriers barriers;
        image.GetBarriers(barriers, vk::ImageLayout::eGeneral, vk::AccessFlagBits2::eShaderRead,
                          vk::PipelineStageFlagBits2::eComputeShader,
                          SubresourceRange{{2, 1}, {2, 1}});
    });
    EXPECT_EQ(exit.code, 23);
    EXPECT_NE(exit.err.find("Barrier range levels 2+2 layers 1+1 outside an image of 3 levels "
                            "and 2 layers"),
              std::string::npos)
        << exit.err;
}

TEST_F(ImageTest, DepthStencilViewsPickOneAspect) {
    Image& image = Make(DepthStencilInfo(32, 32));
    struct Case {
        vk::Format format;
        vk::ImageAspectFlags aspect;
    };
    const Case cases[] = {
        {vk::Format::eR32Sfloat, vk::ImageAspectFlagBits::eDepth},
        {vk::Format::eD32Sfloat, vk::ImageAspectFlagBits::eDepth},
        {vk::Format::eR8Uint, vk::ImageAspectFlagBits::eStencil},
    };
    for (const Case& c : cases) {
        ImageViewInfo info{};
        info.format = c.format;
        const ImageView& view = image.FindView(info, false);
        EXPECT_TRUE(view.image_view) << vk::to_string(c.format);
    }
    // The driver can hand out an object that validation objects to, as the refused format above
    // shows, so the empty message list says more than the handles do.
    EXPECT_EQ(LavapipeDevice::Get().TakeValidationMessages(), "");
}

TEST_F(ImageTest, AnIncompatibleViewTypeIsLoggedAndMadeAsTheImage) {
    Image& image = Make(Info(vk::Format::eR8G8B8A8Unorm, 32, 32, 1, 2));
    ImageViewInfo info{};
    info.type = ImageType::Color1D;
    info.range.extent.layers = 2;
    testing::internal::CaptureStderr();
    const ImageView& view = image.FindView(info, false);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("image view type Color1D is incompatible with image type Color2D"),
              std::string::npos)
        << log;
    EXPECT_TRUE(view.image_view);
    // The stored description keeps the type asked for, although the Vulkan view is made with the
    // image's type. TearDown confirms the latter, as validation would report a 1D view of a 2D
    // image.
    EXPECT_EQ(view.info.type, ImageType::Color1D);
}

TEST(ImageViewInfoTest, DescriptorViews) {
    const auto tsharp = [](ImageType type, u32 depth) {
        AmdGpu::Image image{};
        image.width = 63;
        image.height = 63;
        image.data_format = static_cast<u64>(AmdGpu::DataFormat::Format8_8_8_8);
        image.num_format = static_cast<u64>(AmdGpu::NumberFormat::Srgb);
        image.type = static_cast<u64>(type);
        image.depth = depth;
        image.last_array = depth;
        // Selectors 4 to 7 stand for red to alpha, so 6, 5, 4 swaps red and blue, and 1 fills
        // alpha with a constant.
        image.dst_sel_x = 6; // blue
        image.dst_sel_y = 5;
        image.dst_sel_z = 4;
        image.dst_sel_w = 1; // one
        return image;
    };
    Shader::ImageResource sampled{};
    const ImageViewInfo cube{tsharp(ImageType::Cube, 1), sampled};
    EXPECT_EQ(cube.type, ImageType::Color2DArray);
    EXPECT_EQ(cube.range.extent.layers, 2u); // last_array + 1, within the 12 layers
    EXPECT_EQ(cube.format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(cube.mapping.r, vk::ComponentSwizzle::eB);
    EXPECT_EQ(cube.mapping.a, vk::ComponentSwizzle::eOne);

    AmdGpu::Image array = tsharp(ImageType::Color2DArray, 3);
    // Layers 2 to 3 would make two, but the binding is left at its defaults and gets a plain 2D
    // view: one layer, still starting at layer 2.
    array.base_array = 2;
    const ImageViewInfo flat{array, sampled};
    EXPECT_EQ(flat.type, ImageType::Color2D);
    EXPECT_EQ(flat.range.extent.layers, 1u);
    EXPECT_EQ(flat.range.base.layer, 2u);

    Shader::ImageResource written{};
    // Vulkan requires the identity swizzle for storage views, and sRGB formats generally cannot be
    // used for storage. A written binding therefore drops the descriptor's swizzle and takes the
    // Unorm format of the same layout.
    written.is_written = true;
    const ImageViewInfo storage{tsharp(ImageType::Color2D, 0), written};
    EXPECT_EQ(storage.format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(storage.mapping, vk::ComponentMapping{});
    EXPECT_TRUE(storage.is_storage);

    AmdGpu::Image past = tsharp(ImageType::Color2D, 0);
    // The last level lies before the base, so last - base + 1 would be 2 - 5 + 1 = -2. The count
    // is held at one level and the base stays at 5.
    past.base_level = 5;
    past.last_level = 2;
    past.min_lod = 384;
    const ImageViewInfo beyond{past, sampled};
    EXPECT_EQ(beyond.range.extent.levels, 1u);
    EXPECT_EQ(beyond.range.base.level, 5u);
    EXPECT_EQ(beyond.min_lod, 384u);
}

TEST(ImageViewInfoTest, TargetViewsAndMinLod) {
    AmdGpu::ColorBuffer color{};
    color.info.format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    // Both slice bounds are inclusive: 3 to 3 is one layer and gives a 2D view, while 3 to 4
    // further down is two layers and gives an array view.
    color.view.slice_start = 3;
    color.view.slice_max = 3;
    const ImageViewInfo one{color};
    EXPECT_EQ(one.type, ImageType::Color2D);
    EXPECT_EQ(one.range.base.layer, 3u);
    EXPECT_EQ(one.range.extent.layers, 1u);
    color.view.slice_max = 4;
    const ImageViewInfo two{color};
    EXPECT_EQ(two.type, ImageType::Color2DArray);
    EXPECT_EQ(two.range.extent.layers, 2u);

    AmdGpu::DepthBuffer depth{};
    depth.z_info.format = static_cast<u32>(AmdGpu::DepthBuffer::ZFormat::Z16);
    AmdGpu::DepthView view{};
    view.slice_max = 1;
    AmdGpu::DepthControl control{};
    // For a depth target the storage flag follows the depth write enable, so the same buffer bound
    // for testing alone is described differently.
    control.depth_write_enable = 1;
    const ImageViewInfo depth_view{depth, view, control};
    EXPECT_EQ(depth_view.format, vk::Format::eD16Unorm);
    EXPECT_TRUE(depth_view.is_storage);
    EXPECT_EQ(depth_view.type, ImageType::Color2DArray);

    ImageViewInfo lod{};
    // The raw value has eight fractional bits: 384 / 256 = 1.5, which is below the last of five
    // levels and passes unchanged.
    lod.min_lod = 384;
    lod.range.extent.levels = 5;
    EXPECT_EQ(ViewMinLod(lod, true), 1.5f);
    EXPECT_EQ(ViewMinLod(lod, false), std::nullopt);
    // With one level the highest allowed LOD is 0, so 1.5 is clamped to 0.0. The result is still a
    // value, unlike the raw 0 below, which gives none because it restricts nothing.
    lod.range.extent.levels = 1;
    EXPECT_EQ(ViewMinLod(lod, true), 0.0f);
    lod.min_lod = 0;
    EXPECT_EQ(ViewMinLod(lod, true), std::nullopt);
}

} // namespace
} // namespace VideoCore
