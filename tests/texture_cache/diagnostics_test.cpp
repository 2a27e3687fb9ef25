// The cache's diagnostics on lavapipe: raw dumps of the images starting at an
// address (files equal to what the GPU holds) and the text describing the
// images over a range.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "coherency_fixture.h"
#include "read_file.h"

namespace CoherencyTest {
namespace {

using VideoCore::ImageId;

constexpr VAddr kDiagnostics = GuestPages::kBase + 0x6000'0000;

using DiagnosticsTest = Fixture;

TEST_F(DiagnosticsTest, DumpsWriteEveryImageStartingAtTheAddress) {
    const std::filesystem::path folder =
        std::filesystem::path{testing::TempDir()} / "texture_cache_dumps";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const VAddr base = kDiagnostics;
    GuestPages::Map(base, 0x4000);
    ImageDesc rgba{};
    rgba.info = LinearInfo(base, 16);
    // Another format and another tiling flag: the lookup refuses the first
    // image (recently used, it stays) and makes a second one beside it.
    ImageDesc uint = rgba;
    uint.info.pixel_format = vk::Format::eR32Uint;
    uint.info.alt_tile = true;
    const ImageId first = texture_cache.FindImage(rgba, true);
    const ImageId second = texture_cache.FindImage(uint, true);
    ASSERT_NE(first, second);
    Clear(first, vk::ClearColorValue{1.0f, 0.0f, 0.0f, 1.0f});
    Clear(second, vk::ClearColorValue{std::array<u32, 4>{0x01020304u, 0, 0, 0}});

    testing::internal::CaptureStdout();
    texture_cache.DumpImagesAt(base + 0x10, folder.c_str());
    texture_cache.DumpImagesAt(base, folder.c_str());
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              fmt::format("Image dump {:#x}: 0 images\n", base + 0x10));
    EXPECT_NE(out.find(fmt::format("Image dump {:#x}: 2 images\n", base)), std::string::npos)
        << out;
    EXPECT_NE(out.find(fmt::format("  image {}: R8G8B8A8Unorm 16x16 tile 8, flags", first)),
              std::string::npos)
        << out;
    std::string red;
    std::string words;
    for (int i = 0; i < 16 * 16; ++i) {
        red += std::string{"\xFF\x00\x00\xFF", 4};
        words += std::string{"\x04\x03\x02\x01", 4};
    }
    const std::string prefix = fmt::format("img_{:x}_", base);
    EXPECT_EQ(TestSupport::ReadFile(folder / (prefix + "0_16x16_R8G8B8A8Unorm.raw")), red);
    EXPECT_EQ(TestSupport::ReadFile(folder / (prefix + "1_16x16_R32Uint.raw")), words);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{folder},
                            std::filesystem::directory_iterator{}),
              2);

    // An unwritable folder: the dump goes on without files.
    texture_cache.DumpImagesAt(base, "/nonexistent/folder");
}

TEST_F(DiagnosticsTest, DescriptionsNameThreeImagesAndCountTheRest) {
    const VAddr base = kDiagnostics + 0x10'0000;
    for (u32 i = 0; i < 5; ++i) {
        ImageDesc desc{};
        desc.info = LinearInfo(base + i * 0x1000, 16);
        texture_cache.FindImage(desc);
    }
    EXPECT_EQ(texture_cache.DescribeImagesIn(base + 0x1000, 0x800),
              fmt::format(" [image {:#x}+0x400 16x16 fmt 37 tile 8]", base + 0x1000));
    const std::string all = texture_cache.DescribeImagesIn(base, 0x5000);
    EXPECT_EQ(all.substr(all.size() - 8), " +2 more") << all;
    EXPECT_EQ(std::count(all.begin(), all.end(), '['), 3) << all;
    EXPECT_EQ(texture_cache.DescribeImagesIn(base + 0x8000, 0x1000), "");
}

// Run with ZOV_DOWNLOAD_STATS=1 in a process of its own (the switch is read
// once); the cache's clock is the test's.
TEST_F(DiagnosticsTest, DownloadStatisticsWaitForFiveSeconds) {
    if (std::getenv("ZOV_DOWNLOAD_STATS") == nullptr) {
        GTEST_SKIP() << "needs ZOV_DOWNLOAD_STATS=1";
    }
    auto now = std::chrono::steady_clock::time_point{std::chrono::seconds{100}};
    texture_cache.SetCollectorHooks({
        .now = [&now] { return now; },
        .memory = [] { return VideoCore::TextureCache::MemoryReport{}; },
    });
    const VAddr base = kDiagnostics + 0x20'0000;
    GuestPages::Map(base, 0x2000);
    const auto big = LinearInfo(base, 16);
    const auto small = LinearInfo(base + 0x1000, 8);
    Tracked(big, 0x11, BindingType::RenderTarget);
    Tracked(small, 0x22, BindingType::RenderTarget);
    const auto downloads = [&](std::chrono::milliseconds later) {
        now += later;
        testing::internal::CaptureStdout();
        texture_cache.ProcessDownloadImages();
        Bind(big, BindingType::RenderTarget); // queued again
        return testing::internal::GetCapturedStdout();
    };

    // The first processing also says how read-backs run, once per process.
    texture_cache.ProcessDownloadImages();
    Bind(big, BindingType::RenderTarget);
    EXPECT_EQ(downloads(std::chrono::milliseconds{4999}), "");
    EXPECT_EQ(downloads(std::chrono::milliseconds{1}),
              fmt::format("Downloads: 4 in 5.0 s (2 images); 3x 16x16 32bpp @{:x}; "
                          "1x 8x8 32bpp @{:x}\n",
                          base, base + 0x1000));
    // A new window starts at that line.
    EXPECT_EQ(downloads(std::chrono::milliseconds{4999}), "");
    EXPECT_EQ(downloads(std::chrono::milliseconds{1}),
              fmt::format("Downloads: 2 in 5.0 s (1 images); 2x 16x16 32bpp @{:x}\n", base));
}

} // namespace
} // namespace CoherencyTest
