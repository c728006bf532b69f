/*
 * Accepts connections and turns their bytes into Message records that a test can wait for. One
 * thread does all the socket work: run() accepts, serve() splits the stream into messages, and
 * readExactly() waits for the bytes. The test's thread steers it through two atomic flags, each
 * set before a write to an eventfd that ends a blocking poll. Results go the other way under the
 * mutex, with a condition variable announcing each new message, connection and end.
 */
#pragma once

// The host's end of the camera-preview socket for tests and benchmarks: listens on a Unix-domain
// socket path, takes one connection at a time and reads preview messages (a 40-byte header, then
// the planes) on a thread of its own.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace wexi::testing_support {

class PreviewSocketListener {
public:
    struct Message {
        std::uint32_t magic = 0;
        std::uint16_t version = 0;
        std::uint16_t headerLength = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t yStride = 0;
        std::uint32_t uvStride = 0;
        std::uint64_t timestampMicros = 0;
        std::uint32_t sequence = 0;
        std::uint32_t payloadLength = 0;
        // Kept for the first few messages and the latest one only.
        std::vector<std::uint8_t> payload;
        // CLOCK_MONOTONIC microseconds when its last byte was read.
        std::uint64_t receivedAtMicros = 0;

        // Needs a message whose payload was kept and coordinates inside the picture; neither is
        // checked. The Y plane comes first in the payload, so row y starts at y * yStride.
        std::uint8_t luma(int x, int y) const {
            return payload[static_cast<std::size_t>(y) * yStride + static_cast<std::size_t>(x)];
        }
    };

    // Bounds the memory of a long run: pixels are held for at most these messages and the newest
    // one.
    static constexpr std::size_t keptPayloads = 4;

    // Listens at the path (which must not exist); `reading` false accepts but never reads until
    // resumeReading().
    explicit PreviewSocketListener(std::filesystem::path path, bool reading = true)
        : path_(std::move(path)), reading_(reading) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path_.string();
        // A path as long as sun_path is refused too, so that the zeroed address keeps a
        // terminating null after the copy.
        if (listener_ < 0 || text.size() >= sizeof address.sun_path) {
            throw std::runtime_error("cannot listen at " + text);
        }
        std::memcpy(address.sun_path, text.data(), text.size());
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0) {
            ::close(listener_);
            throw std::runtime_error("cannot listen at " + text);
        }
        // Created before the thread starts, since run() polls it from its first pass.
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }

    ~PreviewSocketListener() {
        // The flag goes first: the thread, once woken, must find it set, or it would drain the
        // wake-up and poll again with nothing left to end the join. The descriptors are closed
        // only after the join, while nobody polls them.
        stopping_ = true;
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
        ::close(listener_);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    PreviewSocketListener(const PreviewSocketListener&) = delete;
    PreviewSocketListener& operator=(const PreviewSocketListener&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void resumeReading() {
        // Set before the wake-up, so that the poll that follows asks for the connection's data
        // again.
        reading_ = true;
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // Every message so far (payloads only where kept) once at least `count` have come; fewer
    // when they do not come in time.
    std::vector<Message>
    waitForMessages(std::size_t count,
                    std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        // The result is a copy made under the lock, so the caller can look at it while more
        // messages arrive. On a timeout it holds what has come so far.
        changed_.wait_for(lock, patience, [&] { return messages_.size() >= count; });
        return messages_;
    }

    std::size_t messageCount() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

    // Connections taken so far, and how many of them the recorder has ended.
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // False when fewer than `count` connections have ended in time. An end counts whether the peer
    // closed, a read failed or serve() gave up on a message.
    bool waitForEnds(std::size_t count,
                     std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return ends_ >= count; });
    }

    static std::uint64_t monotonicMicros() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
               static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    }

private:
    // Builds the value byte by byte, whatever the host's byte order or the alignment of `bytes`:
    // 0x00 0x05 read as 16 bits gives 0x0500, 1280.
    template <class Value>
    static Value littleEndian(const std::uint8_t* bytes) {
        Value value = 0;
        for (std::size_t index = 0; index < sizeof(Value); ++index) {
            value |= static_cast<Value>(static_cast<Value>(bytes[index]) << (8 * index));
        }
        return value;
    }

    // False when the connection ended (or the listener stops) before `size` bytes came.
    bool readExactly(int fd, std::uint8_t* into, std::size_t size) {
        while (size > 0) {
            pollfd descriptors[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            // While paused, data is not asked for, so it stays in the socket and the sender
            // eventually meets a full buffer.
            if (!reading_) {
                descriptors[0].events = 0;
            }
            // An interrupted poll leaves both revents at 0, so the loop simply comes round again.
            if (::poll(descriptors, 2, -1) < 0 && errno != EINTR) {
                return false;
            }
            if (stopping_) {
                return false;
            }
            // Drained so that the next poll blocks again. The count is of no interest, as the
            // flags carry the meaning.
            if (descriptors[1].revents) {
                std::uint64_t drained = 0;
                (void)!::read(wake_, &drained, sizeof drained);
            }
            // A hang-up also leads to the read, which returns any bytes still buffered before it
            // reports the end with 0.
            if (!reading_ || !(descriptors[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            const ssize_t count = ::read(fd, into, size);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return false;
            }
            into += count;
            size -= static_cast<std::size_t>(count);
        }
        return true;
    }

    // Returns when the connection ends, the listener stops or a payload is too large; a message
    // cut short is dropped. The header fields are stored as they came, for the test to compare.
    void serve(int fd) {
        for (;;) {
            std::uint8_t header[40];
            if (!readExactly(fd, header, sizeof header)) {
                return;
            }
            Message message;
            message.magic = littleEndian<std::uint32_t>(header);
            message.version = littleEndian<std::uint16_t>(header + 4);
            message.headerLength = littleEndian<std::uint16_t>(header + 6);
            message.width = littleEndian<std::uint32_t>(header + 8);
            message.height = littleEndian<std::uint32_t>(header + 12);
            message.yStride = littleEndian<std::uint32_t>(header + 16);
            message.uvStride = littleEndian<std::uint32_t>(header + 20);
            message.timestampMicros = littleEndian<std::uint64_t>(header + 24);
            message.sequence = littleEndian<std::uint32_t>(header + 32);
            message.payloadLength = littleEndian<std::uint32_t>(header + 36);
            // Checked before the resize, as a garbled length could ask for almost 4 GiB. Exactly
            // 64 MiB still passes; a length of 0 gives an empty payload without waiting.
            if (message.payloadLength > (64u << 20)) {
                return;
            }
            message.payload.resize(message.payloadLength);
            if (!readExactly(fd, message.payload.data(), message.payload.size())) {
                return;
            }
            message.receivedAtMicros = monotonicMicros();
            std::lock_guard lock(mutex_);
            // The first four stay untouched. The fifth is added with its pixels and loses them
            // when the sixth arrives; its header fields remain.
            if (messages_.size() > keptPayloads) {
                // Only the newest one past the first few keeps its pixels.
                messages_.back().payload.clear();
                messages_.back().payload.shrink_to_fit();
            }
            messages_.push_back(std::move(message));
            changed_.notify_all();
        }
    }

    void run() {
        while (!stopping_) {
            pollfd descriptors[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(descriptors, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (stopping_) {
                return;
            }
            if (descriptors[1].revents) {
                std::uint64_t drained = 0;
                (void)!::read(wake_, &drained, sizeof drained);
            }
            if (!(descriptors[0].revents & POLLIN)) {
                continue;
            }
            // Further clients wait in the listen queue until serve() returns for this one.
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                ++connections_;
                changed_.notify_all();
            }
            serve(fd);
            ::close(fd);
            // Counted after the close, so a test that waitForEnds() releases finds the descriptor
            // already closed.
            std::lock_guard lock(mutex_);
            ++ends_;
            changed_.notify_all();
        }
    }

    const std::filesystem::path path_;
    std::atomic<bool> reading_;
    std::atomic<bool> stopping_{false};
    int listener_ = -1;
    int wake_ = -1;
    // Guards the messages and both counters; the flags are atomic because the thread reads them
    // without it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    std::size_t connections_ = 0;
    std::size_t ends_ = 0;
    std::thread thread_;
};

} // namespace wexi::testing_support
