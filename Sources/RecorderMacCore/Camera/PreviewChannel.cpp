#include "RecorderMacCore/Camera/PreviewChannel.hpp"

#include "RecorderMacCore/Camera/CameraHubError.hpp"

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wexi {

namespace {

[[noreturn]] void streamFailed() {
    throw CameraHubError(CameraHubError::Kind::streamFailed);
}

// Owns a descriptor until it is released.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects the non-blocking socket by the deadline. A listener whose queue of connections is full
// answers EAGAIN at once; that is asked again until the deadline, so that a host that listens
// but never accepts cannot hold the caller.
bool connectBy(int fd, const sockaddr_un& address, socklen_t length, Clock::time_point deadline) {
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            return true;
        }
        if (errno == EAGAIN) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (errno != EINPROGRESS && errno != EINTR) {
            return false;
        }
        break;
    }
    // In progress: writable once connected, or with the failure in SO_ERROR.
    for (;;) {
        pollfd descriptor{fd, POLLOUT, 0};
        const int ready = ::poll(&descriptor, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        int error = 0;
        socklen_t size = sizeof error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
}

} // namespace

std::shared_ptr<PreviewChannel> PreviewChannel::connect(const std::string& path,
                                                        std::chrono::milliseconds timeout) {
    // An empty path would name an abstract socket, and a zero byte would cut the path short:
    // neither is the file the host named.
    if (path.empty() || path.size() > maximumPathBytes || path.find('\0') != std::string::npos) {
        streamFailed();
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) {
        streamFailed();
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (!connectBy(socket.get(), address, length, deadline)) {
        streamFailed();
    }
    // From here on writes block: the write queue waits for a slow reader, and close() shuts the
    // socket down to end such a wait.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        streamFailed();
    }
    return std::shared_ptr<PreviewChannel>(new PreviewChannel(socket.release()));
}

PreviewChannel::PreviewChannel(int fd)
    : fd_(fd), writeQueue_(std::make_unique<SerialQueue>(
                   serialQueueLabel(QueueLabelSuffix::cameraPreviewWrite))) {}

PreviewChannel::~PreviewChannel() {
    // Either close() ran, or no write loop can be running: it holds the channel while it runs,
    // and when it let the last hold go, its writing was over.
    MutexLock lock(lock_);
    if (!closeRequested_) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
}

void PreviewChannel::offer(Message message) {
    MutexLock lock(lock_);
    if (closed_) {
        return;
    }
    // A message still waiting is dropped: the newest picture wins.
    pending_ = std::move(message);
    if (writing_) {
        return;
    }
    writing_ = true;
    const std::weak_ptr<PreviewChannel> weak = weak_from_this();
    writeQueue_->async([weak] {
        if (const auto self = weak.lock()) {
            self->drain();
        }
    });
}

PreviewChannel::Message PreviewChannel::recycledMessage() {
    MutexLock lock(lock_);
    Message message = std::move(spare_);
    spare_ = Message();
    message.clear();
    return message;
}

void PreviewChannel::drain() {
    for (;;) {
        Message message;
        {
            MutexLock lock(lock_);
            if (!pending_ || closed_) {
                writing_ = false;
                return;
            }
            message = std::move(*pending_);
            pending_.reset();
        }
        const bool written = writeAll(message);
        MutexLock lock(lock_);
        if (!written) {
            // The reader is gone (or close() shut the socket): nothing is written again. The
            // descriptor stays open until close().
            closed_ = true;
            writing_ = false;
            pending_.reset();
            return;
        }
        spare_ = std::move(message);
    }
}

bool PreviewChannel::writeAll(const Message& message) const {
    const std::uint8_t* next = message.data();
    std::size_t left = message.size();
    while (left > 0) {
        // MSG_NOSIGNAL: a reader that has gone makes the call fail instead of raising SIGPIPE,
        // whatever the process does with that signal.
        const ssize_t sent = ::send(fd_, next, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        next += sent;
        left -= static_cast<std::size_t>(sent);
    }
    return true;
}

void PreviewChannel::close() {
    {
        MutexLock lock(lock_);
        closed_ = true;
        pending_.reset();
        if (std::exchange(closeRequested_, true)) {
            return;
        }
    }
    // Wakes a write that waits for the reader: it fails at once and the loop ends. The number is
    // still ours, since only the write queue closes it.
    ::shutdown(fd_, SHUT_RDWR);
    // After any write loop in progress, so that no later write can reach a reused number.
    writeQueue_->sync([this] { ::close(fd_); });
}

bool PreviewChannel::isClosed() const {
    MutexLock lock(lock_);
    return closed_;
}

} // namespace wexi
