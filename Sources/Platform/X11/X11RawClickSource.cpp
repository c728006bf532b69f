/*
 * Selects raw button presses on the root window and calls the handler for those that count as
 * clicks. start() does the connecting, the version check and the event selection on the caller's
 * thread, then hands the connection and an eventfd to a Watch, whose thread sleeps in poll() on
 * both. stop() destroys the Watch, which writes to the eventfd to wake the thread and then joins
 * it.
 */
#include "Platform/X11/X11RawClickSource.hpp"

#include "Platform/X11/X11Error.hpp"
#include "Platform/X11/XConnection.hpp"

#include <cerrno>
#include <cstdint>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xinput.h>

namespace wexi {

namespace {

bool countsAsClick(std::uint32_t button) {
    return (button >= 1 && button <= 3) || button >= 8;
}

} // namespace

class X11RawClickSource::Watch {
public:
    Watch(std::unique_ptr<XConnection> connection, std::uint8_t inputOpcode, int wakeup,
          std::function<void()> onClick)
        : connection_(std::move(connection)), inputOpcode_(inputOpcode), wakeup_(wakeup),
          onClick_(std::move(onClick)), thread_([this] { run(); }) {}

    ~Watch() {
        const std::uint64_t one = 1;
        // A signal may interrupt the write; without the retry the thread could sleep on in poll()
        // and the join would not return.
        while (write(wakeup_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
        close(wakeup_);
    }

private:
    void run() {
        xcb_connection_t* c = connection_->get();
        pollfd waits[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakeup_, POLLIN, 0}};
        for (;;) {
            // Empties xcb's queue before sleeping: events it has already read from the socket
            // would not make poll() return.
            while (XReply<xcb_generic_event_t> event{xcb_poll_for_event(c)})
                handle(*event);
            if (connection_->isBroken())
                return; // the server is gone: no more clicks, and nobody to tell
            if (poll(waits, 2, -1) < 0 && errno != EINTR)
                return;
            if (waits[1].revents != 0)
                return;
        }
    }

    void handle(const xcb_generic_event_t& event) {
        if ((event.response_type & 0x7f) != XCB_GE_GENERIC)
            return;
        const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
        // Extensions share the generic event type, so the opcode tells XInput's events from others
        // with the same number.
        if (generic.extension != inputOpcode_ || generic.event_type != XCB_INPUT_RAW_BUTTON_PRESS)
            return;
        const auto& press = reinterpret_cast<const xcb_input_raw_button_press_event_t&>(event);
        if (!countsAsClick(press.detail))
            return;
        try {
            onClick_();
        } catch (...) {
            // A failing handler loses its click, not the watching.
        }
    }

    std::unique_ptr<XConnection> connection_;
    std::uint8_t inputOpcode_;
    int wakeup_;
    std::function<void()> onClick_;
    // Declared last, so that the thread starts after the members run() uses are set.
    std::thread thread_;
};

X11RawClickSource::X11RawClickSource(std::string displayName)
    : displayName_(std::move(displayName)) {}

X11RawClickSource::~X11RawClickSource() {
    stop();
}

bool X11RawClickSource::start(std::function<void()> onClick) {
    if (watch_)
        return true;
    std::unique_ptr<XConnection> connection;
    try {
        connection = XConnection::open(displayName_);
    } catch (const X11Error&) {
        return false;
    }
    xcb_connection_t* c = connection->get();
    if (!connection->hasExtension(&xcb_input_id))
        return false;
    // Raw events reach the root window regardless of grabs from version 2.1 on.
    const auto version = waitForReply(*connection, xcb_input_xi_query_version_reply,
                                      xcb_input_xi_query_version(c, 2, 2));
    // Version 2.0 is refused; 2.1, 2.2 and 3.0 pass.
    if (!version || version->major_version < 2 ||
        (version->major_version == 2 && version->minor_version < 1))
        return false;
    // The request reads the mask words right behind the head, so bits must follow it; the 1 is
    // their count.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    if (!connection->succeeded(
            xcb_input_xi_select_events_checked(c, connection->root(), 1, &mask.head)))
        return false;
    const int wakeup = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeup < 0)
        return false;
    const std::uint8_t opcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
    try {
        watch_ = std::make_unique<Watch>(std::move(connection), opcode, wakeup, std::move(onClick));
    } catch (...) {
        // A constructor that throws, as when no thread can be started, gets no destructor call, so
        // the eventfd is closed here.
        close(wakeup);
        return false;
    }
    return true;
}

void X11RawClickSource::stop() {
    watch_.reset();
}

} // namespace wexi
