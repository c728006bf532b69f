#include "Platform/X11/XServerCompositor.hpp"

#include "Platform/X11/XPixels.hpp"

#include <algorithm>

#include <xcb/composite.h>

namespace wexi {

void XServerCompositor::captureChanged(const X11Rect& capture) {
    capture_ = capture;
    for (const auto& [segment, pixmap] : segmentPixmaps_)
        xcb_free_pixmap(x_.get(), pixmap);
    segmentPixmaps_.clear();
    windowSegment_.reset();
}

void XServerCompositor::fetchAreas(
    xcb_drawable_t drawable, const X11Rect& origin, const std::vector<X11Rect>& rects,
    const std::function<void(const X11Rect&, const std::uint8_t*, int)>& paint) {
    xcb_connection_t* c = x_.get();
    if (!windowSegment_)
        windowSegment_ = std::make_unique<XShmSegment>(
            x_, static_cast<std::size_t>(capture_.width) * capture_.height * 4);
    // The rectangles lie inside the capture and do not overlap, so they fit the segment side
    // by side.
    std::vector<std::pair<xcb_shm_get_image_cookie_t, std::size_t>> asked;
    std::size_t offset = 0;
    for (const X11Rect& rect : rects) {
        asked.emplace_back(xcb_shm_get_image(c, drawable,
                                             static_cast<std::int16_t>(rect.x - origin.x),
                                             static_cast<std::int16_t>(rect.y - origin.y),
                                             static_cast<std::uint16_t>(rect.width),
                                             static_cast<std::uint16_t>(rect.height), ~0u,
                                             XCB_IMAGE_FORMAT_Z_PIXMAP, windowSegment_->serverId(),
                                             static_cast<std::uint32_t>(offset)),
                           offset);
        offset += static_cast<std::size_t>(rect.area()) * 4;
    }
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const auto reply = waitForReply(x_, xcb_shm_get_image_reply, asked[i].first);
        if (reply && (reply->depth == 24 || reply->depth == 32))
            paint(rects[i], windowSegment_->data() + asked[i].second, rects[i].width * 4);
    }
}

void XServerCompositor::paintBackground(const XRegion& area, std::uint8_t* target, int stride) {
    const auto at = [&](const X11Rect& r) {
        return target + (r.y - capture_.y) * stride + (r.x - capture_.x) * 4;
    };
    XRegion black = area;
    if (backgroundPixmap_) {
        const XRegion covered = area.intersection(backgroundBounds_);
        fetchAreas(*backgroundPixmap_, {}, covered.rects(),
                   [&](const X11Rect& rect, const std::uint8_t* pixels, int sourceStride) {
                       copyPixels(at(rect), stride, pixels, sourceStride, rect.width, rect.height);
                       black.subtract(rect);
                   });
    }
    for (const X11Rect& rect : black.rects())
        fillBlack(at(rect), stride, rect.width, rect.height);
}

void XServerCompositor::refreshBackground() {
    if (!tracker_.changes().backgroundChanged)
        return;
    xcb_connection_t* c = x_.get();
    tracker_.changes().backgroundChanged = false;
    backgroundPixmap_.reset();
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
        const auto property =
            waitForReply(x_, xcb_get_property_reply,
                         xcb_get_property(c, 0, x_.root(), x_.atom(name), XCB_ATOM_PIXMAP, 0, 1));
        if (!property || xcb_get_property_value_length(property.get()) != 4)
            continue;
        const xcb_pixmap_t pixmap =
            *static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
        const auto geometry = waitForReply(x_, xcb_get_geometry_reply, xcb_get_geometry(c, pixmap));
        if (geometry && (geometry->depth == 24 || geometry->depth == 32)) {
            backgroundPixmap_ = pixmap;
            backgroundDepth_ = geometry->depth;
            backgroundBounds_ = {0, 0, geometry->width, geometry->height};
            break;
        }
    }
}

bool XServerCompositor::composesOnServer(const XCompositionPlan& plan) const {
    // A copy needs the depths to match and cannot blend; translucent windows are mixed here.
    if (!sharedPixmaps_ || (backgroundPixmap_ && backgroundDepth_ != 24))
        return false;
    return std::none_of(plan.sources.begin(), plan.sources.end(),
                        [](const XCompositionPlan::Source& source) { return source.blends; });
}

void XServerCompositor::fillHoles(const XCompositionPlan& plan, XShmSegment& segment, int stride) {
    refreshBackground();
    if (composesOnServer(plan)) {
        composeOnServer(plan, segment, stride);
        return;
    }
    xcb_connection_t* c = x_.get();
    std::uint8_t* target = segment.data();
    paintBackground(plan.background, target, stride);
    for (const XCompositionPlan::Source& source : plan.sources) {
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_composite_name_window_pixmap(c, source.window, pixmap);
        // A window gone or unmapped since the grab fails here: what lies beneath it stays.
        fetchAreas(pixmap, source.frame, source.area.rects(),
                   [&](const X11Rect& rect, const std::uint8_t* pixels, int sourceStride) {
                       std::uint8_t* to =
                           target + (rect.y - capture_.y) * stride + (rect.x - capture_.x) * 4;
                       if (source.blends)
                           blendPremultiplied(to, stride, pixels, sourceStride, rect.width,
                                              rect.height);
                       else
                           copyPixels(to, stride, pixels, sourceStride, rect.width, rect.height);
                   });
        xcb_free_pixmap(c, pixmap);
    }
}

xcb_pixmap_t XServerCompositor::pixmapOf(XShmSegment& segment, int stride) {
    if (const auto known = segmentPixmaps_.find(&segment); known != segmentPixmaps_.end())
        return known->second;
    xcb_connection_t* c = x_.get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    if (!x_.succeeded(xcb_shm_create_pixmap_checked(
            c, pixmap, x_.root(), static_cast<std::uint16_t>(stride / 4),
            static_cast<std::uint16_t>(capture_.height), 24, segment.serverId(), 0)))
        return XCB_NONE;
    if (copyContext_ == 0) {
        copyContext_ = xcb_generate_id(c);
        // Copies from the root read what its children show, and each copy reports what it
        // could not read (GraphicsExpose) or that it read it all.
        const std::uint32_t values[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 1};
        xcb_create_gc(c, copyContext_, pixmap, XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES,
                      values);
    }
    segmentPixmaps_.emplace(&segment, pixmap);
    return pixmap;
}

void XServerCompositor::queueCopy(xcb_drawable_t from, const X11Rect& origin, const X11Rect& rect,
                                  xcb_pixmap_t into) {
    copies_.emplace_back(xcb_copy_area_checked(x_.get(), from, into, copyContext_,
                                               static_cast<std::int16_t>(rect.x - origin.x),
                                               static_cast<std::int16_t>(rect.y - origin.y),
                                               static_cast<std::int16_t>(rect.x - capture_.x),
                                               static_cast<std::int16_t>(rect.y - capture_.y),
                                               static_cast<std::uint16_t>(rect.width),
                                               static_cast<std::uint16_t>(rect.height)),
                         rect);
}

void XServerCompositor::queueHoleCopies(const XCompositionPlan& plan, xcb_pixmap_t into,
                                        XRegion& black) {
    xcb_connection_t* c = x_.get();
    black = plan.background;
    if (backgroundPixmap_) {
        const XRegion covered = plan.background.intersection(backgroundBounds_);
        for (const X11Rect& rect : covered.rects())
            queueCopy(*backgroundPixmap_, {}, rect, into);
        black.subtract(backgroundBounds_);
    }
    for (const XCompositionPlan::Source& source : plan.sources) {
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_composite_name_window_pixmap(c, source.window, pixmap);
        for (const X11Rect& rect : source.area.rects())
            queueCopy(pixmap, source.frame, rect, into);
        xcb_free_pixmap(c, pixmap);
    }
}

void XServerCompositor::awaitCopies(XRegion& black) {
    xcb_connection_t* c = x_.get();
    // Every copy is done once a later request is answered.
    waitForReply(x_, xcb_get_input_focus_reply, xcb_get_input_focus(c));
    // A copy the server refused (its window went away since the plan) or could read only in
    // part (the window shrank) would leave whatever the memory held: black instead, until the
    // next frame sees the new layout.
    for (const auto& [cookie, rect] : copies_)
        if (!x_.succeeded(cookie))
            black.add(rect);
    copies_.clear();
}

void XServerCompositor::paintUncopied(XRegion& black, XShmSegment& segment, int stride) {
    // The exposures are relative to the grab's pixmap, whose origin is the capture's.
    for (const X11Rect& rect : tracker_.exposures())
        black.add(rect.offsetBy(capture_.x, capture_.y).intersection(capture_));
    tracker_.forgetExposures();
    for (const X11Rect& rect : black.rects())
        fillBlack(segment.data() + (rect.y - capture_.y) * stride + (rect.x - capture_.x) * 4,
                  stride, rect.width, rect.height);
}

void XServerCompositor::composeOnServer(const XCompositionPlan& plan, XShmSegment& segment,
                                        int stride) {
    const xcb_pixmap_t into = pixmapOf(segment, stride);
    if (into == XCB_NONE) {
        // The server would not take our memory as a pixmap: compose here from now on.
        sharedPixmaps_ = false;
        fillHoles(plan, segment, stride);
        return;
    }
    copies_.clear();
    tracker_.forgetExposures();
    XRegion black;
    queueHoleCopies(plan, into, black);
    awaitCopies(black);
    // What the server reported up to here, the copies' exposures among it. Events of changes
    // after the grab are applied now rather than before the next frame, which is all the same.
    tracker_.drainEvents();
    paintUncopied(black, segment, stride);
}

bool XServerCompositor::composeFrame(const XCompositionPlan& plan, XShmSegment& segment,
                                     int stride) {
    refreshBackground();
    if (!composesOnServer(plan))
        return false;
    const xcb_pixmap_t into = pixmapOf(segment, stride);
    if (into == XCB_NONE) {
        sharedPixmaps_ = false;
        return false;
    }
    xcb_connection_t* c = x_.get();
    copies_.clear();
    tracker_.forgetExposures();
    // The screen is read only where no left-out window lies; the holes come from elsewhere, so
    // every pixel is copied once.
    XRegion screen(capture_);
    screen.subtract(plan.holes);
    for (const X11Rect& rect : screen.rects())
        queueCopy(x_.root(), {}, rect, into);
    // The layout the plan was made from must be the one the screen was read with: a left-out
    // window mapped or moved before the last of these reads would show.
    unsigned int screenRead = 0;
    if (copies_.empty()) {
        // The holes cover it all: the reads of the windows beneath are the ones to check.
        screenRead = xcb_get_input_focus(c).sequence;
        xcb_discard_reply(c, screenRead);
    } else {
        screenRead = copies_.back().first.sequence;
    }
    XRegion black;
    queueHoleCopies(plan, into, black);
    awaitCopies(black);
    bool& layoutChanged = tracker_.changes().layoutChanged;
    layoutChanged = false;
    tracker_.drainEventsBefore(screenRead);
    if (layoutChanged)
        return false;
    // The rest, the copies' exposures among it; changes after the read are applied now rather
    // than before the next frame, which is all the same.
    tracker_.drainEvents();
    paintUncopied(black, segment, stride);
    return true;
}

} // namespace wexi
