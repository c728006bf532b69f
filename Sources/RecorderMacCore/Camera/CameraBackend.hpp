#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "RecorderMacCore/Camera/CameraBackendError.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

// Frames a second that a format can be streamed at, both ends included.
struct CameraFrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
    friend bool operator==(const CameraFrameRateRange&, const CameraFrameRateRange&) = default;
};

// One capture format as the camera offers it.
struct CameraBackendFormat {
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Four-character code, first character in the most significant byte
    // (CameraFormatIdentity's codes: '420v', 'yuvs', 'dmb1', ...).
    std::uint32_t subtype = 0;
    // May be empty when the camera does not say.
    std::vector<CameraFrameRateRange> frameRateRanges;
    friend bool operator==(const CameraBackendFormat&, const CameraBackendFormat&) = default;
};

// One camera: its unique id (the same on every run for the same camera), its name and its
// formats in the camera's own order.
struct CameraBackendDevice {
    std::string uniqueID;
    std::string localizedName;
    std::vector<CameraBackendFormat> formats;
    friend bool operator==(const CameraBackendDevice&, const CameraBackendDevice&) = default;
};

// A camera opened in one format. Frames arrive as NV12 pictures of the format's size, stamped
// with the monotonic clock, on a thread of the session's. Trouble while it runs is reported on
// the same thread and does not stop the session: `busy` (another client took the camera),
// `streamFailed`, or `deviceLost` (the camera went away), after which nothing more comes.
class CameraCaptureSession {
public:
    using FrameHandler = std::function<void(const VideoFrame& frame)>;
    using ErrorHandler = std::function<void(const CameraBackendError& error)>;

    // Stops the session first.
    virtual ~CameraCaptureSession() = default;

    // Once. Throws CameraBackendError when the stream cannot start.
    virtual void start(FrameHandler onFrame, ErrorHandler onError) = 0;
    // Switches the running session to another format of its camera; later frames have that
    // format's size. Throws CameraBackendError (invalidFormat, busy, streamFailed).
    virtual void applyFormat(std::int64_t formatIndex, double frameRate) = 0;
    // Once it returns no handler runs any more. Stopping twice, or before start, does nothing.
    // Must not be called from a handler.
    virtual void stop() noexcept = 0;
};

// The platform's cameras. Every listing asks afresh, so a camera plugged in or out shows at the
// next call. Safe to call from any thread.
class CameraBackend {
public:
    using DevicesChangedObserver = std::function<void()>;
    using ObserverToken = std::uint64_t;

    virtual ~CameraBackend() = default;

    // The cameras in discovery order.
    virtual std::vector<CameraBackendDevice> devices() = 0;
    // The unique id of the camera the platform treats as its default, when it has one.
    virtual std::optional<std::string> defaultDeviceUniqueID() = 0;

    // Opens a camera in the format at that index of its list, at about that rate (a rate that is
    // not positive leaves the camera at its own). Not started yet. Throws
    // CameraBackendError (deviceNotFound, busy, invalidFormat, permissionDenied, streamFailed).
    virtual std::unique_ptr<CameraCaptureSession>
    openSession(const std::string& uniqueID, std::int64_t formatIndex, double frameRate) = 0;

    // Calls the observer, on a thread of the backend's, whenever a camera comes or goes. It must
    // not block that thread.
    virtual ObserverToken addDevicesChangedObserver(DevicesChangedObserver observer) = 0;
    // Once it returns the observer is not called again.
    virtual void removeDevicesChangedObserver(ObserverToken token) noexcept = 0;
};

} // namespace wexi
