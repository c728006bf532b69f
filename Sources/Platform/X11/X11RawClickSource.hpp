#pragma once

#include <functional>
#include <memory>
#include <string>

namespace wexi {

// Mouse-button presses anywhere on an X display, from XInput2's raw button events on the root
// window (which arrive whichever window has the pointer or a grab). Only the press is reported:
// no position, no button, no time. Buttons 1 to 3 and 8 and up count; 4 to 7 are the wheel's
// steps and never do. Releases, motion and the wheel are not watched.
//
// Watching runs on a thread of its own with a connection of its own. start() and stop() are
// meant for one thread (the main thread); the click handler runs on the watching thread.
class X11RawClickSource {
public:
    // The X display to watch (empty: $DISPLAY).
    explicit X11RawClickSource(std::string displayName = {});
    // Stops watching.
    ~X11RawClickSource();
    X11RawClickSource(const X11RawClickSource&) = delete;
    X11RawClickSource& operator=(const X11RawClickSource&) = delete;

    // Starts watching and keeps `onClick`; true when watching is in place. While watching, a
    // second start installs nothing and keeps the first handler. False (and nothing running)
    // when the display cannot be opened, does not answer in time or lacks XInput 2.
    bool start(std::function<void()> onClick);

    // Stops watching and waits for the thread: no handler runs once it returns. Harmless when
    // not watching. Must not be called from the click handler.
    void stop();

private:
    class Watch;

    std::string displayName_;
    std::unique_ptr<Watch> watch_;
};

} // namespace wexi
