#include "WexiRecorderMac/StandardInputReader.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace wexi {

namespace {
constexpr std::size_t chunkBytes = 64 * 1024;
// Room the buffer may keep between lines; ordinary command lines fit in it many times over.
constexpr std::size_t keptBufferBytes = 1024 * 1024;
} // namespace

StandardInputReader::StandardInputReader(int input, std::size_t maximumLineBytes, int endRequest)
    : input_(input), endRequest_(endRequest), maximumLineBytes_(maximumLineBytes),
      chunk_(chunkBytes) {}

bool StandardInputReader::waitForInput() const {
    if (endRequest_ < 0) {
        return true;
    }
    for (;;) {
        pollfd waits[2] = {{endRequest_, POLLIN, 0}, {input_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true; // the read reports what is wrong
        }
        // An end request wins over input that is waiting: the host may keep writing.
        if (waits[0].revents != 0) {
            return false;
        }
        if (waits[1].revents != 0) {
            return true;
        }
    }
}

bool StandardInputReader::fill() {
    if (ended_) {
        return false;
    }
    for (;;) {
        if (!waitForInput()) {
            ended_ = true;
            return false;
        }
        const ssize_t count = ::read(input_, chunk_.data(), chunk_.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            ended_ = true;
            return false;
        }
        // Consumed lines are dropped before the buffer grows, so it holds one line at most.
        if (start_ > 0) {
            pending_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
        }
        pending_.append(chunk_.data(), static_cast<std::size_t>(count));
        return true;
    }
}

void StandardInputReader::releaseSpareRoom() {
    if (pending_.capacity() <= keptBufferBytes || pending_.size() - start_ > keptBufferBytes) {
        return;
    }
    pending_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    pending_.shrink_to_fit();
}

std::optional<StandardInputReader::Line> StandardInputReader::next() {
    for (;;) {
        const std::size_t feed = pending_.find('\n', scanned_);
        if (feed != std::string::npos) {
            Line line;
            if (discarding_) {
                line.tooLong = true;
                discarding_ = false;
            } else if (feed - start_ > maximumLineBytes_) {
                line.tooLong = true;
            } else {
                line.text.assign(pending_, start_, feed - start_);
            }
            start_ = feed + 1;
            scanned_ = start_;
            releaseSpareRoom();
            return line;
        }
        scanned_ = pending_.size();
        if (pending_.size() - start_ > maximumLineBytes_) {
            // Too long already: keep nothing of it and look for its end.
            discarding_ = true;
            pending_.clear();
            start_ = 0;
            scanned_ = 0;
        }
        if (!fill()) {
            if (discarding_) {
                discarding_ = false;
                return Line{{}, true};
            }
            if (start_ < pending_.size()) {
                Line line{pending_.substr(start_), false};
                pending_.clear();
                start_ = 0;
                scanned_ = 0;
                return line;
            }
            return std::nullopt;
        }
    }
}

} // namespace wexi
