// Keeping images and guest memory coherent on lavapipe: CPU writes on, next
// to and around watched images (with the watches read from
// /proc/self/maps), GPU transfers at an image's base, and read-backs of
// GPU-written images into guest memory, synchronous and asynchronous.

#include <immintrin.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coherency_fixture.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/page_fault_sites.h"
#include "win32_crash.h"
#include "zov_stats.h"
#include "zovgpu.h"

namespace CoherencyTest {
namespace {

using VideoCore::ImageFlagBits;
using VideoCore::ImageId;

constexpr VAddr kCoherency = GuestPages::kBase + 0x4000'0000;
constexpr u64 kPage = GuestPages::kPage;

using InvalidationTest = Fixture;

TEST_F(InvalidationTest, CpuWritesDirtyTouchedImagesAndNarrowTheWatchOfNeighbours) {
    struct Write {
        u64 offset;
        u64 size;
    };
    struct Row {
        const char* what;
        u64 image_offset; // from the row's base, which is page-aligned
        u32 side;         // RGBA8 texels
        std::vector<Write> writes;
        ImageFlagBits flags; // dirty bits afterwards
        u64 track_begin; // offsets; both 0: untracked
        u64 track_end;
        const char* perms; // the row's first two pages
    };
    const Row rows[] = {
        {"16 bytes ending just before an image at +0x100 that leaves the page", 0x100, 32,
         {{0xF0, 16}}, ImageFlagBits::MaybeCpuDirty, 0x1000, 0x1100, "rw- r--"},
        {"before an image that fits in the written page", 0x800, 16, {{0x100, 16}},
         ImageFlagBits::MaybeCpuDirty, 0, 0, "rw- rw-"},
        {"one byte of the image", 0x100, 32, {{0xF8, 9}}, ImageFlagBits::CpuDirty, 0, 0,
         "rw- rw-"},
        {"after the image, in its last page", 0, 33, {{0x1200, 16}},
         ImageFlagBits::MaybeCpuDirty, 0, 0x1000, "r-- rw-"},
        {"after, then before: no page left", 0x100, 32, {{0x1200, 16}, {0xF0, 16}},
         ImageFlagBits::MaybeCpuDirty, 0, 0, "rw- rw-"},
        {"two pages away", 0x100, 32, {{0x3000, 16}}, ImageFlagBits::Empty, 0x100, 0x1100,
         "r-- r--"},
    };
    VAddr base = kCoherency;
    for (const Row& row : rows) {
        base += 0x10000;
        GuestPages::Map(base, 2 * kPage);
        const ImageId id = Tracked(LinearInfo(base + row.image_offset, row.side), 0x33);
        const VideoCore::Image& image = texture_cache.GetImage(id);
        const bool untracked = row.track_begin == 0 && row.track_end == 0;
        // A second round of the same writes changes nothing more.
        for (int round = 0; round < 2; ++round) {
            for (const Write& write : row.writes) {
                texture_cache.InvalidateMemory(base + write.offset, write.size);
            }
            EXPECT_EQ(image.flags & ImageFlagBits::Dirty, row.flags) << row.what << round;
            EXPECT_EQ(image.track_addr, untracked ? 0 : base + row.track_begin)
                << row.what << round;
            EXPECT_EQ(image.track_addr_end, untracked ? 0 : base + row.track_end)
                << row.what << round;
            EXPECT_EQ(GuestPages::Perms(base, 2), row.perms) << row.what << round;
        }
        // The hash of a maybe-dirty image is the guest range's: a refresh with
        // unchanged bytes uploads nothing.
        if (row.flags == ImageFlagBits::MaybeCpuDirty) {
            EXPECT_NE(image.hash, 0u) << row.what;
            const u64 uploaded = ZovStats::image_upload_bytes.load();
            texture_cache.UpdateImage(id);
            EXPECT_EQ(ZovStats::image_upload_bytes.load(), uploaded) << row.what;
            EXPECT_FALSE(True(image.flags & ImageFlagBits::Dirty)) << row.what;
        }
    }
}

TEST_F(InvalidationTest, RealWritesFaultOncePerWatchedPage) {
    const VAddr base = kCoherency + 0x20'0000;
    GuestPages::Map(base, 2 * kPage);
    const ImageId id = Tracked(LinearInfo(base + 0x100, 32), 0x44);
    const VideoCore::Image& image = texture_cache.GetImage(id);
    volatile u64* before = reinterpret_cast<volatile u64*>(base + 0xF0);
    // Faults reach the page manager as in the running system.
    crash_win_install();
    crash_win_set_fault_dispatch(zovgpu_handle_fault);

    // Next to the image: its first page stops being watched, the image is
    // left to its hash.
    before[0] = 1;
    before[1] = 2;
    EXPECT_EQ(rasterizer.faults.load(), 1);
    EXPECT_EQ(GuestPages::Perms(base, 2), "rw- r--");
    EXPECT_EQ(image.flags & ImageFlagBits::Dirty, ImageFlagBits::MaybeCpuDirty);
    before[0] = 3;
    EXPECT_EQ(rasterizer.faults.load(), 1);

    // On its bytes in the page still watched: dirty and unwatched.
    *reinterpret_cast<volatile u64*>(base + 0x1008) = 5;
    EXPECT_EQ(rasterizer.faults.load(), 2);
    EXPECT_TRUE(True(image.flags & ImageFlagBits::CpuDirty));
    EXPECT_EQ(image.track_addr, 0u);
    EXPECT_EQ(GuestPages::Perms(base, 2), "rw- rw-");

    // With ZOV_FAULT_SITES (a process of its own: the switch is read once) the
    // write on its bytes names the image in the fault-site report; without
    // it nothing is recorded.
    testing::internal::CaptureStdout();
    VideoCore::PageManager::ReportFaultSites();
    const std::string report = testing::internal::GetCapturedStdout();
    if (VideoCore::FaultSites::Enabled()) {
        EXPECT_NE(report.find(fmt::format(" 1 into image {:#x} size 4096 32x32 fmt 37 tile 8\n",
                                          base + 0x100)),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find("Write fault sites (guest code, this window): 2 faults: "),
                  std::string::npos)
            << report;
    } else {
        EXPECT_EQ(report, "");
    }
}

// A fault reports the 8 bytes at its address. Stores that begin beside an
// image but reach into it, or a later store in a page whose watch the first
// dropped, must still leave the image to upload again.
TEST_F(InvalidationTest, StoresBesideAnImageThatReachIntoItUploadIt) {
    struct Row {
        const char* what;
        void (*store)(VAddr image);
    };
    const Row rows[] = {
        {"16 bytes from 8 before the image",
         [](VAddr image) {
             const __m128i value = _mm_set1_epi8(0x5A);
             _mm_storeu_si128(reinterpret_cast<__m128i*>(image - 8), value);
         }},
        {"rep movsb of 64 bytes from 32 before the image",
         [](VAddr image) {
             const std::vector<u8> source(64, 0x5A);
             void* to = reinterpret_cast<void*>(image - 32);
             const void* from = source.data();
             u64 count = source.size();
             asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
         }},
        {"8 bytes beside the image, then 8 on its first texels",
         [](VAddr image) {
             *reinterpret_cast<volatile u64*>(image - 16) = 1;
             *reinterpret_cast<volatile u64*>(image) = 2;
         }},
    };
    crash_win_install();
    crash_win_set_fault_dispatch(zovgpu_handle_fault);
    VAddr base = kCoherency + 0x38'0000;
    for (const Row& row : rows) {
        base += 0x10000;
        GuestPages::Map(base, 2 * kPage);
        const auto info = LinearInfo(base + 0x100, 32);
        const ImageId id = Tracked(info, 0x66);
        row.store(info.guest_address);
        EXPECT_TRUE(True(texture_cache.GetImage(id).flags & ImageFlagBits::Dirty)) << row.what;
        const u64 uploaded = ZovStats::image_upload_bytes.load();
        texture_cache.UpdateImage(id);
        EXPECT_EQ(ZovStats::image_upload_bytes.load(), uploaded + info.guest_size) << row.what;
    }
}

// Two 16x16 images one after another (1 KiB each): a GPU write marks every
// image it reaches, wherever in the image it starts.
TEST_F(InvalidationTest, GpuWritesDirtyEveryImageTheyReach) {
    struct Row {
        const char* what;
        u64 offset;
        u64 size;
        bool first, second; // dirty afterwards
    };
    const Row rows[] = {
        {"at the first image's base", 0, 4, true, false},
        {"inside the first image", 0x200, 8, true, false},
        {"over the end of the first into the second", 0x3F0, 0x20, true, true},
        {"past both", 0x800, 0x100, false, false},
    };
    VAddr base = kCoherency + 0x30'0000;
    for (const Row& row : rows) {
        base += 0x1'0000;
        GuestPages::Map(base, kPage);
        // Both images' bytes are written before either is watched: the two
        // share a page, which the first one's watch would protect.
        const VideoCore::ImageInfo first_info = LinearInfo(base, 16);
        const VideoCore::ImageInfo second_info = LinearInfo(base + 0x400, 16);
        std::memset(reinterpret_cast<void*>(first_info.guest_address), 0x55, first_info.guest_size);
        std::memset(reinterpret_cast<void*>(second_info.guest_address), 0x56, second_info.guest_size);
        const ImageId first = Bind(first_info, BindingType::Texture);
        const ImageId second = Bind(second_info, BindingType::Texture);
        texture_cache.InvalidateMemoryFromGPU(base + row.offset, row.size);
        const auto dirty = [&](ImageId id) {
            return texture_cache.GetImage(id).flags & ImageFlagBits::GpuDirty;
        };
        EXPECT_EQ(dirty(first), row.first ? ImageFlagBits::GpuDirty : ImageFlagBits::Empty)
            << row.what;
        EXPECT_EQ(dirty(second), row.second ? ImageFlagBits::GpuDirty : ImageFlagBits::Empty)
            << row.what;
    }
}

using ReadbackTest = Fixture;

constexpr vk::ClearColorValue kRed{1.0f, 0.0f, 0.0f, 1.0f};
constexpr vk::ClearColorValue kGreen{0.0f, 1.0f, 0.0f, 1.0f};

std::vector<u8> Repeated(std::vector<u8> texel, u32 count) {
    std::vector<u8> bytes;
    for (u32 i = 0; i < count; ++i) {
        bytes.insert(bytes.end(), texel.begin(), texel.end());
    }
    return bytes;
}

TEST_F(ReadbackTest, QueuedTargetsAreWrittenBackUnlessDeletedFirst) {
    const VAddr base = kCoherency + 0x40'0000;
    GuestPages::Map(base, 2 * kPage);
    const auto info = LinearInfo(base, 16);
    const ImageId id = Tracked(info, 0x11, BindingType::RenderTarget);
    Clear(id, kRed);
    const auto gone_info = LinearInfo(base + 0x1000, 16);
    const ImageId gone = Tracked(gone_info, 0x22, BindingType::RenderTarget);
    Clear(gone, kGreen);
    texture_cache.UnmapMemory(gone_info.guest_address, gone_info.guest_size);

    texture_cache.ProcessDownloadImages();
    EXPECT_EQ(Bytes(base, info.guest_size), Repeated({0xFF, 0, 0, 0xFF}, 16 * 16));
    EXPECT_EQ(Bytes(base + 0x1000, gone_info.guest_size),
              std::vector<u8>(gone_info.guest_size, 0x22));
    // Written behind the watch: the image stays watched and clean.
    EXPECT_EQ(GuestPages::Perms(base, 1), "r--");
    EXPECT_FALSE(True(texture_cache.GetImage(id).flags & ImageFlagBits::Dirty));

    // The queue was emptied: new guest bytes stay.
    Common::Singleton<Core::MemoryManager>::Instance()->TryWriteBacking(
        reinterpret_cast<void*>(base), std::vector<u8>(info.guest_size, 0x77).data(),
        info.guest_size);
    texture_cache.ProcessDownloadImages();
    EXPECT_EQ(Bytes(base, 4), std::vector<u8>(4, 0x77));
}

// The read-back's bytes are the GPU's: a CPU write beside the image later
// finds them unchanged and uploads nothing over newer rendering.
TEST_F(ReadbackTest, ReadBackBytesAreNoChangeToUploadOverNewerRendering) {
    const VAddr base = kCoherency + 0x48'0000;
    GuestPages::Map(base, kPage);
    const auto info = LinearInfo(base + 0x100, 16);
    const ImageId id = Tracked(info, 0x11, BindingType::RenderTarget);
    // A write beside it: the image's hash is now that of its fill.
    texture_cache.InvalidateMemory(base, 16);
    texture_cache.UpdateImage(id);
    ASSERT_FALSE(True(texture_cache.GetImage(id).flags & ImageFlagBits::Dirty));

    Clear(id, kRed);
    texture_cache.ProcessDownloadImages();
    ASSERT_EQ(Bytes(info.guest_address, 4), (std::vector<u8>{0xFF, 0, 0, 0xFF}));
    Clear(id, kGreen); // newer than the read-back
    texture_cache.InvalidateMemory(base, 16);
    const u64 uploaded = ZovStats::image_upload_bytes.load();
    texture_cache.UpdateImage(id);
    EXPECT_EQ(ZovStats::image_upload_bytes.load(), uploaded);
    Bind(info, BindingType::RenderTarget); // queued again
    texture_cache.ProcessDownloadImages();
    EXPECT_EQ(Bytes(info.guest_address, info.guest_size), Repeated({0, 0xFF, 0, 0xFF}, 16 * 16));
}

// A queued target grown into a mipmapped texture before its read-back: the
// replacement holds the rendering and is read back in its place.
TEST_F(ReadbackTest, AQueuedTargetGrownBeforeItsReadBackPassesItOn) {
    const VAddr base = kCoherency + 0x44'0000;
    GuestPages::Map(base, kPage);
    const auto info = LinearInfo(base, 16);
    const ImageId id = Tracked(info, 0x11, BindingType::RenderTarget);
    Clear(id, kRed);
    VideoCore::ImageInfo grown = info;
    grown.resources.levels = 2;
    grown.UpdateSize();
    const ImageId replacement = Bind(grown, BindingType::Texture);
    ASSERT_NE(replacement, id);
    texture_cache.ProcessDownloadImages();
    EXPECT_EQ(Bytes(base, info.guest_size), Repeated({0xFF, 0, 0, 0xFF}, 16 * 16));
}

// As the asynchronous read-back, the synchronous one writes nothing over
// bytes the CPU wrote after the image was queued.
TEST_F(ReadbackTest, TheSynchronousReadBackLeavesBytesTheCpuWroteSinceItWasQueued) {
    const VAddr base = kCoherency + 0x4C'0000;
    GuestPages::Map(base, kPage);
    const auto info = LinearInfo(base, 16);
    const ImageId id = Tracked(info, 0x11, BindingType::RenderTarget);
    Clear(id, kRed);
    texture_cache.InvalidateMemory(info.guest_address, info.guest_size);
    std::memset(reinterpret_cast<void*>(info.guest_address), 0x5A, info.guest_size);
    texture_cache.ProcessDownloadImages();
    EXPECT_EQ(Bytes(info.guest_address, info.guest_size),
              std::vector<u8>(info.guest_size, 0x5A));
}

// 32x32 at 64 bits, one layer: read back when the GPU is done, unless
// ZOV_SYNC_READBACK=1.
TEST_F(ReadbackTest, SmallWideTargetsLandOnceTheGpuIsDoneUnlessTheCpuWroteThem) {
    if (std::getenv("ZOV_SYNC_READBACK") != nullptr) {
        GTEST_SKIP() << "the asynchronous read-back is off";
    }
    const VAddr base = kCoherency + 0x50'0000;
    GuestPages::Map(base, 4 * kPage);
    const auto info = LinearInfo(base, 32, vk::Format::eR16G16B16A16Unorm, 8);
    const auto written_info = LinearInfo(base + 0x2000, 32, vk::Format::eR16G16B16A16Unorm, 8);
    const ImageId id = Tracked(info, 0x11, BindingType::RenderTarget);
    const ImageId written = Tracked(written_info, 0x22, BindingType::RenderTarget);
    Clear(id, kRed);
    Clear(written, kRed);
    texture_cache.ProcessDownloadImages();
    EXPECT_EQ(Bytes(base, 8), std::vector<u8>(8, 0x11)); // not submitted yet

    // The CPU writes the second image before the GPU is done: its bytes stay.
    texture_cache.InvalidateMemory(written_info.guest_address, written_info.guest_size);
    std::memset(reinterpret_cast<void*>(written_info.guest_address), 0x5A, written_info.guest_size);
    texture_cache.FinishDownloads();
    EXPECT_EQ(Bytes(base, info.guest_size),
              Repeated({0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}, 32 * 32));
    EXPECT_EQ(Bytes(written_info.guest_address, written_info.guest_size),
              std::vector<u8>(written_info.guest_size, 0x5A));
    // Their staging went back to the pool at the next processing.
    texture_cache.ProcessDownloadImages();
}

// Run with ZOV_SYNC_READBACK=1 in a process of its own.
TEST_F(ReadbackTest, SyncReadbackWaitsForEveryImage) {
    if (std::getenv("ZOV_SYNC_READBACK") == nullptr) {
        GTEST_SKIP() << "needs ZOV_SYNC_READBACK=1";
    }
    const VAddr base = kCoherency + 0x60'0000;
    GuestPages::Map(base, 2 * kPage);
    const auto info = LinearInfo(base, 32, vk::Format::eR16G16B16A16Unorm, 8);
    const ImageId id = Tracked(info, 0x11, BindingType::RenderTarget);
    Clear(id, kRed);
    testing::internal::CaptureStdout();
    texture_cache.ProcessDownloadImages();
    EXPECT_EQ(Bytes(base, 8), (std::vector<u8>{0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}));
    Bind(info, BindingType::RenderTarget); // queued again
    texture_cache.ProcessDownloadImages();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Readback: all synchronous\n");
}

} // namespace
} // namespace CoherencyTest
