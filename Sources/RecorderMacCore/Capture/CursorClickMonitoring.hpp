#pragma once

#include <functional>
#include <memory>

namespace wexi {

// A system-wide watch of mouse-button presses for one recording.
class CursorClickMonitoring {
public:
    virtual ~CursorClickMonitoring() = default;
    // True when watching is in place; a second call changes nothing.
    virtual bool start() = 0;
    // Harmless when not started.
    virtual void stop() = 0;
};

// Makes a monitor that calls onClick once per press, from any thread.
using CursorClickMonitorFactory =
    std::function<std::shared_ptr<CursorClickMonitoring>(std::function<void()> onClick)>;

} // namespace wexi
