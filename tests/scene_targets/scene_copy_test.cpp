// Fill and resolve of colour and depth proxies, blitted or drawn, against a
// CPU nearest pick.

#include <cstring>

#include "gpu_submit.h"
#include "scene_targets_fixture.h"

namespace SceneTest {
namespace {

// Bytes past the last whole T are dropped. The copy goes through memcpy since a u8 buffer may not
// be read through a pointer to another type.
template <typename T>
std::vector<T> As(const std::vector<u8>& bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// The hooks below are plain function pointers and can't capture, so the counters and the real
// entry points have to be globals.
u32 g_draws = 0;
u32 g_blits = 0;
PFN_vkCmdDraw g_real_draw = nullptr;
PFN_vkCmdBlitImage g_real_blit = nullptr;

// While an instance lives, both dispatcher entries point at hooks that count a command and then
// forward it unchanged through the saved pointers, so the copies still take place and their texels
// can be checked.
struct CountCommands {
    CountCommands()
        : draw{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw,
               +[](VkCommandBuffer cmd, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
                   ++g_draws;
                   g_real_draw(cmd, a, b, c, d);
               }},
          blit{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBlitImage,
               +[](VkCommandBuffer cmd, VkImage src, VkImageLayout src_layout, VkImage dst,
                   VkImageLayout dst_layout, uint32_t count, const VkImageBlit* regions,
                   VkFilter filter) {
                   ++g_blits;
                   g_real_blit(cmd, src, src_layout, dst, dst_layout, count, regions, filter);
               }} {}
    // Call this before constructing a CountCommands, while none is alive. Without it the hooks
    // forward through null pointers; with hooks already in place it would save a hook as the real
    // function, which would then call itself without end.
    static void Prepare() {
        g_real_draw = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw;
        g_real_blit = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBlitImage;
        g_draws = g_blits = 0;
    }
    VulkanTest::ScopedEntry<PFN_vkCmdDraw> draw;
    VulkanTest::ScopedEntry<PFN_vkCmdBlitImage> blit;
};

TEST_F(Fixture, ColourLevelCopiesAreNearestPicks) {
    // Level 3 of a 960x540 image at 1280x720: an 80x45 proxy of a 120x67 level.
    Build({1280, 720});
    const auto id = Make(ColorInfo(960, 540, 4));
    std::vector<u32> guest(120 * 67);
    for (u32 i = 0; i < guest.size(); ++i) {
        // The multiplier is odd, so i * k modulo 2^32 differs for each texel and a pick from the
        // wrong place can't match by chance.
        guest[i] = i * 2654435761u;
    }
    UploadGuest(id, 3, vk::ImageAspectFlagBits::eColor, guest.data(), 4);

    CountCommands::Prepare();
    const CountCommands count;
    VideoCore::ImageViewInfo view{};
    view.range.base.level = 3;
    targets->Attachment(id, view);
    auto& entry = *targets->entries.at(Vulkan::SceneTargets::Key(Image(id).image_uid, 3));
    // Half of 1280x720 is 640x360, and shifted right by 3 that is 80x45. This is an ASSERT because
    // the comparison below indexes the proxy by these sizes.
    ASSERT_EQ(entry.image.image_ci.extent, (vk::Extent3D{80, 45, 1}));
    EXPECT_EQ(g_blits, 1u);
    const auto proxy = As<u32>(DownloadProxy(entry, vk::ImageAspectFlagBits::eColor, 4));
    EXPECT_EQ(BlitPickMismatch(proxy, guest, 120, 67, 80, 45), "");

    // The proxy is dirty: reading the guest level copies it back first.
    const auto resolved = As<u32>(DownloadGuest(id, 3, vk::ImageAspectFlagBits::eColor, 4));
    EXPECT_EQ(g_blits, 2u);
    // Enlarging 80 columns to 120 puts some samples exactly on a texel edge: column 1 samples at
    // 1.5 * 80 / 120 = 1.0, so source column 1 or 0 is accepted. An exact comparison with
    // NearestPick could fail here.
    EXPECT_EQ(BlitPickMismatch(resolved, proxy, 80, 45, 120, 67), "");
    EXPECT_FALSE(entry.state.dirty);
}

TEST_F(Fixture, DepthCopiesByBlitOrShader) {
    // The counts are per fill. A blitted fill takes one blit per aspect, hence 2 with stencil; the
    // bit-by-bit row takes one draw for depth and one for each of the 8 stencil bits, hence 9.
    const struct {
        const char* name;
        vk::Format format;
        bool stencil_bits;
        bool shader;
        u32 fill_draws;
        u32 fill_blits;
    } rows[] = {
        {"depth, blitted", vk::Format::eD32Sfloat, false, false, 0, 1},
        {"depth, drawn", vk::Format::eD32Sfloat, true, true, 1, 0},
        {"depth and stencil, blitted", vk::Format::eD32SfloatS8Uint, false, false, 0, 2},
        {"depth and stencil, bit by bit", vk::Format::eD32SfloatS8Uint, true, true, 9, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Build({128, 72}, row.stencil_bits);
        const auto id = Make(DepthInfo(960, 540, row.format));
        const bool has_stencil = row.format == vk::Format::eD32SfloatS8Uint;
        ASSERT_TRUE(targets->Eligible(Image(id)));
        EXPECT_EQ(targets->ShaderResampled(Image(id)), row.shader);

        std::vector<float> depth(960 * 540);
        std::vector<u8> stencil(960 * 540);
        for (u32 y = 0; y < 540; ++y) {
            for (u32 x = 0; x < 960; ++x) {
                // Depth stays in [0, 1): x = 100, y = 50 gives 1350 % 1000 = 350, so 0.35.
                depth[y * 960 + x] = static_cast<float>((x * 7 + y * 13) % 1000) / 1000.0f;
                stencil[y * 960 + x] = static_cast<u8>((x ^ (y * 3)) & 0xFF);
            }
        }
        UploadGuest(id, 0, vk::ImageAspectFlagBits::eDepth, depth.data(), 4);
        if (has_stencil) {
            UploadGuest(id, 0, vk::ImageAspectFlagBits::eStencil, stencil.data(), 1);
        }

        CountCommands::Prepare();
        const CountCommands count;
        VideoCore::ImageViewInfo view{};
        view.format = row.format;
        targets->Attachment(id, view);
        EXPECT_EQ(g_draws, row.fill_draws);
        EXPECT_EQ(g_blits, row.fill_blits);
        auto& entry = *targets->entries.at(Vulkan::SceneTargets::Key(Image(id).image_uid, 0));
        ASSERT_EQ(entry.image.image_ci.extent, (vk::Extent3D{64, 36, 1}));
        const auto proxy_depth = As<float>(DownloadProxy(entry, vk::ImageAspectFlagBits::eDepth, 4));
        // Exact equality works because 960 / 64 and 540 / 36 are both 15: samples fall at 15x +
        // 7.5, in the middle of a texel, so column 0 reads source column 7. Enlarging by 15 never
        // meets an edge either.
        EXPECT_EQ(proxy_depth, NearestPick(depth, 960, 540, 64, 36));
        std::vector<u8> proxy_stencil;
        if (has_stencil) {
            proxy_stencil = DownloadProxy(entry, vk::ImageAspectFlagBits::eStencil, 1);
            EXPECT_EQ(proxy_stencil, NearestPick(stencil, 960, 540, 64, 36));
        }

        // Resolve: enlarge the proxy into the guest image.
        targets->Attachment(id, view);
        EXPECT_EQ(As<float>(DownloadGuest(id, 0, vk::ImageAspectFlagBits::eDepth, 4)),
                  NearestPick(proxy_depth, 64, 36, 960, 540));
        if (has_stencil) {
            EXPECT_EQ(DownloadGuest(id, 0, vk::ImageAspectFlagBits::eStencil, 1),
                      NearestPick(proxy_stencil, 64, 36, 960, 540));
        }
        if (row.shader) {
            // The pass set dynamic state behind the cache.
            EXPECT_EQ(scheduler.GetDynamicState().DirtyBits(), Vulkan::DynamicState::AllDirty);
        }
        // Build constructs the new object before its assignment destroys the old one, so without
        // this reset two would be alive at once.
        targets.reset();
    }
}

} // namespace
} // namespace SceneTest
