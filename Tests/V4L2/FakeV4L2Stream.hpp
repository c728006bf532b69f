/*
 * Models a driver's buffer cycle. A format is set, buffers are requested with that format's size,
 * then queried, mapped and queued, and streaming is switched on. From then on a test's fill moves
 * the first queued buffer to the done list, and a dequeue hands it back to be queued again. Test
 * and capture code may run on different threads, so one mutex guards the lists, counts and flags.
 * The test's faults take effect at the next request and also raise the event counter, which wakes
 * a waiting poll.
 */
#pragma once

// The streaming side of a scripted V4L2 device: formats, frame intervals, memory-mapped buffers
// that a test fills as a camera would, and an unplug. The descriptor it polls is an event
// counter that is readable while a filled buffer waits (and stays readable once unplugged or
// broken).

#include "Platform/V4L2/V4L2DeviceIO.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace wexi::testing {

// The public settings have no lock for writers. Those that control() reads belong to the set-up,
// before another thread sends requests; timestampFlags is read by fill() alone, so the filling
// thread may change it between frames.
class FakeV4L2Stream {
public:
    struct Size {
        std::uint32_t fourcc = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };

    // What the driver streams; S_FMT answers the first one for a size it does not have.
    std::vector<Size> sizes;
    // Extra bytes a row of an uncompressed format, as some drivers align their rows.
    std::uint32_t rowPadding = 0;
    // Handed back by S_FMT as it stands, for tests of how the colour range is worked out.
    std::uint32_t quantization = V4L2_QUANTIZATION_DEFAULT;
    // When false, S_PARM fails with EINVAL and G_PARM leaves out V4L2_CAP_TIMEPERFRAME, so the
    // interval keeps its 1/30.
    bool timePerFrame = true;
    // An error code to answer a request with (VIDIOC_REQBUFS: EBUSY...).
    std::map<unsigned long, int> failures;
    // The timestamp flags of the frames it fills.
    std::uint32_t timestampFlags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;

    // Non-blocking matters: drain() may read a counter that is already zero, and a blocking read
    // would hang there with the mutex held.
    FakeV4L2Stream() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~FakeV4L2Stream() { ::close(event_); }
    FakeV4L2Stream(const FakeV4L2Stream&) = delete;
    FakeV4L2Stream& operator=(const FakeV4L2Stream&) = delete;

    int descriptor() const { return event_; }

    // Fills the first queued buffer as the camera's next frame; false when none is queued or
    // the stream is off.
    bool fill(const std::vector<std::uint8_t>& bytes, timeval timestamp = {},
              bool damaged = false) {
        std::lock_guard lock(mutex_);
        if (!streaming_ || queued_.empty() || gone_) {
            return false;
        }
        const std::uint32_t index = queued_.front();
        queued_.pop_front();
        auto& memory = memory_[index];
        // Bytes beyond the buffer are cut off. Shorter input leaves older bytes behind it, and
        // bytesused marks where the frame ends: 3 bytes in a 4096-byte buffer give bytesused 3.
        const std::size_t size = std::min(bytes.size(), memory.size());
        std::memcpy(memory.data(), bytes.data(), size);
        v4l2_buffer buffer{};
        buffer.index = index;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.bytesused = static_cast<std::uint32_t>(size);
        buffer.flags = timestampFlags | (damaged ? V4L2_BUF_FLAG_ERROR : 0);
        buffer.timestamp = timestamp;
        // Counts filled frames and runs on through STREAMOFF and new buffers; a refused fill uses
        // up no number.
        buffer.sequence = sequence_++;
        done_.push_back(buffer);
        signal();
        return true;
    }

    void unplug() {
        std::lock_guard lock(mutex_);
        gone_ = true;
        // Wakes a poll that would otherwise wait for a frame. Requests now fail before anything
        // can drain the counter, so the descriptor stays readable.
        signal();
    }

    // Breaks the stream: every later dequeue fails with that error, as after a driver fault.
    void breakWith(int error) {
        std::lock_guard lock(mutex_);
        // dequeue() looks at this before the done list, so frames already filled are withheld as
        // well.
        dequeueError_ = error;
        signal();
    }

    bool gone() const {
        std::lock_guard lock(mutex_);
        return gone_;
    }
    bool streaming() const {
        std::lock_guard lock(mutex_);
        return streaming_;
    }
    // Counts the buffers waiting to be filled, not those filled and waiting to be dequeued.
    std::size_t queuedBuffers() const {
        std::lock_guard lock(mutex_);
        return queued_.size();
    }
    int liveMappings() const {
        std::lock_guard lock(mutex_);
        return mappings_;
    }
    int openNodes() const {
        std::lock_guard lock(mutex_);
        return openNodes_;
    }
    // All zero until an S_FMT has succeeded.
    v4l2_pix_format format() const {
        std::lock_guard lock(mutex_);
        return format_;
    }
    v4l2_fract interval() const {
        std::lock_guard lock(mutex_);
        return interval_;
    }

    void nodeOpened() {
        std::lock_guard lock(mutex_);
        ++openNodes_;
    }
    // Closing the node gives its buffers back, as the kernel does.
    void nodeClosed() {
        std::lock_guard lock(mutex_);
        --openNodes_;
        // Other open nodes keep the buffers alive. Mappings have to be gone before the last close,
        // as release() frees the memory they point into.
        if (openNodes_ == 0) {
            release();
        }
    }

    int control(unsigned long request, void* argument) {
        // Held for the whole request. The private helpers rely on it and must not lock again, as
        // the mutex is not recursive.
        std::lock_guard lock(mutex_);
        if (gone_) {
            return ENODEV;
        }
        // A scripted failure comes before the request has any effect and repeats until the test
        // removes it.
        if (const auto failure = failures.find(request); failure != failures.end()) {
            return failure->second;
        }
        switch (request) {
        case VIDIOC_S_FMT:
            return setFormat(*static_cast<v4l2_format*>(argument));
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM:
            return parameters(request, *static_cast<v4l2_streamparm*>(argument));
        case VIDIOC_REQBUFS:
            return requestBuffers(*static_cast<v4l2_requestbuffers*>(argument));
        case VIDIOC_QUERYBUF:
            return queryBuffer(*static_cast<v4l2_buffer*>(argument));
        case VIDIOC_QBUF:
            return queue(*static_cast<v4l2_buffer*>(argument));
        case VIDIOC_DQBUF:
            return dequeue(*static_cast<v4l2_buffer*>(argument));
        case VIDIOC_STREAMON:
            if (memory_.empty()) {
                return EINVAL;
            }
            streaming_ = true;
            return 0;
        case VIDIOC_STREAMOFF:
            streaming_ = false;
            // Every buffer goes back to the application.
            queued_.clear();
            done_.clear();
            // Without this the descriptor would stay readable with no frame left to dequeue.
            drain();
            return 0;
        default:
            return ENOTTY;
        }
    }

    // Takes the offset that queryBuffer() gave out: 8192 is buffer 2, while 8193 is refused. The
    // length must match the buffer exactly.
    V4L2Mapping map(std::size_t length, std::uint32_t offset) {
        std::lock_guard lock(mutex_);
        const std::uint32_t index = offset / pageSize;
        if (offset % pageSize != 0 || index >= memory_.size() || length != memory_[index].size()) {
            errno = EINVAL;
            return {};
        }
        ++mappings_;
        // Unmapping locks the mutex and uses this object, so the stream must outlive its mappings,
        // and none may be dropped while the mutex is held.
        return V4L2Mapping(memory_[index].data(), length, [this](std::uint8_t*, std::size_t) {
            std::lock_guard unmapping(mutex_);
            --mappings_;
        });
    }

private:
    // Offsets are tokens, not positions in one block of memory: buffers may be far larger than
    // 4096 bytes and their offsets are still 4096 apart.
    static constexpr std::uint32_t pageSize = 4096;

    static std::uint32_t imageSize(std::uint32_t fourcc, std::uint32_t stride, std::uint32_t width,
                                   std::uint32_t height) {
        switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
            return stride * height;
        case V4L2_PIX_FMT_NV12:
            // Full rows of brightness, then half as many of colour, rounded up: a stride of 64 and
            // a height of 33 give 64 * (33 + 17) = 3200 bytes.
            return stride * (height + (height + 1) / 2);
        default:
            // The stride is 0 for these formats, so the size comes from the pixels: 1280 x 720
            // gives 1843200 bytes.
            return width * height * 2;
        }
    }

    int setFormat(v4l2_format& format) {
        if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            return EINVAL;
        }
        // Existing buffers were sized for the old format and have to be released first.
        if (!memory_.empty()) {
            return EBUSY;
        }
        auto& pix = format.fmt.pix;
        // Starts from the fallback, which an exact match replaces. The request succeeds either
        // way, so a caller has to compare the answer with what it asked for.
        const Size* chosen = sizes.empty() ? nullptr : &sizes.front();
        for (const auto& size : sizes) {
            if (size.fourcc == pix.pixelformat && size.width == pix.width &&
                size.height == pix.height) {
                chosen = &size;
            }
        }
        if (!chosen) {
            return EINVAL;
        }
        pix.pixelformat = chosen->fourcc;
        pix.width = chosen->width;
        pix.height = chosen->height;
        pix.field = V4L2_FIELD_NONE;
        pix.bytesperline = chosen->fourcc == V4L2_PIX_FMT_YUYV   ? chosen->width * 2 + rowPadding
                           : chosen->fourcc == V4L2_PIX_FMT_NV12 ? chosen->width + rowPadding
                                                                 : 0;
        pix.sizeimage = imageSize(chosen->fourcc, pix.bytesperline, pix.width, pix.height);
        pix.colorspace = V4L2_COLORSPACE_SRGB;
        pix.quantization = quantization;
        format_ = pix;
        return 0;
    }

    int parameters(unsigned long request, v4l2_streamparm& parameters) {
        if (parameters.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            return EINVAL;
        }
        if (request == VIDIOC_S_PARM) {
            if (!timePerFrame) {
                return EINVAL;
            }
            // Must be read before the reset below, which clears the caller's interval along with
            // the rest.
            interval_ = parameters.parm.capture.timeperframe;
        }
        parameters.parm.capture = {};
        parameters.parm.capture.capability = timePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
        parameters.parm.capture.timeperframe = interval_;
        return 0;
    }

    int requestBuffers(v4l2_requestbuffers& buffers) {
        // Streaming or mapped buffers block a new request, because release() would free memory
        // still in use.
        if (buffers.memory != V4L2_MEMORY_MMAP || streaming_ || mappings_ > 0) {
            return buffers.memory != V4L2_MEMORY_MMAP ? EINVAL : EBUSY;
        }
        release();
        // A count of 0 just frees the old buffers. Sizes come from the current format, so S_FMT
        // has to come first.
        for (std::uint32_t index = 0; index < buffers.count; ++index) {
            memory_.emplace_back(format_.sizeimage);
        }
        return 0;
    }

    int queryBuffer(v4l2_buffer& buffer) {
        if (buffer.index >= memory_.size()) {
            return EINVAL;
        }
        buffer.length = static_cast<std::uint32_t>(memory_[buffer.index].size());
        buffer.m.offset = buffer.index * pageSize;
        return 0;
    }

    int queue(v4l2_buffer& buffer) {
        if (buffer.index >= memory_.size()) {
            return EINVAL;
        }
        queued_.push_back(buffer.index);
        return 0;
    }

    int dequeue(v4l2_buffer& buffer) {
        // The order decides the answer: a fault hides everything else, a stopped stream is EINVAL,
        // and EAGAIN means running with no frame yet.
        if (dequeueError_ != 0) {
            return dequeueError_;
        }
        if (!streaming_) {
            return EINVAL;
        }
        if (done_.empty()) {
            return EAGAIN;
        }
        buffer = done_.front();
        done_.pop_front();
        // Reading the counter clears it whole, so it waits for the last frame. After two fills it
        // stands at 2: the first dequeue leaves it readable, the second empties it.
        if (done_.empty()) {
            drain();
        }
        return 0;
    }

    void signal() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(event_, &one, sizeof one);
    }

    void drain() {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto taken = ::read(event_, &count, sizeof count);
    }

    // Runs with the mutex held. The format, interval and sequence number survive.
    void release() {
        memory_.clear();
        queued_.clear();
        done_.clear();
        streaming_ = false;
    }

    mutable std::mutex mutex_;
    const int event_;
    v4l2_pix_format format_{};
    v4l2_fract interval_{1, 30};
    // One inner vector a buffer, found by index. Mappings point into them.
    std::vector<std::vector<std::uint8_t>> memory_;
    std::deque<std::uint32_t> queued_;
    std::deque<v4l2_buffer> done_;
    std::uint32_t sequence_ = 0;
    bool streaming_ = false;
    bool gone_ = false;
    int dequeueError_ = 0;
    int mappings_ = 0;
    int openNodes_ = 0;
};

} // namespace wexi::testing
