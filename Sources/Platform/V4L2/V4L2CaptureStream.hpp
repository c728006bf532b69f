#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/Base/StopSignal.hpp"
#include "Platform/V4L2/V4L2CaptureDevice.hpp"
#include "Platform/V4L2/V4L2DeviceIO.hpp"
#include "Platform/V4L2/V4L2StreamError.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wexi {

// What to stream: a pixel format (V4L2's code) at a size, and a time per frame ({0, 0} leaves
// the driver's own).
struct V4L2StreamRequest {
    std::uint32_t fourcc = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    V4L2Fraction interval;
};

// What the driver agreed to stream.
struct V4L2StreamFormat {
    std::uint32_t fourcc = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Bytes a row of the first plane; 0 for compressed formats.
    std::uint32_t bytesPerLine = 0;
    // The largest a frame can be.
    std::uint32_t imageSize = 0;
    // How the driver scales the YCbCr codes of uncompressed frames.
    YCbCrRange range = YCbCrRange::video;
    // Time per frame; {0, 0} when the driver does not say.
    V4L2Fraction interval;
};

// One frame as the driver filled it, valid only while the handler runs.
struct V4L2CapturedBuffer {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // CLOCK_MONOTONIC: the driver's own stamp when it keeps that clock, else the dequeue time.
    std::uint64_t timestampNanoseconds = 0;
    std::uint32_t sequence = 0;
    // The driver says the frame may be damaged (V4L2_BUF_FLAG_ERROR).
    bool damaged = false;
};

// One V4L2 capture stream with memory-mapped buffers. Opening configures the node (format, frame
// interval, buffers) without streaming; start() turns the stream on and a thread of its own
// dequeues each filled buffer, hands it to the handler and queues it again. The stream ends on
// its own only when the device goes away or breaks, or when the buffer handler throws: the end
// handler hears of it once, and nothing more comes. Everything is given back to the driver when the
// stream is dropped.
class V4L2CaptureStream {
public:
    using BufferHandler = std::function<void(const V4L2CapturedBuffer& buffer)>;
    using EndHandler = std::function<void(const V4L2StreamError& reason)>;

    static constexpr std::uint32_t requestedBuffers = 4;

    // Throws V4L2StreamError.
    V4L2CaptureStream(V4L2DeviceIO& io, const std::filesystem::path& node,
                      const V4L2StreamRequest& request,
                      MonotonicClock clock = systemMonotonicClock());
    // Stops first.
    ~V4L2CaptureStream();
    V4L2CaptureStream(const V4L2CaptureStream&) = delete;
    V4L2CaptureStream& operator=(const V4L2CaptureStream&) = delete;

    const V4L2StreamFormat& format() const { return format_; }
    std::size_t bufferCount() const { return buffers_.size(); }

    // Once. The handlers run on the stream's thread. Throws V4L2StreamError.
    void start(BufferHandler onBuffer, EndHandler onEnd);
    // Once it returns no handler runs any more. Must not be called from a handler.
    void stop() noexcept;

private:
    void run();
    void loop();
    // Dequeues one buffer when one is there; false when the stream has ended.
    bool dequeue(bool pollError);
    void end(V4L2StreamError::Kind kind, const std::string& message) noexcept;
    // Whether the device went away, giving the kernel a moment to say so.
    bool deviceGone();

    std::unique_ptr<V4L2Node> node_;
    const MonotonicClock clock_;
    V4L2StreamFormat format_;
    std::vector<V4L2Mapping> buffers_;
    StopSignal stop_;
    BufferHandler onBuffer_;
    EndHandler onEnd_;
    bool streaming_ = false;
    int failedDequeues_ = 0;
    std::thread thread_;
};

} // namespace wexi
