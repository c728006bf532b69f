#include "Platform/X11/XDisplayProbe.hpp"

#include "Platform/X11/X11Error.hpp"
#include "Platform/X11/XConnection.hpp"

#include <memory>

#include <xcb/xcb.h>

namespace wexi {

namespace {

// xcb rather than Xlib: Xlib ends the process when a server breaks the connection, even in the
// middle of opening the display, before any handler of ours could be installed for it. The
// connection gives up on a server that does not answer by the probe's time limit, so that a
// probe of a hung server ends soon after its caller stopped waiting for it.
bool readRootPixel(const std::string& displayName, std::int16_t x, std::int16_t y,
                   std::chrono::milliseconds timeLimit) {
    try {
        const std::unique_ptr<XConnection> connection = XConnection::open(displayName, timeLimit);
        // Null as well for a pixel the server refuses to read.
        return waitForReply(*connection, xcb_get_image_reply,
                            xcb_get_image(connection->get(), XCB_IMAGE_FORMAT_Z_PIXMAP,
                                          connection->root(), x, y, 1, 1, ~0u)) != nullptr;
    } catch (const X11Error&) {
        return false; // a bad name, no server, access refused, or no answer
    }
}

} // namespace

bool canReadXDisplay(const std::string& displayName, std::chrono::milliseconds timeLimit) {
    return canReadXDisplayPixel(displayName, 0, 0, timeLimit);
}

bool canReadXDisplay(BoundedProbes& probes, const std::string& displayName,
                     std::chrono::milliseconds timeLimit) {
    const std::string subject = displayNamed(displayName);
    return probes.answerWithin(subject, timeLimit, [subject, timeLimit] {
        return readRootPixel(subject, 0, 0, timeLimit);
    });
}

bool canReadXDisplayPixel(const std::string& displayName, std::int16_t x, std::int16_t y,
                          std::chrono::milliseconds timeLimit) {
    return answerWithin(timeLimit, [displayName, x, y, timeLimit] {
        return readRootPixel(displayName, x, y, timeLimit);
    });
}

} // namespace wexi
