/*
 * Wakes a thread blocked in poll by making an eventfd readable; nothing here reads the counter
 * back, so one write also ends later waits.
 */
#include "Platform/Base/StopSignal.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace wexi {

StopSignal::StopSignal() {
    event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

StopSignal::~StopSignal() {
    ::close(event_);
}

void StopSignal::raise() noexcept {
    // An eventfd takes a full 8-byte integer and adds it to its counter.
    const std::uint64_t one = 1;
    while (::write(event_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool StopSignal::waitReadable(int descriptor) const {
    for (;;) {
        pollfd descriptors[2] = {{descriptor, POLLIN, 0}, {event_, POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Tested before the descriptor, so a raised signal wins even when data is waiting.
        if (descriptors[1].revents != 0) {
            return false;
        }
        if (descriptors[0].revents != 0) {
            return true;
        }
    }
}

} // namespace wexi
