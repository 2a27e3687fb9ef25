// Samplers: the create info built from a guest descriptor and the device's
// capabilities (bias, anisotropy, compare, custom border colour read from the
// guest table or the black fallback), and the cache's samplers by key on
// lavapipe, with a shader sampling outside the texture through one.

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "border_sample_spv.h"
#include "cache_parts.h"
#include "guest_pages.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/sampler.h"

namespace {

using AmdGpu::Filter;
using VideoCore::MakeSamplerSetup;
using VideoCore::SamplerCaps;

// Turns hand-made guest sampler descriptors into Vulkan samplers and checks the result at three
// stages. The setup tests start from Descriptor(), change a few fields and compare the struct that
// MakeSamplerSetup returns for capabilities given by hand. The cache tests pass such descriptors
// to GetSampler, with a table address packed by TableAt, and compare handles and counts. The last
// test also runs a shader with the handle, through SampleOutside. Border colours lie in guest
// memory at kTable, which a test has to map before it writes there.
constexpr VAddr kTable = GuestPages::kBase + 0x3000'0000;

// The base for every test here: fields not set stay zero, so there is no bias and the border mode
// applies to x alone. LODs count in 1/256, which puts the max_lod of 0xFFF just under 16.
AmdGpu::Sampler Descriptor() {
    AmdGpu::Sampler sampler{};
    sampler.clamp_x = static_cast<u64>(AmdGpu::ClampMode::ClampBorder);
    sampler.xy_mag_filter = static_cast<u64>(Filter::Bilinear);
    sampler.xy_min_filter = static_cast<u64>(Filter::Bilinear);
    sampler.max_lod = 0xFFF;
    return sampler;
}

// Splits the address into bits 8 to 39 and the bits from 40 up. The low 8 bits are dropped, so a
// table has to start at a multiple of 256 bytes.
AmdGpu::BorderColorBuffer TableAt(VAddr address) {
    return {static_cast<u32>(address >> 8), static_cast<u32>(address >> 40)};
}

// The limits of 8 and 16 lie below what a descriptor can ask for (a ratio of 16, a bias of -32),
// so that the clamping shows.
constexpr SamplerCaps kCaps{.anisotropy = true,
                            .max_anisotropy = 8.0f,
                            .max_lod_bias = 16.0f,
                            .custom_border_color = true};

TEST(SamplerSetupTest, FieldsFollowTheDescriptorWithinTheDeviceLimits) {
    struct Row {
        const char* what;
        // Raw 14-bit two's complement field in steps of 1/256: 0x180 is 384 / 256 = 1.5, and
        // 0x3FC0 is 16320 - 16384 = -64, which gives -0.25.
        u32 lod_bias_field;
        // The caller's own bias, added to the one from the field: -0.25 + 0.5 = 0.25 in the last
        // row.
        float lod_bias;
        // Limits the bias in both directions: with 16, a bias of -32 becomes -16.
        float max_lod_bias;
        float expected_bias;
    };
    // 0x2000 is the most negative 14-bit value: -32 before the argument and the clamp.
    const Row bias_rows[] = {
        {"no bias", 0, 0.0f, 16.0f, 0.0f},
        {"+1.5 from the field", 0x180, 0.0f, 16.0f, 1.5f},
        {"-32 clamped to the device's 16", 0x2000, 0.0f, 16.0f, -16.0f},
        {"-32 within a limit of 64", 0x2000, 0.0f, 64.0f, -32.0f},
        {"-32 plus an argument of 2", 0x2000, 2.0f, 64.0f, -30.0f},
        {"-0.25 from the field, +0.5 argument", 0x3FC0, 0.5f, 16.0f, 0.25f},
    };
    for (const Row& row : bias_rows) {
        AmdGpu::Sampler sampler = Descriptor();
        sampler.lod_bias = row.lod_bias_field;
        SamplerCaps caps = kCaps;
        caps.max_lod_bias = row.max_lod_bias;
        // Exact float comparison works because every value in the rows is a multiple of 1/4, which
        // a float holds without rounding.
        EXPECT_EQ(MakeSamplerSetup(caps, sampler, 0, false, row.lod_bias).info.mipLodBias,
                  row.expected_bias)
            << row.what;
    }

    struct AnisoRow {
        const char* what;
        AmdGpu::AnisoRatio ratio;
        Filter mag;
        Filter min;
        bool feature;
        bool enabled;
        float max_anisotropy;
    };
    using AmdGpu::AnisoRatio;
    // A ratio alone enables nothing: one of the two filters must be an aniso kind, and the device
    // must have the feature. The maximum is then the smaller of the ratio and the device's 8; when
    // disabled it is 1.
    const AnisoRow aniso_rows[] = {
        {"Sixteen with bilinear filters", AnisoRatio::Sixteen, Filter::Bilinear, Filter::Bilinear,
         true, false, 1.0f},
        {"Four with an aniso min filter", AnisoRatio::Four, Filter::Bilinear, Filter::AnisoLinear,
         true, true, 4.0f},
        {"Sixteen limited by the device", AnisoRatio::Sixteen, Filter::AnisoPoint, Filter::Point,
         true, true, 8.0f},
        {"7 names no ratio: the largest", static_cast<AnisoRatio>(7), Filter::AnisoLinear,
         Filter::AnisoLinear, true, true, 8.0f},
        {"without the device feature", AnisoRatio::Four, Filter::AnisoLinear,
         Filter::AnisoLinear, false, false, 1.0f},
    };
    for (const AnisoRow& row : aniso_rows) {
        AmdGpu::Sampler sampler = Descriptor();
        sampler.max_aniso = static_cast<u64>(row.ratio);
        sampler.xy_mag_filter = static_cast<u64>(row.mag);
        sampler.xy_min_filter = static_cast<u64>(row.min);
        SamplerCaps caps = kCaps;
        caps.anisotropy = row.feature;
        const vk::SamplerCreateInfo info = MakeSamplerSetup(caps, sampler, 0, false, 0).info;
        EXPECT_EQ(static_cast<bool>(info.anisotropyEnable), row.enabled) << row.what;
        EXPECT_EQ(info.maxAnisotropy, row.max_anisotropy) << row.what;
    }

    AmdGpu::Sampler sampler = Descriptor();
    // In steps of 1/256, 0x180 is 1.5 and 0x400 is 4.0, the values expected below.
    sampler.min_lod = 0x180;
    sampler.max_lod = 0x400;
    sampler.depth_compare_func = static_cast<u64>(AmdGpu::DepthCompare::Less);
    // The depth flag decides just whether comparing is enabled; the compare operation is filled in
    // from the descriptor either way.
    for (const bool depth : {false, true}) {
        const vk::SamplerCreateInfo info = MakeSamplerSetup(kCaps, sampler, 0, depth, 0).info;
        EXPECT_EQ(static_cast<bool>(info.compareEnable), depth);
        EXPECT_EQ(info.compareOp, vk::CompareOp::eLess);
        EXPECT_EQ(info.minLod, 1.5f);
        EXPECT_EQ(info.maxLod, 4.0f);
        EXPECT_EQ(info.addressModeU, vk::SamplerAddressMode::eClampToBorder);
        EXPECT_FALSE(info.unnormalizedCoordinates);
    }
}

TEST(SamplerSetupTest, CustomBorderColourComesFromTheGuestTableOrFallsBackToBlack) {
    GuestPages::Map(kTable, GuestPages::kPage);
    const std::array<float, 4> colour{0.25f, 0.5f, 0.75f, 1.0f};
    // The descriptor's border_color_ptr is an index, not an address: entry 3 of four floats each
    // starts 3 * 16 = 48 bytes into the table.
    std::memcpy(reinterpret_cast<void*>(kTable + 3 * 16), colour.data(), sizeof(colour));
    AmdGpu::Sampler sampler = Descriptor();
    sampler.border_color_type = static_cast<u64>(AmdGpu::BorderColor::Custom);
    sampler.border_color_ptr = 3;

    // Unpacking gives back the address that TableAt split; MakeSamplerSetup takes it in this
    // unpacked form.
    EXPECT_EQ(VideoCore::BorderColorTable(TableAt(kTable)), kTable);
    const VideoCore::SamplerSetup custom = MakeSamplerSetup(kCaps, sampler, kTable, false, 0);
    EXPECT_EQ(custom.info.borderColor, vk::BorderColor::eFloatCustomEXT);
    ASSERT_TRUE(custom.chain_border);
    EXPECT_EQ(custom.border.format, vk::Format::eR32G32B32A32Sfloat);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(custom.border.customBorderColor.float32[i], colour[i]) << i;
    }

    // An unmapped table reads as zeros instead of faulting.
    const VideoCore::SamplerSetup unmapped =
        MakeSamplerSetup(kCaps, sampler, kTable + 0x10'0000, false, 0);
    ASSERT_TRUE(unmapped.chain_border);
    // The mapped entry has an alpha of 1, so a zero here cannot have come from it.
    EXPECT_EQ(unmapped.border.customBorderColor.float32[3], 0.0f);

    SamplerCaps without = kCaps;
    without.custom_border_color = false;
    // The capture encloses this one call, so the warning found in the log belongs to the fallback.
    testing::internal::CaptureStderr();
    const VideoCore::SamplerSetup black = MakeSamplerSetup(without, sampler, kTable, false, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(black.info.borderColor, vk::BorderColor::eFloatOpaqueBlack);
    EXPECT_FALSE(black.chain_border);
    EXPECT_NE(log.find("Custom border color is not supported, falling back to black"),
              std::string::npos)
        << log;
}

class SamplerCacheTest : public testing::Test, protected BufferCacheSupport::CacheParts {
protected:
    // Runs after each test of the fixture, so a validation message raised by any of its Vulkan
    // calls fails that test even when the handles and colours are right.
    void TearDown() override {
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // The two caches refer to each other. This one is constructed first and is handed
    // texture_cache before that member exists, so its constructor may keep the reference but must
    // not use the object yet.
    VideoCore::BufferCache cache{instance, scheduler, runtime, nullptr, texture_cache,
                                 page_manager};
    // Declared second and therefore destroyed first, while the buffer cache it was given is still
    // alive.
    VideoCore::TextureCache texture_cache{instance, scheduler, runtime, nullptr, cache,
                                          page_manager};
};

// The counts are cumulative: three keys make three samplers, repeated lookups add none, and a
// changed descriptor adds the fourth while the earlier ones remain.
TEST_F(SamplerCacheTest, OneSamplerPerDescriptorDepthFlagAndBias) {
    GuestPages::Map(kTable, GuestPages::kPage);
    AmdGpu::Sampler sampler = Descriptor();
    sampler.border_color_type = static_cast<u64>(AmdGpu::BorderColor::Custom);
    const auto table = TableAt(kTable);

    const vk::Sampler colour = texture_cache.GetSampler(sampler, table, false, 0.0f);
    const vk::Sampler depth = texture_cache.GetSampler(sampler, table, true, 0.0f);
    const vk::Sampler biased = texture_cache.GetSampler(sampler, table, false, 1.0f);
    EXPECT_NE(colour, depth);
    EXPECT_NE(colour, biased);
    EXPECT_NE(depth, biased);
    EXPECT_EQ(texture_cache.SamplerCount(), 3u);

    // The border table's address is not part of the key.
    EXPECT_EQ(texture_cache.GetSampler(sampler, TableAt(kTable + 0x1000), false, 0.0f), colour);
    // Returning to an earlier key after others were looked up still finds its own sampler, not the
    // latest one.
    EXPECT_EQ(texture_cache.GetSampler(sampler, table, true, 0.0f), depth);
    EXPECT_EQ(texture_cache.SamplerCount(), 3u);

    // Any other descriptor bit gives another sampler.
    sampler.max_lod = 0x100;
    EXPECT_NE(texture_cache.GetSampler(sampler, table, false, 0.0f), colour);
    EXPECT_EQ(texture_cache.SamplerCount(), 4u);
}

// A compute shader samples a 1x1 texture at (2.5, -1.5) through the sampler.
std::array<float, 4> SampleOutside(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                                   vk::Sampler sampler) {
    const vk::Device device = instance.GetDevice();
    VideoCore::UniqueImage image{device, instance.GetAllocator()};
    // Needs transfer-destination usage besides sampling, because a clear gives the texel its
    // value.
    image.Create(vk::ImageCreateInfo{
        {}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm, {1, 1, 1}, 1, 1,
        vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst});
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    auto view = device
                    .createImageViewUnique({{}, *image, vk::ImageViewType::e2D,
                                            vk::Format::eR8G8B8A8Unorm, {}, range})
                    .value;
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eCombinedImageSampler, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
    };
    // The push-descriptor flag lets the command buffer supply the bindings directly, so no
    // descriptor pool or set is allocated.
    auto set_layout =
        device
            .createDescriptorSetLayoutUnique(
                {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings})
            .value;
    // The layout's create info points at this handle, so it needs a named variable that lives
    // through the call.
    const vk::DescriptorSetLayout set = *set_layout;
    auto layout = device.createPipelineLayoutUnique({{}, set}).value;
    const vk::UniqueShaderModule module{Vulkan::CompileSPV(kBorderSampleSpv, device), device};
    auto pipeline =
        device
            .createComputePipelineUnique(
                {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"}, *layout})
            .value;
    // 16 bytes hold the four floats the shader writes, in memory the CPU can read back.
    VideoCore::Buffer result{instance, 0, 16, VideoCore::MemoryType::HostCached};
    // The commands use objects local to this function, and the lambda captures them by reference;
    // they have to stay alive until Finish returns.
    scheduler.Record([&](vk::CommandBuffer cmd) {
        using Stage = vk::PipelineStageFlagBits2;
        using Access = vk::AccessFlagBits2;
        // Starting from the undefined layout discards the old contents, which is fine as the whole
        // image is cleared next.
        const vk::ImageMemoryBarrier2 to_clear{
            Stage::eNone, Access::eNone, Stage::eClear, Access::eTransferWrite,
            vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
            VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, *image, range};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_clear});
        // Clears the texel to zeros, unlike any border colour expected here. With bilinear
        // filtering, (2.5, -1.5) on a 1x1 image reads columns 2 and 3 of rows -2 and -1, all
        // outside, so the texel should add nothing.
        cmd.clearColorImage(*image, vk::ImageLayout::eTransferDstOptimal,
                            vk::ClearColorValue{0.0f, 0.0f, 0.0f, 0.0f}, range);
        // Makes the clear finish and become visible before the shader samples, and moves the image
        // into the layout named in the descriptor.
        const vk::ImageMemoryBarrier2 to_read{
            Stage::eClear, Access::eTransferWrite, Stage::eComputeShader,
            Access::eShaderSampledRead, vk::ImageLayout::eTransferDstOptimal,
            vk::ImageLayout::eShaderReadOnlyOptimal, VK_QUEUE_FAMILY_IGNORED,
            VK_QUEUE_FAMILY_IGNORED, *image, range};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_read});
        const vk::DescriptorImageInfo image_info{sampler, *view,
                                                 vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorBufferInfo buffer_info{result.Handle(), 0, 16};
        // The writes hold pointers to image_info and buffer_info, so both must outlive the push
        // below.
        const std::array writes{
            vk::WriteDescriptorSet{
                {}, 0, 0, 1, vk::DescriptorType::eCombinedImageSampler, &image_info},
            vk::WriteDescriptorSet{
                {}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_info},
        };
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
        cmd.dispatch(1, 1, 1);
        // Without this barrier, waiting for the GPU would not by itself make the shader's writes
        // available to the host.
        const vk::MemoryBarrier2 to_host{Stage::eComputeShader, Access::eShaderStorageWrite,
                                         Stage::eHost, Access::eHostRead};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, to_host});
    });
    // Must come before the read: the result is complete only once the GPU is done. Invalidate then
    // drops stale cached bytes from the CPU's view of the buffer.
    scheduler.Finish();
    result.Invalidate(0, 16);
    std::array<float, 4> colour{};
    std::memcpy(colour.data(), result.mapped_data.data(), sizeof(colour));
    return colour;
}

TEST_F(SamplerCacheTest, SamplingOutsideReadsTheGuestBorderColour) {
    // Without the feature the sampler would fall back to black and the colour comparison could not
    // hold.
    ASSERT_TRUE(instance.IsCustomBorderColorSupported());
    constexpr VAddr kOther = kTable + 0x2000;
    GuestPages::Map(kTable, 3 * GuestPages::kPage);
    const std::array<float, 4> colour{0.25f, 0.5f, 0.75f, 1.0f};
    // Differs from the first colour in all four channels, so a read of the wrong table cannot pass
    // unnoticed.
    const std::array<float, 4> other{1.0f, 1.0f, 0.0f, 0.0f};
    // Entry 5 lies 5 * 16 = 80 bytes into each table, so the same descriptor selects it in both.
    std::memcpy(reinterpret_cast<void*>(kTable + 5 * 16), colour.data(), sizeof(colour));
    std::memcpy(reinterpret_cast<void*>(kOther + 5 * 16), other.data(), sizeof(other));
    AmdGpu::Sampler sampler = Descriptor();
    sampler.clamp_y = static_cast<u64>(AmdGpu::ClampMode::ClampBorder);
    sampler.border_color_type = static_cast<u64>(AmdGpu::BorderColor::Custom);
    sampler.border_color_ptr = 5;

    const vk::Sampler handle = texture_cache.GetSampler(sampler, TableAt(kTable), false, 0.0f);
    EXPECT_EQ(SampleOutside(instance, scheduler, handle), colour);
    // Another table later: the same sampler, with the colour it was made with.
    EXPECT_EQ(texture_cache.GetSampler(sampler, TableAt(kOther), false, 0.0f), handle);
    // Sampling again shows that the lookup with the second table left the existing sampler's
    // colour alone: the table matters when a sampler is made, not when it is found again.
    EXPECT_EQ(SampleOutside(instance, scheduler, handle), colour);
}

} // namespace
