#pragma once

// Internal to the X11 layer: the screen stream's picture where left-out windows lie, filled from
// the windows beneath them (their off-screen copies, which Composite keeps) and the root's
// background. The server copies straight into a frame's shared memory where it can; what it
// cannot (depths that differ, translucent windows that must be blended) is read and mixed here.

#include "Platform/X11/X11Geometry.hpp"
#include "Platform/X11/XChangeTracker.hpp"
#include "Platform/X11/XConnection.hpp"
#include "Platform/X11/XRegion.hpp"
#include "Platform/X11/XShmPool.hpp"
#include "Platform/X11/XWindowStack.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wexi {

class XServerCompositor {
public:
    // `sharedPixmaps`: the server takes shared memory as pixmaps of the screen's depth, which a
    // copy can go straight into. Events the copies cause are read through `tracker`.
    XServerCompositor(XConnection& connection, XChangeTracker& tracker, bool sharedPixmaps)
        : x_(connection), tracker_(tracker), sharedPixmaps_(sharedPixmaps) {}
    XServerCompositor(const XServerCompositor&) = delete;
    XServerCompositor& operator=(const XServerCompositor&) = delete;

    // Whether whole frames may be made by the server (until it refuses our memory as a pixmap).
    bool sharedPixmaps() const { return sharedPixmaps_; }

    // Composes pictures of `capture` (root coordinates) from the next frame on. Memory and
    // pixmaps of the old size would be read or written past their end, so they go.
    void captureChanged(const X11Rect& capture);

    // Fills the plan's holes in a grab of the screen, which `segment` holds with rows `stride`
    // bytes apart.
    void fillHoles(const XCompositionPlan& plan, XShmSegment& segment, int stride);
    // The whole frame made by the server, by the plan made from the layout known now: the
    // screen where no left-out window lies, and the holes from the windows beneath. False
    // (nothing delivered) when the layout changed before the screen was read, or when the plan
    // needs more than copies: the frame is then grabbed and its holes filled as it shows.
    bool composeFrame(const XCompositionPlan& plan, XShmSegment& segment, int stride);

private:
    // Looks the root's background pixmap up again when it may have changed.
    void refreshBackground();
    // Whether the server can copy every area of the plan straight into the grab.
    bool composesOnServer(const XCompositionPlan& plan) const;
    // The server copies each area from its window's pixmap into the grab's memory, seen as a
    // pixmap of its own, and nothing passes through this process.
    void composeOnServer(const XCompositionPlan& plan, XShmSegment& segment, int stride);
    xcb_pixmap_t pixmapOf(XShmSegment& segment, int stride);
    // Sends the copies that fill the plan's holes into `into`; `black` gets the holes' parts
    // that nothing fills.
    void queueHoleCopies(const XCompositionPlan& plan, xcb_pixmap_t into, XRegion& black);
    void queueCopy(xcb_drawable_t from, const X11Rect& origin, const X11Rect& rect,
                   xcb_pixmap_t into);
    // Waits until the server has run the copies; those it refused join `black`.
    void awaitCopies(XRegion& black);
    // Blackens `black` and what the copies could not read.
    void paintUncopied(XRegion& black, XShmSegment& segment, int stride);
    // Reads the rectangles (root coordinates) of a drawable whose top-left corner lies at
    // `origin`, all requests sent before the first answer is awaited, and hands each one read
    // to `paint` with its pixels (rows of the rectangle's width). Rectangles the server refuses
    // (the window went away) are left out.
    void fetchAreas(xcb_drawable_t drawable, const X11Rect& origin,
                    const std::vector<X11Rect>& rects,
                    const std::function<void(const X11Rect&, const std::uint8_t*, int)>& paint);
    void paintBackground(const XRegion& area, std::uint8_t* target, int stride);

    XConnection& x_;
    XChangeTracker& tracker_;
    X11Rect capture_; // root coordinates
    // The server can draw into shared memory as into a pixmap of the screen's depth.
    bool sharedPixmaps_ = false;
    // Each segment the grab lands in, seen as a pixmap. Segments live as long as their pool
    // (frames hand them back to it), so an address names one segment while the stream runs.
    std::unordered_map<const XShmSegment*, xcb_pixmap_t> segmentPixmaps_;
    xcb_gcontext_t copyContext_ = 0;
    // The copies of the frame being composed, in root coordinates.
    std::vector<std::pair<xcb_void_cookie_t, X11Rect>> copies_;
    // Parts of windows beneath left-out ones, read when this process mixes them.
    std::unique_ptr<XShmSegment> windowSegment_;
    std::optional<xcb_pixmap_t> backgroundPixmap_;
    std::uint8_t backgroundDepth_ = 0;
    X11Rect backgroundBounds_;
};

} // namespace wexi
