#include "WexiRecorderMac/EventWriter.hpp"

#include "RecorderProtocol/JSONLine.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace wexi {

namespace {

// A pipe with room reports so once a page is free: a piece no larger than this then goes in
// whole without blocking, and so does one into a socket that reports room.
constexpr std::size_t pieceBytes = PIPE_BUF;

int millisecondsUntil(EventWriter::Clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - EventWriter::Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

} // namespace

EventWriter::EventWriter(int output, Options options)
    : options_(std::move(options)), shutdownWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      output_(output), lastDrained_(Clock::now()) {}

bool EventWriter::write(const Json& message) {
    return writeLine(encodeJSONLine(message));
}

void EventWriter::beginShutdown() {
    if (shuttingDown_.exchange(true)) {
        return;
    }
    if (shutdownWake_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(shutdownWake_.get(), &one, sizeof one);
    }
}

bool EventWriter::writeLine(std::string_view line) {
    MutexLock lock(mutex_);
    while (!line.empty()) {
        if (gaveUp_) {
            return false;
        }
        if (!awaitRoom()) {
            giveUp("standard output has not drained for " +
                   std::to_string(options_.stallBound.count()) +
                   " ms while the session ends: the host is not reading, and what is left to "
                   "write is dropped");
            return false;
        }
        const ssize_t written = ::write(output_, line.data(), std::min(line.size(), pieceBytes));
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            if (errno == EPIPE) {
                giveUp("standard output closed: the host no longer reads the recorder, and what "
                       "it would be told is dropped");
                return false;
            }
            throw std::system_error(errno, std::generic_category(), "write \"standard output\"");
        }
        line.remove_prefix(static_cast<std::size_t>(written));
        lastDrained_ = Clock::now();
    }
    return true;
}

bool EventWriter::awaitRoom() {
    for (;;) {
        const bool ending = shuttingDown_.load();
        // Once the session ends only the output is watched, for no longer than the bound; until
        // then also whatever ends the session, for as long as the host takes.
        pollfd watched[4] = {{output_, POLLOUT, 0},
                             {ending ? -1 : options_.endRequest, POLLIN, 0},
                             {ending ? -1 : options_.input, POLLRDHUP, 0},
                             {ending ? -1 : shutdownWake_.get(), POLLIN, 0}};
        const Clock::time_point deadline = lastDrained_ + options_.stallBound;
        const int ready = ::poll(watched, 4, ending ? millisecondsUntil(deadline) : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true; // the write says what is wrong
        }
        if (watched[0].revents != 0) {
            return true; // room, or an error that the write reports
        }
        if (ending) {
            if (Clock::now() >= deadline) {
                return false;
            }
            continue;
        }
        // An ending signal, the input's hang-up (or its closing) or a shutdown asked: the
        // session ends, and the bound holds from here on.
        if (watched[1].revents != 0 || watched[2].revents != 0 || watched[3].revents != 0) {
            shuttingDown_.store(true);
        }
    }
}

void EventWriter::giveUp(std::string_view why) {
    gaveUp_ = true;
    if (options_.report) {
        options_.report(why);
    }
}

} // namespace wexi
