#pragma once

// Internal to the X11 layer: the other headers of this folder keep xcb out of their users' sight.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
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

// How long an X server may take to answer: to set up a connection, and to answer any one request
// once the request has been sent. xcb waits for ever, and a server that hangs (stopped, or
// deadlocked with one of its clients) would hold every caller with it, the host's commands and a
// recording's stop among them. A server at work answers within milliseconds, under load and for
// the largest screen reads too; one that has said nothing for seconds is taken for lost.
inline constexpr std::chrono::milliseconds xServerAnswerTimeLimit{3000};

// The display a connection to `displayName` reaches: $DISPLAY as it is now, when no name is given.
std::string displayNamed(const std::string& displayName);

// One connection to an X server and its screen. Used by one thread at a time: every object
// of this layer that talks to the server owns a connection of its own.
//
// Every wait on the server is bounded by the connection's time limit: a wait that runs out shuts
// the connection down, so that the call returns as on a connection the server broke, and
// isBroken() holds from then on (throwIfBroken() throws X11Error timedOut). A request alone does
// not wait: xcb queues it, and writes its queue out when full, which waits only once the socket's
// own buffer of some hundred kilobytes is full as well; no caller sends a fraction of that between
// two waits, and the first of those waits gives a silent server up.
class XConnection {
public:
    // Opens the display (empty name: $DISPLAY). An X server may drop a new connection before
    // its setup when another client has just left (Xvfb does so for about one connection in four
    // made in quick succession), so a dropped connection is tried again a few times, all within
    // the time limit. Throws X11Error: connectionFailed, timedOut (the server took the
    // connection and did not set it up in time).
    static std::unique_ptr<XConnection>
    open(const std::string& displayName,
         std::chrono::milliseconds answerTimeLimit = xServerAnswerTimeLimit);

    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }

    // The server broke the connection, xcb gave up on it, or the server did not answer in time;
    // every later request fails.
    bool isBroken() const { return timedOut() || xcb_connection_has_error(connection_) != 0; }
    // The server left a wait on it unanswered for the time limit.
    bool timedOut() const;
    // Throws X11Error when the connection is broken: timedOut when the server did not answer in
    // time, else connectionLost.
    void throwIfBroken() const;
    // Why the connection is broken, as throwIfBroken() says it.
    std::string brokenReason() const;
    // Makes every blocked or later call on the connection fail at once, from any thread.
    void shutDown() const;

    // Runs `wait`, a call that waits on the server, within the time limit.
    template <class Wait>
    decltype(auto) bounded(Wait&& wait) {
        const BoundedWait guard(*watch_);
        return wait();
    }

    // Sends what is queued (bounded).
    void flush();

    // The atom of a name, interned once and remembered; XCB_ATOM_NONE when the server refused.
    xcb_atom_t atom(std::string_view name);
    // Interns several names with one round trip.
    void internAtoms(std::initializer_list<std::string_view> names);
    std::string atomName(xcb_atom_t atom);

    // Whether the server has the extension (and queries its data once, as xcb needs before the
    // extension's first request).
    bool hasExtension(xcb_extension_t* extension);

    // Sends the request's check and waits for it; false when the server refused it or the
    // connection broke.
    bool succeeded(xcb_void_cookie_t cookie);

private:
    class AnswerWatch;
    // Arms the watch for one wait.
    class BoundedWait {
    public:
        explicit BoundedWait(AnswerWatch& watch);
        ~BoundedWait();
        BoundedWait(const BoundedWait&) = delete;
        BoundedWait& operator=(const BoundedWait&) = delete;

    private:
        AnswerWatch& watch_;
    };

    XConnection(xcb_connection_t* connection, const xcb_screen_t* screen, std::string shownName,
                std::chrono::milliseconds answerTimeLimit);

    xcb_connection_t* connection_;
    const xcb_screen_t* screen_;
    const std::string shownName_;
    const std::chrono::milliseconds answerTimeLimit_;
    std::unique_ptr<AnswerWatch> watch_;
    std::unordered_map<std::string, xcb_atom_t> atoms_;
};

// Waits for an xcb reply within the connection's time limit: `reply(connection, cookie, &error)`
// in one call. Null when the server answered with an error, the connection broke or the server
// did not answer in time; the error, if any, is dropped.
template <class ReplyFunction, class Cookie>
auto waitForReply(XConnection& connection, ReplyFunction function, Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    auto* reply = connection.bounded([&] { return function(connection.get(), cookie, &error); });
    std::free(error);
    return XReply<std::remove_pointer_t<decltype(reply)>>(reply);
}

} // namespace wexi
