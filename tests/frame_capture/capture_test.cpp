// The frame capture as the rasterizer and video-out drive it: a scripted
// frame's report against capture_reference.py, the capture states, the report
// file's naming and failures, and the display-buffer registry.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "read_file.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/texture_cache/image_info.h"

namespace {

namespace fs = std::filesystem;
namespace Capture = Vulkan::FrameCapture;

// Addresses the reference script uses too.
constexpr u64 kDisplay = 0x7F0010000000;
constexpr u64 kOffscreen = 0x7F0020000000;
constexpr u64 kDepth = 0x7F0030000000;
constexpr u64 kTexture = 0x7F0040000000;
constexpr u64 kStorage = 0x7F0050000000;

VideoCore::ImageInfo Image(u64 address, vk::Format format, u32 width, u32 height) {
    VideoCore::ImageInfo info;
    info.guest_address = address;
    info.pixel_format = format;
    info.size = {width, height, 1};
    return info;
}

const VideoCore::ImageInfo display = Image(kDisplay, vk::Format::eB8G8R8A8Srgb, 1920, 1080);
const VideoCore::ImageInfo offscreen = Image(kOffscreen, vk::Format::eR16G16B16A16Sfloat, 960, 540);
const VideoCore::ImageInfo depth = Image(kDepth, vk::Format::eD32SfloatS8Uint, 1920, 1080);
const VideoCore::ImageInfo texture = Image(kTexture, vk::Format::eBc1RgbaSrgbBlock, 256, 128);
const VideoCore::ImageInfo storage = Image(kStorage, vk::Format::eR32Uint, 64, 64);

// The ramp with special values that capture_reference.py builds too.
std::vector<float> BufferFloats(std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = static_cast<float>(static_cast<double>(i) * 0.37 - 20.0);
    }
    u32 denormal_bits = 1;
    float denormal;
    std::memcpy(&denormal, &denormal_bits, sizeof(denormal));
    const float specials[] = {INFINITY, -0.0f, denormal, 3.4e38f, 1e-7f, -INFINITY, 123456789.0f};
    for (std::size_t i = 0; i < std::size(specials) && i + 1 < count; ++i) {
        values[i + 1] = specials[i];
    }
    return values;
}

std::string TriggerPath() {
    return std::string{std::getenv("HOME")} + "/capture.trigger";
}

void Touch(const std::string& path, const char* text = "") {
    std::ofstream{path} << text;
}

std::vector<fs::path> Reports(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator{dir}) {
        found.push_back(item.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The trigger is read once per process, at the first flip: this case runs in a
// child made before this process's first flip (it comes first in the program).
TEST(FrameCaptureTrigger, UnsetNeverArmsAndLeavesTheFileAlone) {
    const std::string trigger = TriggerPath();
    Touch(trigger);
    const std::string out = TestSupport::RunInChild({{"ZOV_CAPTURE_TRIGGER", nullptr}}, [&] {
        Capture::OnFlip(0x1234);
        Capture::OnFlip(0x5678);
        return std::to_string(Capture::state.load()) + " " + std::to_string(fs::exists(trigger)) +
               " " + std::to_string(Capture::last_presented.load());
    });
    EXPECT_EQ(out, "0 1 " + std::to_string(0x5678));
    fs::remove(trigger);
}

class FrameCapture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZOV_CAPTURE_TRIGGER", TriggerPath().c_str(), 1);
        dir = fs::path{std::getenv("HOME")} / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir);
        setenv("ZOV_CAPTURE_DIR", dir.c_str(), 1);
        Capture::AddDisplayBuffer(kDisplay);
    }
    void TearDown() override {
        ASSERT_EQ(Capture::state.load(), Capture::Idle) << "a case left its capture running";
    }

    // A flip with the trigger in place; returns what it printed.
    std::string Arm() {
        Touch(TriggerPath());
        ::testing::internal::CaptureStdout();
        Capture::OnFlip(kDisplay);
        return ::testing::internal::GetCapturedStdout();
    }

    static void DisplayPass() {
        const VideoCore::ImageInfo* colors[] = {&display};
        Capture::BeginPass(colors, 1, nullptr);
    }

    // Starts and ends a capture of one draw; returns what the end printed.
    std::string OneDrawCapture() {
        Arm();
        DisplayPass();
        Capture::Draw(1, 2, 3, 1);
        const VideoCore::ImageInfo* colors[] = {&offscreen};
        Capture::BeginPass(colors, 1, nullptr);
        ::testing::internal::CaptureStdout();
        DisplayPass();
        return ::testing::internal::GetCapturedStdout();
    }

    fs::path dir;
};

TEST_F(FrameCapture, ScriptedFrameMatchesTheReference) {
    EXPECT_EQ(Arm(), "Frame capture: armed\n");
    EXPECT_EQ(Capture::state.load(), Capture::Armed);

    const std::vector<float> big = BufferFloats(1024);
    const std::vector<float> small = BufferFloats(2);
    const float six[2] = {1.5f, 0.0f};
    const VideoCore::ImageInfo* display_and_unbound[] = {&display, nullptr};
    const VideoCore::ImageInfo* offscreen_only[] = {&offscreen};

    // Armed: what is bound before a pass that writes no display buffer is dropped.
    Capture::Sampled(offscreen, false);
    Capture::Buffer(0xEE, 0, 0x9000, six, 6);
    Capture::BeginPass(offscreen_only, 1, nullptr);
    Capture::Draw(0xEE, 0xEE, 3, 1);
    EXPECT_EQ(Capture::state.load(), Capture::Armed);

    // #0: five draws; an instance count of 0 counts once; the fifth draw's buffer is dropped.
    Capture::BeginPass(display_and_unbound, 2, nullptr);
    EXPECT_EQ(Capture::state.load(), Capture::Recording);
    Capture::Sampled(texture, false);
    Capture::Sampled(texture, false);
    Capture::Sampled(storage, true);
    Capture::Buffer(0xA1, 0, 0x1000, six, 6);
    Capture::Draw(0xA1, 0xB1, 3, 0);
    Capture::Buffer(0xB1, 3, 0x2000, big.data(), 4096);
    Capture::Buffer(0xA1, 1, 0x3000, six, 3);
    Capture::Draw(0xA1, 0xB2, 6, 2);
    for (u32 draw = 3; draw <= 5; ++draw) {
        Capture::Buffer(0xA1, draw, 0x4000 + draw, small.data(), 8);
        Capture::Draw(0xA1, 0xB1, 4, 1);
    }
    // #1: the same colours with a depth target; the same again continues it,
    // although the pass writes a display buffer.
    Capture::BeginPass(display_and_unbound, 2, &depth);
    Capture::Draw(0xA1, 0, 3, 1);
    Capture::BeginPass(display_and_unbound, 2, &depth);
    Capture::Draw(0xA1, 0, 3, 1);
    // #2, #3: dispatches of one shader merge, keeping the first's group counts.
    Capture::Sampled(texture, false);
    Capture::Dispatch(0xC1, 8, 4, 1);
    Capture::Dispatch(0xC1, 1, 2, 3);
    Capture::Dispatch(0xC2, 1, 1, 1);
    // #4 to #6: a dispatch closes the open pass; the same targets then open a new entry.
    Capture::BeginPass(offscreen_only, 1, nullptr);
    Capture::Draw(0xA2, 0xB3, 3, 1);
    Capture::Dispatch(0xC1, 2, 2, 2);
    Capture::BeginPass(offscreen_only, 1, nullptr);
    EXPECT_EQ(Capture::state.load(), Capture::Recording);

    ::testing::internal::CaptureStdout();
    Capture::BeginPass(display_and_unbound, 2, nullptr);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Capture::state.load(), Capture::Idle);

    const std::vector<fs::path> reports = Reports(dir);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(printed, "Frame capture: 7 passes written to " + reports[0].string() + "\n");
    std::string expected;
    const std::string command =
        std::string{"python3 "} + CAPTURE_REFERENCE_PATH + " " + std::to_string(kDisplay);
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            expected.append(chunk, n);
        }
        EXPECT_EQ(pclose(pipe), 0);
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(TestSupport::ReadFile(reports[0].string()), expected);
}

TEST_F(FrameCapture, FlipsWhileArmedOrRecordingLeaveTheTriggerAlone) {
    Arm();
    Touch(TriggerPath());
    Capture::OnFlip(0);
    EXPECT_TRUE(fs::exists(TriggerPath()));
    EXPECT_EQ(Capture::last_presented.load(), 0u);
    DisplayPass();
    Capture::OnFlip(kDisplay);
    EXPECT_TRUE(fs::exists(TriggerPath()));
    EXPECT_EQ(Capture::state.load(), Capture::Recording);
    const VideoCore::ImageInfo* colors[] = {&offscreen};
    Capture::BeginPass(colors, 1, nullptr);
    DisplayPass();
    // The file left behind arms the next capture at the next flip.
    EXPECT_EQ(Arm(), "Frame capture: armed\n");
    DisplayPass();
    Capture::BeginPass(colors, 1, nullptr);
    DisplayPass();
}

TEST_F(FrameCapture, AMissingFolderIsNotWrittenAndTheNextTriggerWorks) {
    const std::string missing = (dir / "absent").string();
    setenv("ZOV_CAPTURE_DIR", missing.c_str(), 1);
    const std::string printed = OneDrawCapture();
    EXPECT_EQ(Capture::state.load(), Capture::Idle);
    EXPECT_TRUE(printed.starts_with("Frame capture: cannot write " + missing + "/frame_")) << printed;
    EXPECT_FALSE(fs::exists(missing));

    setenv("ZOV_CAPTURE_DIR", dir.c_str(), 1);
    const std::string second = OneDrawCapture();
    EXPECT_TRUE(second.starts_with("Frame capture: 2 passes written to ")) << second;
    EXPECT_EQ(Reports(dir).size(), 1u);
}

// Reports within one second get "_1", "_2": the earlier ones stay as written.
TEST_F(FrameCapture, ATakenNameGetsASuffix) {
    const long long now = static_cast<long long>(std::time(nullptr));
    for (long long second = now; second <= now + 2; ++second) {
        Touch((dir / ("frame_" + std::to_string(second) + ".txt")).string(), "earlier");
    }
    const std::string first = OneDrawCapture();
    const std::string second = OneDrawCapture();
    const std::vector<fs::path> reports = Reports(dir);
    ASSERT_EQ(reports.size(), 5u);
    std::size_t suffixed = 0;
    for (const fs::path& path : reports) {
        const std::string name = path.filename().string();
        if (name.find('_', 6) == std::string::npos) {
            EXPECT_EQ(TestSupport::ReadFile(path.string()), "earlier") << name;
        } else {
            ++suffixed;
            EXPECT_TRUE(first.find(path.string()) != std::string::npos ||
                        second.find(path.string()) != std::string::npos)
                << name;
        }
    }
    EXPECT_EQ(suffixed, 2u);
}

// A report cut short (here by a file-size limit) is removed, not announced.
TEST_F(FrameCapture, AFailedWriteRemovesTheReport) {
    const std::string printed = TestSupport::RunInChild({}, [this] {
        signal(SIGXFSZ, SIG_IGN);
        // Room for the console line, not for the report.
        const rlimit limit{512, 512};
        setrlimit(RLIMIT_FSIZE, &limit);
        Arm();
        DisplayPass();
        const std::vector<float> big = BufferFloats(1024);
        Capture::Buffer(1, 0, 0x1000, big.data(), 4096);
        Capture::Draw(1, 2, 3, 1);
        const VideoCore::ImageInfo* colors[] = {&offscreen};
        Capture::BeginPass(colors, 1, nullptr);
        ::testing::internal::CaptureStdout();
        DisplayPass();
        return ::testing::internal::GetCapturedStdout() + std::to_string(Capture::state.load());
    });
    EXPECT_TRUE(printed.starts_with("Frame capture: cannot write " + dir.string() + "/frame_"))
        << printed;
    EXPECT_TRUE(printed.ends_with(".txt\n0")) << printed;
    EXPECT_TRUE(Reports(dir).empty());
}

// The free slots of the lock-free list hold 0; a lookup stops at the count.
TEST(DisplayBuffers, FreeSlotsMatchNothing) {
    const std::string out = TestSupport::RunInChild({}, [] {
        const bool before = Capture::IsDisplayBuffer(0);
        Capture::AddDisplayBuffer(0x7C0000000000);
        return std::to_string(before) + std::to_string(Capture::IsDisplayBuffer(0)) +
               std::to_string(Capture::IsDisplayBuffer(0x7C0000000000));
    });
    EXPECT_EQ(out, "001");
}

// The 17th and later addresses are found under the lock; a second registration changes nothing.
TEST(DisplayBuffers, BeyondTheLockFreeListAndAgain) {
    constexpr u64 base = 0x7E0000000000;
    for (u64 i = 0; i < 20; ++i) {
        Capture::AddDisplayBuffer(base + i * 0x1000);
        Capture::AddDisplayBuffer(base);
    }
    for (u64 i = 0; i < 20; ++i) {
        EXPECT_TRUE(Capture::IsDisplayBuffer(base + i * 0x1000)) << i;
    }
    for (const u64 miss : {u64{0}, base + 20 * 0x1000, base + 1}) {
        EXPECT_FALSE(Capture::IsDisplayBuffer(miss)) << miss;
    }
}

// A reader that sees an address published sees every earlier one.
TEST(DisplayBuffers, PublishedInOrderToALockFreeReader) {
    const std::string out = TestSupport::RunInChild({}, [] {
        constexpr u64 base = 0x7D0000000000;
        std::thread writer{[] {
            for (u64 i = 0; i < 16; ++i) {
                Capture::AddDisplayBuffer(base + i);
            }
        }};
        u32 misses = 0;
        for (u64 i = 16; i-- > 0;) {
            while (!Capture::IsDisplayBuffer(base + i)) {
            }
            for (u64 j = 0; j < i; ++j) {
                misses += Capture::IsDisplayBuffer(base + j) ? 0 : 1;
            }
        }
        writer.join();
        return std::to_string(misses);
    });
    EXPECT_EQ(out, "0");
}

} // namespace
