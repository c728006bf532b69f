/*
 * Streams frames from a capture node through memory-mapped buffers. The constructor does the setup
 * in the order the driver needs: open, check the capabilities, set the format, ask for the rate,
 * then map and queue the buffers. start() turns streaming on and launches a thread that polls the
 * device together with the stop signal, lends each filled buffer to the handler and queues it
 * again. A failure on that thread goes to the end handler and finishes the loop, while a stop
 * signal seen by the loop's poll finishes it without a report.
 */
#include "Platform/V4L2/V4L2CaptureStream.hpp"

#include <cassert>
#include <cerrno>
#include <cstring>

#include <linux/videodev2.h>
#include <poll.h>

namespace wexi {

namespace {

using Kind = V4L2StreamError::Kind;

// A buffer the driver fails to hand back now and then is let go; one that fails every time ends
// the stream instead of spinning on it.
constexpr int maximumFailedDequeues = 8;

std::string describe(const char* step, int error) {
    return std::string(step) + ": " + std::strerror(error);
}

// The kind of a failed ioctl while the stream is set up.
Kind setupKind(int error) {
    switch (error) {
    case EBUSY:
        return Kind::busy;
    case ENODEV:
    case ENXIO:
        return Kind::deviceNotFound;
    default:
        return Kind::streamFailed;
    }
}

// The node returns the error number itself, 0 for success, so errno plays no part here.
void check(V4L2Node& node, unsigned long request, void* argument, const char* step) {
    if (const int error = node.control(request, argument); error != 0) {
        throw V4L2StreamError(setupKind(error), describe(step, error));
    }
}

YCbCrRange rangeOf(const v4l2_pix_format& pix) {
    switch (pix.quantization) {
    case V4L2_QUANTIZATION_FULL_RANGE:
        return YCbCrRange::full;
    case V4L2_QUANTIZATION_LIM_RANGE:
        return YCbCrRange::video;
    default:
        // The driver's default: full range only for the JPEG colour space.
        return pix.colorspace == V4L2_COLORSPACE_JPEG ? YCbCrRange::full : YCbCrRange::video;
    }
}

// Joins both parts into one count: 2 s and 500 µs give 2,000,500,000. A negative part gives 0,
// which dequeue() treats as no stamp.
std::uint64_t nanoseconds(const timeval& time) {
    if (time.tv_sec < 0 || time.tv_usec < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(time.tv_usec) * 1'000u;
}

} // namespace

V4L2CaptureStream::V4L2CaptureStream(V4L2DeviceIO& io, const std::filesystem::path& node,
                                     const V4L2StreamRequest& request, MonotonicClock clock)
    : clock_(std::move(clock)) {
    // Cleared first so that an open that fails without setting errno is not blamed on an older
    // error; 0 then ends up as streamFailed.
    errno = 0;
    node_ = io.open(node);
    if (!node_) {
        const int error = errno;
        const std::string message = describe(("open " + node.string()).c_str(), error);
        switch (error) {
        case EACCES:
        case EPERM:
            throw V4L2StreamError(Kind::permissionDenied, message);
        case EBUSY:
            throw V4L2StreamError(Kind::busy, message);
        case ENOENT:
        case ENODEV:
        case ENXIO:
            throw V4L2StreamError(Kind::deviceNotFound, message);
        default:
            throw V4L2StreamError(Kind::streamFailed, message);
        }
    }

    v4l2_capability capability{};
    check(*node_, VIDIOC_QUERYCAP, &capability, "VIDIOC_QUERYCAP");
    // A device may have several nodes. device_caps describes the opened one, capabilities the
    // device as a whole, so the narrower set is used where the driver fills it in.
    const std::uint32_t capabilities = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                                           ? capability.device_caps
                                           : capability.capabilities;
    if ((capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0 || (capabilities & V4L2_CAP_STREAMING) == 0 ||
        node_->pollDescriptor() < 0) {
        throw V4L2StreamError(Kind::deviceNotFound, node.string() + " does not stream video");
    }

    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = request.width;
    format.fmt.pix.height = request.height;
    format.fmt.pix.pixelformat = request.fourcc;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    // EINVAL speaks about the format only for this request, so it is sorted out here and not in
    // setupKind().
    if (const int error = node_->control(VIDIOC_S_FMT, &format); error != 0) {
        throw V4L2StreamError(error == EINVAL ? Kind::invalidFormat : setupKind(error),
                              describe("VIDIOC_S_FMT", error));
    }
    // Drivers answer a format they do not have with the nearest one they do.
    const auto& pix = format.fmt.pix;
    // The match must be exact: a request for 1280x720 answered with 1280x960 throws. The line
    // length and image size are taken from the driver's answer, since it may pad them.
    if (pix.pixelformat != request.fourcc || pix.width != request.width ||
        pix.height != request.height) {
        throw V4L2StreamError(Kind::invalidFormat,
                              "the driver streams " + std::to_string(pix.width) + "x" +
                                  std::to_string(pix.height) + " in place of " +
                                  std::to_string(request.width) + "x" +
                                  std::to_string(request.height));
    }
    format_.fourcc = pix.pixelformat;
    format_.width = pix.width;
    format_.height = pix.height;
    format_.bytesPerLine = pix.bytesperline;
    format_.imageSize = pix.sizeimage;
    format_.range = rangeOf(pix);

    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The rate is optional: when this request fails, the setup goes on and format_.interval keeps
    // its initial value.
    if (node_->control(VIDIOC_G_PARM, &parameters) == 0) {
        // The interval is time per frame, so 1/30 asks for 30 frames a second. A zero in either
        // part leaves the driver's rate alone.
        if ((parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0 &&
            request.interval.numerator != 0 && request.interval.denominator != 0) {
            parameters.parm.capture.timeperframe = {request.interval.numerator,
                                                    request.interval.denominator};
            if (const int error = node_->control(VIDIOC_S_PARM, &parameters); error == EBUSY) {
                throw V4L2StreamError(Kind::busy, describe("VIDIOC_S_PARM", error));
            }
            // A driver that refuses the rate streams at its own, which the frames' own stamps
            // show: reading it back says which.
            node_->control(VIDIOC_G_PARM, &parameters);
        }
        format_.interval = {parameters.parm.capture.timeperframe.numerator,
                            parameters.parm.capture.timeperframe.denominator};
    }

    v4l2_requestbuffers buffers{};
    buffers.count = requestedBuffers;
    buffers.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffers.memory = V4L2_MEMORY_MMAP;
    check(*node_, VIDIOC_REQBUFS, &buffers, "VIDIOC_REQBUFS");
    // The driver may grant another number than was asked for, so the loop below follows the count
    // it wrote back.
    if (buffers.count == 0) {
        throw V4L2StreamError(Kind::streamFailed, "the driver gave no buffers");
    }
    for (std::uint32_t index = 0; index < buffers.count; ++index) {
        v4l2_buffer buffer{};
        buffer.index = index;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        check(*node_, VIDIOC_QUERYBUF, &buffer, "VIDIOC_QUERYBUF");
        V4L2Mapping mapping = node_->map(buffer.length, buffer.m.offset);
        if (!mapping) {
            throw V4L2StreamError(Kind::streamFailed, describe("mmap", errno));
        }
        // Mappings are added in index order, which lets dequeue() find the memory of a buffer by
        // its index alone. Each buffer is queued here, before streaming starts, so that the driver
        // has somewhere to put the first frames.
        buffers_.push_back(std::move(mapping));
        check(*node_, VIDIOC_QBUF, &buffer, "VIDIOC_QBUF");
    }
}

V4L2CaptureStream::~V4L2CaptureStream() {
    // The thread must be gone before the mappings are, since a handler may still be reading one.
    stop();
    // The mappings go before the node, which closes last and gives the buffers back.
    buffers_.clear();
}

void V4L2CaptureStream::start(BufferHandler onBuffer, EndHandler onEnd) {
    if (streaming_ || thread_.joinable()) {
        throw V4L2StreamError(Kind::streamFailed, "the stream has already started");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    check(*node_, VIDIOC_STREAMON, &type, "VIDIOC_STREAMON");
    // Set before the thread is made: if that throws, stop() still turns streaming off.
    streaming_ = true;
    // The handlers are stored before the thread exists, so it can read them without a lock.
    onBuffer_ = std::move(onBuffer);
    onEnd_ = std::move(onEnd);
    thread_ = std::thread([this] { run(); });
}

void V4L2CaptureStream::stop() noexcept {
    // Raised before the join, because the thread may be waiting in a poll that has no time limit.
    stop_.raise();
    if (thread_.joinable()) {
        assert(thread_.get_id() != std::this_thread::get_id() &&
               "a capture stream must not be stopped from its own handler");
        thread_.join();
    }
    // Streaming is turned off only after the join, so it cannot cut into a dequeue or a running
    // handler. Clearing the flag makes a second stop() skip this step.
    if (streaming_) {
        streaming_ = false;
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        node_->control(VIDIOC_STREAMOFF, &type);
    }
}

void V4L2CaptureStream::run() {
    // Nothing may leave the thread: a handler's failure ends the stream, not the process.
    try {
        loop();
    } catch (const std::exception& error) {
        end(Kind::streamFailed, std::string("the frame handler failed: ") + error.what());
    } catch (...) {
        end(Kind::streamFailed, "the frame handler failed");
    }
}

void V4L2CaptureStream::loop() {
    for (;;) {
        pollfd descriptors[2] = {{node_->pollDescriptor(), POLLIN, 0},
                                 {stop_.descriptor(), POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            end(Kind::streamFailed, describe("poll", errno));
            return;
        }
        // Looked at before the device, so a stop wins over a frame that is ready at the same
        // moment.
        if (descriptors[1].revents != 0) {
            return;
        }
        const short events = descriptors[0].revents;
        if ((events & POLLNVAL) != 0) {
            end(Kind::streamFailed, "the device node was closed");
            return;
        }
        // An error or hang-up goes to dequeue() as well, because its ioctl gives the error number
        // that poll does not.
        if ((events & (POLLIN | POLLERR | POLLHUP)) != 0 &&
            !dequeue((events & (POLLERR | POLLHUP)) != 0)) {
            return;
        }
    }
}

// Returns whether the loop should go on; before it returns false it has already reported the end.
bool V4L2CaptureStream::dequeue(bool pollError) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    const int error = node_->control(VIDIOC_DQBUF, &buffer);
    // Nothing was ready after all, so the loop polls again. With an error flagged by poll the same
    // answer ends the stream, since the next poll would return at once and the thread would spin.
    if (error == EAGAIN && !pollError) {
        return true;
    }
    // With a limit of 8, seven such failures without a success between them are let go and the
    // eighth ends the stream.
    if (error == EIO && !pollError && ++failedDequeues_ < maximumFailedDequeues) {
        // A frame the driver lost (a dropped packet, a moment without signal).
        return true;
    }
    if (error != 0) {
        // The report names ENODEV even when the ioctl failed with something else, because
        // deviceGone() has by then found the node missing.
        if (error == ENODEV || deviceGone()) {
            end(Kind::deviceLost, describe("VIDIOC_DQBUF", ENODEV));
        } else {
            end(Kind::streamFailed, pollError && error == EAGAIN
                                        ? "the device reports an error without a buffer"
                                        : describe("VIDIOC_DQBUF", error));
        }
        return false;
    }
    failedDequeues_ = 0;
    // Read before the handler runs, so that the handler's own time does not slip into a
    // replacement stamp.
    const std::uint64_t dequeuedAt = clock_();
    // A buffer with an index outside the mappings is not handed on, but it is still queued again
    // below.
    if (buffer.index < buffers_.size()) {
        const V4L2Mapping& memory = buffers_[buffer.index];
        V4L2CapturedBuffer captured;
        captured.data = memory.data();
        // Capped at the mapping's length, so the handler is not told of bytes beyond the mapped
        // memory.
        captured.size = std::min<std::size_t>(buffer.bytesused, memory.length());
        captured.sequence = buffer.sequence;
        captured.damaged = (buffer.flags & V4L2_BUF_FLAG_ERROR) != 0;
        // A stamp of another clock, none at all, or one from the future is replaced by the
        // moment the frame was taken from the driver.
        const std::uint64_t stamp = nanoseconds(buffer.timestamp);
        const bool monotonic =
            (buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        // With dequeuedAt at 5,000, a monotonic stamp of 4,900 is kept, while 5,100 or 0 becomes
        // 5,000.
        captured.timestampNanoseconds =
            monotonic && stamp != 0 && stamp <= dequeuedAt ? stamp : dequeuedAt;
        // The handler sees the driver's memory, not a copy. The bytes hold only until it returns,
        // since the buffer is then queued and the driver may fill it again.
        if (onBuffer_) {
            onBuffer_(captured);
        }
    }
    if (const int requeue = node_->control(VIDIOC_QBUF, &buffer); requeue != 0) {
        if (requeue == ENODEV || deviceGone()) {
            end(Kind::deviceLost, describe("VIDIOC_QBUF", ENODEV));
        } else {
            end(Kind::streamFailed, describe("VIDIOC_QBUF", requeue));
        }
        return false;
    }
    return true;
}

bool V4L2CaptureStream::deviceGone() {
    // An unplugged camera first fails its queue and only a moment later its node; asking a few
    // times tells a lost camera from a broken stream.
    for (int attempt = 0; attempt < 5; ++attempt) {
        v4l2_capability capability{};
        if (node_->control(VIDIOC_QUERYCAP, &capability) == ENODEV) {
            return true;
        }
        pollfd stop{stop_.descriptor(), POLLIN, 0};
        // The pause between attempts also listens for the stop signal. Five waits of 20 ms come to
        // about 100 ms, and a stop cuts them short with the answer false.
        if (::poll(&stop, 1, 20) > 0) {
            return false;
        }
    }
    return false;
}

// Runs on the capture thread, so the end handler must not call stop() either: that would join the
// thread it is running on.
void V4L2CaptureStream::end(Kind kind, const std::string& message) noexcept {
    if (onEnd_) {
        try {
            onEnd_(V4L2StreamError(kind, message));
        } catch (...) {
            // The stream has ended either way.
        }
    }
}

} // namespace wexi
