#include "Platform/X11/X11ScreenStream.hpp"

#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "Platform/X11/X11Error.hpp"
#include "Platform/X11/XChangeTracker.hpp"
#include "Platform/X11/XConnection.hpp"
#include "Platform/X11/XCursorPainter.hpp"
#include "Platform/X11/XDisplayList.hpp"
#include "Platform/X11/XFrameScaler.hpp"
#include "Platform/X11/XServerCompositor.hpp"
#include "Platform/X11/XShmPool.hpp"
#include "Platform/X11/XWindowInspector.hpp"
#include "Platform/X11/XWindowStack.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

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

} // namespace

// The stream's thread and its frames: when to make one, from which grab, and where the display
// is. What changed on the server, how left-out windows are filled in, the cursor and the
// scaling to the output size are the helpers' (XChangeTracker, XServerCompositor,
// XCursorPainter, XFrameScaler), which all run on the stream's thread.
class X11ScreenStream::Capture {
public:
    Capture(const X11ScreenStreamConfiguration& configuration, FrameHandler onFrame,
            EndHandler onEnd);
    ~Capture();

    void launch();
    void updateExclusion(X11WindowExclusion exclusion);
    void stop();
    X11Size outputSize() const { return scaler_->outputSize(); }

private:
    void run();
    // One frame's work; false ends the stream.
    bool tick(std::uint64_t now);
    // The cursor, the sources' damage, the scaling and the delivery of a frame whose picture
    // is in the grab.
    bool finishFrame(const XCompositionPlan& plan, std::shared_ptr<XShmSegment> lease,
                     std::uint64_t readAt);
    enum class DisplayState { present, missing, regionOutside };
    // Looks the display up and captures it as it now is.
    DisplayState followDisplay();
    // The rectangle to capture on a display, in root coordinates; none when the display does
    // not hold the configured rectangle.
    std::optional<X11Rect> captureRectOn(const X11Display& display, const X11Rect& screen) const;
    // Captures `capture` from the next frame on: the grab's memory, its scaling and where its
    // picture lands in the frames.
    void configureCapture(const X11Rect& capture);
    void takePendingExclusion();
    bool isExcluded(const XStackedWindow& window) const;
    // What the frame must fill in where left-out windows lie, by the windows known now.
    XCompositionPlan planFrame();
    void deliver(std::shared_ptr<const PixelBuffer> pixels, std::uint64_t time);
    void end(X11StreamEndReason reason, const std::string& message);

    const X11ScreenStreamConfiguration configuration_;
    const FrameHandler onFrame_;
    const EndHandler onEnd_;

    // Shared with the callers of updateExclusion() and stop().
    Mutex mutex_;
    ConditionVariable wake_;
    bool stopRequested_ WEXI_GUARDED_BY(mutex_) = false;
    bool exited_ WEXI_GUARDED_BY(mutex_) = false;
    std::optional<X11WindowExclusion> pendingExclusion_ WEXI_GUARDED_BY(mutex_);
    std::thread thread_;

    // Everything below belongs to the stream's thread once it runs.
    std::unique_ptr<XConnection> x_;
    std::unique_ptr<XWindowInspector> inspector_;
    X11Rect capture_; // root coordinates
    // Since when the display has been missing or not holding the rectangle.
    std::optional<std::uint64_t> displayMissingSince_;
    bool directFrames_ = false; // frames are the grab's own shared memory
    std::unique_ptr<XShmPool> framePool_;
    std::unique_ptr<XShmSegment> grabSegment_; // the grab when frames are copied or scaled
    std::unique_ptr<XChangeTracker> tracker_;
    std::unique_ptr<XServerCompositor> compositor_;
    std::unique_ptr<XFrameScaler> scaler_;
    std::unique_ptr<XCursorPainter> cursor_; // none: the frames show no cursor
    bool hasComposite_ = false;
    bool redirected_ = false;

    X11WindowExclusion exclusion_;
    std::unordered_set<std::uint32_t> excepted_;

    bool lastFrameHadHoles_ = false;
    std::uint64_t lastDisplayCheck_ = 0;
    std::shared_ptr<const PixelBuffer> lastFrame_;
    bool ended_ = false;
};

X11ScreenStream::Capture::Capture(const X11ScreenStreamConfiguration& configuration,
                                  FrameHandler onFrame, EndHandler onEnd)
    : configuration_(configuration), onFrame_(std::move(onFrame)), onEnd_(std::move(onEnd)) {
    x_ = XConnection::open(configuration_.displayName);
    xcb_connection_t* c = x_->get();
    // An extension looks missing on a connection the server broke or left unanswered; that is
    // what is said then.
    const auto lacks = [this](const std::string& message) {
        x_->throwIfBroken();
        return X11Error(X11Error::Kind::extensionMissing, message);
    };

    const xcb_screen_t& screen = x_->screen();
    if (screen.root_depth != 24 && screen.root_depth != 32)
        throw X11Error(X11Error::Kind::requestFailed,
                       "only screens of 24 or 32 bits a pixel can be captured");
    if (!x_->hasExtension(&xcb_shm_id))
        throw lacks("the X server lacks MIT-SHM");
    if (!x_->hasExtension(&xcb_damage_id))
        throw lacks("the X server lacks DAMAGE");
    if (!waitForReply(*x_, xcb_damage_query_version_reply, xcb_damage_query_version(c, 1, 1)))
        throw lacks("the X server's DAMAGE does not answer");
    if (configuration_.showsCursor &&
        (!x_->hasExtension(&xcb_xfixes_id) ||
         !waitForReply(*x_, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 4, 0))))
        throw lacks("the X server lacks XFixes, which draws the cursor");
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
    if (const auto root =
            waitForReply(*x_, xcb_get_geometry_reply, xcb_get_geometry(c, x_->root())))
        capture = capture.intersection({0, 0, root->width, root->height});
    else
        capture = capture.intersection(screenRect);
    if (capture.isEmpty())
        throw X11Error(X11Error::Kind::invalidGeometry, "the display lies outside the screen");
    const X11Size startSize{capture.width, capture.height};
    const X11Size output = configuration_.outputSize.value_or(startSize);
    if (output.width <= 0 || output.height <= 0)
        throw X11Error(X11Error::Kind::invalidGeometry, "the output size is empty");
    scaler_ = std::make_unique<XFrameScaler>(output, startSize);

    const X11WindowExclusion& exclusion = configuration_.exclusion;
    hasComposite_ = x_->hasExtension(&xcb_composite_id) &&
                    waitForReply(*x_, xcb_composite_query_version_reply,
                                 xcb_composite_query_version(c, 0, 2)) != nullptr;
    bool sharedPixmaps = false;
    if (const auto shm = waitForReply(*x_, xcb_shm_query_version_reply, xcb_shm_query_version(c)))
        sharedPixmaps = shm->shared_pixmaps != 0 &&
                        shm->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP && screen.root_depth == 24;
    if (exclusion.excludedProcessId != 0 && !hasComposite_)
        throw lacks("the X server lacks Composite, which shows what lies beneath left-out "
                    "windows");

    tracker_ = std::make_unique<XChangeTracker>(*x_, *inspector_);
    compositor_ = std::make_unique<XServerCompositor>(*x_, *tracker_, sharedPixmaps);
    if (configuration_.showsCursor)
        cursor_ = std::make_unique<XCursorPainter>(*x_);
    exclusion_ = exclusion;
    excepted_ = {exclusion.exceptedWindowIds.begin(), exclusion.exceptedWindowIds.end()};
    if (exclusion_.excludedProcessId != 0) {
        // The server keeps every top-level window's picture off screen from now on, so that
        // what a left-out window covers can be read.
        xcb_composite_redirect_subwindows(c, x_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        redirected_ = true;
    }

    const std::size_t frameBytes =
        static_cast<std::size_t>(scaler_->frameStride()) * static_cast<std::size_t>(output.height);
    framePool_ = std::make_unique<XShmPool>(*x_, frameBytes, framePoolCapacity);
    configureCapture(capture);
    x_->throwIfBroken();
}

void X11ScreenStream::Capture::configureCapture(const X11Rect& capture) {
    capture_ = capture;
    scaler_->captureResized({capture_.width, capture_.height});
    // Frames go out as the grab's own memory when the picture fills them unscaled and the rows
    // are aligned as every frame's rows must be; otherwise the grab is copied or scaled into them.
    directFrames_ = scaler_->passesThrough();
    compositor_->captureChanged(capture_);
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
    const auto root = waitForReply(*x_, xcb_get_geometry_reply, xcb_get_geometry(c, x_->root()));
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
        tracker_->changes().rootDirty = true;
    }
    return DisplayState::present;
}

X11ScreenStream::Capture::~Capture() {
    stop();
}

void X11ScreenStream::Capture::launch() {
    thread_ = std::thread([this] {
        run();
        const MutexLock lock(mutex_);
        exited_ = true;
        wake_.notifyAll();
    });
}

void X11ScreenStream::Capture::updateExclusion(X11WindowExclusion exclusion) {
    const MutexLock lock(mutex_);
    pendingExclusion_ = std::move(exclusion);
}

void X11ScreenStream::Capture::stop() {
    if (!thread_.joinable())
        return;
    {
        MutexLock lock(mutex_);
        stopRequested_ = true;
        wake_.notifyAll();
        // A server that hangs would keep the thread in a read for ever; cut the connection.
        const auto deadline = std::chrono::steady_clock::now() + stopGrace;
        while (!exited_ && wake_.waitUntil(lock, deadline) != std::cv_status::timeout) {
        }
        if (!exited_)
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
            MutexLock lock(mutex_);
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::nanoseconds(static_cast<std::int64_t>(
                                      saturatingElapsed(monotonicNowNanoseconds(), due)));
            while (!stopRequested_ && wake_.waitUntil(lock, deadline) != std::cv_status::timeout) {
            }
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
                end(X11StreamEndReason::serverGone, x_->brokenReason());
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
        const MutexLock lock(mutex_);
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

void X11ScreenStream::Capture::takePendingExclusion() {
    std::optional<X11WindowExclusion> next;
    {
        const MutexLock lock(mutex_);
        next.swap(pendingExclusion_);
    }
    if (!next || *next == exclusion_)
        return;
    exclusion_ = std::move(*next);
    excepted_ = {exclusion_.exceptedWindowIds.begin(), exclusion_.exceptedWindowIds.end()};
    tracker_->changes().layoutChanged = true;
    // Without Composite the holes show the background only; start() refuses that case when the
    // exclusion is known from the beginning.
    if (exclusion_.excludedProcessId != 0 && hasComposite_ && !redirected_) {
        xcb_composite_redirect_subwindows(x_->get(), x_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        redirected_ = true;
    }
}

bool X11ScreenStream::Capture::isExcluded(const XStackedWindow& window) const {
    const std::int32_t pid = exclusion_.excludedProcessId;
    if (pid == 0 || (window.ownerProcessId != pid && window.clientOwnerProcessId != pid))
        return false;
    return !excepted_.contains(window.window) &&
           !(window.client != 0 && excepted_.contains(window.client));
}

XCompositionPlan X11ScreenStream::Capture::planFrame() {
    tracker_->resolveWindows(capture_);
    return planComposition(tracker_->stack().bottomToTop(), capture_,
                           [this](const XStackedWindow& w) { return isExcluded(w); });
}

bool X11ScreenStream::Capture::tick(std::uint64_t now) {
    xcb_connection_t* c = x_->get();
    XScreenChanges& changes = tracker_->changes();
    tracker_->drainEvents();
    if (x_->isBroken()) {
        end(X11StreamEndReason::serverGone, x_->brokenReason());
        return false;
    }
    if (changes.checkDisplay || displayMissingSince_ ||
        saturatingElapsed(lastDisplayCheck_, now) >= displayCheckIntervalNanoseconds) {
        changes.checkDisplay = false;
        lastDisplayCheck_ = now;
        const DisplayState state = followDisplay();
        if (x_->isBroken()) {
            end(X11StreamEndReason::serverGone, x_->brokenReason());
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

    const bool cursorMoved = cursor_ && cursor_->read();
    const bool changed =
        !lastFrame_ || changes.rootDirty || changes.layoutChanged || cursorMoved ||
        (lastFrameHadHoles_ && (changes.sourcesDirty || changes.backgroundChanged));
    if (!changed) {
        deliver(lastFrame_, now);
        return true;
    }

    std::shared_ptr<XShmSegment> lease = framePool_->lease();
    if (!lease)
        return true; // the consumer holds every frame; skip this tick

    tracker_->beginFrame();
    XShmSegment& grab = directFrames_ ? *lease : *grabSegment_;
    const int grabStride = directFrames_ ? alignedFrameStride(capture_.width) : capture_.width * 4;
    const std::uint64_t readAt = monotonicNowNanoseconds();
    XCompositionPlan plan;
    if (exclusion_.excludedProcessId != 0 && compositor_->sharedPixmaps()) {
        plan = planFrame();
        if (!plan.holes.isEmpty() && compositor_->composeFrame(plan, grab, grabStride))
            return finishFrame(plan, std::move(lease), readAt);
        if (x_->isBroken()) {
            end(X11StreamEndReason::serverGone, x_->brokenReason());
            return false;
        }
    }
    const xcb_shm_get_image_cookie_t read = xcb_shm_get_image(
        c, x_->root(), static_cast<std::int16_t>(capture_.x), static_cast<std::int16_t>(capture_.y),
        static_cast<std::uint16_t>(capture_.width), static_cast<std::uint16_t>(capture_.height),
        ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, grab.serverId(), 0);
    const auto image = waitForReply(*x_, xcb_shm_get_image_reply, read);
    if (!image) {
        if (x_->isBroken()) {
            end(X11StreamEndReason::serverGone, x_->brokenReason());
            return false;
        }
        // The screen shrank under the rectangle; the display check tells whether it is gone.
        changes.checkDisplay = true;
        return true;
    }
    // What the server reported before the grab is what the grab shows; nothing later.
    tracker_->drainEventsBefore(read.sequence);

    plan = {};
    if (exclusion_.excludedProcessId != 0) {
        plan = planFrame();
        if (!plan.holes.isEmpty())
            compositor_->fillHoles(plan, grab, grabStride);
    }
    return finishFrame(plan, std::move(lease), readAt);
}

bool X11ScreenStream::Capture::finishFrame(const XCompositionPlan& plan,
                                           std::shared_ptr<XShmSegment> lease,
                                           std::uint64_t readAt) {
    XShmSegment& grab = directFrames_ ? *lease : *grabSegment_;
    const int grabStride = directFrames_ ? alignedFrameStride(capture_.width) : capture_.width * 4;
    tracker_->trackSources(plan);
    // The damage objects must exist now, not when the next read happens to send them.
    x_->flush();
    lastFrameHadHoles_ = !plan.holes.isEmpty();
    if (cursor_)
        cursor_->draw(capture_, grab.data(), grabStride);
    if (x_->isBroken()) {
        end(X11StreamEndReason::serverGone, x_->brokenReason());
        return false;
    }

    if (!directFrames_)
        scaler_->render(grab.data(), grabStride, lease->data());
    const X11Size output = scaler_->outputSize();
    std::uint8_t* pixels = lease->data();
    lastFrame_ = PixelBuffer::wrapBGRA(output.width, output.height, scaler_->frameStride(), pixels,
                                       std::move(lease));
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
