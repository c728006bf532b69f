#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "Platform/X11/X11Geometry.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

// Which windows a stream leaves out of its picture: every top-level window whose owner process
// (as X11SourceLister reports it) is `excludedProcessId`, except the windows named in
// `exceptedWindowIds` (X11Window ids; a window manager's frame id names the same window). What
// lies beneath a left-out window shows instead: other windows, else the root window's
// background pixmap (_XROOTPMAP_ID, as wallpaper setters publish it), else black.
struct X11WindowExclusion {
    // 0: leave nothing out.
    std::int32_t excludedProcessId = 0;
    std::vector<std::uint32_t> exceptedWindowIds;

    friend bool operator==(const X11WindowExclusion&, const X11WindowExclusion&) = default;
};

struct X11ScreenStreamConfiguration {
    // The X display (empty: $DISPLAY).
    std::string displayName;
    // The display to capture: an X11Display id from X11SourceLister.
    std::uint32_t displayId = 0;
    // The part of the display to capture, in pixels relative to the display's origin; none: the
    // whole display. It must lie inside the display.
    std::optional<X11Rect> sourceRect;
    // The size of the frames; none: the size of the captured rectangle at the start. Another
    // size scales the picture (bilinear) to it, aspect ratio as given. Frames keep this size for
    // the whole stream, also when the display changes size.
    std::optional<X11Size> outputSize;
    // Frames come at most this often; 1/30 s gives up to 30 frames a second.
    std::int64_t minimumFrameIntervalNanoseconds = 1'000'000'000 / 30;
    // Draw the pointer's cursor image (XFixes) into the frames. The X server never puts it into
    // a screen grab by itself.
    bool showsCursor = false;
    X11WindowExclusion exclusion;
};

// Why a stream ended by itself.
enum class X11StreamEndReason {
    // The captured display is no longer among the server's monitors.
    displayRemoved,
    // The display changed size or place and no longer holds the captured rectangle.
    regionOutsideDisplay,
    // The X server went away, broke the connection, or stopped answering.
    serverGone,
    // Anything else that makes capturing impossible (shared memory refused, a failing grab).
    failed,
};

struct X11StreamEnd {
    X11StreamEndReason reason = X11StreamEndReason::failed;
    std::string message;
};

// A stream of BGRA frames of one display (or a rectangle of it) at up to the configured rate,
// on a thread of its own with a connection of its own.
//
// Each frame is stamped with the monotonic clock (MonotonicClock.hpp) at the moment its pixels
// were read, in nanoseconds (MediaTime timescale 1'000'000'000); `duration` is invalid. Every
// tick delivers a frame: when nothing on screen changed since the last one (the DAMAGE
// extension says so, and no window, cursor or exclusion moved), the last frame's pixels are
// delivered again with the new time, without reading the screen. Frames are complete pictures;
// the fourth byte of each pixel is padding that the X server fills as it likes (0 on Xvfb):
// treat frames as opaque. Pixels are shared, never written again once delivered, and stay
// valid as long as the frame is held, also after the stream is gone; a consumer that holds
// more than a few frames makes the stream skip ticks rather than grow.
//
// Left-out windows are left out of every frame, including a window mapped or moved since the
// previous frame: a frame is cut by the window positions that the server reported before it
// read the screen, and one whose layout changed while it was made is made again. When no
// left-out window touches the captured rectangle a frame is one shared-memory read of the
// screen; otherwise the server reads the screen only where no left-out window lies and fills
// the rest from the windows beneath, which it keeps off-screen copies of (Composite, for as
// long as the stream runs and leaves a process out), straight into the frame's memory.
//
// A display that changes size or place (a new mode, another arrangement of monitors) is
// followed: a whole display is captured as it now is, and when its size is no longer the one
// the stream started with (which the output size was chosen for), its picture is scaled into
// the frame with its aspect ratio kept, centred between black bars. A rectangle keeps its place
// relative to the display's origin while the display holds it.
//
// The stream never ends the process: a server that dies (also in the middle of a frame) ends the
// stream, as does one that leaves a request unanswered for three seconds (it hangs, or its
// process is stopped), and so does a display that is removed or no longer holds the captured
// rectangle for longer than a mode change takes (a monitor is missing between its steps); the end
// is reported once through the end handler, no frame follows it, and no frame comes while the
// display is missing.
class X11ScreenStream {
public:
    // Called on the stream's thread, one at a time. They must not call stop() or the
    // destructor; a slow frame handler makes the stream skip ticks.
    using FrameHandler = std::function<void(VideoFrame frame)>;
    using EndHandler = std::function<void(const X11StreamEnd& end)>;

    explicit X11ScreenStream(X11ScreenStreamConfiguration configuration);
    // Stops the stream.
    ~X11ScreenStream();
    X11ScreenStream(const X11ScreenStream&) = delete;
    X11ScreenStream& operator=(const X11ScreenStream&) = delete;

    // Opens the display, finds the captured display and starts the thread; the first frame
    // follows at once. Throws X11Error: connectionFailed, connectionLost, timedOut (the server
    // does not answer), extensionMissing (MIT-SHM and DAMAGE
    // always; XFixes for the cursor; Composite when a process is left out), displayNotFound,
    // invalidGeometry (a source rectangle outside the display, an empty output size),
    // requestFailed (shared memory), invalidState (started before).
    void start(FrameHandler onFrame, EndHandler onEnd);

    // Swaps the exclusion rule while the stream runs; the next frame follows it. Any thread.
    void updateExclusion(X11WindowExclusion exclusion);

    // Ends the stream and waits for its thread: no handler runs once it returns. Harmless when
    // not started or already stopped. Reports no end.
    void stop();

    // The size of the frames (known from the configuration and, for a whole display, from
    // start()).
    X11Size outputSize() const;

private:
    class Capture;

    X11ScreenStreamConfiguration configuration_;
    std::unique_ptr<Capture> capture_;
    bool started_ = false;
};

} // namespace wexi
