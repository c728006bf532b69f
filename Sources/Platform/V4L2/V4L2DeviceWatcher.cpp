/*
 * Turns inotify events on a folder into a plain callback. The thread waits on the inotify
 * descriptor together with the stop signal, drains the queued events, and calls back once if one
 * concerned a video node.
 */
#include "Platform/V4L2/V4L2DeviceWatcher.hpp"

#include "Platform/V4L2/V4L2DeviceNodes.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/inotify.h>
#include <unistd.h>

namespace wexi {

V4L2DeviceWatcher::V4L2DeviceWatcher(Callback onChange, const std::filesystem::path& folder)
    : onChange_(std::move(onChange)) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
    }
    if (::inotify_add_watch(inotify_, folder.c_str(),
                            IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
        // Saved because close may overwrite errno. The destructor does not run when the
        // constructor throws, so the descriptor is closed here.
        const int error = errno;
        ::close(inotify_);
        throw std::system_error(error, std::generic_category(),
                                "inotify_add_watch " + folder.string());
    }
    thread_ = std::thread([this] { run(); });
}

V4L2DeviceWatcher::~V4L2DeviceWatcher() {
    // The thread must be joined before the descriptor it reads is closed.
    stop_.raise();
    thread_.join();
    ::close(inotify_);
}

void V4L2DeviceWatcher::run() {
    alignas(inotify_event) char buffer[16 * 1024];
    while (stop_.waitReadable(inotify_)) {
        bool changed = false;
        // Reads until the non-blocking queue is empty, so a burst ends in one callback.
        for (;;) {
            const ssize_t count = ::read(inotify_, buffer, sizeof buffer);
            if (count <= 0) {
                if (count < 0 && errno == EINTR) {
                    continue;
                }
                break;
            }
            for (ssize_t offset = 0; offset < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // An overflow lost events: something may have changed.
                if ((event->mask & IN_Q_OVERFLOW) != 0 ||
                    (event->len > 0 && isVideoDeviceNodeName(std::string(
                                           event->name, strnlen(event->name, event->len))))) {
                    changed = true;
                }
                // Records vary in length: a 16-byte header with a name padded to 16 bytes advances
                // by 32.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (changed && onChange_) {
            // The watcher outlives a callback that fails; the next change is told again.
            try {
                onChange_();
            } catch (...) {
            }
        }
    }
}

} // namespace wexi
