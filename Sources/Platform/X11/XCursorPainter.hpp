#pragma once

// Internal to the X11 layer: the pointer's cursor drawn into the screen stream's frames. The X
// server never puts it into a screen grab by itself, so the stream reads it (XFixes) once a frame
// and draws it over the picture.

#include "Platform/X11/X11Geometry.hpp"
#include "Platform/X11/XConnection.hpp"

#include <cstdint>
#include <optional>

#include <xcb/xfixes.h>

namespace wexi {

// A cursor image as XFixes gives it: premultiplied A, R, G, B words, which are B, G, R, A bytes in
// memory on the little-endian machines this runs on.
struct XCursorImage {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t serial = 0;
    XReply<xcb_xfixes_get_cursor_image_reply_t> reply;
};

class XCursorPainter {
public:
    // The server must have XFixes (its version queried).
    explicit XCursorPainter(XConnection& connection) : x_(connection) {}

    // Reads the cursor's image and place for the frame about to be made; whether either changed
    // since the last read. A cursor the server does not answer for is left out of the frame
    // and counts as unchanged.
    bool read();
    // Draws the cursor last read into a picture of `capture` (root coordinates) whose rows are
    // `stride` bytes apart; the part outside the capture is left out.
    void draw(const X11Rect& capture, std::uint8_t* picture, int stride) const;

private:
    XConnection& x_;
    std::optional<XCursorImage> current_;
    std::int32_t lastX_ = 0, lastY_ = 0;
    std::uint32_t lastSerial_ = 0;
};

} // namespace wexi
