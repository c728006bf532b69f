#pragma once

#include "Platform/X11/X11Display.hpp"
#include "Platform/X11/X11Window.hpp"

#include <memory>
#include <string>
#include <vector>

namespace wexi {

// Lists what an X display shows: its displays (RandR monitors) and its top-level windows. Each
// call asks the server afresh, so a monitor or window that came or went since the last call is
// seen.
//
// Holds one connection of its own, opened at the first call and opened again when the server
// broke it, also when that shows only in the middle of a call (an X server that restarted since
// the last call is reached again within the call). A server that does not answer in time fails
// the call, which then tries no new connection; the next call opens one. Not thread-safe: call it
// from one thread at a time (a serial queue). Like all of this layer it expects SIGPIPE to be
// ignored in the process, as a write to a server that died raises it.
class X11SourceLister {
public:
    // The X display to list (empty: $DISPLAY). Nothing is opened yet.
    explicit X11SourceLister(std::string displayName = {});
    ~X11SourceLister();
    X11SourceLister(const X11SourceLister&) = delete;
    X11SourceLister& operator=(const X11SourceLister&) = delete;

    // The active RandR monitors in the server's order; the one RandR marks primary is primary,
    // and when none is
    // marked the one at the screen's origin (else the first). A server without RandR monitors
    // (RandR older than 1.5, or none defined) has one display: the whole screen, with the root
    // window's id as its id, named "screen", primary. Throws X11Error (connectionFailed,
    // connectionLost, timedOut).
    std::vector<X11Display> listDisplays();

    // The top-level windows, front-most first. With an EWMH window manager these are the
    // clients it manages (mapped or minimised) and the override-redirect windows it does not
    // manage; without one, the mapped children of the root and the override-redirect ones. In
    // both cases windows that were never mapped (or were withdrawn) are left out and input-only
    // windows are never listed, so the same windows give the same list with and without a
    // manager. Override-redirect windows come with layer X11WindowLayer::popUp. Throws X11Error
    // (connectionFailed, connectionLost, timedOut).
    std::vector<X11Window> listWindows();

private:
    class Connection;
    Connection& connection();
    // Runs `list` on the connection; when a connection kept from an earlier call turns out lost,
    // runs it once more on a new one.
    template <class Listing>
    auto onLiveConnection(Listing list);
    static std::vector<X11Window> listWindows(Connection& connection);

    std::string displayName_;
    std::unique_ptr<Connection> connection_;
};

} // namespace wexi
