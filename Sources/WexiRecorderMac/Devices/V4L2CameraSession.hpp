#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"
#include "Platform/V4L2/V4L2CaptureStream.hpp"
#include "Platform/V4L2/V4L2DeviceIO.hpp"
#include "Platform/V4L2/V4L2FrameConverter.hpp"
#include "RecorderMacCore/Camera/CameraBackend.hpp"
#include "WexiRecorderMac/Devices/V4L2CameraBackend.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

namespace wexi {

// One V4L2 camera opened in one of its formats: its frames reach the handler as NV12 pictures
// on the stream's thread. A format switch gives the camera's buffers back and sets it up again;
// when the new format cannot be set up the old one is set up again, so the session goes on as
// it was. Frames that cannot become whole pictures are dropped, counted and logged when the
// stream ends.
class V4L2CameraSession final : public CameraCaptureSession {
public:
    // Sets the camera up without streaming. Throws CameraBackendError.
    V4L2CameraSession(std::shared_ptr<V4L2DeviceIO> io, std::filesystem::path node,
                      std::vector<V4L2CameraBackend::StreamableFormat> formats,
                      std::int64_t formatIndex, double frameRate);
    ~V4L2CameraSession() override;

    void start(FrameHandler onFrame, ErrorHandler onError) override;
    void applyFormat(std::int64_t formatIndex, double frameRate) override;
    void stop() noexcept override;

    // Frames dropped so far by streams of this session that have ended.
    std::uint64_t droppedFrames() const { return dropped_; }

private:
    // The camera set up in one format: the converter outlives the stream that feeds it.
    struct Stream {
        std::unique_ptr<V4L2FrameConverter> converter;
        std::unique_ptr<V4L2CaptureStream> capture;
        MediaTime frameDuration;
        // Frames the driver marked damaged, or the converter failed on.
        std::atomic<std::uint64_t> unusable{0};
    };

    std::unique_ptr<Stream> open(std::int64_t formatIndex, double frameRate) const;
    void run(Stream& stream) WEXI_REQUIRES(mutex_);
    void close(std::unique_ptr<Stream> stream) noexcept;

    const std::shared_ptr<V4L2DeviceIO> io_;
    const std::filesystem::path node_;
    const std::vector<V4L2CameraBackend::StreamableFormat> formats_;

    Mutex mutex_;
    std::unique_ptr<Stream> stream_ WEXI_GUARDED_BY(mutex_);
    std::int64_t formatIndex_ WEXI_GUARDED_BY(mutex_);
    double frameRate_ WEXI_GUARDED_BY(mutex_);
    bool started_ WEXI_GUARDED_BY(mutex_) = false;
    bool stopped_ WEXI_GUARDED_BY(mutex_) = false;
    FrameHandler onFrame_ WEXI_GUARDED_BY(mutex_);
    ErrorHandler onError_ WEXI_GUARDED_BY(mutex_);
    std::atomic<std::uint64_t> dropped_{0};
};

} // namespace wexi
