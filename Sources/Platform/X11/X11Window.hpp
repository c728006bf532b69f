#pragma once

#include "Platform/X11/X11Geometry.hpp"

#include <cstdint>
#include <string>

namespace wexi {

// Stacking layers of windows, as numbers so that a listing can be filtered on "ordinary
// application windows" (layer 0) the way other platforms report window levels. Windows below
// the applications are negative, windows that float above them positive.
namespace X11WindowLayer {
inline constexpr int desktop = -1000;   // _NET_WM_WINDOW_TYPE_DESKTOP
inline constexpr int below = -1;        // _NET_WM_STATE_BELOW
inline constexpr int normal = 0;        // ordinary application windows and their dialogs
inline constexpr int above = 3;         // _NET_WM_STATE_ABOVE ("always on top")
inline constexpr int dock = 20;         // _NET_WM_WINDOW_TYPE_DOCK: panels and task bars
inline constexpr int notification = 25; // _NET_WM_WINDOW_TYPE_NOTIFICATION
// Menus, tooltips, drag icons and every override-redirect window: short-lived windows that no
// window manager places.
inline constexpr int popUp = 101;
} // namespace X11WindowLayer

// One top-level window as an application sees it. With a window manager that is the client
// window the application created, which the manager put into a frame of its own; without one,
// it is a child of the root window.
struct X11Window {
    // The application's (client) window; the id to name the window by everywhere in this layer.
    std::uint32_t id = 0;
    // The process that created the window: the X-Resource extension's client id for local
    // clients, else _NET_WM_PID; 0 when neither says.
    std::int32_t ownerProcessId = 0;
    // _NET_WM_NAME, else WM_NAME (Latin-1 turned into UTF-8); empty when neither is set.
    std::string title;
    // The class part of WM_CLASS (the instance part is left out); empty when not set.
    std::string className;
    // The window's outer rectangle in root-window coordinates: with a window manager the
    // frame that holds it (decorations included), else the window with its border.
    X11Rect frame;
    // Mapped with all its ancestors (viewable) and not hidden (_NET_WM_STATE_HIDDEN). A window
    // on another virtual desktop or minimised is not on screen.
    bool isOnScreen = false;
    // One of X11WindowLayer.
    int layer = X11WindowLayer::normal;

    friend bool operator==(const X11Window&, const X11Window&) = default;
};

} // namespace wexi
