#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "Platform/Base/MediaTime.hpp"
#include "RecorderMacCore/Geometry/Geometry.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

// One display that can be recorded.
struct ShareableDisplay {
    std::uint32_t displayID = 0;
    // Size in points.
    double width = 0;
    double height = 0;
    // Pixels per point.
    double pointPixelScale = 1;
};

// One window on screen, as the content filter and the overlay matching see it.
struct ShareableWindow {
    std::uint32_t windowID = 0;
    // The process of the window's application; none when it has none.
    std::optional<std::int32_t> ownerProcessId;
    std::optional<std::string> title;
};

// What can be recorded right now: displays, the windows on screen (in the platform's order) and
// the processes that own windows.
struct ShareableContent {
    std::vector<ShareableDisplay> displays;
    std::vector<ShareableWindow> windows;
    std::vector<std::int32_t> applicationProcessIds;
};

// What a stream shows of its display: everything, or everything but the windows of one
// application, of which the excepted ones are shown all the same.
struct DisplayContentFilter {
    ShareableDisplay display;
    std::optional<std::int32_t> excludedApplicationProcessId;
    std::vector<ShareableWindow> exceptingWindows;

    // The display's whole area in points, origin at its top left corner.
    double contentWidth() const { return display.width; }
    double contentHeight() const { return display.height; }
    double pointPixelScale() const { return display.pointPixelScale; }
};

struct ScreenStreamConfiguration {
    // The delivered picture in pixels.
    int width = 0;
    int height = 0;
    // The part of the display to record; none: all of it.
    std::optional<ScreenSourceRect> sourceRect;
    // The source is scaled to the picture size (else it is delivered at its own size).
    bool scalesToFit = false;
    MediaTime minimumFrameInterval = MediaTime::make(1, 30);
    bool showsCursor = true;
    // System audio, delivered as sampleRate and channelCount PCM.
    bool capturesAudio = false;
    int sampleRate = 48'000;
    int channelCount = 2;
    bool excludesCurrentProcessAudio = true;

    friend bool operator==(const ScreenStreamConfiguration&,
                           const ScreenStreamConfiguration&) = default;
};

// What a delivered picture holds: only complete frames carry new pixels worth recording.
enum class ScreenFrameStatus { complete, idle, blank, suspended, started, stopped };

struct ScreenFrameSample {
    VideoFrame frame;
    // None: the sample carries no status.
    std::optional<ScreenFrameStatus> status;
};

class ScreenCaptureStream;

// Where a stream delivers. Each callback may run on any thread of the stream's; stopped is
// called when the stream ends by itself (never for stopCapture()).
struct ScreenCaptureStreamOutput {
    std::function<void(ScreenFrameSample sample)> screen;
    // Only when the configuration captures audio.
    std::function<void(AudioSampleBuffer buffer)> audio;
    std::function<void(const ScreenCaptureStream& stream, std::exception_ptr error)> stopped;
};

// One running recording of a display.
class ScreenCaptureStream {
public:
    virtual ~ScreenCaptureStream() = default;
    virtual void startCapture() = 0;
    // Once stopCapture() has returned, no callback of the output runs any more.
    virtual void stopCapture() = 0;
    // Later frames follow the new filter.
    virtual void updateContentFilter(const DisplayContentFilter& filter) = 0;
};

// The platform's screen capture: the shareable content and streams over it.
class ScreenCapturing {
public:
    virtual ~ScreenCapturing() = default;
    virtual ShareableContent shareableContent() = 0;
    // Whether a filter can leave out the windows of that process while it has none on screen:
    // true where windows are known by the process that made them, so that every window it maps
    // later is left out as well; false where only the content's applications can be left out.
    virtual bool knowsApplicationProcess(std::int32_t processId) = 0;
    virtual std::shared_ptr<ScreenCaptureStream> makeStream(const DisplayContentFilter& filter,
                                                            const ScreenStreamConfiguration& config,
                                                            ScreenCaptureStreamOutput output) = 0;
};

} // namespace wexi
