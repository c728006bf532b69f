#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "RecorderMacCore/Camera/CameraCrop.hpp"
#include "RecorderProtocol/RecorderStableErrorCode.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

// What the service asks the hub to preview: the host's camera source id, the camera's unique
// device id, the format, the host's preview socket and the preview identifier the service made.
struct CameraPreviewRequest {
    std::string sourceId;
    std::string deviceUniqueID;
    std::string formatId;
    std::string endpointPath;
    std::string previewId;

    friend bool operator==(const CameraPreviewRequest&, const CameraPreviewRequest&) = default;
};

// The size of the centred 16:9 picture a preview sends, and a camera recording of it has.
struct CameraPreviewStarted {
    std::int64_t outputWidth = 0;
    std::int64_t outputHeight = 0;

    friend bool operator==(const CameraPreviewStarted&, const CameraPreviewStarted&) = default;
};

// What a camera recording that taps the preview is told: the size of the camera's frames, the
// centred 16:9 cut of them (absent when the frames are close enough to 16:9 to be used whole) and
// the size of the recorded picture, which "camera.preview.start" reported.
struct CameraRecordingFormat {
    std::int64_t sourceWidth = 0;
    std::int64_t sourceHeight = 0;
    std::optional<CameraCropRect> cropRect;
    std::int64_t outputWidth = 0;
    std::int64_t outputHeight = 0;

    friend bool operator==(const CameraRecordingFormat&, const CameraRecordingFormat&) = default;
};

// Receives every camera frame of the preview, whole and of the format's size, on the hub's
// capture queue. It must return quickly: its owner hands the frame to a queue of its own.
using CameraRecordingSink = std::function<void(const VideoFrame& frame)>;

// What the hub reports: a preview's status, a previewed camera that was lost, or a change of the
// camera list.
struct CameraHubEvent {
    enum class Kind { status, deviceLost, devicesChanged };

    Kind kind = Kind::devicesChanged;
    // status and deviceLost.
    std::string previewId;
    // status only: "live", "stalled" or "failed", the camera's active video effects and, with
    // "failed", CAMERA_DEVICE_BUSY or CAMERA_STREAM_FAILED.
    std::string state;
    std::vector<std::string> effects;
    std::optional<RecorderStableErrorCode> error;

    static CameraHubEvent status(std::string previewId, std::string state,
                                 std::vector<std::string> effects,
                                 std::optional<RecorderStableErrorCode> error = std::nullopt) {
        return {Kind::status, std::move(previewId), std::move(state), std::move(effects), error};
    }
    static CameraHubEvent deviceLost(std::string previewId) {
        return {Kind::deviceLost, std::move(previewId), {}, {}, std::nullopt};
    }
    static CameraHubEvent devicesChanged() { return {}; }

    friend bool operator==(const CameraHubEvent&, const CameraHubEvent&) = default;
};

// Receives the hub's reports; may be called from any thread, never throws.
using CameraHubEventSink = std::function<void(const CameraHubEvent&)>;

// The camera hub as the service uses it: one camera preview at a time, streamed to the host's
// socket, which a camera recording taps. Every call blocks its caller until the hub's queue has
// done it; failures are CameraHubError.
class CameraDeviceHubbing {
public:
    virtual ~CameraDeviceHubbing() = default;

    // Replaces the sink that receives every later report.
    virtual void setEventSink(CameraHubEventSink sink) = 0;
    // Stops any running preview, then starts the requested one.
    virtual CameraPreviewStarted startPreview(const CameraPreviewRequest& request) = 0;
    // Nothing happens when no preview runs.
    virtual void stopPreview() = 0;
    // The request of the preview that runs.
    virtual std::optional<CameraPreviewRequest> activePreview() = 0;
    // Hands every later frame of the running preview to the sink, in place of any earlier one;
    // CameraHubError notPreviewing when no preview runs. Stopping the preview removes it.
    virtual CameraRecordingFormat attachRecordingSink(CameraRecordingSink sink) = 0;
    // Once it returns the sink is not called again. Nothing happens when none is attached.
    virtual void detachRecordingSink() = 0;
    // Opens the system's camera effects panel.
    virtual void showSystemEffects() = 0;
};

} // namespace wexi
