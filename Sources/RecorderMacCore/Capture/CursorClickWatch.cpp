/*
 * Creates, starts and stops click monitors inside blocks handed to the main-thread runner.
 */
#include "RecorderMacCore/Capture/CursorClickWatch.hpp"

#include <utility>

namespace wexi {

CursorClickWatch::CursorClickWatch(EventMonitorFactory makeEventMonitor,
                                   MainThreadRunner runOnMainThread)
    : makeEventMonitor_(std::move(makeEventMonitor)), runOnMainThread_(std::move(runOnMainThread)) {
}

std::shared_ptr<CursorClickMonitor> CursorClickWatch::start(std::function<void()> onClick) const {
    if (!makeEventMonitor_) {
        return nullptr;
    }
    std::shared_ptr<CursorClickMonitor> monitor;
    // The block writes to locals by reference, so it relies on the runner finishing the work
    // before it returns.
    onMainThread([&] {
        monitor = std::make_shared<CursorClickMonitor>(std::move(onClick), makeEventMonitor_());
        if (!monitor->start()) {
            // Releasing a monitor that failed to start here also destroys it on the main thread.
            monitor.reset();
        }
    });
    return monitor;
}

void CursorClickWatch::stop(const std::shared_ptr<CursorClickMonitor>& monitor) const {
    if (monitor) {
        onMainThread([&monitor] { monitor->stop(); });
    }
}

void CursorClickWatch::onMainThread(const std::function<void()>& work) const {
    if (runOnMainThread_) {
        runOnMainThread_(work);
    } else {
        work();
    }
}

} // namespace wexi
