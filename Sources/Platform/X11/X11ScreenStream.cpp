#include "Platform/X11/X11ScreenStream.hpp"

#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/X11/X11Error.hpp"
#include "Platform/X11/XConnection.hpp"
#include "Platform/X11/XDisplayList.hpp"
#include "Platform/X11/XPixels.hpp"
#include "Platform/X11/XRegion.hpp"
#include "Platform/X11/XShmPool.hpp"
#include "Platform/X11/XWindowInspector.hpp"
#include "Platform/X11/XWindowStack.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace wexi {

namespace {

// Frames a consumer may hold before the stream skips ticks: the video encoder's queue (eight
// frames), the frame being encoded, one in each stage before it, and the stream's last frame.
constexpr std::size_t framePoolCapacity = 12;
// How long stop() lets the thread finish its frame before it cuts the connection under it.
constexpr std::chrono::seconds stopGrace{2};
// The display is looked for again this often, besides whenever the server says the screen
// changed.
constexpr std::uint64_t displayCheckIntervalNanoseconds = 1'000'000'000;
// How long a display may be missing, or fail to hold the captured rectangle, before the stream
// ends: a mode change switches the monitor off and on again in steps of their own (xrandr does
// when a display shrinks), and a loaded machine may run them far apart.
constexpr std::uint64_t displayAbsenceGraceNanoseconds = 2'000'000'000;

constexpr int rowAlignment = 64;

int alignedStride(int width) {
    return (width * 4 + rowAlignment - 1) / rowAlignment * rowAlignment;
}

// Where a captured picture of `captured` pixels lands in a frame of `output` pixels. The size the
// stream started with fills the frame, as the output size was chosen for it; any other is scaled
// to fit with its aspect ratio kept and centred, its left edge on a 16-byte boundary so that the
// scaler writes aligned rows.
X11Rect pictureIn(X11Size output, X11Size captured, X11Size started) {
    if (captured == started || captured.width <= 0 || captured.height <= 0)
        return {0, 0, output.width, output.height};
    const std::int64_t wide = static_cast<std::int64_t>(captured.width) * output.height;
    const std::int64_t tall = static_cast<std::int64_t>(captured.height) * output.width;
    X11Size fitted = output;
    if (wide > tall)
        fitted.height = static_cast<std::int32_t>((tall + captured.width / 2) / captured.width);
    else if (wide < tall)
        fitted.width = static_cast<std::int32_t>((wide + captured.height / 2) / captured.height);
    fitted.width = std::clamp(fitted.width, 1, output.width);
    fitted.height = std::clamp(fitted.height, 1, output.height);
    return {(output.width - fitted.width) / 2 / 4 * 4, (output.height - fitted.height) / 2,
            fitted.width, fitted.height};
}

struct ScalerFreer {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// A cursor image as XFixes gives it: premultiplied A, R, G, B words, which are B, G, R, A bytes
// in memory on the little-endian machines this runs on.
struct CursorImage {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t serial = 0;
    XReply<xcb_xfixes_get_cursor_image_reply_t> reply;
};

} // namespace

class X11ScreenStream::Capture {
public:
    Capture(const X11ScreenStreamConfiguration& configuration, FrameHandler onFrame,
            EndHandler onEnd);
    ~Capture();

    void launch();
    void updateExclusion(X11WindowExclusion exclusion);
    void stop();
    X11Size outputSize() const { return output_; }

private:
    void run();
    // One frame's work; false ends the stream.
    bool tick(std::uint64_t now);
    // The cursor, the sources' damage, the scaling and the delivery of a frame whose picture
    // is in the grab.
    bool finishFrame(const XCompositionPlan& plan, std::shared_ptr<XShmSegment> lease,
                     const std::optional<CursorImage>& cursor, std::uint64_t readAt);
    // Applies every event the server has sent so far.
    void drainEvents();
    // Applies the events read so far that the server made before it ran our request `sequence`
    // and keeps the rest, in order, for the next drainEvents().
    void drainEventsBefore(unsigned int sequence);
    void handleEvent(const xcb_generic_event_t& event);
    enum class DisplayState { present, missing, regionOutside };
    // Looks the display up and captures it as it now is.
    DisplayState followDisplay();
    // The rectangle to capture on a display, in root coordinates; none when the display does
    // not hold the configured rectangle.
    std::optional<X11Rect> captureRectOn(const X11Display& display, const X11Rect& screen) const;
    // Captures `capture` from the next frame on: the grab's memory, its scaling and where its
    // picture lands in the frames.
    void configureCapture(const X11Rect& capture);
    // Blackens the parts of a frame its picture leaves free.
    void paintBars(std::uint8_t* frame, int stride) const;
    void takePendingExclusion();
    void resolveWindows();
    bool isExcluded(const XStackedWindow& window) const;
    bool captureInto(std::uint8_t* target, int stride, const xcb_shm_seg_t segment,
                     std::uint8_t* segmentData);
    // Fills the plan's holes in the grab, which `segment` holds with rows `stride` bytes apart.
    void compose(const XCompositionPlan& plan, XShmSegment& segment, int stride);
    // Looks the root's background pixmap up again when it may have changed.
    void refreshBackground();
    // Whether the server can copy every area of the plan straight into the grab.
    bool composesOnServer(const XCompositionPlan& plan) const;
    // The server copies each area from its window's pixmap into the grab's memory, seen as a
    // pixmap of its own, and nothing passes through this process.
    void composeOnServer(const XCompositionPlan& plan, XShmSegment& segment, int stride);
    // The whole frame made by the server, by the plan made from the layout known now: the
    // screen where no left-out window lies, and the holes from the windows beneath. False
    // (nothing delivered) when the layout changed before the screen was read, or when the plan
    // needs more than copies: the frame is then grabbed and cut as it shows.
    bool composeFrameOnServer(const XCompositionPlan& plan, XShmSegment& segment, int stride);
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
    void trackSources(const XCompositionPlan& plan);
    std::optional<CursorImage> readCursor();
    void drawCursor(const CursorImage& cursor, std::uint8_t* target, int stride);
    void deliver(std::shared_ptr<const PixelBuffer> pixels, std::uint64_t time);
    void end(X11StreamEndReason reason, const std::string& message);

    const X11ScreenStreamConfiguration configuration_;
    const FrameHandler onFrame_;
    const EndHandler onEnd_;

    // Shared with the callers of updateExclusion() and stop().
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    bool exited_ = false;
    std::optional<X11WindowExclusion> pendingExclusion_;
    std::thread thread_;

    // Everything below belongs to the stream's thread once it runs.
    std::unique_ptr<XConnection> x_;
    std::unique_ptr<XWindowInspector> inspector_;
    X11Rect capture_; // root coordinates
    X11Size output_;
    // The size of the capture at the start, which the output size was chosen for.
    X11Size startSize_;
    // Where the captured picture lands in each frame.
    X11Rect picture_;
    // Since when the display has been missing or not holding the rectangle.
    std::optional<std::uint64_t> displayMissingSince_;
    bool directFrames_ = false; // frames are the grab's own shared memory
    std::unique_ptr<XShmPool> framePool_;
    std::unique_ptr<XShmSegment> grabSegment_;   // the grab when frames are copied or scaled
    std::unique_ptr<XShmSegment> windowSegment_; // parts of windows beneath left-out ones
    std::unique_ptr<SwsContext, ScalerFreer> scaler_;
    // The server can draw into shared memory as into a pixmap of the screen's depth.
    bool sharedPixmaps_ = false;
    // Each segment the grab lands in, seen as a pixmap. Segments live as long as their pool
    // (frames hand them back to it), so an address names one segment while the stream runs.
    std::unordered_map<const XShmSegment*, xcb_pixmap_t> segmentPixmaps_;
    xcb_gcontext_t copyContext_ = 0;
    // The copies of the frame being composed, and the parts of them the server could not read
    // (a window smaller than it was), in root coordinates.
    std::vector<std::pair<xcb_void_cookie_t, X11Rect>> copies_;
    std::vector<X11Rect> uncopied_;

    // Events read while a frame was made that tell of changes after its grab.
    std::deque<XReply<xcb_generic_event_t>> laterEvents_;
    std::uint8_t damageEventBase_ = 0;
    std::uint8_t randrEventBase_ = 0;
    bool hasRandr_ = false;
    xcb_damage_damage_t rootDamage_ = 0;
    std::unordered_map<xcb_window_t, xcb_damage_damage_t> sourceDamage_;
    bool hasComposite_ = false;
    bool redirected_ = false;
    bool windowManagerRunning_ = false;

    XWindowStack stack_;
    X11WindowExclusion exclusion_;
    std::unordered_set<std::uint32_t> excepted_;

    bool rootDirty_ = true;
    bool sourcesDirty_ = false;
    bool layoutChanged_ = true;
    bool backgroundChanged_ = true;
    bool checkDisplay_ = false;
    bool lastFrameHadHoles_ = false;
    std::uint64_t lastDisplayCheck_ = 0;
    std::optional<xcb_pixmap_t> backgroundPixmap_;
    std::uint8_t backgroundDepth_ = 0;
    X11Rect backgroundBounds_;
    std::int32_t lastCursorX_ = 0, lastCursorY_ = 0;
    std::uint32_t lastCursorSerial_ = 0;
    std::shared_ptr<const PixelBuffer> lastFrame_;
    bool ended_ = false;
};

X11ScreenStream::Capture::Capture(const X11ScreenStreamConfiguration& configuration,
                                  FrameHandler onFrame, EndHandler onEnd)
    : configuration_(configuration), onFrame_(std::move(onFrame)), onEnd_(std::move(onEnd)) {
    x_ = XConnection::open(configuration_.displayName);
    xcb_connection_t* c = x_->get();

    const xcb_screen_t& screen = x_->screen();
    if (screen.root_depth != 24 && screen.root_depth != 32)
        throw X11Error(X11Error::Kind::requestFailed,
                       "only screens of 24 or 32 bits a pixel can be captured");
    if (!x_->hasExtension(&xcb_shm_id))
        throw X11Error(X11Error::Kind::extensionMissing, "the X server lacks MIT-SHM");
    if (!x_->hasExtension(&xcb_damage_id))
        throw X11Error(X11Error::Kind::extensionMissing, "the X server lacks DAMAGE");
    if (!waitForReply(c, xcb_damage_query_version_reply, xcb_damage_query_version(c, 1, 1)))
        throw X11Error(X11Error::Kind::extensionMissing, "the X server's DAMAGE does not answer");
    if (configuration_.showsCursor &&
        (!x_->hasExtension(&xcb_xfixes_id) ||
         !waitForReply(c, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 4, 0))))
        throw X11Error(X11Error::Kind::extensionMissing,
                       "the X server lacks XFixes, which draws the cursor");
    inspector_ = std::make_unique<XWindowInspector>(*x_);

    const std::vector<X11Display> displays = listXDisplays(*x_);
    x_->throwIfBroken();
    const auto display = std::find_if(displays.begin(), displays.end(), [&](const X11Display& d) {
        return d.id == configuration_.displayId;
    });
    if (display == displays.end())
        throw X11Error(X11Error::Kind::displayNotFound,
                       "display " + std::to_string(configuration_.displayId) + " is not there");
    const X11Rect whole = display->frame;
    X11Rect capture = whole;
    if (configuration_.sourceRect) {
        capture = configuration_.sourceRect->offsetBy(whole.x, whole.y);
        if (!whole.contains(capture))
            throw X11Error(X11Error::Kind::invalidGeometry,
                           "the source rectangle does not lie inside the display");
    }
    const X11Rect screenRect{0, 0, screen.width_in_pixels, screen.height_in_pixels};
    if (const auto root = waitForReply(c, xcb_get_geometry_reply, xcb_get_geometry(c, x_->root())))
        capture = capture.intersection({0, 0, root->width, root->height});
    else
        capture = capture.intersection(screenRect);
    if (capture.isEmpty())
        throw X11Error(X11Error::Kind::invalidGeometry, "the display lies outside the screen");
    startSize_ = {capture.width, capture.height};
    output_ = configuration_.outputSize.value_or(startSize_);
    if (output_.width <= 0 || output_.height <= 0)
        throw X11Error(X11Error::Kind::invalidGeometry, "the output size is empty");

    const X11WindowExclusion& exclusion = configuration_.exclusion;
    hasComposite_ = x_->hasExtension(&xcb_composite_id) &&
                    waitForReply(c, xcb_composite_query_version_reply,
                                 xcb_composite_query_version(c, 0, 2)) != nullptr;
    if (const auto shm = waitForReply(c, xcb_shm_query_version_reply, xcb_shm_query_version(c)))
        sharedPixmaps_ = shm->shared_pixmaps != 0 &&
                         shm->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP && screen.root_depth == 24;
    if (exclusion.excludedProcessId != 0 && !hasComposite_)
        throw X11Error(X11Error::Kind::extensionMissing,
                       "the X server lacks Composite, which shows what lies beneath left-out "
                       "windows");

    // Structure of the root's children, the root's own size and its properties (the background
    // pixmap), the screen's monitors, and whatever is drawn.
    const std::uint32_t rootEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                                     XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                     XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, x_->root(), XCB_CW_EVENT_MASK, &rootEvents);
    damageEventBase_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
    rootDamage_ = xcb_generate_id(c);
    xcb_damage_create(c, rootDamage_, x_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    if (x_->hasExtension(&xcb_randr_id)) {
        hasRandr_ = true;
        randrEventBase_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
        xcb_randr_select_input(c, x_->root(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }
    x_->internAtoms({"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"});

    // The windows as they are now; events from here on keep the picture current.
    std::vector<XStackedWindow> windows;
    for (const XTopLevel& top : inspector_->topLevels()) {
        XStackedWindow window;
        window.window = top.window;
        window.frame = top.frame;
        window.isMapped = top.isMapped;
        window.isOverrideRedirect = top.isOverrideRedirect;
        window.isInputOnly = top.isInputOnly;
        windows.push_back(window);
    }
    stack_.reset(std::move(windows));
    if (const auto clients = inspector_->managedClients()) {
        windowManagerRunning_ = true;
        const std::vector<xcb_window_t> list(clients->begin(), clients->end());
        const std::vector<xcb_window_t> frames = inspector_->topLevelAncestors(list);
        for (std::size_t i = 0; i < list.size(); ++i)
            if (XStackedWindow* frame = stack_.find(frames[i]); frame && frames[i] != list[i])
                frame->reparentedClient = list[i];
    }
    exclusion_ = exclusion;
    excepted_ = {exclusion.exceptedWindowIds.begin(), exclusion.exceptedWindowIds.end()};
    if (exclusion_.excludedProcessId != 0) {
        // The server keeps every top-level window's picture off screen from now on, so that
        // what a left-out window covers can be read.
        xcb_composite_redirect_subwindows(c, x_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        redirected_ = true;
    }

    const std::size_t frameBytes = static_cast<std::size_t>(alignedStride(output_.width)) *
                                   static_cast<std::size_t>(output_.height);
    framePool_ = std::make_unique<XShmPool>(*x_, frameBytes, framePoolCapacity);
    configureCapture(capture);
    x_->throwIfBroken();
}

void X11ScreenStream::Capture::configureCapture(const X11Rect& capture) {
    capture_ = capture;
    picture_ = pictureIn(output_, {capture_.width, capture_.height}, startSize_);
    // Frames go out as the grab's own memory when the picture fills them unscaled and the rows
    // are aligned as every frame's rows must be; otherwise the grab is copied or scaled into them.
    directFrames_ = output_.width == capture_.width && output_.height == capture_.height &&
                    capture_.width * 4 % rowAlignment == 0;
    scaler_.reset();
    // Memory and pixmaps of the old size would be read or written past their end.
    for (const auto& [segment, pixmap] : segmentPixmaps_)
        xcb_free_pixmap(x_->get(), pixmap);
    segmentPixmaps_.clear();
    windowSegment_.reset();
    grabSegment_.reset();
    if (!directFrames_)
        grabSegment_ = std::make_unique<XShmSegment>(*x_, static_cast<std::size_t>(capture_.width) *
                                                              capture_.height * 4);
}

std::optional<X11Rect> X11ScreenStream::Capture::captureRectOn(const X11Display& display,
                                                               const X11Rect& screen) const {
    const X11Rect shown = display.frame.intersection(screen);
    if (!configuration_.sourceRect)
        return shown.isEmpty() ? std::nullopt : std::optional(shown);
    const X11Rect source = configuration_.sourceRect->offsetBy(display.frame.x, display.frame.y);
    return shown.contains(source) ? std::optional(source) : std::nullopt;
}

X11ScreenStream::Capture::DisplayState X11ScreenStream::Capture::followDisplay() {
    xcb_connection_t* c = x_->get();
    const auto root = waitForReply(c, xcb_get_geometry_reply, xcb_get_geometry(c, x_->root()));
    const std::vector<X11Display> displays = listXDisplays(*x_);
    const auto display =
        std::find_if(displays.begin(), displays.end(),
                     [this](const X11Display& d) { return d.id == configuration_.displayId; });
    if (!root || display == displays.end())
        return DisplayState::missing;
    const std::optional<X11Rect> capture =
        captureRectOn(*display, {0, 0, root->width, root->height});
    if (!capture)
        return configuration_.sourceRect ? DisplayState::regionOutside : DisplayState::missing;
    if (*capture != capture_) {
        configureCapture(*capture);
        // The last frame shows what was captured before: the next one is read afresh.
        rootDirty_ = true;
    }
    return DisplayState::present;
}

void X11ScreenStream::Capture::paintBars(std::uint8_t* frame, int stride) const {
    const X11Rect& p = picture_;
    if (p.y > 0)
        fillBlack(frame, stride, output_.width, p.y);
    if (p.bottom() < output_.height)
        fillBlack(frame + p.bottom() * stride, stride, output_.width, output_.height - p.bottom());
    if (p.x > 0)
        fillBlack(frame + p.y * stride, stride, p.x, p.height);
    if (p.right() < output_.width)
        fillBlack(frame + p.y * stride + p.right() * 4, stride, output_.width - p.right(),
                  p.height);
}

X11ScreenStream::Capture::~Capture() {
    stop();
}

void X11ScreenStream::Capture::launch() {
    thread_ = std::thread([this] {
        run();
        const std::lock_guard lock(mutex_);
        exited_ = true;
        wake_.notify_all();
    });
}

void X11ScreenStream::Capture::updateExclusion(X11WindowExclusion exclusion) {
    const std::lock_guard lock(mutex_);
    pendingExclusion_ = std::move(exclusion);
}

void X11ScreenStream::Capture::stop() {
    if (!thread_.joinable())
        return;
    {
        std::unique_lock lock(mutex_);
        stopRequested_ = true;
        wake_.notify_all();
        // A server that hangs would keep the thread in a read for ever; cut the connection.
        if (!wake_.wait_for(lock, stopGrace, [this] { return exited_; }))
            x_->shutDown();
    }
    thread_.join();
}

void X11ScreenStream::Capture::run() {
    const auto interval =
        std::max<std::int64_t>(configuration_.minimumFrameIntervalNanoseconds, 1'000'000);
    std::uint64_t due = monotonicNowNanoseconds();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            const auto wait = std::chrono::nanoseconds(
                static_cast<std::int64_t>(saturatingElapsed(monotonicNowNanoseconds(), due)));
            wake_.wait_for(lock, wait, [this] { return stopRequested_; });
            if (stopRequested_)
                return;
        }
        const std::uint64_t now = monotonicNowNanoseconds();
        // Ticks keep their rhythm; one that is missed is skipped, never made up in a burst.
        due += static_cast<std::uint64_t>(interval);
        if (due <= now)
            due = now + static_cast<std::uint64_t>(interval) -
                  (now - due) % static_cast<std::uint64_t>(interval);
        bool goOn = false;
        try {
            goOn = tick(now);
        } catch (const X11Error& error) {
            if (x_->isBroken())
                end(X11StreamEndReason::serverGone, error.what());
            else
                end(X11StreamEndReason::failed, error.what());
        } catch (const std::exception& error) {
            end(X11StreamEndReason::failed, error.what());
        }
        if (!goOn || ended_)
            return;
    }
}

void X11ScreenStream::Capture::end(X11StreamEndReason reason, const std::string& message) {
    if (ended_)
        return;
    ended_ = true;
    {
        const std::lock_guard lock(mutex_);
        if (stopRequested_)
            return; // a stream being stopped did not end by itself
    }
    try {
        if (onEnd_)
            onEnd_({reason, message});
    } catch (...) {
        // The handler's failure is the handler's; the stream has ended either way.
    }
}

void X11ScreenStream::Capture::deliver(std::shared_ptr<const PixelBuffer> pixels,
                                       std::uint64_t time) {
    VideoFrame frame;
    frame.pixels = std::move(pixels);
    frame.presentationTime = MediaTime::nanoseconds(static_cast<std::int64_t>(time));
    frame.duration = MediaTime::invalid();
    try {
        if (onFrame_)
            onFrame_(std::move(frame));
    } catch (...) {
        // One frame lost to its consumer does not end the stream.
    }
}

void X11ScreenStream::Capture::drainEvents() {
    while (!laterEvents_.empty()) {
        const XReply<xcb_generic_event_t> event = std::move(laterEvents_.front());
        laterEvents_.pop_front();
        handleEvent(*event);
    }
    xcb_connection_t* c = x_->get();
    while (const XReply<xcb_generic_event_t> event{xcb_poll_for_event(c)})
        handleEvent(*event);
}

void X11ScreenStream::Capture::drainEventsBefore(unsigned int sequence) {
    // An event carries the number of the last of our requests that the server had run when it
    // made the event. The answer to a grab arrives in the same read as events that other clients
    // caused just after it (a window unmapped or moved once the screen was read): applied now,
    // they would cut the frame where the window no longer is and leave it in where it was.
    xcb_connection_t* c = x_->get();
    const auto before = [sequence](const xcb_generic_event_t& event) {
        return static_cast<std::int32_t>(event.full_sequence - sequence) < 0;
    };
    while (!laterEvents_.empty() && before(*laterEvents_.front())) {
        const XReply<xcb_generic_event_t> event = std::move(laterEvents_.front());
        laterEvents_.pop_front();
        handleEvent(*event);
    }
    while (laterEvents_.empty()) {
        XReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(c)};
        if (!event)
            return;
        if (before(*event))
            handleEvent(*event);
        else
            laterEvents_.push_back(std::move(event));
    }
    while (XReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(c)})
        laterEvents_.push_back(std::move(event));
}

void X11ScreenStream::Capture::handleEvent(const xcb_generic_event_t& event) {
    const std::uint8_t type = event.response_type & 0x7f;
    const xcb_window_t root = x_->root();
    const auto outer = [](std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                          std::uint16_t border) {
        return X11Rect{x, y, width + 2 * border, height + 2 * border};
    };
    switch (type) {
    case 0:
        return; // a refused request (a window gone before its pixmap was named): nothing to do
    case XCB_GRAPHICS_EXPOSURE: {
        const auto& e = reinterpret_cast<const xcb_graphics_exposure_event_t&>(event);
        uncopied_.push_back({capture_.x + e.x, capture_.y + e.y, e.width, e.height});
        return;
    }
    case XCB_NO_EXPOSURE:
        return;
    case XCB_CREATE_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_create_notify_event_t&>(event);
        if (e.parent == root)
            layoutChanged_ |=
                stack_.created(e.window, outer(e.x, e.y, e.width, e.height, e.border_width),
                               e.override_redirect != 0);
        return;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        layoutChanged_ |= stack_.destroyed(e.window);
        sourceDamage_.erase(e.window); // the server dropped it with the window
        return;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        if (e.window == root) {
            checkDisplay_ = true;
            rootDirty_ = true;
        } else if (e.event == root) {
            layoutChanged_ |=
                stack_.configured(e.window, outer(e.x, e.y, e.width, e.height, e.border_width),
                                  e.above_sibling, e.override_redirect != 0);
        }
        return;
    }
    case XCB_MAP_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_map_notify_event_t&>(event);
        if (e.event == root)
            layoutChanged_ |= stack_.mapped(e.window, true);
        return;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
        if (e.event == root)
            layoutChanged_ |= stack_.mapped(e.window, false);
        return;
    }
    case XCB_REPARENT_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
        if (e.event != root)
            return;
        if (e.parent == root) {
            xcb_connection_t* c = x_->get();
            const auto geometry =
                waitForReply(c, xcb_get_geometry_reply, xcb_get_geometry(c, e.window));
            X11Rect frame{e.x, e.y, 1, 1};
            if (geometry)
                frame = outer(e.x, e.y, geometry->width, geometry->height, geometry->border_width);
            layoutChanged_ |= stack_.reparentedToRoot(e.window, frame, e.override_redirect != 0);
        } else {
            layoutChanged_ |= stack_.reparentedAway(e.window, e.parent);
        }
        return;
    }
    case XCB_CIRCULATE_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_circulate_notify_event_t&>(event);
        if (e.event == root)
            layoutChanged_ |= stack_.circulated(e.window, e.place == XCB_PLACE_ON_TOP);
        return;
    }
    case XCB_GRAVITY_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_gravity_notify_event_t&>(event);
        if (XStackedWindow* window = stack_.find(e.window); window && e.event == root) {
            window->frame.x = e.x;
            window->frame.y = e.y;
            layoutChanged_ |= window->isMapped;
        }
        return;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (e.window != root)
            return;
        if (e.atom == x_->atom("_XROOTPMAP_ID") || e.atom == x_->atom("ESETROOT_PMAP_ID"))
            backgroundChanged_ = true;
        else if (e.atom == x_->atom("_NET_SUPPORTING_WM_CHECK"))
            windowManagerRunning_ = inspector_->managedClients().has_value();
        return;
    }
    default:
        break;
    }
    if (type == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
        if (e.damage == rootDamage_)
            rootDirty_ = true;
        else
            sourcesDirty_ = true;
    } else if (hasRandr_ && type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
        checkDisplay_ = true;
    }
}

void X11ScreenStream::Capture::takePendingExclusion() {
    std::optional<X11WindowExclusion> next;
    {
        const std::lock_guard lock(mutex_);
        next.swap(pendingExclusion_);
    }
    if (!next || *next == exclusion_)
        return;
    exclusion_ = std::move(*next);
    excepted_ = {exclusion_.exceptedWindowIds.begin(), exclusion_.exceptedWindowIds.end()};
    layoutChanged_ = true;
    // Without Composite the holes show the background only; start() refuses that case when the
    // exclusion is known from the beginning.
    if (exclusion_.excludedProcessId != 0 && hasComposite_ && !redirected_) {
        xcb_composite_redirect_subwindows(x_->get(), x_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        redirected_ = true;
    }
}

void X11ScreenStream::Capture::resolveWindows() {
    std::vector<XStackedWindow*> open;
    for (XStackedWindow& window : stack_.bottomToTop())
        if (!window.isResolved && window.isMapped && !window.isInputOnly &&
            window.frame.intersects(capture_))
            open.push_back(&window);
    if (open.empty())
        return;
    xcb_connection_t* c = x_->get();
    std::vector<xcb_window_t> asked;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (XStackedWindow* window : open) {
        window->client = window->reparentedClient != 0 ? window->reparentedClient
                         : windowManagerRunning_       ? inspector_->clientOf(window->window)
                                                       : window->window;
        asked.push_back(window->window);
        asked.push_back(window->client);
        geometries.push_back(xcb_get_geometry(c, window->window));
    }
    const std::vector<std::int32_t> owners = inspector_->ownerProcessIds(asked);
    for (std::size_t i = 0; i < open.size(); ++i) {
        XStackedWindow& window = *open[i];
        window.ownerProcessId = owners[2 * i];
        window.clientOwnerProcessId = owners[2 * i + 1];
        const auto geometry = waitForReply(c, xcb_get_geometry_reply, geometries[i]);
        window.isTranslucent = geometry && geometry->depth == 32;
        window.isResolved = true;
    }
}

bool X11ScreenStream::Capture::isExcluded(const XStackedWindow& window) const {
    const std::int32_t pid = exclusion_.excludedProcessId;
    if (pid == 0 || (window.ownerProcessId != pid && window.clientOwnerProcessId != pid))
        return false;
    return !excepted_.contains(window.window) &&
           !(window.client != 0 && excepted_.contains(window.client));
}

std::optional<CursorImage> X11ScreenStream::Capture::readCursor() {
    xcb_connection_t* c = x_->get();
    auto reply = waitForReply(c, xcb_xfixes_get_cursor_image_reply, xcb_xfixes_get_cursor_image(c));
    if (!reply)
        return std::nullopt;
    CursorImage cursor;
    cursor.x = reply->x;
    cursor.y = reply->y;
    cursor.serial = reply->cursor_serial;
    cursor.reply = std::move(reply);
    return cursor;
}

void X11ScreenStream::Capture::drawCursor(const CursorImage& cursor, std::uint8_t* target,
                                          int stride) {
    const xcb_xfixes_get_cursor_image_reply_t& image = *cursor.reply;
    const X11Rect placed{cursor.x - image.xhot, cursor.y - image.yhot, image.width, image.height};
    const X11Rect visible = placed.intersection(capture_);
    if (visible.isEmpty())
        return;
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(
        xcb_xfixes_get_cursor_image_cursor_image(cursor.reply.get()));
    const int sourceStride = image.width * 4;
    blendPremultiplied(target + (visible.y - capture_.y) * stride + (visible.x - capture_.x) * 4,
                       stride,
                       pixels + (visible.y - placed.y) * sourceStride + (visible.x - placed.x) * 4,
                       sourceStride, visible.width, visible.height);
}

void X11ScreenStream::Capture::fetchAreas(
    xcb_drawable_t drawable, const X11Rect& origin, const std::vector<X11Rect>& rects,
    const std::function<void(const X11Rect&, const std::uint8_t*, int)>& paint) {
    xcb_connection_t* c = x_->get();
    if (!windowSegment_)
        windowSegment_ = std::make_unique<XShmSegment>(
            *x_, static_cast<std::size_t>(capture_.width) * capture_.height * 4);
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
        const auto reply = waitForReply(c, xcb_shm_get_image_reply, asked[i].first);
        if (reply && (reply->depth == 24 || reply->depth == 32))
            paint(rects[i], windowSegment_->data() + asked[i].second, rects[i].width * 4);
    }
}

void X11ScreenStream::Capture::paintBackground(const XRegion& area, std::uint8_t* target,
                                               int stride) {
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

void X11ScreenStream::Capture::refreshBackground() {
    if (!backgroundChanged_)
        return;
    xcb_connection_t* c = x_->get();
    backgroundChanged_ = false;
    backgroundPixmap_.reset();
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
        const auto property =
            waitForReply(c, xcb_get_property_reply,
                         xcb_get_property(c, 0, x_->root(), x_->atom(name), XCB_ATOM_PIXMAP, 0, 1));
        if (!property || xcb_get_property_value_length(property.get()) != 4)
            continue;
        const xcb_pixmap_t pixmap =
            *static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
        const auto geometry = waitForReply(c, xcb_get_geometry_reply, xcb_get_geometry(c, pixmap));
        if (geometry && (geometry->depth == 24 || geometry->depth == 32)) {
            backgroundPixmap_ = pixmap;
            backgroundDepth_ = geometry->depth;
            backgroundBounds_ = {0, 0, geometry->width, geometry->height};
            break;
        }
    }
}

bool X11ScreenStream::Capture::composesOnServer(const XCompositionPlan& plan) const {
    // A copy needs the depths to match and cannot blend; translucent windows are mixed here.
    if (!sharedPixmaps_ || (backgroundPixmap_ && backgroundDepth_ != 24))
        return false;
    return std::none_of(plan.sources.begin(), plan.sources.end(),
                        [](const XCompositionPlan::Source& source) { return source.blends; });
}

void X11ScreenStream::Capture::compose(const XCompositionPlan& plan, XShmSegment& segment,
                                       int stride) {
    refreshBackground();
    if (composesOnServer(plan)) {
        composeOnServer(plan, segment, stride);
        return;
    }
    xcb_connection_t* c = x_->get();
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

xcb_pixmap_t X11ScreenStream::Capture::pixmapOf(XShmSegment& segment, int stride) {
    if (const auto known = segmentPixmaps_.find(&segment); known != segmentPixmaps_.end())
        return known->second;
    xcb_connection_t* c = x_->get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    if (!x_->succeeded(xcb_shm_create_pixmap_checked(
            c, pixmap, x_->root(), static_cast<std::uint16_t>(stride / 4),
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

void X11ScreenStream::Capture::queueCopy(xcb_drawable_t from, const X11Rect& origin,
                                         const X11Rect& rect, xcb_pixmap_t into) {
    copies_.emplace_back(xcb_copy_area_checked(x_->get(), from, into, copyContext_,
                                               static_cast<std::int16_t>(rect.x - origin.x),
                                               static_cast<std::int16_t>(rect.y - origin.y),
                                               static_cast<std::int16_t>(rect.x - capture_.x),
                                               static_cast<std::int16_t>(rect.y - capture_.y),
                                               static_cast<std::uint16_t>(rect.width),
                                               static_cast<std::uint16_t>(rect.height)),
                         rect);
}

void X11ScreenStream::Capture::queueHoleCopies(const XCompositionPlan& plan, xcb_pixmap_t into,
                                               XRegion& black) {
    xcb_connection_t* c = x_->get();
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

void X11ScreenStream::Capture::awaitCopies(XRegion& black) {
    xcb_connection_t* c = x_->get();
    // Every copy is done once a later request is answered.
    waitForReply(c, xcb_get_input_focus_reply, xcb_get_input_focus(c));
    // A copy the server refused (its window went away since the plan) or could read only in
    // part (the window shrank) would leave whatever the memory held: black instead, until the
    // next frame sees the new layout.
    for (const auto& [cookie, rect] : copies_)
        if (XErrorReply{xcb_request_check(c, cookie)})
            black.add(rect);
    copies_.clear();
}

void X11ScreenStream::Capture::paintUncopied(XRegion& black, XShmSegment& segment, int stride) {
    for (const X11Rect& rect : uncopied_)
        black.add(rect.intersection(capture_));
    uncopied_.clear();
    for (const X11Rect& rect : black.rects())
        fillBlack(segment.data() + (rect.y - capture_.y) * stride + (rect.x - capture_.x) * 4,
                  stride, rect.width, rect.height);
}

void X11ScreenStream::Capture::composeOnServer(const XCompositionPlan& plan, XShmSegment& segment,
                                               int stride) {
    const xcb_pixmap_t into = pixmapOf(segment, stride);
    if (into == XCB_NONE) {
        // The server would not take our memory as a pixmap: compose here from now on.
        sharedPixmaps_ = false;
        compose(plan, segment, stride);
        return;
    }
    copies_.clear();
    uncopied_.clear();
    XRegion black;
    queueHoleCopies(plan, into, black);
    awaitCopies(black);
    // What the server reported up to here, the copies' exposures among it. Events of changes
    // after the grab are applied now rather than before the next frame, which is all the same.
    drainEvents();
    paintUncopied(black, segment, stride);
}

bool X11ScreenStream::Capture::composeFrameOnServer(const XCompositionPlan& plan,
                                                    XShmSegment& segment, int stride) {
    refreshBackground();
    if (!composesOnServer(plan))
        return false;
    const xcb_pixmap_t into = pixmapOf(segment, stride);
    if (into == XCB_NONE) {
        sharedPixmaps_ = false;
        return false;
    }
    xcb_connection_t* c = x_->get();
    copies_.clear();
    uncopied_.clear();
    // The screen is read only where no left-out window lies; the holes come from elsewhere, so
    // every pixel is copied once.
    XRegion screen(capture_);
    screen.subtract(plan.holes);
    for (const X11Rect& rect : screen.rects())
        queueCopy(x_->root(), {}, rect, into);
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
    layoutChanged_ = false;
    drainEventsBefore(screenRead);
    if (layoutChanged_)
        return false;
    // The rest, the copies' exposures among it; changes after the read are applied now rather
    // than before the next frame, which is all the same.
    drainEvents();
    paintUncopied(black, segment, stride);
    return true;
}

void X11ScreenStream::Capture::trackSources(const XCompositionPlan& plan) {
    // Damage on each window that fills a hole: its drawing does not reach the screen where the
    // left-out window covers it, so the root's damage would not tell.
    xcb_connection_t* c = x_->get();
    std::unordered_set<xcb_window_t> wanted;
    for (const XCompositionPlan::Source& source : plan.sources)
        wanted.insert(source.window);
    for (auto it = sourceDamage_.begin(); it != sourceDamage_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
        } else {
            xcb_damage_destroy(c, it->second);
            it = sourceDamage_.erase(it);
        }
    }
    for (const xcb_window_t window : wanted)
        if (!sourceDamage_.contains(window)) {
            const xcb_damage_damage_t damage = xcb_generate_id(c);
            xcb_damage_create(c, damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            sourceDamage_.emplace(window, damage);
        }
}

bool X11ScreenStream::Capture::tick(std::uint64_t now) {
    xcb_connection_t* c = x_->get();
    drainEvents();
    if (x_->isBroken()) {
        end(X11StreamEndReason::serverGone, "the X server closed the connection");
        return false;
    }
    if (checkDisplay_ || displayMissingSince_ ||
        saturatingElapsed(lastDisplayCheck_, now) >= displayCheckIntervalNanoseconds) {
        checkDisplay_ = false;
        lastDisplayCheck_ = now;
        const DisplayState state = followDisplay();
        if (x_->isBroken()) {
            end(X11StreamEndReason::serverGone, "the X server closed the connection");
            return false;
        }
        if (state != DisplayState::present) {
            if (!displayMissingSince_)
                displayMissingSince_ = now;
            if (saturatingElapsed(*displayMissingSince_, now) < displayAbsenceGraceNanoseconds)
                return true; // no frame until the display is back
            if (state == DisplayState::regionOutside)
                end(X11StreamEndReason::regionOutsideDisplay,
                    "the captured display no longer holds the captured rectangle");
            else
                end(X11StreamEndReason::displayRemoved, "the captured display was removed");
            return false;
        }
        displayMissingSince_.reset();
    }
    takePendingExclusion();

    std::optional<CursorImage> cursor;
    bool cursorMoved = false;
    if (configuration_.showsCursor) {
        cursor = readCursor();
        if (cursor) {
            cursorMoved = cursor->x != lastCursorX_ || cursor->y != lastCursorY_ ||
                          cursor->serial != lastCursorSerial_;
            lastCursorX_ = cursor->x;
            lastCursorY_ = cursor->y;
            lastCursorSerial_ = cursor->serial;
        }
    }

    const bool changed = !lastFrame_ || rootDirty_ || layoutChanged_ || cursorMoved ||
                         (lastFrameHadHoles_ && (sourcesDirty_ || backgroundChanged_));
    if (!changed) {
        deliver(lastFrame_, now);
        return true;
    }

    std::shared_ptr<XShmSegment> lease = framePool_->lease();
    if (!lease)
        return true; // the consumer holds every frame; skip this tick

    // Drawing from here on is reported again and read by a later frame.
    xcb_damage_subtract(c, rootDamage_, XCB_NONE, XCB_NONE);
    for (const auto& [window, damage] : sourceDamage_)
        xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    rootDirty_ = sourcesDirty_ = layoutChanged_ = false;
    XShmSegment& grab = directFrames_ ? *lease : *grabSegment_;
    const int grabStride = directFrames_ ? alignedStride(capture_.width) : capture_.width * 4;
    const std::uint64_t readAt = monotonicNowNanoseconds();
    XCompositionPlan plan;
    if (exclusion_.excludedProcessId != 0 && sharedPixmaps_) {
        resolveWindows();
        plan = planComposition(stack_.bottomToTop(), capture_,
                               [this](const XStackedWindow& w) { return isExcluded(w); });
        if (!plan.holes.isEmpty() && composeFrameOnServer(plan, grab, grabStride))
            return finishFrame(plan, std::move(lease), cursor, readAt);
        if (x_->isBroken()) {
            end(X11StreamEndReason::serverGone, "the X server closed the connection");
            return false;
        }
    }
    const xcb_shm_get_image_cookie_t read = xcb_shm_get_image(
        c, x_->root(), static_cast<std::int16_t>(capture_.x), static_cast<std::int16_t>(capture_.y),
        static_cast<std::uint16_t>(capture_.width), static_cast<std::uint16_t>(capture_.height),
        ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, grab.serverId(), 0);
    const auto image = waitForReply(c, xcb_shm_get_image_reply, read);
    if (!image) {
        if (x_->isBroken()) {
            end(X11StreamEndReason::serverGone, "the X server closed the connection");
            return false;
        }
        // The screen shrank under the rectangle; the display check tells whether it is gone.
        checkDisplay_ = true;
        return true;
    }
    // What the server reported before the grab is what the grab shows; nothing later.
    drainEventsBefore(read.sequence);

    plan = {};
    if (exclusion_.excludedProcessId != 0) {
        resolveWindows();
        plan = planComposition(stack_.bottomToTop(), capture_,
                               [this](const XStackedWindow& w) { return isExcluded(w); });
        if (!plan.holes.isEmpty())
            compose(plan, grab, grabStride);
    }
    return finishFrame(plan, std::move(lease), cursor, readAt);
}

bool X11ScreenStream::Capture::finishFrame(const XCompositionPlan& plan,
                                           std::shared_ptr<XShmSegment> lease,
                                           const std::optional<CursorImage>& cursor,
                                           std::uint64_t readAt) {
    xcb_connection_t* c = x_->get();
    XShmSegment& grab = directFrames_ ? *lease : *grabSegment_;
    const int grabStride = directFrames_ ? alignedStride(capture_.width) : capture_.width * 4;
    trackSources(plan);
    // The damage objects must exist now, not when the next read happens to send them.
    xcb_flush(c);
    lastFrameHadHoles_ = !plan.holes.isEmpty();
    if (cursor)
        drawCursor(*cursor, grab.data(), grabStride);
    if (x_->isBroken()) {
        end(X11StreamEndReason::serverGone, "the X server closed the connection");
        return false;
    }

    const int frameStride = alignedStride(output_.width);
    if (!directFrames_) {
        // Segments go back to the pool with whatever they held: the bars are painted afresh.
        paintBars(lease->data(), frameStride);
        std::uint8_t* picture = lease->data() + picture_.y * frameStride + picture_.x * 4;
        if (picture_.width == capture_.width && picture_.height == capture_.height) {
            copyPixels(picture, frameStride, grab.data(), grabStride, capture_.width,
                       capture_.height);
        } else {
            if (!scaler_)
                scaler_.reset(sws_getContext(capture_.width, capture_.height, AV_PIX_FMT_BGRA,
                                             picture_.width, picture_.height, AV_PIX_FMT_BGRA,
                                             SWS_BILINEAR, nullptr, nullptr, nullptr));
            if (!scaler_)
                throw X11Error(X11Error::Kind::requestFailed, "cannot scale to the output size");
            const std::uint8_t* sourcePlanes[1] = {grab.data()};
            const int sourceStrides[1] = {grabStride};
            std::uint8_t* targetPlanes[1] = {picture};
            const int targetStrides[1] = {frameStride};
            sws_scale(scaler_.get(), sourcePlanes, sourceStrides, 0, capture_.height, targetPlanes,
                      targetStrides);
        }
    }
    std::uint8_t* pixels = lease->data();
    lastFrame_ =
        PixelBuffer::wrapBGRA(output_.width, output_.height, frameStride, pixels, std::move(lease));
    deliver(lastFrame_, readAt);
    return true;
}

X11ScreenStream::X11ScreenStream(X11ScreenStreamConfiguration configuration)
    : configuration_(std::move(configuration)) {}

X11ScreenStream::~X11ScreenStream() {
    stop();
}

void X11ScreenStream::start(FrameHandler onFrame, EndHandler onEnd) {
    if (started_)
        throw X11Error(X11Error::Kind::invalidState, "the stream was started before");
    capture_ = std::make_unique<Capture>(configuration_, std::move(onFrame), std::move(onEnd));
    started_ = true;
    capture_->launch();
}

void X11ScreenStream::updateExclusion(X11WindowExclusion exclusion) {
    if (capture_)
        capture_->updateExclusion(std::move(exclusion));
    else
        configuration_.exclusion = std::move(exclusion);
}

void X11ScreenStream::stop() {
    if (capture_)
        capture_->stop();
}

X11Size X11ScreenStream::outputSize() const {
    if (capture_)
        return capture_->outputSize();
    if (configuration_.outputSize)
        return *configuration_.outputSize;
    if (configuration_.sourceRect)
        return {configuration_.sourceRect->width, configuration_.sourceRect->height};
    return {};
}

} // namespace wexi
