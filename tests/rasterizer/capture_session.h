#pragma once

// A frame capture recording into its own temporary folder: a pass into a
// registered display buffer starts it, and Finish ends it with the next such
// pass and returns the report's text.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/texture_cache/image_info.h"

namespace RasterizerTest {

// The reports a capture wrote into its folder, one text per file.
inline std::vector<std::string> CaptureReports(const std::string& dir) {
    std::vector<std::string> reports;
    for (const auto& file : std::filesystem::directory_iterator{dir}) {
        std::ifstream in{file.path()};
        reports.emplace_back(std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{});
    }
    return reports;
}

class CaptureSession {
public:
    explicit CaptureSession(VAddr display_address) {
        char dir_template[] = "/tmp/capture_session_XXXXXX";
        dir = mkdtemp(dir_template) != nullptr ? dir_template : "";
        setenv("ZOV_CAPTURE_DIR", dir.c_str(), 1);
        display.guest_address = display_address;
        Vulkan::FrameCapture::AddDisplayBuffer(display_address);
        Vulkan::FrameCapture::state.store(Vulkan::FrameCapture::Armed);
        Vulkan::FrameCapture::BeginPass(Colors(), 1, nullptr);
    }
    ~CaptureSession() {
        Vulkan::FrameCapture::state.store(Vulkan::FrameCapture::Idle);
        unsetenv("ZOV_CAPTURE_DIR");
        std::filesystem::remove_all(dir);
    }

    bool Created() const {
        return !dir.empty();
    }

    // Another pass, then the display pass that writes the report.
    std::string Finish() {
        const VideoCore::ImageInfo* unbound[] = {nullptr};
        Vulkan::FrameCapture::BeginPass(unbound, 1, nullptr);
        Vulkan::FrameCapture::BeginPass(Colors(), 1, nullptr);
        std::string report;
        for (const std::string& text : CaptureReports(dir)) {
            report += text;
        }
        return report;
    }

private:
    const VideoCore::ImageInfo* const* Colors() {
        colors[0] = &display;
        return colors;
    }

    std::string dir;
    VideoCore::ImageInfo display{};
    const VideoCore::ImageInfo* colors[1] = {};
};

} // namespace RasterizerTest
