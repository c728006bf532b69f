#pragma once

// Internal to the X11 layer: what the window listing and the screen stream both need to know of
// windows, read the same way for both so that a window the listing names is the window the
// stream leaves out.

#include "Platform/X11/X11Geometry.hpp"
#include "Platform/X11/X11Window.hpp"
#include "Platform/X11/XConnection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace wexi {

// One child of the root window, as the server stacks them.
struct XTopLevel {
    xcb_window_t window = XCB_WINDOW_NONE;
    // Outer rectangle (border included) in root coordinates.
    X11Rect frame;
    bool isMapped = false;
    bool isOverrideRedirect = false;
    bool isInputOnly = false;
};

// Layer and visibility hints of a client window (_NET_WM_WINDOW_TYPE, _NET_WM_STATE).
struct XWindowHints {
    int layer = 0;
    bool isHidden = false;
};

class XWindowInspector {
public:
    explicit XWindowInspector(XConnection& connection);

    // The root's children, bottom to top. Empty when the connection broke.
    std::vector<XTopLevel> topLevels();

    // A running EWMH window manager's client windows (_NET_CLIENT_LIST_STACKING and
    // _NET_CLIENT_LIST); none when no manager says it is running (_NET_SUPPORTING_WM_CHECK
    // naming a window that names itself).
    std::optional<std::unordered_set<xcb_window_t>> managedClients();

    // For each window, the child of the root it lies in (itself for a child of the root);
    // XCB_WINDOW_NONE for a window that is gone.
    std::vector<xcb_window_t> topLevelAncestors(const std::vector<xcb_window_t>& windows);

    // The client window inside a top-level (a manager's frame): the first window with WM_STATE
    // found breadth first, a few levels deep; the top-level itself when there is none.
    xcb_window_t clientOf(xcb_window_t topLevel);

    // The creating process of each window: X-Resource first, then _NET_WM_PID; 0 when unknown.
    std::vector<std::int32_t> ownerProcessIds(const std::vector<xcb_window_t>& windows);
    std::vector<std::string> titles(const std::vector<xcb_window_t>& windows);
    std::vector<std::string> classNames(const std::vector<xcb_window_t>& windows);
    std::vector<XWindowHints> hints(const std::vector<xcb_window_t>& windows);
    // Viewable: mapped with all its ancestors.
    std::vector<bool> viewable(const std::vector<xcb_window_t>& windows);

private:
    std::vector<std::int32_t> resourceClientProcessIds(const std::vector<xcb_window_t>& windows);

    XConnection& connection_;
    bool hasResourceExtension_ = false;
};

// WM_NAME and other STRING properties are Latin-1; every name this layer hands out is UTF-8.
std::string latin1ToUtf8(std::string_view text);

} // namespace wexi
