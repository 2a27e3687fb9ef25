#pragma once

// A fresh driver and recording presenter per test, and the small waits and
// captures the tests share.

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue/equeue.h"
#include "core/libraries/videoout/driver.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "recording_presenter.h"
#include "core/libraries/videoout/video_out.h"

namespace VideoOutTest {

using namespace Libraries::VideoOut;

inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

inline FlipStatus Status() {
    FlipStatus status{};
    EXPECT_EQ(sceVideoOutGetFlipStatus(1, &status), ORBIS_OK);
    return status;
}

inline bool WaitShown(u64 count) {
    return WaitFor([count] { return Status().count >= count; });
}

// What body printed on standard output.
inline std::string CaptureStdout(const std::function<void()>& body) {
    std::fflush(stdout);
    std::FILE* file = std::tmpfile();
    const int saved = dup(1);
    dup2(fileno(file), 1);
    body();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    std::rewind(file);
    char buffer[256];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return text;
}

// The warning and error lines body logged, as "<Level> message": the file,
// line and function are left out so that the tests name only the texts.
inline std::vector<std::string> CaptureLogLines(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    std::istringstream text{testing::internal::GetCapturedStderr()};
    static const std::regex line_format{
        R"(^GPU \[[^\]]+\] (<(Warning|Error|Critical)>) \S+:\d+ \S+: (.*)$)"};
    std::vector<std::string> lines;
    std::smatch parts;
    for (std::string line; std::getline(text, line);) {
        if (std::regex_match(line, parts, line_format)) {
            lines.push_back(parts[1].str() + " " + parts[3].str());
        }
    }
    return lines;
}

// The presents of game frames: before the port opens, the present thread
// also shows black frames of its own.
inline std::vector<TestSupport::PresentRecord> GameFrames() {
    std::vector<TestSupport::PresentRecord> frames;
    for (const auto& record : TestSupport::Recording().Presented()) {
        if (record.is_game_frame) {
            frames.push_back(record);
        }
    }
    return frames;
}

inline Libraries::Kernel::OrbisKernelEqueue NewQueue() {
    Libraries::Kernel::OrbisKernelEqueue eq = 0;
    EXPECT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&eq, "videoout"), 0);
    return eq;
}

// Polls one event; 0 or 1 delivered.
inline int Poll(Libraries::Kernel::OrbisKernelEqueue eq, Libraries::Kernel::OrbisKernelEvent& ev) {
    s32 out = 0;
    u32 zero = 0;
    Libraries::Kernel::sceKernelWaitEqueue(eq, &ev, 1, &out, &zero);
    return out;
}

inline BufferAttribute Attribute(u32 width = 1280, u32 height = 720, u32 pitch = 1280) {
    BufferAttribute attr{};
    sceVideoOutSetBufferAttribute(&attr, PixelFormat::A8R8G8B8Srgb, 1, 0, width, height, pitch);
    return attr;
}

class Driver : public testing::Test {
protected:
    void SetUp() override {
        Vulkan::presenter = std::make_unique<TestSupport::RecordingPresenter>();
        driver = std::make_unique<VideoOutDriver>(1920, 1080, nullptr);
    }
    void TearDown() override {
        TestSupport::Recording().HoldFrames(false);
        TestSupport::Recording().HoldPresents(false);
        driver.reset();
        Vulkan::presenter.reset();
    }
};

} // namespace VideoOutTest
