#pragma once

// Internal to the X11 layer: what the screen stream knows of the server between its frames, kept
// current from the server's events so that a frame asks nothing it could have been told: where
// the root's children are, where something was drawn (DAMAGE), and whether the display, the
// root's background or the window manager changed.

#include "Platform/X11/X11Geometry.hpp"
#include "Platform/X11/XConnection.hpp"
#include "Platform/X11/XWindowInspector.hpp"
#include "Platform/X11/XWindowStack.hpp"

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include <xcb/damage.h>

namespace wexi {

// What the events said since a frame last cleared the flags. All but sourcesDirty and
// checkDisplay start set: nothing has been read yet.
struct XScreenChanges {
    // Something was drawn on the screen (the root's damage).
    bool rootDirty = true;
    // A window that fills a hole of the last frame drew; the screen does not show it where the
    // left-out window covers it.
    bool sourcesDirty = false;
    // A window was created, destroyed, mapped, unmapped, moved, restacked or reparented.
    bool layoutChanged = true;
    // The root's background pixmap may be another one.
    bool backgroundChanged = true;
    // The root changed size or the monitors changed: the display is looked up again.
    bool checkDisplay = false;
};

class XChangeTracker {
public:
    // Asks for the root's structure and property events, its damage and (with RandR) its
    // screen changes, and takes the root's children as they are now; events from here on keep
    // them current. The server must have DAMAGE (its version queried).
    XChangeTracker(XConnection& connection, XWindowInspector& inspector);
    XChangeTracker(const XChangeTracker&) = delete;
    XChangeTracker& operator=(const XChangeTracker&) = delete;

    XScreenChanges& changes() { return changes_; }
    XWindowStack& stack() { return stack_; }

    // Applies every event the server has sent so far.
    void drainEvents();
    // Applies the events read so far that the server made before it ran our request `sequence`
    // and keeps the rest, in order, for the next drainEvents().
    void drainEventsBefore(unsigned int sequence);

    // A frame is about to read the screen: drawing from here on is reported again and read by
    // a later frame.
    void beginFrame();
    // Keeps damage on each window that fills one of the plan's holes, and on no other.
    void trackSources(const XCompositionPlan& plan);
    // Learns the owner, client and depth of the mapped windows that touch `capture` (root
    // coordinates) and are not known yet.
    void resolveWindows(const X11Rect& capture);

    // Forgets the parts of copies that the server could not read.
    void forgetExposures() { exposures_.clear(); }
    // The parts of copies into our pixmaps that the server could not read (GraphicsExpose),
    // relative to the pixmap copied into, since forgetExposures().
    const std::vector<X11Rect>& exposures() const { return exposures_; }

private:
    void handleEvent(const xcb_generic_event_t& event);

    XConnection& x_;
    XWindowInspector& inspector_;
    XScreenChanges changes_;
    XWindowStack stack_;
    bool windowManagerRunning_ = false;

    // Events read while a frame was made that tell of changes after its grab.
    std::deque<XReply<xcb_generic_event_t>> laterEvents_;
    std::uint8_t damageEventBase_ = 0;
    std::uint8_t randrEventBase_ = 0;
    bool hasRandr_ = false;
    xcb_damage_damage_t rootDamage_ = 0;
    std::unordered_map<xcb_window_t, xcb_damage_damage_t> sourceDamage_;
    std::vector<X11Rect> exposures_;
};

} // namespace wexi
