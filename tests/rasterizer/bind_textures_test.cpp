// A stage's images and samplers as push descriptors on lavapipe: a sampled
// T# through the texture cache in its read layout, null bindings for an
// empty T# and for one whose formats have no Vulkan format, the sampler after
// the images, the description memo that spares a second lookup, and the
// texture-set memo that binds a prepared stage without any lookup, an image
// sampled and written by one stage bound general, a scene image sampled
// through its reduced-size proxy; samplers forced anisotropic where a
// graphics draw samples mipmaps bilinearly.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "guest_pages.h"
#include "rasterizer_parts.h"
#include "shader_recompiler/info.h"
#include "texture_sharp.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/texture_cache/image.h"
#include "zov_toggles.h"

extern std::atomic<u64> runtime_disabled_optimizations;

namespace {

using Shader::SwStage;

constexpr VAddr kOrigin = GuestPages::kBase + (6ULL << 30);
constexpr u64 kMapped = 64 * GuestPages::kPage;
// A 1920x1080 scene image's texels.
constexpr VAddr kScene = kOrigin + (64ULL << 20);
constexpr u64 kSceneMapped = 12ULL << 20;

using RasterizerTest::Texture;

class BindTextures : public testing::Test, protected RasterizerTest::RasterizerParts {
protected:
    BindTextures() {
        GuestPages::Map(kOrigin, kMapped);
        rasterizer.MapMemory(kOrigin, kMapped);
        GuestPages::Map(kScene, kSceneMapped);
        rasterizer.MapMemory(kScene, kSceneMapped);
    }
    ~BindTextures() override {
        runtime_disabled_optimizations.store(0);
        runtime.FlushBarriers();
        scheduler.Finish();
        rasterizer.UnmapMemory(kOrigin, kMapped);
        rasterizer.UnmapMemory(kScene, kSceneMapped);
        EXPECT_EQ(VulkanTest::LavapipeDevice::Get().TakeValidationMessages(), "");
    }

    // The fragment stage's images and samplers with prepared T#s, S#s and
    // hashes, as the draw path binds them after draw preparation.
    void BindPrepared(const Shader::Info& info) {
        sharps.clear();
        hashes.clear();
        for (const Shader::ImageResource& resource : info.images) {
            sharps.push_back(resource.GetSharp(info));
            hashes.push_back(Vulkan::ImageDescHash(sharps.back(), resource));
        }
        samplers.assign(info.samplers.size(), AmdGpu::Sampler{});
        prepared.image_sharps = sharps.data();
        prepared.image_hashes = hashes.data();
        prepared.sampler_sharps = samplers.data();
        prepared.num_images = static_cast<u32>(info.images.size());
        prepared.num_samplers = static_cast<u32>(info.samplers.size());
        rasterizer.set_writes.assign(info.images.size() + info.samplers.size(), {});
        rasterizer.image_infos.clear();
        rasterizer.bound_images.clear();
        u32 write_index = 0;
        Shader::Backend::Bindings bindings{};
        rasterizer.BindTextures(info, &prepared, bindings, write_index, rasterizer.needs_barrier,
                                false);
        ASSERT_EQ(write_index, info.images.size() + info.samplers.size());
        // The draw would follow, after the barriers.
        runtime.FlushBarriers();
    }

    std::vector<AmdGpu::Image> sharps;
    std::vector<u64> hashes;
    std::vector<AmdGpu::Sampler> samplers;
    Vulkan::PreparedStage prepared{};

    void Bind(const Shader::Info& info) {
        std::array<const Shader::Info*, 6> stages{};
        stages[static_cast<size_t>(SwStage::Fragment)] = &info;
        ASSERT_TRUE(rasterizer.BindStages(stages, false));
        runtime.FlushBarriers();
    }

    // A stage sampling a 1920x1080 scene image, drawn at a reduced raster size.
    Shader::Info SceneStage() {
        Shader::Info info{};
        info.pgm_hash = 0x5F;
        Shader::ImageResource image = Texture(kScene);
        AmdGpu::Image sharp = image.GetSharp(info);
        sharp.width = sharp.pitch = 1919;
        sharp.height = 1079;
        std::memcpy(image.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
        info.images.push_back(image);
        scene.SetSize({1280, 720});
        return info;
    }

    // Whether the view is one the image's level-0 proxy made.
    bool IsProxyView(VideoCore::ImageId id, vk::ImageView view) {
        const VideoCore::Image& image = rasterizer.GetTextureCache().GetImage(id);
        const auto it = scene.entries.find(Vulkan::SceneTargets::Key(image.image_uid, 0));
        return it != scene.entries.end() &&
               std::any_of(it->second->views.begin(), it->second->views.end(),
                           [&](const auto& made) { return *made.second == view; });
    }

    Vulkan::SceneTargets& scene = rasterizer.GetSceneTargets();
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

    // The texture-set memo would bind the stage without the description memo.
    runtime_disabled_optimizations.store(ZovToggle::TextureSetMemo);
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
        runtime_disabled_optimizations.store(toggle | ZovToggle::TextureSetMemo);
        Bind(info);
        check("memo off");
        EXPECT_EQ(rasterizer.image_binding_entries[0], nullptr);
        EXPECT_EQ(rasterizer.set_writes[0].pImageInfo->imageView, view);
    }
}

// Descriptors the cache cannot serve bind null with one warning each and the
// draw goes on; those it can serve once their levels are clamped to the
// extent, or their 1D height dropped, bind valid views; 2D-tiled BC1 is
// served (the block is the element).
TEST_F(BindTextures, OddDescriptorsBindNullOrServedWithoutStopping) {
    struct Row {
        const char* what;
        void (*change)(AmdGpu::Image&);
        bool served;
    };
    const Row rows[] = {
        {"tile mode 27", [](AmdGpu::Image& i) { i.tiling_index = 27; }, false},
        {"linear general",
         [](AmdGpu::Image& i) {
             i.tiling_index = static_cast<u64>(AmdGpu::TileMode::DisplayLinearGeneral);
         },
         false},
        {"over 4 GiB",
         [](AmdGpu::Image& i) {
             i.width = i.height = i.pitch = 16383;
             i.data_format = static_cast<u64>(AmdGpu::DataFormat::Format32_32_32_32);
             i.num_format = static_cast<u64>(AmdGpu::NumberFormat::Float);
             i.type = static_cast<u64>(AmdGpu::ImageType::Color2DArray);
             i.depth = 7;
         },
         false},
        {"base level above the last",
         [](AmdGpu::Image& i) {
             i.base_level = 3;
             i.last_level = 1;
         },
         false},
        {"4x4 with 16 levels",
         [](AmdGpu::Image& i) {
             i.width = i.height = i.pitch = 3;
             i.last_level = 15;
         },
         true},
        {"1D with a height",
         [](AmdGpu::Image& i) { i.type = static_cast<u64>(AmdGpu::ImageType::Color1D); }, true},
        {"2D-tiled BC1",
         [](AmdGpu::Image& i) {
             i.data_format = static_cast<u64>(AmdGpu::DataFormat::FormatBc1);
             i.tiling_index = static_cast<u64>(AmdGpu::TileMode::Thin2DThin);
             i.last_level = 4;
         },
         true},
    };
    Shader::Info info{};
    info.pgm_hash = 0x5E;
    for (u32 r = 0; r < std::size(rows); ++r) {
        // 16 KiB apart; the tiled BC1 (64 KiB of macro tile) first.
        const bool last = r + 1 == std::size(rows);
        Shader::ImageResource image = Texture(kOrigin + (last ? 0 : 0x10000 + r * 0x4000));
        AmdGpu::Image sharp = image.GetSharp(info);
        rows[r].change(sharp);
        std::memcpy(image.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
        info.images.push_back(image);
    }
    runtime_disabled_optimizations.store(ZovToggle::TextureSetMemo);
    testing::internal::CaptureStderr();
    Bind(info);
    const std::string log = testing::internal::GetCapturedStderr();
    u32 refused = 0;
    for (u32 r = 0; r < std::size(rows); ++r) {
        EXPECT_EQ(static_cast<bool>(rasterizer.set_writes[r].pImageInfo->imageView),
                  rows[r].served)
            << rows[r].what;
        refused += rows[r].served ? 0 : 1;
    }
    u32 warnings = 0;
    for (size_t at = log.find("Rejecting invalid T#"); at != std::string::npos;
         at = log.find("Rejecting invalid T#", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, refused) << log;
}

// A prepared stage binds from its texture set while the registry stays and
// its images stay clean: no description, image or view lookup (the
// description memo is not even consulted).
TEST_F(BindTextures, PreparedStagesBindFromTheirTextureSet) {
    Shader::Info info{};
    info.pgm_hash = 0x5B;
    info.images.push_back(Texture(kOrigin, static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8)));
    info.images.push_back(Texture(0, static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8)));
    info.samplers.emplace_back();
    const auto& why = rasterizer.texture_set_why;
    using Why = std::array<u64, 4>;

    BindPrepared(info); // another key: recorded
    EXPECT_EQ(why, (Why{1, 0, 0, 0}));
    const vk::ImageView view = rasterizer.image_infos[0].imageView;
    ASSERT_TRUE(view);
    const auto expect_hit = [&](const char* when) {
        SCOPED_TRACE(when);
        const u64 hits = rasterizer.texture_set_hits;
        const u64 lookups = rasterizer.desc_use_counter;
        BindPrepared(info);
        EXPECT_EQ(rasterizer.texture_set_hits, hits + 1);
        EXPECT_EQ(rasterizer.desc_use_counter, lookups);
        ASSERT_EQ(rasterizer.image_infos.size(), 3u);
        EXPECT_EQ(rasterizer.image_infos[0].imageView, view);
        EXPECT_EQ(rasterizer.image_infos[0].imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
        EXPECT_FALSE(rasterizer.image_infos[1].imageView);
        EXPECT_TRUE(rasterizer.image_infos[2].sampler);
        const auto& writes = rasterizer.set_writes;
        EXPECT_EQ(writes[1].dstBinding, 1u);
        EXPECT_EQ(writes[1].descriptorType, vk::DescriptorType::eSampledImage);
        EXPECT_EQ(writes[2].descriptorType, vk::DescriptorType::eSampler);
        EXPECT_EQ(rasterizer.bound_images.size(), 1u);
    };
    expect_hit("recorded");

    // Another image registered: the registry moved (reason 1), recorded again.
    VideoCore::TextureCache& cache = rasterizer.GetTextureCache();
    VideoCore::TextureCache::ImageDesc other{};
    other.info = VideoCore::ImageInfo{Texture(kOrigin + 0x10000, 10).GetSharp(info),
                                      Shader::ImageResource{}};
    cache.FindImage(other, false);
    testing::internal::CaptureStdout();
    BindPrepared(info);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(why, (Why{1, 1, 0, 0}));
    // The set's trace goes with the overlap trace (its own process).
    if (VideoCore::ImageOverlapLogging()) {
        EXPECT_EQ(trace.rfind("TextureDiag set-generation[0]: key=0x", 0), 0u) << trace;
        EXPECT_NE(trace.find(" count=2\n  TextureDiag entry[0]: image="), std::string::npos)
            << trace;
        EXPECT_NE(trace.find("  TextureDiag entry[1]: image=4294967295 backing=(nil) view=0x0 "
                             "mip=0+1 layer=0+1 proxy=0\n"),
                  std::string::npos)
            << trace;
    } else {
        EXPECT_EQ(trace, "");
    }
    expect_hit("recorded after the registry moved");

    // The CPU wrote the image (reason 2): bound the normal way and refreshed,
    // nothing recorded; the set is then recorded again.
    cache.InvalidateMemory(kOrigin, 4);
    const u64 lookups = rasterizer.desc_use_counter;
    BindPrepared(info);
    EXPECT_EQ(why, (Why{1, 1, 1, 0}));
    EXPECT_NE(rasterizer.desc_use_counter, lookups);
    EXPECT_TRUE(cache.IsUpToDate(rasterizer.bound_images[0]));
    BindPrepared(info);
    EXPECT_EQ(why, (Why{1, 2, 1, 0}));
    expect_hit("recorded after the write");

    // Switched off: the normal path, the same view.
    runtime_disabled_optimizations.store(ZovToggle::TextureSetMemo);
    const u64 misses = rasterizer.texture_set_misses;
    BindPrepared(info);
    EXPECT_EQ(rasterizer.texture_set_misses, misses);
    EXPECT_EQ(rasterizer.image_infos[0].imageView, view);
}

// A stage without prepared T#s reads them at each bind and binds from its
// set while they hash the same; another T# or a CPU write of the image binds
// the image the T# names now, refreshed.
TEST_F(BindTextures, DirectStagesBindFromTheirTextureSet) {
    Shader::Info info{};
    info.pgm_hash = 0x60;
    info.images.push_back(Texture(kOrigin, static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8)));
    info.samplers.emplace_back();
    VideoCore::TextureCache& cache = rasterizer.GetTextureCache();
    const auto bind_hits = [&](const char* when, bool hit) {
        SCOPED_TRACE(when);
        const u64 hits = rasterizer.texture_set_hits;
        const u64 lookups = rasterizer.desc_use_counter;
        Bind(info);
        EXPECT_EQ(rasterizer.texture_set_hits, hits + (hit ? 1 : 0));
        EXPECT_EQ(rasterizer.desc_use_counter == lookups, hit);
        ASSERT_EQ(rasterizer.image_infos.size(), 2u);
        EXPECT_EQ(rasterizer.image_infos[0].imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
        EXPECT_TRUE(rasterizer.image_infos[1].sampler);
        ASSERT_EQ(rasterizer.bound_images.size(), 1u);
        EXPECT_TRUE(cache.IsUpToDate(rasterizer.bound_images[0]));
    };
    bind_hits("first", false);
    const VideoCore::ImageId first = rasterizer.bound_images[0];
    const vk::ImageView view = rasterizer.image_infos[0].imageView;
    bind_hits("steady", true);
    EXPECT_EQ(rasterizer.image_infos[0].imageView, view);

    info.images[0] =
        Texture(kOrigin + 0x10000, static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8));
    bind_hits("another T#", false);
    EXPECT_NE(rasterizer.bound_images[0], first);
    EXPECT_NE(rasterizer.image_infos[0].imageView, view);
    const VideoCore::ImageId second = rasterizer.bound_images[0];
    bind_hits("steady again", true);
    EXPECT_EQ(rasterizer.bound_images[0], second);

    cache.InvalidateMemory(kOrigin + 0x10000, 4);
    bind_hits("after a CPU write", false);
    EXPECT_EQ(rasterizer.bound_images[0], second);
}

// A view the stage's own binding drops while its set is recorded (the
// oldest of too many minimum LODs of one image) is never bound from that
// set: the next bind looks the T#s up again and makes the view anew.
TEST_F(BindTextures, AViewDroppedWhileTheSetIsRecordedIsNotBoundFromIt) {
    const auto with_lod = [](u32 min_lod) {
        Shader::ImageResource image =
            Texture(kOrigin, static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8));
        Shader::Info empty{};
        AmdGpu::Image sharp = image.GetSharp(empty);
        sharp.min_lod = min_lod;
        std::memcpy(image.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
        return image;
    };
    constexpr u32 kLodVariants = VideoCore::TextureCache::kLodVariants;
    // The image holds views of LODs 1 to kLodVariants, LOD 1 the oldest.
    for (u32 lod = 1; lod <= kLodVariants; ++lod) {
        Shader::Info one{};
        one.pgm_hash = 0x70;
        one.images.push_back(with_lod(lod));
        BindPrepared(one);
    }
    Shader::Info info{};
    info.pgm_hash = 0x71;
    info.images.push_back(with_lod(1));
    info.images.push_back(with_lod(kLodVariants + 1));
    BindPrepared(info); // the second view drops the first
    const vk::ImageView dropped = rasterizer.image_infos[0].imageView;
    const u64 hits = rasterizer.texture_set_hits;
    BindPrepared(info);
    EXPECT_EQ(rasterizer.texture_set_hits, hits);
    EXPECT_NE(rasterizer.image_infos[0].imageView, dropped);
}

// Sixteen images can be a set, seventeen never are.
TEST_F(BindTextures, OnlyStagesOfAtMostSixteenImagesHaveATextureSet) {
    for (const u32 count : {16u, 17u}) {
        Shader::Info info{};
        info.pgm_hash = 0x5C;
        for (u32 i = 0; i < count; ++i) {
            info.images.push_back(
                Texture(kOrigin + i * 0x4000, static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8)));
        }
        const u64 hits = rasterizer.texture_set_hits;
        const u64 misses = rasterizer.texture_set_misses;
        BindPrepared(info);
        BindPrepared(info);
        EXPECT_EQ(rasterizer.texture_set_misses - misses, count == 16 ? 1u : 0u) << count;
        EXPECT_EQ(rasterizer.texture_set_hits - hits, count == 16 ? 1u : 0u) << count;
    }
}

// An image sampled and then written by one stage is bound in the general
// layout both times, and stays general for the rest of the draw.
TEST_F(BindTextures, AnImageSampledAndWrittenInOneDrawIsBoundGeneral) {
    // Either order of the two bindings: a layout picked for the first alone
    // would leave the other descriptor naming a layout the image is not in.
    for (const bool written_first : {false, true}) {
        SCOPED_TRACE(written_first ? "written, then sampled" : "sampled, then written");
        Shader::Info info{};
        info.pgm_hash = 0x5E;
        info.images.push_back(Texture(kOrigin));
        info.images.push_back(Texture(kOrigin));
        info.images[written_first ? 0 : 1].is_written = true;
        Bind(info);
        ASSERT_EQ(rasterizer.image_infos.size(), 2u);
        EXPECT_EQ(rasterizer.set_writes[written_first ? 1 : 0].descriptorType,
                  vk::DescriptorType::eSampledImage);
        EXPECT_EQ(rasterizer.set_writes[written_first ? 0 : 1].descriptorType,
                  vk::DescriptorType::eStorageImage);
        for (const vk::DescriptorImageInfo& image : rasterizer.image_infos) {
            EXPECT_EQ(image.imageLayout, vk::ImageLayout::eGeneral);
        }
        ASSERT_EQ(rasterizer.bound_images.size(), 2u);
        EXPECT_EQ(rasterizer.bound_images[0], rasterizer.bound_images[1]);
        VideoCore::Image& image =
            rasterizer.GetTextureCache().GetImage(rasterizer.bound_images[0]);
        EXPECT_EQ(image.binding.force_general, 1u);
        EXPECT_EQ(image.backing->state.layout, vk::ImageLayout::eGeneral);
        image.binding = {}; // as the draw's end leaves it
    }
}

// A mipmapped bilinear S# of a graphics draw is raised to the ZOV_ANISO level
// (16 unless set; a process of its own runs this at 8); any other binds as
// the guest gave it. Each new filter combination of a graphics draw is
// reported once, before forcing.
TEST_F(BindTextures, SamplersOfMipmappedGraphicsDrawsAreForcedAnisotropic) {
    using AmdGpu::Filter;
    const char* level_text = std::getenv("ZOV_ANISO");
    const bool at_8x = level_text != nullptr && std::string{level_text} == "8";
    struct Row {
        const char* name;
        Filter min, mag;
        u32 mip_filter;
        u32 ratio; // 0..4: 1x..16x
        u32 levels;
        bool compute;
        u32 code_at_16x, code_at_8x; // 0: unchanged
    };
    const Row rows[] = {
        {"mipmapped bilinear", Filter::Bilinear, Filter::Bilinear, 1, 0, 2, false, 4, 3},
        {"point magnification", Filter::Bilinear, Filter::Point, 1, 0, 2, false, 4, 3},
        {"no mip filter", Filter::Bilinear, Filter::Bilinear, 0, 0, 2, false, 0, 0},
        {"point minification", Filter::Point, Filter::Bilinear, 1, 0, 2, false, 0, 0},
        {"single-level images", Filter::Bilinear, Filter::Bilinear, 1, 0, 1, false, 0, 0},
        {"compute", Filter::Bilinear, Filter::Bilinear, 2, 0, 2, true, 0, 0},
        {"anisotropic 16x", Filter::AnisoLinear, Filter::Bilinear, 1, 4, 2, false, 0, 0},
        {"anisotropic 8x", Filter::AnisoLinear, Filter::Bilinear, 1, 3, 2, false, 4, 0},
        {"anisotropic 2x", Filter::AnisoLinear, Filter::Bilinear, 1, 1, 2, false, 4, 3},
    };
    testing::internal::CaptureStdout();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AmdGpu::Sampler sharp{};
        sharp.xy_min_filter = static_cast<u64>(row.min);
        sharp.xy_mag_filter = static_cast<u64>(row.mag);
        sharp.mip_filter = row.mip_filter;
        sharp.max_aniso = row.ratio;
        Shader::Info info{};
        info.pgm_hash = 0x5D;
        Shader::ImageResource image = Texture(kOrigin);
        AmdGpu::Image texture = image.GetSharp(info);
        texture.last_level = row.levels - 1;
        std::memcpy(image.sharp_fetch.immediates.data(), &texture, sizeof(texture));
        info.images.push_back(image);
        Shader::SamplerResource sampler{};
        std::memcpy(sampler.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
        info.samplers.push_back(sampler);
        std::array<const Shader::Info*, 6> stages{};
        stages[static_cast<size_t>(row.compute ? SwStage::Compute : SwStage::Fragment)] = &info;
        AmdGpu::ComputeProgram cs{};
        Vulkan::Rasterizer::stage_cs = &cs;
        ASSERT_TRUE(rasterizer.BindStages(stages, row.compute));
        Vulkan::Rasterizer::stage_cs = nullptr;
        runtime.FlushBarriers();

        const u32 code = at_8x ? row.code_at_8x : row.code_at_16x;
        AmdGpu::Sampler want = sharp;
        if (code != 0) {
            want.max_aniso = code;
            want.xy_min_filter = static_cast<u64>(Filter::AnisoLinear);
            if (row.mag == Filter::Bilinear) {
                want.xy_mag_filter = static_cast<u64>(Filter::AnisoLinear);
            }
        }
        ASSERT_EQ(rasterizer.image_infos.size(), 2u);
        EXPECT_EQ(rasterizer.image_infos[1].sampler,
                  rasterizer.GetTextureCache().GetSampler(want, liverpool.regs.ta_bc_base, false,
                                                          0.0f));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Sampler: game uses min filter 1, mip filter 1, anisotropy 1x\n"
              "Sampler: game uses min filter 1, mip filter 0, anisotropy 1x\n"
              "Sampler: game uses min filter 0, mip filter 1, anisotropy 1x\n"
              "Sampler: game uses min filter 3, mip filter 1, anisotropy 16x\n"
              "Sampler: game uses min filter 3, mip filter 1, anisotropy 8x\n"
              "Sampler: game uses min filter 3, mip filter 1, anisotropy 2x\n");
}

// At a reduced raster size a sampled scene image whose proxy is current is
// sampled through the proxy; with the proxies switched off, through itself.
TEST_F(BindTextures, ASceneImageIsSampledThroughItsCurrentProxy) {
    const Shader::Info info = SceneStage();
    runtime_disabled_optimizations.store(ZovToggle::SampleSceneProxies);
    Bind(info);
    const VideoCore::ImageId id = rasterizer.bound_images.at(0);
    const vk::ImageView own = rasterizer.image_infos[0].imageView;
    scene.Get(id, 0); // made and filled: current

    const u64 samples = rasterizer.proxy_samples;
    Bind(info);
    EXPECT_EQ(rasterizer.image_infos[0].imageView, own);
    EXPECT_EQ(rasterizer.image_infos[0].imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
    EXPECT_EQ(rasterizer.proxy_samples, samples);

    runtime_disabled_optimizations.store(0);
    Bind(info);
    const vk::ImageView proxy = rasterizer.image_infos[0].imageView;
    EXPECT_NE(proxy, own);
    EXPECT_TRUE(IsProxyView(id, proxy));
    EXPECT_EQ(rasterizer.image_infos[0].imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
    EXPECT_EQ(rasterizer.proxy_samples, samples + 1);
    EXPECT_EQ(rasterizer.bound_images.at(0), id);

    // A native write leaves the proxy stale: the image itself again.
    scene.NativeAccess(rasterizer.GetTextureCache().GetImage(id),
                       vk::AccessFlagBits2::eTransferWrite);
    Bind(info);
    EXPECT_EQ(rasterizer.image_infos[0].imageView, own);
    EXPECT_EQ(rasterizer.proxy_samples, samples + 1);
}

// A set that sampled a proxy binds it again only while the proxy is current
// and the raster size has not changed since.
TEST_F(BindTextures, ATextureSetWithAProxyHitsOnlyWhileTheProxyIsCurrent) {
    const Shader::Info info = SceneStage();
    BindPrepared(info);
    BindPrepared(info); // after the registry moved with the first lookup
    const VideoCore::ImageId id = rasterizer.bound_images.at(0);
    VideoCore::Image& image = rasterizer.GetTextureCache().GetImage(id);
    const auto& why = rasterizer.texture_set_why;
    const auto misses = [&] { return rasterizer.texture_set_misses; };

    // A set refused once is recorded again at its next bind.
    const auto sample_proxy = [&](const char* when, u32 binds_before_hit) {
        SCOPED_TRACE(when);
        scene.Get(id, 0);
        for (u32 i = 0; i < binds_before_hit; ++i) {
            BindPrepared(info);
        }
        EXPECT_TRUE(IsProxyView(id, rasterizer.image_infos[0].imageView));
        const u64 hits = rasterizer.texture_set_hits;
        const u64 samples = rasterizer.proxy_samples;
        BindPrepared(info);
        EXPECT_EQ(rasterizer.texture_set_hits, hits + 1);
        EXPECT_EQ(rasterizer.proxy_samples, samples + 1);
        EXPECT_TRUE(IsProxyView(id, rasterizer.image_infos[0].imageView));
        EXPECT_EQ(rasterizer.image_infos[0].imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
    };
    // The set recorded the image itself, which has a proxy now: refused, recorded again.
    const u64 no_proxy_yet = why[2];
    sample_proxy("first proxy", 2);
    EXPECT_EQ(why[2], no_proxy_yet + 1);

    // Stale after a native write: refused, bound natively.
    scene.NativeAccess(image, vk::AccessFlagBits2::eShaderWrite);
    u64 before = misses();
    const u64 refused = why[2];
    BindPrepared(info);
    EXPECT_EQ(misses(), before + 1);
    EXPECT_EQ(why[2], refused + 1);
    EXPECT_FALSE(IsProxyView(id, rasterizer.image_infos[0].imageView));

    sample_proxy("filled again", 1);

    // Another raster size: every proxy went with the old one.
    scene.SetSize({1600, 900});
    before = misses();
    const u64 other = why[3];
    BindPrepared(info);
    EXPECT_EQ(misses(), before + 1);
    EXPECT_EQ(why[3], other + 1);
    EXPECT_FALSE(IsProxyView(id, rasterizer.image_infos[0].imageView));
    sample_proxy("at the new size", 2);

    // Proxies switched off: refused, and the image itself is bound.
    runtime_disabled_optimizations.store(ZovToggle::SampleSceneProxies);
    before = misses();
    BindPrepared(info);
    EXPECT_EQ(misses(), before + 1);
    EXPECT_FALSE(IsProxyView(id, rasterizer.image_infos[0].imageView));
}

} // namespace
