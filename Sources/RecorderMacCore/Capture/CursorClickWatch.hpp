#pragma once

#include "RecorderMacCore/Capture/CursorClickEventMonitoring.hpp"
#include "RecorderMacCore/Capture/CursorClickMonitor.hpp"

#include <functional>
#include <memory>

namespace wexi {

// Makes the cursor click monitors of a screen capture controller's recordings, on the process's
// main thread, where the platform's event sources are made, started and stopped.
class CursorClickWatch {
public:
    // Runs work on the main thread and waits for it.
    using MainThreadRunner = std::function<void(const std::function<void()>&)>;
    using EventMonitorFactory = std::function<std::shared_ptr<CursorClickEventMonitoring>()>;

    // Empty `makeEventMonitor`: clicks are never reported. Empty `runOnMainThread`: the calling
    // thread is taken for the main thread.
    CursorClickWatch(EventMonitorFactory makeEventMonitor, MainThreadRunner runOnMainThread);

    // A started monitor that calls `onClick` for every press, from any thread; none when clicks
    // are never reported or the event source does not start.
    std::shared_ptr<CursorClickMonitor> start(std::function<void()> onClick) const;
    // Stops the monitor, if any.
    void stop(const std::shared_ptr<CursorClickMonitor>& monitor) const;

private:
    void onMainThread(const std::function<void()>& work) const;

    const EventMonitorFactory makeEventMonitor_;
    const MainThreadRunner runOnMainThread_;
};

} // namespace wexi
