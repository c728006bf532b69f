#include "Platform/X11/XWindowStack.hpp"

#include <algorithm>

namespace wexi {

void XWindowStack::reset(std::vector<XStackedWindow> bottomToTop) {
    windows_ = std::move(bottomToTop);
    pendingClients_.clear();
}

std::vector<XStackedWindow>::iterator XWindowStack::locate(std::uint32_t window) {
    return std::find_if(windows_.begin(), windows_.end(),
                        [window](const XStackedWindow& w) { return w.window == window; });
}

XStackedWindow* XWindowStack::find(std::uint32_t window) {
    const auto it = locate(window);
    return it == windows_.end() ? nullptr : &*it;
}

bool XWindowStack::created(std::uint32_t window, const X11Rect& frame, bool overrideRedirect) {
    if (find(window) != nullptr)
        return false;
    XStackedWindow created;
    created.window = window;
    created.frame = frame;
    created.isOverrideRedirect = overrideRedirect;
    // A manager creates its frame and then moves the client into it; the client may have gone
    // into the frame before the frame's creation reached us only in theory, but look anyway.
    for (auto it = pendingClients_.begin(); it != pendingClients_.end(); ++it)
        if (it->first == window) {
            created.reparentedClient = it->second;
            pendingClients_.erase(it);
            break;
        }
    windows_.push_back(created);
    return false; // an unmapped window shows nothing
}

bool XWindowStack::destroyed(std::uint32_t window) {
    const auto it = locate(window);
    std::erase_if(pendingClients_, [window](const auto& pending) {
        return pending.first == window || pending.second == window;
    });
    if (it == windows_.end())
        return false;
    const bool wasShowing = it->isMapped;
    windows_.erase(it);
    return wasShowing;
}

bool XWindowStack::configured(std::uint32_t window, const X11Rect& frame,
                              std::uint32_t aboveSibling, bool overrideRedirect) {
    auto it = locate(window);
    if (it == windows_.end())
        return false;
    XStackedWindow moved = *it;
    moved.frame = frame;
    moved.isOverrideRedirect = overrideRedirect;
    windows_.erase(it);
    auto sibling = aboveSibling == 0 ? windows_.end() : locate(aboveSibling);
    // No sibling below it: the window is at the bottom.
    const auto position = sibling == windows_.end() ? windows_.begin() : sibling + 1;
    windows_.insert(position, moved);
    return moved.isMapped;
}

bool XWindowStack::mapped(std::uint32_t window, bool isMapped) {
    XStackedWindow* found = find(window);
    if (found == nullptr || found->isMapped == isMapped)
        return false;
    found->isMapped = isMapped;
    return true;
}

bool XWindowStack::reparentedToRoot(std::uint32_t window, const X11Rect& frame,
                                    bool overrideRedirect) {
    // Like a new window: on top, unmapped (reparenting unmaps; the map that follows tells).
    return created(window, frame, overrideRedirect);
}

bool XWindowStack::reparentedAway(std::uint32_t window, std::uint32_t newParent) {
    // The client of a manager's frame: remember it for the frame, which may be a child of the
    // root already (the usual order) or not yet known.
    if (XStackedWindow* frame = find(newParent)) {
        frame->reparentedClient = window;
        frame->isResolved = false;
    } else {
        pendingClients_.emplace_back(newParent, window);
    }
    const auto it = locate(window);
    if (it == windows_.end())
        return false;
    const bool wasShowing = it->isMapped;
    windows_.erase(it);
    return wasShowing;
}

bool XWindowStack::circulated(std::uint32_t window, bool toTop) {
    const auto it = locate(window);
    if (it == windows_.end())
        return false;
    XStackedWindow moved = *it;
    windows_.erase(it);
    windows_.insert(toTop ? windows_.end() : windows_.begin(), moved);
    return moved.isMapped;
}

void XWindowStack::forgetResolutions() {
    for (XStackedWindow& window : windows_)
        window.isResolved = false;
}

XCompositionPlan planComposition(const std::vector<XStackedWindow>& bottomToTop,
                                 const X11Rect& capture,
                                 const std::function<bool(const XStackedWindow&)>& isExcluded) {
    XCompositionPlan plan;
    const auto shows = [&capture](const XStackedWindow& w) {
        return w.isMapped && !w.isInputOnly && w.frame.intersects(capture);
    };
    // Top down: a pixel is a hole when the first window found over it is excluded.
    XRegion covered;
    for (auto it = bottomToTop.rbegin(); it != bottomToTop.rend(); ++it) {
        if (!shows(*it))
            continue;
        const X11Rect visible = it->frame.intersection(capture);
        if (isExcluded(*it)) {
            XRegion hole(visible);
            hole.subtract(covered);
            plan.holes.add(hole);
        }
        covered.add(visible);
    }
    if (plan.holes.isEmpty())
        return plan;
    // Top down again over the other windows: each paints what no opaque window above it hides.
    XRegion opaqueAbove;
    for (auto it = bottomToTop.rbegin(); it != bottomToTop.rend(); ++it) {
        if (!shows(*it) || isExcluded(*it))
            continue;
        XRegion area = plan.holes.intersection(it->frame);
        if (area.isEmpty())
            continue;
        const XRegion reach = area;
        area.subtract(opaqueAbove);
        if (!area.isEmpty())
            plan.sources.push_back({it->window, it->frame, area, it->isTranslucent});
        if (!it->isTranslucent)
            opaqueAbove.add(reach);
    }
    std::reverse(plan.sources.begin(), plan.sources.end());
    plan.background = plan.holes;
    plan.background.subtract(opaqueAbove);
    return plan;
}

} // namespace wexi
