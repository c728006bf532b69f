/*
 * Fetches the server's cursor image and blends it into a captured picture; read() must succeed
 * before draw() has anything to paint.
 */
#include "Platform/X11/XCursorPainter.hpp"

#include "Platform/X11/XPixels.hpp"

namespace wexi {

bool XCursorPainter::read() {
    xcb_connection_t* c = x_.get();
    // Dropped first, so a failed read leaves draw() painting nothing rather than an old cursor.
    current_.reset();
    auto reply =
        waitForReply(x_, xcb_xfixes_get_cursor_image_reply, xcb_xfixes_get_cursor_image(c));
    if (!reply)
        return false;
    XCursorImage& cursor = current_.emplace();
    cursor.x = reply->x;
    cursor.y = reply->y;
    cursor.serial = reply->cursor_serial;
    // Moved last, since the lines above still read through it.
    cursor.reply = std::move(reply);
    const bool moved = cursor.x != lastX_ || cursor.y != lastY_ || cursor.serial != lastSerial_;
    lastX_ = cursor.x;
    lastY_ = cursor.y;
    lastSerial_ = cursor.serial;
    return moved;
}

void XCursorPainter::draw(const X11Rect& capture, std::uint8_t* picture, int stride) const {
    if (!current_)
        return;
    const xcb_xfixes_get_cursor_image_reply_t& image = *current_->reply;
    // The reported position is the hot spot: at x 100 with xhot 4, the image's left edge is 96.
    const X11Rect placed{current_->x - image.xhot, current_->y - image.yhot, image.width,
                         image.height};
    const X11Rect visible = placed.intersection(capture);
    if (visible.isEmpty())
        return;
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(
        xcb_xfixes_get_cursor_image_cursor_image(current_->reply.get()));
    const int sourceStride = image.width * 4;
    // Both pointers start at the visible corner: with placed.x 96 and capture.x 100, four source
    // columns are skipped and picture column 0 is written.
    blendPremultiplied(picture + (visible.y - capture.y) * stride + (visible.x - capture.x) * 4,
                       stride,
                       pixels + (visible.y - placed.y) * sourceStride + (visible.x - placed.x) * 4,
                       sourceStride, visible.width, visible.height);
}

} // namespace wexi
