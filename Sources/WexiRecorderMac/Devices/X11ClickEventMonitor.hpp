#pragma once

#include "Platform/X11/X11RawClickSource.hpp"
#include "RecorderMacCore/Capture/CursorClickEventMonitoring.hpp"

#include <string>

namespace wexi {

// Mouse-button presses anywhere on the X display, for a recording's click effects.
class X11ClickEventMonitor final : public CursorClickEventMonitoring {
public:
    explicit X11ClickEventMonitor(std::string displayName) : source_(std::move(displayName)) {}

    bool start(std::function<void()> onClick) override { return source_.start(std::move(onClick)); }
    void stop() override { source_.stop(); }

private:
    X11RawClickSource source_;
};

} // namespace wexi
