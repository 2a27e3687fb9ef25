/*
 * Connects to the named display, copies the whole root window into an XImage and turns each pixel
 * into three bytes through the image's colour masks. If the connection or the copy fails, the
 * returned Screen keeps its zero size.
 */
#include "screen_grab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace TestSupport {

namespace {

// The channel of a pixel under one of the visual's masks, scaled to 8 bits.
std::uint8_t Channel(unsigned long pixel, unsigned long mask) {
    // A zero mask has no set bit at which the loop below could stop.
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1) == 0) {
        ++shift;
    }
    // The mask 0xf800 gives shift 11 and max 31, so a field of 16 becomes 16 * 255 / 31 = 131.
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

} // namespace

Screen GrabScreen(const std::string& display_name) {
    Screen screen;
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) {
        return screen;
    }
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image != nullptr) {
        screen.width = attributes.width;
        screen.height = attributes.height;
        screen.rgb.resize(static_cast<std::size_t>(screen.width) * screen.height * 3);
        for (int y = 0; y < screen.height; ++y) {
            for (int x = 0; x < screen.width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                // Same row-major offset as Screen::At: in a screen 10 wide, (2, 1) starts at byte
                // 36.
                std::uint8_t* out = &screen.rgb[(static_cast<std::size_t>(y) * screen.width + x) * 3];
                out[0] = Channel(pixel, image->red_mask);
                out[1] = Channel(pixel, image->green_mask);
                out[2] = Channel(pixel, image->blue_mask);
            }
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return screen;
}

} // namespace TestSupport
