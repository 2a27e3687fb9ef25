// A draw's textures bound on the helper thread while the recording thread
// binds the buffers, on lavapipe: the same writes as the serial path once
// each image's lookup is memoised and clean; a stage whose image needs a
// lookup or a refresh, and every stage after it, bound after the join.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "guest_pages.h"
#include "rasterizer_parts.h"
#include "shader_recompiler/info.h"
#include "texture_sharp.h"
#include "zov_toggles.h"

extern std::atomic<u64> runtime_disabled_optimizations;

namespace {

using Shader::SwStage;

constexpr VAddr kOrigin = GuestPages::kBase + (7ULL << 30);
constexpr u64 kMapped = 16 * GuestPages::kPage;
constexpr VAddr kSecond = kOrigin + 0x8000;

using RasterizerTest::Texture;

// A stage with a flattened-user-data buffer (nothing flattened: a null
// binding), one texture and one sampler.
Shader::Info Stage(u64 hash, VAddr texture) {
    Shader::Info info{};
    info.pgm_hash = hash;
    Shader::BufferResource flat{};
    flat.buffer_type = Shader::BufferType::Flatbuf;
    info.buffers.push_back(flat);
    info.images.push_back(Texture(texture));
    info.samplers.emplace_back();
    return info;
}

struct Write {
    u32 binding;
    vk::DescriptorType type;
    vk::ImageView view;
    bool operator==(const Write&) const = default;
};

class TextureHelper : public testing::Test {
protected:
    ~TextureHelper() override {
        runtime_disabled_optimizations.store(0);
        if (parts != nullptr) {
            parts->runtime.FlushBarriers();
            parts->scheduler.Finish();
            parts->rasterizer.UnmapMemory(kOrigin, kMapped);
        }
        unsetenv("ZOV_TEXTURE_HELPER");
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    void Start(const char* helper) {
        if (helper != nullptr) {
            setenv("ZOV_TEXTURE_HELPER", helper, 1);
        } else {
            unsetenv("ZOV_TEXTURE_HELPER");
        }
        GuestPages::Map(kOrigin, kMapped);
        parts = std::make_unique<RasterizerTest::RasterizerParts>();
        parts->rasterizer.MapMemory(kOrigin, kMapped);
    }

    // Binds the two stages; the writes in slot order.
    std::vector<Write> Bind() {
        Vulkan::Rasterizer& rasterizer = parts->rasterizer;
        std::array<const Shader::Info*, 6> stages{};
        stages[static_cast<size_t>(SwStage::Fragment)] = &fragment;
        stages[static_cast<size_t>(SwStage::Vertex)] = &vertex;
        EXPECT_TRUE(rasterizer.BindStages(stages, false));
        parts->runtime.FlushBarriers();
        std::vector<Write> writes;
        for (u32 i = 0; i < rasterizer.set_write_index; ++i) {
            const vk::WriteDescriptorSet& write = rasterizer.set_writes[i];
            writes.push_back({write.dstBinding, write.descriptorType,
                              write.pImageInfo != nullptr ? write.pImageInfo->imageView
                                                          : vk::ImageView{}});
        }
        return writes;
    }

    std::array<u64, 3> Counts() const {
        const Vulkan::Rasterizer& rasterizer = parts->rasterizer;
        return {rasterizer.helper_full, rasterizer.helper_partial, rasterizer.helper_serial};
    }

    Shader::Info fragment = Stage(0x71, kOrigin);
    Shader::Info vertex = Stage(0x72, kSecond);
    std::unique_ptr<RasterizerTest::RasterizerParts> parts;
};

TEST_F(TextureHelper, WithoutTheVariableNoThreadStartsAndEveryDrawIsSerial) {
    for (const char* value : {static_cast<const char*>(nullptr), "0"}) {
        SCOPED_TRACE(value != nullptr ? value : "unset");
        parts.reset();
        Start(value);
        EXPECT_FALSE(parts->rasterizer.bind_helper.Running());
        for (u32 i = 0; i < 4; ++i) {
            Bind();
        }
        EXPECT_EQ(Counts(), (std::array<u64, 3>{0, 0, 4}));
        parts->runtime.FlushBarriers();
        parts->scheduler.Finish();
        parts->rasterizer.UnmapMemory(kOrigin, kMapped);
    }
    parts.reset();
}

TEST_F(TextureHelper, CleanMemoisedImagesBindOnTheHelperAsTheSerialPathDoes) {
    Start("1");
    ASSERT_TRUE(parts->rasterizer.bind_helper.Running());
    // A stage bound from its texture set never fills the description memo
    // the helper waits for: the recording thread binds it, cheaply.
    runtime_disabled_optimizations.store(ZovToggle::TextureSetMemo);
    // Looked up the first time, which registers the images and so moves the
    // registry: the helper leaves both stages to the recording thread until
    // the lookups are memoised in a stable registry.
    std::vector<Write> writes = Bind();
    EXPECT_EQ(Counts(), (std::array<u64, 3>{0, 0, 1}));
    for (u32 i = 0; i < 3 && parts->rasterizer.helper_full == 0; ++i) {
        writes = Bind();
    }
    ASSERT_EQ(parts->rasterizer.helper_full, 1u);
    const vk::ImageView first = writes[1].view;
    const vk::ImageView second = writes[4].view;
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    const std::vector<Write> expected{
        {0, vk::DescriptorType::eStorageBuffer, {}}, {1, vk::DescriptorType::eSampledImage, first},
        {2, vk::DescriptorType::eSampler, {}},       {3, vk::DescriptorType::eStorageBuffer, {}},
        {4, vk::DescriptorType::eSampledImage, second}, {5, vk::DescriptorType::eSampler, {}}};
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(Bind(), expected);
    EXPECT_EQ(parts->rasterizer.helper_full, 2u);
    EXPECT_EQ(parts->rasterizer.bound_images.size(), 2u);

    // Switched off: the serial path binds the same.
    runtime_disabled_optimizations.store(ZovToggle::TextureBindHelper | ZovToggle::TextureSetMemo);
    const std::array<u64, 3> before = Counts();
    EXPECT_EQ(Bind(), expected);
    EXPECT_EQ(Counts(), (std::array<u64, 3>{before[0], before[1], before[2] + 1}));
    runtime_disabled_optimizations.store(ZovToggle::TextureSetMemo);

    // The CPU wrote the vertex stage's image: the fragment stage on the
    // helper, the vertex stage refreshed after the join.
    VideoCore::TextureCache& cache = parts->rasterizer.GetTextureCache();
    cache.InvalidateMemory(kSecond, 4);
    EXPECT_FALSE(cache.IsUpToDate(parts->rasterizer.bound_images[1]));
    const std::array<u64, 3> clean = Counts();
    EXPECT_EQ(Bind(), expected);
    EXPECT_EQ(Counts(), (std::array<u64, 3>{clean[0], clean[1] + 1, clean[2]}));
    EXPECT_TRUE(cache.IsUpToDate(parts->rasterizer.bound_images[1]));

    // The first stage's image written: nothing on the helper.
    cache.InvalidateMemory(kOrigin, 4);
    EXPECT_EQ(Bind(), expected);
    EXPECT_EQ(Counts(), (std::array<u64, 3>{clean[0], clean[1] + 1, clean[2] + 1}));
    EXPECT_TRUE(cache.IsUpToDate(parts->rasterizer.bound_images[0]));
    EXPECT_EQ(Bind(), expected);
    EXPECT_EQ(Counts(), (std::array<u64, 3>{clean[0] + 1, clean[1] + 1, clean[2] + 1}));
}

} // namespace
