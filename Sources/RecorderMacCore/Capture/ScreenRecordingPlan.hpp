#pragma once

#include "RecorderMacCore/Capture/ScreenCapturing.hpp"
#include "RecorderMacCore/Geometry/Geometry.hpp"
#include "RecorderProtocol/CaptureOverlayConfig.hpp"
#include "RecorderProtocol/RecordingConfig.hpp"

#include <cstdint>
#include <optional>

namespace wexi {

// The process whose windows stay out of the picture (the host application), and whether the
// platform tells its windows by that process even when it has none on screen yet.
struct ExcludedOwner {
    std::int32_t processId = 0;
    bool knownByProcess = false;
};

// What a stream shows of its display, and whether the host's markup overlay window is in it.
struct DisplayContentFilterResolution {
    DisplayContentFilter filter;
    bool markupOverlayIncluded = false;
};

// The filter that leaves the excluded owner's windows out of the display except its matched
// overlay windows; the owner can be left out when it is among the content's applications or when
// the platform knows its windows by its process, and otherwise nothing is left out. Throws
// CaptureControllerError missingCameraBubble or missingCursorOverlay when a given bubble or
// cursor overlay cannot be kept in the picture.
DisplayContentFilterResolution
resolveDisplayContentFilter(const ShareableDisplay& display, const ShareableContent& content,
                            const std::optional<CaptureOverlayConfig>& cameraBubble,
                            const std::optional<CaptureOverlayConfig>& cursorOverlay,
                            const std::optional<CaptureOverlayConfig>& markupOverlay,
                            const ExcludedOwner& owner);

// The display of that id among the content's; nullptr when it is gone.
const ShareableDisplay* findDisplay(const ShareableContent& content, std::uint32_t displayID);

// What a screen recording will be, decided from its request and what the screen offers before
// anything is opened or started: which display and what of it, the picture's size, the bit
// rate, and the free space a limited recording needs. Nothing here touches a queue, a file or a
// device.
struct ScreenRecordingPlan {
    DisplayContentFilterResolution content;
    // The overlays the filter keeps, for the filter's later updates: the cursor overlay only
    // while the highlight or the click effects draw in it.
    std::optional<CaptureOverlayConfig> cursorOverlay;
    std::optional<CaptureOverlayConfig> markupOverlay;
    // The recorded picture: the region snapped to the display's pixels, kept under the
    // recording's maximum height.
    PixelSize outputSize;
    ScreenStreamConfiguration stream;
    // What the disk budget counts on for the video.
    std::int64_t bitRate = 0;
    // The bytes a recording with a time limit needs free before it starts; none without one.
    std::optional<std::int64_t> requiredFreeBytes;
    // Without system audio the microphone goes to the MP4's own audio track.
    bool microphoneInVideo = false;

    // Throws NativeCaptureTargetError for a target that is no screen, CaptureControllerError
    // missingDisplay for a display that is not in the content, invalidRegion for a region its
    // display does not hold, and the filter's failures.
    static ScreenRecordingPlan make(const RecordingConfig& config, const ShareableContent& content,
                                    const ExcludedOwner& owner);

    // The filter for the windows the screen shows now, with the camera bubble where it is now;
    // none when the plan's display is gone. Throws as resolveDisplayContentFilter does.
    std::optional<DisplayContentFilter>
    contentFilter(const ShareableContent& now,
                  const std::optional<CaptureOverlayConfig>& cameraBubble,
                  const ExcludedOwner& owner) const;
};

} // namespace wexi
