#pragma once

// Internal to the X11 layer: the other headers of this folder keep xcb out of their users' sight.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <xcb/xcb.h>

namespace wexi {

struct XFree {
    void operator()(void* memory) const { std::free(memory); }
};
// An xcb reply or error, freed with free() as xcb asks.
template <class T>
using XReply = std::unique_ptr<T, XFree>;
using XErrorReply = XReply<xcb_generic_error_t>;

// xcb_connect(), safe from any thread. Connecting reads the authority file through libXau, which
// keeps the file's name in a static buffer that its first use allocates (and a longer $HOME
// would reallocate); that first use happens once, alone, before any connect, after which
// connects only write the same name into the same buffer and may run at once. Null only when
// xcb could not allocate; a failed connection comes back with its error state set.
xcb_connection_t* connectToXServer(const std::string& displayName, int* screenNumber);

// One connection to an X server and its screen. Used by one thread at a time: every object
// of this layer that talks to the server owns a connection of its own.
class XConnection {
public:
    // Opens the display (empty name: $DISPLAY). An X server may drop a new connection before
    // its setup when another client has just left (Xvfb does so for about one connection in four
    // made in quick succession), so a dropped connection is tried again a few times. Throws
    // X11Error connectionFailed.
    static std::unique_ptr<XConnection> open(const std::string& displayName);

    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }

    // The server broke the connection (or xcb gave up on it); every later request fails.
    bool isBroken() const { return xcb_connection_has_error(connection_) != 0; }
    // Throws X11Error connectionLost when the connection is broken.
    void throwIfBroken() const;
    // Makes every blocked or later call on the connection fail at once, from any thread.
    void shutDown() const;

    // The atom of a name, interned once and remembered; XCB_ATOM_NONE when the server refused.
    xcb_atom_t atom(std::string_view name);
    // Interns several names with one round trip.
    void internAtoms(std::initializer_list<std::string_view> names);
    std::string atomName(xcb_atom_t atom);

    // Whether the server has the extension (and queries its data once, as xcb needs before the
    // extension's first request).
    bool hasExtension(xcb_extension_t* extension);

    // Sends the request's check and waits for it; false when the server refused it.
    bool succeeded(xcb_void_cookie_t cookie) const;

private:
    XConnection(xcb_connection_t* connection, const xcb_screen_t* screen)
        : connection_(connection), screen_(screen) {}

    xcb_connection_t* connection_;
    const xcb_screen_t* screen_;
    std::unordered_map<std::string, xcb_atom_t> atoms_;
};

// Waits for an xcb reply: `reply(connection, cookie, &error)` in one call. Null when the server
// answered with an error or the connection broke; the error, if any, is dropped.
template <class ReplyFunction, class Cookie>
auto waitForReply(xcb_connection_t* connection, ReplyFunction function, Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    auto* reply = function(connection, cookie, &error);
    std::free(error);
    return XReply<std::remove_pointer_t<decltype(reply)>>(reply);
}

} // namespace wexi
