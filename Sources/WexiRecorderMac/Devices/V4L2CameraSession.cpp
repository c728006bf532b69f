/*
 * Runs one camera as a replaceable pair of capture stream and frame converter. open() builds the
 * pair, run() starts frames flowing from the driver's buffers through the converter to the frame
 * handler, and close() stops it and collects its drop counts. The public calls hold one mutex for
 * their whole length, while the stream's callbacks work on copies of the handlers and never take
 * it. Errors from the V4L2 layer are translated into the camera layer's kinds on the way out.
 */
#include "WexiRecorderMac/Devices/V4L2CameraSession.hpp"

#include "Platform/Base/Log.hpp"

#include <climits>

namespace wexi {

namespace {

using BackendKind = CameraBackendError::Kind;
using StreamKind = V4L2StreamError::Kind;

// Without a default label the compiler can point out a kind added later; anything not matched ends
// up as streamFailed.
BackendKind backendKind(StreamKind kind) {
    switch (kind) {
    case StreamKind::deviceNotFound:
        return BackendKind::deviceNotFound;
    case StreamKind::permissionDenied:
        return BackendKind::permissionDenied;
    case StreamKind::busy:
        return BackendKind::busy;
    case StreamKind::invalidFormat:
        return BackendKind::invalidFormat;
    case StreamKind::deviceLost:
        return BackendKind::deviceLost;
    case StreamKind::streamFailed:
        break;
    }
    return BackendKind::streamFailed;
}

// A running session switching formats fails only as a format it cannot take, a busy camera or
// a broken stream.
BackendKind switchKind(BackendKind kind) {
    return kind == BackendKind::invalidFormat || kind == BackendKind::busy
               ? kind
               : BackendKind::streamFailed;
}

// A 1/30 interval becomes a time of value 1 at timescale 30, with no rounding. A zero on either
// side means the duration is unknown, hence the invalid time.
MediaTime durationOf(const V4L2Fraction& interval) {
    if (interval.numerator == 0 || interval.denominator == 0) {
        return MediaTime::invalid();
    }
    // The timescale is a signed 32-bit number, so a larger denominator would not fit and goes
    // through floating-point seconds instead.
    if (interval.denominator <= static_cast<std::uint32_t>(INT32_MAX)) {
        return MediaTime::make(interval.numerator, static_cast<std::int32_t>(interval.denominator));
    }
    return MediaTime::seconds(static_cast<double>(interval.numerator) / interval.denominator);
}

} // namespace

V4L2CameraSession::V4L2CameraSession(std::shared_ptr<V4L2DeviceIO> io, std::filesystem::path node,
                                     std::vector<V4L2CameraBackend::StreamableFormat> formats,
                                     std::int64_t formatIndex, double frameRate)
    : io_(std::move(io)), node_(std::move(node)), formats_(std::move(formats)),
      formatIndex_(formatIndex), frameRate_(frameRate) {
    // A failure here leaves the constructor, so no session exists without having been set up once.
    stream_ = open(formatIndex, frameRate);
}

V4L2CameraSession::~V4L2CameraSession() {
    MutexLock lock(mutex_);
    close(std::move(stream_));
}

// Sets up the camera without starting it or touching the session's state, so applyFormat() can use
// it for the new format and for the way back.
std::unique_ptr<V4L2CameraSession::Stream> V4L2CameraSession::open(std::int64_t formatIndex,
                                                                   double frameRate) const {
    if (formatIndex < 0 || static_cast<std::size_t>(formatIndex) >= formats_.size()) {
        throw CameraBackendError(BackendKind::invalidFormat,
                                 "The camera has no format " + std::to_string(formatIndex) + ".");
    }
    const auto& format = formats_[static_cast<std::size_t>(formatIndex)];
    const V4L2StreamRequest request{format.fourcc, format.width, format.height,
                                    V4L2CameraBackend::frameInterval(frameRate, format.intervals)};
    auto stream = std::make_unique<Stream>();
    try {
        stream->capture = std::make_unique<V4L2CaptureStream>(*io_, node_, request);
    } catch (const V4L2StreamError& error) {
        throw CameraBackendError(backendKind(error.kind()), error.what());
    }
    try {
        // Built from the format the capture stream reports, not from the request, since a driver
        // may settle on something else. The frame duration below follows the same rule.
        stream->converter = std::make_unique<V4L2FrameConverter>(stream->capture->format());
    } catch (const std::exception& error) {
        throw CameraBackendError(BackendKind::streamFailed, error.what());
    }
    stream->frameDuration = durationOf(stream->capture->format().interval);
    return stream;
}

// The handlers are copied because the members are guarded by the mutex, which the callbacks do not
// hold.
void V4L2CameraSession::run(Stream& stream) {
    const FrameHandler onFrame = onFrame_;
    const ErrorHandler onError = onError_;
    // The reference stays good when the owning pointer is later moved into stream_: the Stream
    // itself does not move. It must live until capture has stopped, which close() sees to.
    auto onBuffer = [&stream, onFrame](const V4L2CapturedBuffer& buffer) {
        if (buffer.damaged) {
            ++stream.unusable;
            return;
        }
        std::shared_ptr<PixelBuffer> picture;
        try {
            picture = stream.converter->convert(buffer.data, buffer.size);
        } catch (const std::exception&) {
            // One frame the converter could not take (out of memory, a JPEG sampling swscale
            // refuses) costs that frame only.
            ++stream.unusable;
            return;
        }
        // A missing picture is not added to unusable; the converter keeps a drop count of its own,
        // and close() adds the two.
        if (!picture || !onFrame) {
            return;
        }
        VideoFrame frame;
        frame.pixels = std::move(picture);
        frame.presentationTime =
            MediaTime::nanoseconds(static_cast<std::int64_t>(buffer.timestampNanoseconds));
        frame.duration = stream.frameDuration;
        onFrame(frame);
    };
    auto onEnd = [onError](const V4L2StreamError& reason) {
        if (onError) {
            onError(CameraBackendError(backendKind(reason.kind()), reason.what()));
        }
    };
    try {
        stream.capture->start(std::move(onBuffer), std::move(onEnd));
    } catch (const V4L2StreamError& error) {
        throw CameraBackendError(backendKind(error.kind()), error.what());
    }
}

void V4L2CameraSession::close(std::unique_ptr<Stream> stream) noexcept {
    if (!stream) {
        return;
    }
    // Stopped before the counts are read, so that they are final, and before the converter is
    // destroyed with the rest of the stream.
    stream->capture->stop();
    const std::uint64_t dropped = stream->converter->droppedFrames() + stream->unusable;
    if (dropped > 0) {
        dropped_ += dropped;
        logLine(LogPrefix::recorder, "camera " + node_.string() + ": " + std::to_string(dropped) +
                                         " frames dropped (damaged, cut short or undecodable)");
    }
}

void V4L2CameraSession::start(FrameHandler onFrame, ErrorHandler onError) {
    MutexLock lock(mutex_);
    if (started_ || stopped_) {
        throw CameraBackendError(BackendKind::streamFailed, "The session has already started.");
    }
    // The stream is null here when an earlier applyFormat() could set up neither the new format
    // nor the old one.
    if (!stream_) {
        throw CameraBackendError(BackendKind::streamFailed, "The camera could not be set up.");
    }
    onFrame_ = std::move(onFrame);
    onError_ = std::move(onError);
    run(*stream_);
    // Set only after the stream runs, so a start that threw can be tried again.
    started_ = true;
}

void V4L2CameraSession::applyFormat(std::int64_t formatIndex, double frameRate) {
    MutexLock lock(mutex_);
    if (stopped_) {
        throw CameraBackendError(BackendKind::streamFailed, "The session has stopped.");
    }
    // Checked before the running stream is closed, so a bad index leaves the picture undisturbed.
    if (formatIndex < 0 || static_cast<std::size_t>(formatIndex) >= formats_.size()) {
        throw CameraBackendError(BackendKind::invalidFormat,
                                 "The camera has no format " + std::to_string(formatIndex) + ".");
    }
    // The driver takes a new format only once the old one's buffers are given back.
    close(std::move(stream_));
    try {
        auto next = open(formatIndex, frameRate);
        // A session not yet started is only set up in the new format; start() runs it later.
        if (started_) {
            run(*next);
        }
        // The stream and its format change together, once nothing more can fail. Until then
        // formatIndex_ and frameRate_ still describe the old format, which the handler below
        // relies on.
        stream_ = std::move(next);
        formatIndex_ = formatIndex;
        frameRate_ = frameRate;
    } catch (const CameraBackendError& error) {
        // The failed new stream was already destroyed on leaving the try block, so it no longer
        // holds the camera when the old format is opened again.
        try {
            auto previous = open(formatIndex_, frameRate_);
            if (started_) {
                run(*previous);
            }
            stream_ = std::move(previous);
        } catch (const CameraBackendError& again) {
            // The session is left without a stream but not stopped, so a later applyFormat() may
            // still bring it back.
            logLine(LogPrefix::recorder,
                    "camera " + node_.string() + " cannot go back to its format: " + again.what());
        }
        // Thrown even when the old format is running again: the caller learns that the switch did
        // not happen. A lost device, for one, is reported as streamFailed.
        throw CameraBackendError(switchKind(error.kind()), error.what());
    }
}

void V4L2CameraSession::stop() noexcept {
    MutexLock lock(mutex_);
    // Before start() this does nothing and the session can still be started; after a first stop it
    // does nothing again.
    if (!started_ || stopped_) {
        return;
    }
    stopped_ = true;
    close(std::move(stream_));
}

} // namespace wexi
