// The trace of overlap decisions. Its switches (ZOV_IMAGE_OVERLAP_LOG and
// ZOV_IMAGE_OVERLAP_WIDTH) are read once per process and its lines are
// numbered process-wide: each test runs in a process of its own with the
// variables set (tests/texture_cache/CMakeLists.txt).

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lavapipe_device.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache_overlap.h"

namespace {

using VideoCore::ImageInfo;
using BindingType = VideoCore::TextureCache::BindingType;

// Checks which overlap decisions TraceOverlap prints and how it numbers them, by capturing stdout
// around batches of calls and counting marker strings in the text. The two tests need opposite
// settings of the width variable, so a process runs at most one of them. Numbers carry on from
// call to call, so the order of calls within a test matters. CountOf resumes one character past
// each hit, and the closing bracket in a marker such as overlap[512] keeps longer numbers from
// matching.
u32 CountOf(const std::string& text, const std::string& what) {
    u32 count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// 4096 bytes is 32 x 32 pixels of 4 bytes; the size stays the same for other widths, as the tests
// vary just the width.
ImageInfo Request(u32 width) {
    ImageInfo request{};
    request.guest_address = 0x1000;
    request.guest_size = 4096;
    request.pixel_format = vk::Format::eR8G8B8A8Unorm;
    request.type = AmdGpu::ImageType::Color2D;
    request.size = {width, 32, 1};
    return request;
}

// Tests for presence, so a variable set to an empty string counts as a filter too.
bool WidthFiltered() {
    return std::getenv("ZOV_IMAGE_OVERLAP_WIDTH") != nullptr;
}

TEST(OverlapTrace, TheFirst512DecisionsPrintThenEvery1024th) {
    if (!VideoCore::ImageOverlapLogging() || WidthFiltered()) {
        GTEST_SKIP() << "runs with ZOV_IMAGE_OVERLAP_LOG=1 and no width";
    }
    const ImageInfo request = Request(32);
    testing::internal::CaptureStdout();
    // This reuse prints nothing and takes no number: the text expected below gives overlap[0] to
    // the first create.
    VideoCore::TraceOverlap(request, BindingType::Texture, 3, nullptr, "reuse",
                            "covers requested resources", -1, -1);
    for (u32 n = 0; n < 2100; ++n) {
        VideoCore::TraceOverlap(request, BindingType::Storage, VideoCore::kInvalidImageId,
                                nullptr, "create", "no candidate covers requested view", -1,
                                -1);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The nested find locates the second newline, so the first decision's two lines are compared
    // whole.
    EXPECT_EQ(out.substr(0, out.find('\n', out.find('\n') + 1) + 1),
              "TextureDiag overlap[0]: action=create reason=no candidate covers requested view "
              "req_addr=0x1000 req_size=4096 req_fmt=R8G8B8A8Unorm req=32x32x1 mips=1 "
              "layers=1 type=9 binding=1 candidate=4294967295 cand_addr=0x0 cand_size=0 "
              "cand_fmt=Undefined cand=1x1x1 cand_mips=1 cand_layers=1 cand_type=0 bound=0 "
              "target=0 view_mip=-1 view_slice=-1\n"
              "TextureDiag tiling: req array=1 tile=8 alt=0 cand array=1 tile=8 alt=0\n");
    // Of the numbers 0 to 2099, 0 to 511 print, then 1024 and 2048: 512 + 2 = 514.
    EXPECT_EQ(CountOf(out, "TextureDiag overlap["), 514u);
    EXPECT_EQ(CountOf(out, "TextureDiag tiling:"), 514u);
    EXPECT_EQ(CountOf(out, "overlap[511]"), 1u);
    EXPECT_EQ(CountOf(out, "overlap[512]"), 0u);
    EXPECT_EQ(CountOf(out, "overlap[1024]"), 1u);
    EXPECT_EQ(CountOf(out, "overlap[2048]"), 1u);
}

TEST(OverlapTrace, AWidthTracesEveryDecisionOfThatWidthOnly) {
    if (!VideoCore::ImageOverlapLogging() || !WidthFiltered()) {
        GTEST_SKIP() << "runs with ZOV_IMAGE_OVERLAP_LOG=1 ZOV_IMAGE_OVERLAP_WIDTH=64";
    }
    // A candidate without a format: no Vulkan image behind it.
    const Vulkan::Instance& instance = VulkanTest::LavapipeDevice::Get().Instance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    Common::SlotVector<VideoCore::ImageView> views;
    ImageInfo candidate_info = Request(64);
    candidate_info.pixel_format = vk::Format::eUndefined;
    // Declared after the views, runtime and scheduler it is built with, so it is destroyed before
    // them.
    const VideoCore::Image candidate{instance, runtime, views, candidate_info};
    const struct {
        u32 request_width;
        const VideoCore::Image* candidate;
        u32 lines;
    } cases[] = {
        {32, nullptr, 0},    // neither is 64 wide
        {64, nullptr, 600},  // every one, past the unfiltered limit of 512
        {32, &candidate, 3}, // the candidate is 64 wide
    };
    // The number the next traced decision should get: still 0 for the second case, as the first
    // case's calls take none, and 600 for the third.
    u32 expected = 0;
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        // A case expecting no lines still makes ten calls, so that there is something to filter
        // out.
        for (u32 n = 0; n < (c.lines == 0 ? 10 : c.lines); ++n) {
            VideoCore::TraceOverlap(Request(c.request_width), BindingType::Texture, 1,
                                    c.candidate, "reject result", "format", -1, -1);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(CountOf(out, "TextureDiag overlap["), c.lines) << c.request_width;
        EXPECT_EQ(CountOf(out, "TextureDiag tiling:"), c.lines) << c.request_width;
        // Numbered by the traced decisions only.
        if (c.lines != 0) {
            // Searching backwards from position 0 can match at the start only, which makes this a
            // test of the prefix.
            EXPECT_EQ(out.rfind("TextureDiag overlap[" + std::to_string(expected) + "]", 0), 0u);
        }
        expected += c.lines;
    }
}

} // namespace
