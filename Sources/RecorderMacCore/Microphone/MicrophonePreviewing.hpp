#pragma once

#include <functional>
#include <string>

namespace wexi {

// What the microphone level preview reports: the smoothed level of the running preview (about
// 0 to 1, at most about 15 a second) or a change of the capture devices.
struct MicrophonePreviewEvent {
    enum class Kind { level, devicesChanged };

    Kind kind = Kind::devicesChanged;
    std::string previewID;
    double level = 0;

    static MicrophonePreviewEvent levelReport(std::string previewID, double level) {
        return {Kind::level, std::move(previewID), level};
    }
    static MicrophonePreviewEvent devicesChanged() { return {}; }
};

// Receives the preview's reports; may be called from any thread, never throws.
using MicrophonePreviewEventSink = std::function<void(const MicrophonePreviewEvent&)>;

// The microphone level meter before a recording, as the service uses it. Every call blocks its
// caller until the preview's queue has done it; start fails with MicrophonePreviewError or the
// system's error.
class MicrophonePreviewing {
public:
    virtual ~MicrophonePreviewing() = default;

    // Replaces the sink that receives every later report.
    virtual void setEventSink(MicrophonePreviewEventSink sink) = 0;
    // Stops any running preview, then previews the device; its level reports carry previewID.
    virtual void start(const std::string& deviceID, const std::string& previewID) = 0;
    // Never fails; nothing happens when no preview runs.
    virtual void stopPreview() noexcept = 0;
    // Stops the preview for good: no report arises afterwards.
    virtual void shutdown() noexcept = 0;
};

} // namespace wexi
