#pragma once

// What an X server shows: the root window read back with XGetImage, so that
// a test can judge what was presented to it.

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

struct Screen {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb; // 3 bytes per pixel, rows top to bottom

    const std::uint8_t* At(int x, int y) const {
        return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    }
};

// The root window of the display (":N"); empty when it cannot be read.
Screen GrabScreen(const std::string& display);

} // namespace TestSupport
