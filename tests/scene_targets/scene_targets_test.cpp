// Which guest images get proxies and of what size, when proxies are copied
// and made stale, and the raster-size change.

#include <atomic>
#include <functional>

#include "gpu_submit.h"
#include "scene_targets_fixture.h"
#include "stop_in_child.h"
#include "zov_toggles.h"

// The guest runtime's switch mask, owned here in place of the runtime.
std::atomic<u64> runtime_disabled_optimizations{0};

namespace SceneTest {
namespace {

using Info = VideoCore::ImageInfo;

// What `body` printed: the copies' debug lines among them.
template <typename F>
std::string Printed(F&& body) {
    // With the targets' debug flag on, the returned text shows which copies ran and in what order;
    // an empty text means none did. The body must not open a capture of its own, so no Build in
    // it.
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// Each row starts from one of four shared images, changes one property and asks again, so a wrong
// answer points at that property.
TEST_F(Fixture, EligibilityAndProxySizes) {
    Build({1280, 720});
    const auto full = Make(ColorInfo(1920, 1080));
    const auto half = Make(ColorInfo(960, 540));
    const auto depth = Make(DepthInfo(960, 540, vk::Format::eD32Sfloat));
    const auto other = Make(ColorInfo(1280, 720));
    const struct {
        const char* name;
        VideoCore::ImageId id;
        Size raster;
        std::function<void(VideoCore::Image&)> change;
        bool eligible;
    } rows[] = {
        {"1920x1080", full, {1280, 720}, {}, true},
        {"960x540", half, {1280, 720}, {}, true},
        {"960x540 at an odd raster width", half, {1281, 720}, {}, false},
        {"960x540 at an odd raster height", half, {1280, 721}, {}, false},
        {"960x540 with 16 levels", half, {1280, 720},
         [](VideoCore::Image& i) { i.info.resources.levels = 16; }, true},
        {"960x540 with 17 levels", half, {1280, 720},
         [](VideoCore::Image& i) { i.info.resources.levels = 17; }, false},
        {"1920x1080 with 2 levels", full, {1280, 720},
         [](VideoCore::Image& i) { i.info.resources.levels = 2; }, false},
        {"960x540 depth with 2 levels", depth, {1280, 720},
         [](VideoCore::Image& i) { i.info.resources.levels = 2; }, false},
        {"960x540 depth", depth, {1280, 720}, {}, true},
        {"multisampled", full, {1280, 720}, [](VideoCore::Image& i) { i.info.num_samples = 2; },
         false},
        {"multisampled backing", full, {1280, 720},
         [](VideoCore::Image& i) { i.backing->num_samples = 4; }, false},
        {"layered", full, {1280, 720}, [](VideoCore::Image& i) { i.info.resources.layers = 2; },
         false},
        {"volume", full, {1280, 720}, [](VideoCore::Image& i) { i.info.size.depth = 2; }, false},
        {"block", full, {1280, 720}, [](VideoCore::Image& i) { i.info.props.is_block = 1; },
         false},
        {"no backing", full, {1280, 720}, [](VideoCore::Image& i) { i.backing = nullptr; }, false},
        {"another size", other, {1280, 720}, {}, false},
    };
    for (const auto& row : rows) {
        // The size is written directly instead of through SetSize, which would also drop proxies
        // and print its line.
        targets->size = row.raster;
        VideoCore::Image& image = Image(row.id);
        const Info saved_info = image.info;
        auto* const saved_backing = image.backing;
        // The sample count lives in the backing, which the copy of info doesn't cover, so it is
        // saved on its own.
        const u32 saved_samples = image.backing->num_samples;
        if (row.change) {
            row.change(image);
        }
        EXPECT_EQ(targets->Eligible(image), row.eligible) << row.name;
        image.info = saved_info;
        // The pointer goes back first: the row without a backing leaves it null, and the next line
        // writes through it.
        image.backing = saved_backing;
        image.backing->num_samples = saved_samples;
    }

    // The raster is halved for a 960x540 image, then shifted by the level, with a minimum of 1.
    // For 1280x720 at level 5 that is 640 >> 5 = 20 by 360 >> 5 = 11; at level 10 both shifts give
    // 0 and become 1. An odd raster width such as 1281 can't be halved, so the full raster is
    // used.
    const struct {
        const char* name;
        VideoCore::ImageId id;
        Size raster;
        u32 level;
        Size proxy;
    } sizes[] = {
        {"1920x1080 level 0", full, {1280, 720}, 0, {1280, 720}},
        {"960x540 level 0 at half the raster", half, {1280, 720}, 0, {640, 360}},
        {"960x540 level 5", half, {1280, 720}, 5, {20, 11}},
        {"960x540 level 10", half, {1280, 720}, 10, {1, 1}},
        {"960x540 at an odd raster is not halved", half, {1281, 720}, 0, {1281, 720}},
    };
    for (const auto& row : sizes) {
        targets->size = row.raster;
        EXPECT_EQ(targets->ProxySize(Image(row.id), row.level), row.proxy) << row.name;
    }

    // Without half-resolution proxies a 960x540 image has none and is not halved.
    targets->size = {1280, 720};
    // A set bit turns the feature off. The mask is global to the process, so it must be back at 0
    // before the next test; the checks in between are EXPECTs, so a failure doesn't skip the
    // reset.
    runtime_disabled_optimizations = ZovToggle::SceneHalfRes;
    EXPECT_FALSE(targets->Eligible(Image(half)));
    EXPECT_EQ(targets->ProxySize(Image(half), 0), (Size{1280, 720}));
    runtime_disabled_optimizations = 0;
    // EligibleScene is narrower than Eligible: it takes the full 1920x1080 image but not the
    // 960x540 one, which Eligible accepts.
    EXPECT_TRUE(targets->EligibleScene(Image(full)));
    EXPECT_FALSE(targets->EligibleScene(Image(half)));
}

// Follows one proxy through its states: filled and dirty, resolved and clean, stale after a guest
// write, then filled again. The printed lines show where a copy happens and, just as important,
// where none does.
TEST_F(Fixture, NativeAccessResolvesDirtyAndInvalidatesOnWrites) {
    Build({640, 360});
    const auto id = Make(ColorInfo(1920, 1080));
    VideoCore::Image& image = Image(id);
    targets->debug = true;
    const std::string fill = "Scene fill: R8G8B8A8Unorm 1920x1080 level 0\n";
    const std::string resolve = "Scene resolve: R8G8B8A8Unorm 1920x1080 level 0\n";

    VideoCore::ImageViewInfo view{};
    Vulkan::SceneTargets::Target target;
    EXPECT_EQ(Printed([&] { target = targets->Attachment(id, view); }), fill);
    EXPECT_EQ(target.layout, vk::ImageLayout::eColorAttachmentOptimal);
    EXPECT_TRUE(image.scene_proxy);
    auto& entry = *targets->entries.at(Vulkan::SceneTargets::Key(image.image_uid, 0));
    // Handing out an attachment already counts as a write to the proxy, so it is dirty although
    // nothing has been drawn.
    EXPECT_TRUE(entry.state.valid && entry.state.dirty);
    // A second attachment of the same view: no copy, the same view.
    EXPECT_EQ(Printed([&] { EXPECT_EQ(targets->Attachment(id, view).view, target.view); }), "");

    // A read of the guest image resolves the dirty proxy, which stays valid.
    EXPECT_EQ(Printed([&] { targets->NativeAccess(image, vk::AccessFlagBits2::eShaderSampledRead); }),
              resolve);
    EXPECT_TRUE(entry.state.valid);
    EXPECT_FALSE(entry.state.dirty);
    EXPECT_TRUE(targets->ProxyCurrent(image, 0, 1));
    EXPECT_FALSE(targets->ProxyCurrent(image, 0, 2));
    // A write to the clean guest image makes the proxy stale without a copy.
    EXPECT_EQ(Printed([&] { targets->NativeAccess(image, vk::AccessFlagBits2::eTransferWrite); }), "");
    // The guest image now holds the newest texels, and the earlier resolve left nothing in the
    // proxy to save, so dropping its contents costs no copy.
    EXPECT_FALSE(entry.state.valid);
    EXPECT_FALSE(targets->ProxyCurrent(image, 0, 1));
    EXPECT_FALSE(targets->SampleProxy(image, view).has_value());
    // The next use fills it again; sampling then finds it current.
    EXPECT_EQ(Printed([&] { targets->Get(id, 0); }), fill);
    // SampleProxy doesn't fill a stale proxy, it returns nothing, as checked above. That is why
    // Get had to run first.
    const auto sampled = targets->SampleProxy(image, view);
    ASSERT_TRUE(sampled.has_value());
    EXPECT_EQ(sampled->layout, vk::ImageLayout::eShaderReadOnlyOptimal);
    EXPECT_EQ(entry.layout, vk::ImageLayout::eShaderReadOnlyOptimal);
    // A transfer through the runtime reaches the scene targets too.
    targets->Attachment(id, view);
    // The Attachment call just before made the proxy dirty again; after a plain Get it would be
    // clean and this transit would print nothing.
    EXPECT_EQ(Printed([&] {
                  runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                                  vk::PipelineStageFlagBits2::eCopy,
                                  vk::AccessFlagBits2::eTransferRead);
                  runtime.FlushBarriers();
              }),
              resolve);
    // An image that never had a proxy is left alone.
    const auto plain = Make(ColorInfo(1920, 1080));
    EXPECT_EQ(Printed([&] { targets->NativeAccess(Image(plain), vk::AccessFlagBits2::eMemoryWrite); }),
              "");
    // NativeAccess on the second image must not create an entry, so the count is still that of the
    // first image alone.
    EXPECT_EQ(targets->entries.size(), 1u);
}

// A read needs its barrier even when the layout stays the same, since earlier writes must still be
// made visible to the shader. The second Read below is that case.
TEST_F(Fixture, ReadAlwaysRecordsABarrierOnLevelZero) {
    Build({640, 360});
    const auto id = Make(ColorInfo(960, 540, 2));
    // Both are static because the hook is a captureless lambda turned into a function pointer.
    static u32 barriers = 0;
    static PFN_vkCmdPipelineBarrier2 real = nullptr;
    // The real entry has to be saved before the hook replaces it, or the hook would call itself.
    real = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2;
    const VulkanTest::ScopedEntry<PFN_vkCmdPipelineBarrier2> hook{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2,
        +[](VkCommandBuffer cmd, const VkDependencyInfo* info) {
            ++barriers;
            real(cmd, info);
        }};
    VideoCore::ImageViewInfo view{};
    view.range.base.level = 1;
    targets->Read(id, view, vk::PipelineStageFlagBits2::eComputeShader,
                  vk::AccessFlagBits2::eShaderRead);
    auto& entry = *targets->entries.at(Vulkan::SceneTargets::Key(Image(id).image_uid, 0));
    EXPECT_EQ(entry.layout, vk::ImageLayout::eGeneral);
    EXPECT_EQ(targets->entries.size(), 1u) << "level 0 whatever the view names";
    // The first Read also filled the proxy and changed its layout. Counting restarts here so that
    // only the second Read is measured.
    barriers = 0;
    const auto target = targets->Read(id, view, vk::PipelineStageFlagBits2::eComputeShader,
                                      vk::AccessFlagBits2::eShaderRead);
    EXPECT_EQ(barriers, 1u);
    EXPECT_EQ(target.layout, vk::ImageLayout::eGeneral);
    // Half of the 640x360 raster, not shifted further, although the view names level 1.
    EXPECT_EQ(entry.image.image_ci.extent, (vk::Extent3D{320, 180, 1}));
}

TEST_F(Fixture, SetSizeResolvesAndDropsEveryProxy) {
    Build({1280, 720});
    const auto id = Make(ColorInfo(1920, 1080));
    // This leaves a dirty proxy for SetSize to resolve. It runs before debug is switched on, so
    // its fill line isn't printed.
    targets->Attachment(id, {});
    targets->debug = true;
    // Setting the current size again returns false and touches nothing: the proxy and the
    // generation from Build both stay.
    EXPECT_EQ(Printed([&] { EXPECT_FALSE(targets->SetSize({1280, 720})); }), "");
    EXPECT_EQ(targets->entries.size(), 1u);
    EXPECT_EQ(targets->generation, 1u);

    // The dirty proxy is copied back to the guest image before it is dropped, or its picture would
    // be lost. Half of 1600x900 is the 800x450 in the line.
    EXPECT_EQ(Printed([&] { EXPECT_TRUE(targets->SetSize({1600, 900})); }),
              "Scene resolve: R8G8B8A8Unorm 1920x1080 level 0\n"
              "Scene resolution: raster 1600x900, half-resolution targets 800x450, UI 1920x1080 "
              "(live)\n");
    EXPECT_TRUE(targets->entries.empty());
    EXPECT_TRUE(targets->tracked.empty());
    EXPECT_EQ(targets->generation, 2u);
    EXPECT_TRUE(targets->Reduced());
    // A new proxy follows the new size.
    EXPECT_EQ(targets->Get(id, 0).image.image_ci.extent, (vk::Extent3D{1600, 900, 1}));
    // The comma operator runs SetSize first and then reads Reduced, which is false at 1920x1080.
    // The outer parentheses keep the whole expression one macro argument.
    EXPECT_FALSE((Printed([&] { targets->SetSize({1920, 1080}); }), targets->Reduced()));
}

// Level 16 is the first one the key can't hold, which matches the eligibility rows above: 16
// levels, numbered 0 to 15, pass and 17 don't.
TEST_F(Fixture, LevelsBeyondTheKeyStop) {
    Build({1280, 720});
    const auto id = Make(ColorInfo(960, 540));
    // Get ends the process for such a level, so it runs in a child, and its exit code and error
    // text are checked here.
    const auto exit = VulkanTest::StopInChild(nullptr, [&] { targets->Get(id, 16); });
    EXPECT_NE(exit.code, 0);
    EXPECT_NE(exit.err.find("level 16"), std::string::npos) << exit.err;
}

} // namespace
} // namespace SceneTest
