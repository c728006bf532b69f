#pragma once

#include "Platform/X11/X11Geometry.hpp"

#include <cstdint>
#include <string>

namespace wexi {

// One display: a RandR monitor of the X screen (a physical output, or a monitor that
// `xrandr --setmonitor` defined). X11 has no points: frames are in pixels and the scale factor
// is always 1.
struct X11Display {
    // The monitor's name atom. It stays the same for as long as the server runs, also when the
    // monitor is removed and defined again under the same name; 0 names no display.
    std::uint32_t id = 0;
    // The monitor's name ("screen", "HDMI-1", or the name given to --setmonitor).
    std::string name;
    // The monitor's rectangle in root-window coordinates.
    X11Rect frame;
    bool isPrimary = false;
    double scaleFactor = 1.0;

    friend bool operator==(const X11Display&, const X11Display&) = default;
};

} // namespace wexi
