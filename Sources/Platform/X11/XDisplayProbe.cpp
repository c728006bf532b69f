#include "Platform/X11/XDisplayProbe.hpp"

#include "Platform/X11/XConnection.hpp"

#include <cstdlib>
#include <memory>
#include <thread>

#include <xcb/xcb.h>

namespace wexi {

namespace {

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

enum class PixelRead { read, refused, unreachable };

// xcb rather than Xlib: Xlib ends the process when a server breaks the connection, even in the
// middle of opening the display, before any handler of ours could be installed for it.
PixelRead readRootPixelOnce(const std::string& displayName, std::int16_t x, std::int16_t y) {
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection;
    connection.reset(connectToXServer(displayName, &screenNumber));
    if (!connection)
        return PixelRead::unreachable;
    switch (xcb_connection_has_error(connection.get())) {
    case 0:
        break;
    case XCB_CONN_ERROR:
        return PixelRead::unreachable;
    default:
        return PixelRead::refused; // a bad name, an unknown screen, or authorisation refused
    }
    xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && screen.rem > 0; ++i)
        xcb_screen_next(&screen);
    if (screen.rem <= 0)
        return PixelRead::refused;
    xcb_generic_error_t* error = nullptr;
    const XReply<xcb_get_image_reply_t> pixel(
        xcb_get_image_reply(connection.get(),
                            xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP,
                                          screen.data->root, x, y, 1, 1, ~0u),
                            &error));
    const XErrorReply refusal(error);
    if (pixel != nullptr && refusal == nullptr)
        return PixelRead::read;
    return refusal != nullptr ? PixelRead::refused : PixelRead::unreachable;
}

// An X server may drop a new connection before its setup when another client has just left
// (Xvfb does so for about one connection in four made in quick succession). That says nothing
// about whether the screen may be read, so a dropped connection is tried again a few times.
bool readRootPixel(const std::string& displayName, std::int16_t x, std::int16_t y) {
    constexpr int attempts = 4;
    for (int attempt = 1;; ++attempt) {
        const PixelRead result = readRootPixelOnce(displayName, x, y);
        if (result != PixelRead::unreachable || attempt == attempts)
            return result == PixelRead::read;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

bool canReadXDisplay(const std::string& displayName, std::chrono::milliseconds timeLimit) {
    return canReadXDisplayPixel(displayName, 0, 0, timeLimit);
}

bool canReadXDisplay(BoundedProbes& probes, const std::string& displayName,
                     std::chrono::milliseconds timeLimit) {
    // The display the connection will name: $DISPLAY as it is now, when no name is given.
    const char* fromEnvironment = displayName.empty() ? std::getenv("DISPLAY") : nullptr;
    const std::string subject = fromEnvironment ? fromEnvironment : displayName;
    return probes.answerWithin(subject, timeLimit,
                               [subject] { return readRootPixel(subject, 0, 0); });
}

bool canReadXDisplayPixel(const std::string& displayName, std::int16_t x, std::int16_t y,
                          std::chrono::milliseconds timeLimit) {
    return answerWithin(timeLimit,
                        [displayName, x, y] { return readRootPixel(displayName, x, y); });
}

} // namespace wexi
