#pragma once

#include "RecorderMacCore/Capture/CursorClickEventMonitoring.hpp"

#include <functional>
#include <memory>

namespace wexi {

// Tells a screen recording of every mouse click while its click effects are on, so that the
// host's cursor overlay can draw the effect in time to be captured. Only that a press happened
// is reported: no position, no button, no time.
//
// Made for one recording and not reused; started and stopped on one thread (the main thread).
// The callback may come on any thread and must not block: the capture only queues work from it.
class CursorClickMonitor {
public:
    CursorClickMonitor(std::function<void()> onClick,
                       std::shared_ptr<CursorClickEventMonitoring> eventMonitor);
    // A monitor that is let go while started stops its event source first.
    ~CursorClickMonitor();
    CursorClickMonitor(const CursorClickMonitor&) = delete;
    CursorClickMonitor& operator=(const CursorClickMonitor&) = delete;

    // True at once when started; otherwise starts the event source and answers whether it
    // watches now. A source that does not start leaves the monitor stopped.
    bool start();
    // Stops the event source when started; otherwise does nothing.
    void stop();

    bool isStarted() const { return started_; }

private:
    std::shared_ptr<CursorClickEventMonitoring> eventMonitor_;
    std::function<void()> onClick_;
    bool started_ = false;
};

} // namespace wexi
