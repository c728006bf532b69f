#pragma once

#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

// The recorder's end of the host's camera-preview socket: a Unix-domain stream socket that the
// host listens on and the recorder only writes to, one preview message (header and planes) at a
// time, on a write queue of its own ("recorder.camera.preview-write").
//
// At most one message waits: a newer offer replaces it, so a slow reader gets the newest picture
// and never a backlog, and memory holds at most the message being written and the one waiting.
// A reader that goes away ends the channel quietly (no signal, no error); later offers are
// dropped. The producer never waits for the socket.
class PreviewChannel : public std::enable_shared_from_this<PreviewChannel> {
public:
    using Message = std::vector<std::uint8_t>;

    // The longest path, in bytes, that leaves room for the terminating zero of the 104-byte
    // address field that hosts on every platform can rely on.
    static constexpr std::size_t maximumPathBytes = 103;
    // How long a host that does not take the connection may keep the recorder waiting.
    static constexpr std::chrono::milliseconds defaultConnectTimeout{1000};

    // Connects to the socket at the path. Throws CameraHubError streamFailed when the path is
    // empty, longer than maximumPathBytes or holds a zero byte (none of which names a file the
    // host listens on), or when nobody takes the connection within the time-out; nothing is
    // left open then.
    static std::shared_ptr<PreviewChannel>
    connect(const std::string& path, std::chrono::milliseconds timeout = defaultConnectTimeout);

    // Closes the socket when close() has not (the host then sees the end of the stream).
    ~PreviewChannel();
    PreviewChannel(const PreviewChannel&) = delete;
    PreviewChannel& operator=(const PreviewChannel&) = delete;

    // Hands over one complete message; never blocks on the socket, never fails. Dropped when the
    // channel is closed.
    void offer(Message message);

    // A buffer whose storage a written message left behind, empty, for building the next one
    // without a new allocation; an empty vector without capacity when there is none.
    Message recycledMessage();

    // Ends the channel and returns once the descriptor is closed: a write blocked on a reader
    // that does not read returns at once, and nothing is written afterwards. Later calls do
    // nothing. Must not be called from the write queue.
    void close();

    // Closed by close() or by a failed write.
    bool isClosed() const;

private:
    explicit PreviewChannel(int fd);

    void drain();
    // True when every byte went out.
    bool writeAll(const Message& message) const;

    // Closed on the write queue by close(), or by the destructor.
    const int fd_;
    const std::unique_ptr<SerialQueue> writeQueue_;

    mutable Mutex lock_;
    std::optional<Message> pending_ WEXI_GUARDED_BY(lock_);
    Message spare_ WEXI_GUARDED_BY(lock_);
    bool writing_ WEXI_GUARDED_BY(lock_) = false;
    bool closed_ WEXI_GUARDED_BY(lock_) = false;
    bool closeRequested_ WEXI_GUARDED_BY(lock_) = false;
};

} // namespace wexi
