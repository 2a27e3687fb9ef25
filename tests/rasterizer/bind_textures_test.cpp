// A stage's images and samplers as push descriptors on lavapipe: a sampled
// T# through the texture cache in its read layout, null bindings for an
// empty T# and for one whose formats have no Vulkan format, the sampler after
// the images, and the description memo that spares a second lookup.

#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "guest_pages.h"
#include "rasterizer_parts.h"
#include "shader_recompiler/info.h"
#include "zov_toggles.h"

extern std::atomic<u64> runtime_disabled_optimizations;

namespace {

using Shader::SwStage;

constexpr VAddr kOrigin = GuestPages::kBase + (6ULL << 30);
constexpr u64 kMapped = 64 * GuestPages::kPage;

Shader::ImageResource Texture(VAddr address, u32 data_format) {
    AmdGpu::Image sharp{};
    sharp.base_address = address >> 8;
    sharp.width = 63;
    sharp.height = 63;
    sharp.pitch = 63;
    sharp.data_format = data_format;
    sharp.num_format = static_cast<u64>(AmdGpu::NumberFormat::Unorm);
    sharp.tiling_index = static_cast<u64>(AmdGpu::TileMode::DisplayLinearAligned);
    sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    Shader::ImageResource resource{};
    std::memcpy(resource.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
    return resource;
}

class BindTextures : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    BindTextures() {
        GuestPages::Map(kOrigin, kMapped);
        rasterizer.MapMemory(kOrigin, kMapped);
    }
    ~BindTextures() override {
        runtime_disabled_optimizations.store(0);
        runtime.FlushBarriers();
        scheduler.Finish();
        rasterizer.UnmapMemory(kOrigin, kMapped);
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    void Bind(const Shader::Info& info) {
        std::array<const Shader::Info*, 6> stages{};
        stages[static_cast<size_t>(SwStage::Fragment)] = &info;
        ASSERT_TRUE(rasterizer.BindStages(stages, false));
    }
};

TEST_F(BindTextures, OneTextureNullBindingsAndASamplerInBindingOrder) {
    Shader::Info info{};
    info.pgm_hash = 0x5A;
    info.images.push_back(Texture(kOrigin, static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8)));
    info.images.push_back(Texture(0, static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8)));
    info.images.push_back(Texture(kOrigin + 0x8000, 15)); // no such data format
    info.samplers.emplace_back();

    const auto check = [&](const char* pass) {
        SCOPED_TRACE(pass);
        ASSERT_EQ(rasterizer.set_write_index, 4u);
        const auto& writes = rasterizer.set_writes;
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(writes[i].dstBinding, i);
            EXPECT_EQ(writes[i].descriptorType, vk::DescriptorType::eSampledImage);
            EXPECT_EQ(writes[i].descriptorCount, 1u);
        }
        EXPECT_TRUE(writes[0].pImageInfo->imageView);
        EXPECT_EQ(writes[0].pImageInfo->imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
        EXPECT_FALSE(writes[1].pImageInfo->imageView);
        EXPECT_FALSE(writes[2].pImageInfo->imageView);
        EXPECT_EQ(writes[3].dstBinding, 3u);
        EXPECT_EQ(writes[3].descriptorType, vk::DescriptorType::eSampler);
        EXPECT_TRUE(writes[3].pImageInfo->sampler);
        ASSERT_EQ(rasterizer.bound_images.size(), 1u);
        EXPECT_TRUE(rasterizer.needs_barrier);
    };

    testing::internal::CaptureStderr();
    Bind(info);
    const std::string log = testing::internal::GetCapturedStderr();
    check("first bind");
    const size_t rejection = log.find("Rejecting invalid T# address=");
    EXPECT_NE(rejection, std::string::npos) << log;
    EXPECT_EQ(log.find("Rejecting", rejection + 1), std::string::npos) << log;
    EXPECT_NE(log.find("data_format=15"), std::string::npos) << log;
    const vk::ImageView view = rasterizer.set_writes[0].pImageInfo->imageView;
    EXPECT_EQ(rasterizer.image_binding_entries[0], nullptr); // looked up

    // The first lookup registered the image, which moved the registry generation: the
    // second bind looks up again and memoises; the third binds from the memo.
    Bind(info);
    EXPECT_EQ(rasterizer.image_binding_entries[0], nullptr);
    Bind(info);
    check("memoised");
    EXPECT_NE(rasterizer.image_binding_entries[0], nullptr);
    EXPECT_EQ(rasterizer.set_writes[0].pImageInfo->imageView, view);

    for (const u64 toggle : {ZovToggle::TextureBindingMemo, ZovToggle::ImageDescCache}) {
        runtime_disabled_optimizations.store(toggle);
        Bind(info);
        check("memo off");
        EXPECT_EQ(rasterizer.image_binding_entries[0], nullptr);
        EXPECT_EQ(rasterizer.set_writes[0].pImageInfo->imageView, view);
    }
}

} // namespace
