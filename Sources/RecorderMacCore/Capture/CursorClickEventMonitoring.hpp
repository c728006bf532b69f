#pragma once

#include <functional>

namespace wexi {

// A system-wide source of mouse-button presses. The program hands the capture a real one (the
// X11 raw-click source behind a small adapter); tests hand it a fake.
class CursorClickEventMonitoring {
public:
    virtual ~CursorClickEventMonitoring() = default;

    // Installs the watching and keeps `onClick`, which is called once per button press, on any
    // thread. True when watching is in place; while it is, a second call installs nothing and
    // the first callback stays.
    virtual bool start(std::function<void()> onClick) = 0;
    // Removes the watching; no callback follows once it returns. Harmless when nothing is
    // installed.
    virtual void stop() = 0;
};

} // namespace wexi
