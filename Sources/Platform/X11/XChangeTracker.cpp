/*
 * Follows what changes on an X screen, so that its user can tell whether a new frame needs new
 * pixels, a new layout or another look at the display. The constructor subscribes to events and
 * takes a first snapshot of the window stack; after that the two drain methods feed events to
 * handleEvent(), which updates stack_ and collects flags in changes_. beginFrame() re-arms the
 * damage reports and clears the per-frame flags. trackSources() and resolveWindows() add what a
 * composed frame needs: damage on covered windows, and the owner, client and depth of windows in
 * the captured area.
 */
#include "Platform/X11/XChangeTracker.hpp"

#include <unordered_set>

#include <xcb/randr.h>

namespace wexi {

XChangeTracker::XChangeTracker(XConnection& connection, XWindowInspector& inspector)
    : x_(connection), inspector_(inspector) {
    xcb_connection_t* c = x_.get();
    // Structure of the root's children, the root's own size and its properties (the background
    // pixmap), the screen's monitors, and whatever is drawn.
    const std::uint32_t rootEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                                     XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                     XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Events are selected before the tree is read below. The other way round, a window created or
    // moved between the two steps would be missed for good; this way a change may at worst be both
    // in the snapshot and in an event.
    xcb_change_window_attributes(c, x_.root(), XCB_CW_EVENT_MASK, &rootEvents);
    // The server assigns extension event numbers at run time, so handleEvent() compares against
    // this base.
    damageEventBase_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
    rootDamage_ = xcb_generate_id(c);
    // At this report level the server sends one event when the damage goes from empty to
    // non-empty, then stays silent until the damage is subtracted. Constant drawing therefore does
    // not flood the queue.
    xcb_damage_create(c, rootDamage_, x_.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    if (x_.hasExtension(&xcb_randr_id)) {
        hasRandr_ = true;
        randrEventBase_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
        xcb_randr_select_input(c, x_.root(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }
    x_.internAtoms({"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"});

    // The windows as they are now; events from here on keep the picture current.
    std::vector<XStackedWindow> windows;
    for (const XTopLevel& top : inspector_.topLevels()) {
        XStackedWindow window;
        window.window = top.window;
        window.frame = top.frame;
        window.isMapped = top.isMapped;
        window.isOverrideRedirect = top.isOverrideRedirect;
        window.isInputOnly = top.isInputOnly;
        windows.push_back(window);
    }
    stack_.reset(std::move(windows));
    if (const auto clients = inspector_.managedClients()) {
        windowManagerRunning_ = true;
        const std::vector<xcb_window_t> list(clients->begin(), clients->end());
        const std::vector<xcb_window_t> frames = inspector_.topLevelAncestors(list);
        // A client that is its own top-level was not reparented and has no frame to link to.
        for (std::size_t i = 0; i < list.size(); ++i)
            if (XStackedWindow* frame = stack_.find(frames[i]); frame && frames[i] != list[i])
                frame->reparentedClient = list[i];
    }
}

// Held-back events are older than those still in the connection, so they go first; applied out of
// order, an old position could overwrite a newer one.
void XChangeTracker::drainEvents() {
    while (!laterEvents_.empty()) {
        const XReply<xcb_generic_event_t> event = std::move(laterEvents_.front());
        laterEvents_.pop_front();
        handleEvent(*event);
    }
    xcb_connection_t* c = x_.get();
    while (const XReply<xcb_generic_event_t> event{xcb_poll_for_event(c)})
        handleEvent(*event);
}

void XChangeTracker::drainEventsBefore(unsigned int sequence) {
    // An event carries the number of the last of our requests that the server had run when it
    // made the event. The answer to a grab arrives in the same read as events that other clients
    // caused just after it (a window unmapped or moved once the screen was read): applied now,
    // they would cut the frame where the window no longer is and leave it in where it was.
    xcb_connection_t* c = x_.get();
    // The signed difference keeps the order right when the 32-bit counter wraps: event 0xFFFFFFFE
    // against sequence 1 gives -3, which is before. An event with the same number gives 0 and
    // waits, since it was made after that request had run.
    const auto before = [sequence](const xcb_generic_event_t& event) {
        return static_cast<std::int32_t>(event.full_sequence - sequence) < 0;
    };
    // Stops at the first event that is too late, as those behind it are no earlier.
    while (!laterEvents_.empty() && before(*laterEvents_.front())) {
        const XReply<xcb_generic_event_t> event = std::move(laterEvents_.front());
        laterEvents_.pop_front();
        handleEvent(*event);
    }
    // Runs only when no event is held back; the first late one stored ends the loop. The queued
    // variant of the poll does not read the socket, so it sees just what arrived along with
    // earlier replies.
    while (laterEvents_.empty()) {
        XReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(c)};
        if (!event)
            return;
        if (before(*event))
            handleEvent(*event);
        else
            laterEvents_.push_back(std::move(event));
    }
    // What remains in the queue follows a held-back event, so it is stored unexamined and in order
    // for a later drain.
    while (XReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(c)})
        laterEvents_.push_back(std::move(event));
}

void XChangeTracker::handleEvent(const xcb_generic_event_t& event) {
    // The top bit marks events sent by another client through SendEvent; without the mask such an
    // event would match no case. For example, 150 becomes 22, a ConfigureNotify.
    const std::uint8_t type = event.response_type & 0x7f;
    const xcb_window_t root = x_.root();
    // X reports a window's size without its border, while x and y already name the border's outer
    // corner. A width of 100 with a border of 2 gives 104.
    const auto outer = [](std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                          std::uint16_t border) {
        return X11Rect{x, y, width + 2 * border, height + 2 * border};
    };
    // Changes are added with |=, which also evaluates its right side when the flag is already set;
    // a short-circuiting || would skip the update of stack_.
    bool& layoutChanged = changes_.layoutChanged;
    switch (type) {
    case 0:
        return; // a refused request (a window gone before its pixmap was named): nothing to do
    // Reports a part of a copy's source that the server could not supply. The rectangles are
    // gathered in exposures_ for whoever issued the copy.
    case XCB_GRAPHICS_EXPOSURE: {
        const auto& e = reinterpret_cast<const xcb_graphics_exposure_event_t&>(event);
        exposures_.push_back({e.x, e.y, e.width, e.height});
        return;
    }
    case XCB_NO_EXPOSURE:
        return;
    case XCB_CREATE_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_create_notify_event_t&>(event);
        if (e.parent == root)
            layoutChanged |=
                stack_.created(e.window, outer(e.x, e.y, e.width, e.height, e.border_width),
                               e.override_redirect != 0);
        return;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        layoutChanged |= stack_.destroyed(e.window);
        sourceDamage_.erase(e.window); // the server dropped it with the window
        return;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        // The root itself is reconfigured when the screen changes size, so both the display's
        // geometry and the pixels are in doubt.
        if (e.window == root) {
            changes_.checkDisplay = true;
            changes_.rootDirty = true;
        } else if (e.event == root) {
            // above_sibling names the window directly beneath this one, or none at the bottom, so
            // one event carries both the new place and the new stacking position.
            layoutChanged |=
                stack_.configured(e.window, outer(e.x, e.y, e.width, e.height, e.border_width),
                                  e.above_sibling, e.override_redirect != 0);
        }
        return;
    }
    case XCB_MAP_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_map_notify_event_t&>(event);
        if (e.event == root)
            layoutChanged |= stack_.mapped(e.window, true);
        return;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
        if (e.event == root)
            layoutChanged |= stack_.mapped(e.window, false);
        return;
    }
    case XCB_REPARENT_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
        if (e.event != root)
            return;
        if (e.parent == root) {
            xcb_connection_t* c = x_.get();
            // The event carries a position but no size, so the size takes a round trip. If the
            // window is already gone, a 1 by 1 frame stands in until its destroy event is handled.
            const auto geometry =
                waitForReply(x_, xcb_get_geometry_reply, xcb_get_geometry(c, e.window));
            X11Rect frame{e.x, e.y, 1, 1};
            if (geometry)
                frame = outer(e.x, e.y, geometry->width, geometry->height, geometry->border_width);
            layoutChanged |= stack_.reparentedToRoot(e.window, frame, e.override_redirect != 0);
        } else {
            layoutChanged |= stack_.reparentedAway(e.window, e.parent);
        }
        return;
    }
    case XCB_CIRCULATE_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_circulate_notify_event_t&>(event);
        if (e.event == root)
            layoutChanged |= stack_.circulated(e.window, e.place == XCB_PLACE_ON_TOP);
        return;
    }
    // Sent when a window moves because its parent was resized. The size stays as it was, so only
    // the corner is updated, and an unmapped window does not count as a layout change.
    case XCB_GRAVITY_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_gravity_notify_event_t&>(event);
        if (XStackedWindow* window = stack_.find(e.window); window && e.event == root) {
            window->frame.x = e.x;
            window->frame.y = e.y;
            layoutChanged |= window->isMapped;
        }
        return;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (e.window != root)
            return;
        // A change of the manager's check property instead asks again whether a manager runs,
        // which decides how resolveWindows() looks up clients.
        if (e.atom == x_.atom("_XROOTPMAP_ID") || e.atom == x_.atom("ESETROOT_PMAP_ID"))
            changes_.backgroundChanged = true;
        else if (e.atom == x_.atom("_NET_SUPPORTING_WM_CHECK"))
            windowManagerRunning_ = inspector_.managedClients().has_value();
        return;
    }
    default:
        break;
    }
    // These numbers are known only at run time and so cannot be case labels.
    if (type == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
        if (e.damage == rootDamage_)
            changes_.rootDirty = true;
        else
            changes_.sourcesDirty = true;
    } else if (hasRandr_ && type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
        changes_.checkDisplay = true;
    }
}

// Call this before reading the screen: drawing that happens during the read then raises a fresh
// event and marks the next frame dirty. Subtracting afterwards would discard that damage unseen.
// checkDisplay and backgroundChanged are left set, as they outlast a single frame.
void XChangeTracker::beginFrame() {
    xcb_connection_t* c = x_.get();
    xcb_damage_subtract(c, rootDamage_, XCB_NONE, XCB_NONE);
    for (const auto& [window, damage] : sourceDamage_)
        xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    changes_.rootDirty = changes_.sourcesDirty = changes_.layoutChanged = false;
}

void XChangeTracker::trackSources(const XCompositionPlan& plan) {
    // Damage on each window that fills a hole: its drawing does not reach the screen where the
    // left-out window covers it, so the root's damage would not tell.
    xcb_connection_t* c = x_.get();
    // A set, because a window may be a source more than once in the plan but needs a single damage
    // object.
    std::unordered_set<xcb_window_t> wanted;
    for (const XCompositionPlan::Source& source : plan.sources)
        wanted.insert(source.window);
    // Windows still wanted keep their damage object, so damage already gathered on them is not
    // lost when the plan changes.
    for (auto it = sourceDamage_.begin(); it != sourceDamage_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
        } else {
            xcb_damage_destroy(c, it->second);
            it = sourceDamage_.erase(it);
        }
    }
    for (const xcb_window_t window : wanted)
        if (!sourceDamage_.contains(window)) {
            const xcb_damage_damage_t damage = xcb_generate_id(c);
            xcb_damage_create(c, damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            sourceDamage_.emplace(window, damage);
        }
}

// Looks up owners lazily: just for visible windows that touch the captured area and were not
// resolved before. A window that moves into the area later is picked up by the next call.
void XChangeTracker::resolveWindows(const X11Rect& capture) {
    // These pointers lead into stack_, so no event may be handled until the last loop is done.
    std::vector<XStackedWindow*> open;
    for (XStackedWindow& window : stack_.bottomToTop())
        if (!window.isResolved && window.isMapped && !window.isInputOnly &&
            window.frame.intersects(capture))
            open.push_back(&window);
    if (open.empty())
        return;
    xcb_connection_t* c = x_.get();
    std::vector<xcb_window_t> asked;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (XStackedWindow* window : open) {
        // A client known from reparenting saves a search. Otherwise the inspector looks for one
        // inside the frame when a manager runs, and without a manager the window is its own
        // client.
        window->client = window->reparentedClient != 0 ? window->reparentedClient
                         : windowManagerRunning_       ? inspector_.clientOf(window->window)
                                                       : window->window;
        asked.push_back(window->window);
        asked.push_back(window->client);
        // The requests go out here and their replies are collected in the last loop, which avoids
        // a round trip per window.
        geometries.push_back(xcb_get_geometry(c, window->window));
    }
    const std::vector<std::int32_t> owners = inspector_.ownerProcessIds(asked);
    // Two ids were asked per window, the top-level first and then its client, so the third window
    // (i = 2) finds its owners at 4 and 5.
    for (std::size_t i = 0; i < open.size(); ++i) {
        XStackedWindow& window = *open[i];
        window.ownerProcessId = owners[2 * i];
        window.clientOwnerProcessId = owners[2 * i + 1];
        const auto geometry = waitForReply(x_, xcb_get_geometry_reply, geometries[i]);
        // Depth 32 leaves room for an alpha channel beside 24 bits of colour. A window that
        // vanished has no geometry and counts as opaque.
        window.isTranslucent = geometry && geometry->depth == 32;
        // Set also when the geometry request failed, so a vanished window is not asked about
        // again.
        window.isResolved = true;
    }
}

} // namespace wexi
