#pragma once

// Internal to the X11 layer: the screen stream's picture of the root's children, kept up to date
// from the server's structure events so that a frame needs no round trip to know where windows
// are, and the plan of what a frame must compose again.

#include "Platform/X11/X11Geometry.hpp"
#include "Platform/X11/XRegion.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace wexi {

struct XStackedWindow {
    std::uint32_t window = 0;
    X11Rect frame; // border included, root coordinates
    bool isMapped = false;
    bool isOverrideRedirect = false;
    bool isInputOnly = false;
    // Learnt on demand (owner, client, depth) and kept while the window lives.
    bool isResolved = false;
    std::uint32_t client = 0;
    std::int32_t ownerProcessId = 0;
    std::int32_t clientOwnerProcessId = 0;
    bool isTranslucent = false;
    // A client that the window manager put into this window, seen as it happened.
    std::uint32_t reparentedClient = 0;
};

class XWindowStack {
public:
    // Bottom to top, as the server stacks them.
    void reset(std::vector<XStackedWindow> bottomToTop);

    // Structure events of the root's children. Each returns whether the picture changed.
    bool created(std::uint32_t window, const X11Rect& frame, bool overrideRedirect);
    bool destroyed(std::uint32_t window);
    bool configured(std::uint32_t window, const X11Rect& frame, std::uint32_t aboveSibling,
                    bool overrideRedirect);
    bool mapped(std::uint32_t window, bool isMapped);
    // A window became a child of the root (on top), or left the root for `newParent`.
    bool reparentedToRoot(std::uint32_t window, const X11Rect& frame, bool overrideRedirect);
    bool reparentedAway(std::uint32_t window, std::uint32_t newParent);
    bool circulated(std::uint32_t window, bool toTop);
    // Every window must be resolved again (the exclusion rule changed).
    void forgetResolutions();

    XStackedWindow* find(std::uint32_t window);
    std::vector<XStackedWindow>& bottomToTop() { return windows_; }
    const std::vector<XStackedWindow>& bottomToTop() const { return windows_; }

private:
    std::vector<XStackedWindow>::iterator locate(std::uint32_t window);
    // A client reparented away from the root, by the window it went into.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pendingClients_;
    std::vector<XStackedWindow> windows_;
};

// What a frame composes again: the pixels whose top-most window is excluded (the holes), the
// windows beneath that fill them, bottom to top, each with the part it paints, and the part of
// the holes that no opaque window covers, where the root's background shows.
struct XCompositionPlan {
    struct Source {
        std::uint32_t window = 0;
        X11Rect frame;
        XRegion area;
        bool blends = false;
    };
    XRegion holes;
    XRegion background;
    std::vector<Source> sources;
};

XCompositionPlan planComposition(const std::vector<XStackedWindow>& bottomToTop,
                                 const X11Rect& capture,
                                 const std::function<bool(const XStackedWindow&)>& isExcluded);

} // namespace wexi
