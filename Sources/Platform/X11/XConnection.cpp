#include "Platform/X11/XConnection.hpp"

#include "Platform/X11/X11Error.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <X11/Xauth.h>
#include <sys/socket.h>

namespace wexi {

xcb_connection_t* connectToXServer(const std::string& displayName, int* screenNumber) {
    // No lock may be held over the connect: a server that accepts and never answers keeps it
    // blocked for good, and every later connection, to any display, would wait behind it.
    static std::once_flag authorityFileNamed;
    std::call_once(authorityFileNamed, [] { XauFileName(); });
    return xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), screenNumber);
}

std::unique_ptr<XConnection> XConnection::open(const std::string& displayName) {
    constexpr int attempts = 4;
    const std::string shownName = displayName.empty() ? "$DISPLAY" : displayName;
    for (int attempt = 1;; ++attempt) {
        int screenNumber = 0;
        xcb_connection_t* connection = connectToXServer(displayName, &screenNumber);
        if (connection == nullptr)
            throw X11Error(X11Error::Kind::connectionFailed, "cannot connect to " + shownName);
        const int state = xcb_connection_has_error(connection);
        if (state == 0) {
            xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(connection));
            for (int i = 0; i < screenNumber && screen.rem > 0; ++i)
                xcb_screen_next(&screen);
            if (screen.rem <= 0) {
                xcb_disconnect(connection);
                throw X11Error(X11Error::Kind::connectionFailed,
                               "the X display " + shownName + " has no such screen");
            }
            return std::unique_ptr<XConnection>(new XConnection(connection, screen.data));
        }
        xcb_disconnect(connection);
        if (state != XCB_CONN_ERROR || attempt == attempts)
            throw X11Error(X11Error::Kind::connectionFailed,
                           "cannot open the X display " + shownName);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

XConnection::~XConnection() {
    xcb_disconnect(connection_);
}

void XConnection::throwIfBroken() const {
    if (isBroken())
        throw X11Error(X11Error::Kind::connectionLost, "the X server closed the connection");
}

void XConnection::shutDown() const {
    ::shutdown(xcb_get_file_descriptor(connection_), SHUT_RDWR);
}

xcb_atom_t XConnection::atom(std::string_view name) {
    const std::string key(name);
    if (const auto found = atoms_.find(key); found != atoms_.end())
        return found->second;
    const auto reply = waitForReply(
        connection_, xcb_intern_atom_reply,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(key.size()), key.data()));
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    if (reply)
        atoms_.emplace(key, value);
    return value;
}

void XConnection::internAtoms(std::initializer_list<std::string_view> names) {
    std::vector<std::pair<std::string, xcb_intern_atom_cookie_t>> pending;
    for (const std::string_view name : names) {
        std::string key(name);
        if (atoms_.contains(key))
            continue;
        const auto cookie =
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(key.size()), key.data());
        pending.emplace_back(std::move(key), cookie);
    }
    for (auto& [key, cookie] : pending)
        if (const auto reply = waitForReply(connection_, xcb_intern_atom_reply, cookie))
            atoms_.emplace(std::move(key), reply->atom);
}

std::string XConnection::atomName(xcb_atom_t atom) {
    const auto reply =
        waitForReply(connection_, xcb_get_atom_name_reply, xcb_get_atom_name(connection_, atom));
    if (!reply)
        return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

bool XConnection::hasExtension(xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_, extension);
    return data != nullptr && data->present != 0;
}

bool XConnection::succeeded(xcb_void_cookie_t cookie) const {
    XErrorReply error(xcb_request_check(connection_, cookie));
    return error == nullptr && !isBroken();
}

} // namespace wexi
