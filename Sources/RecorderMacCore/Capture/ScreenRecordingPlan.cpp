/*
 * Works out a recording in a fixed order: target to display, display to window filter, region to
 * aligned pixels, then the height limit, and from the final size the stream settings, bit rate and
 * disk need. A later step relies on the earlier ones, so the size must be settled before the bit
 * rate is computed. contentFilter repeats just the filter step on a fresh listing, using the
 * overlays make stored in the plan.
 */
#include "RecorderMacCore/Capture/ScreenRecordingPlan.hpp"

#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderMacCore/Capture/CaptureOverlayMatcher.hpp"
#include "RecorderMacCore/Capture/CaptureRegionGeometry.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"
#include "RecorderMacCore/Capture/NativeCaptureTarget.hpp"
#include "RecorderMacCore/Writers/CaptureOutputProfile.hpp"

#include <algorithm>
#include <vector>

namespace wexi {

namespace {

// Equals the stream configuration's default interval of 1/30 second, which make leaves as it is;
// changing one alone would put the bit rate out of step with the frames.
constexpr double recordingFramesPerSecond = 30;

[[noreturn]] void fail(CaptureControllerError::Kind kind) {
    throw CaptureControllerError(kind);
}

} // namespace

// The result points into content.displays, so it is valid only while that vector lives unchanged.
const ShareableDisplay* findDisplay(const ShareableContent& content, std::uint32_t displayID) {
    const auto display = std::find_if(content.displays.begin(), content.displays.end(),
                                      [displayID](const ShareableDisplay& candidate) {
                                          return candidate.displayID == displayID;
                                      });
    return display == content.displays.end() ? nullptr : &*display;
}

DisplayContentFilterResolution
resolveDisplayContentFilter(const ShareableDisplay& display, const ShareableContent& content,
                            const std::optional<CaptureOverlayConfig>& cameraBubble,
                            const std::optional<CaptureOverlayConfig>& cursorOverlay,
                            const std::optional<CaptureOverlayConfig>& markupOverlay,
                            const ExcludedOwner& owner) {
    std::vector<CaptureOverlayCandidate> candidates;
    candidates.reserve(content.windows.size());
    // One candidate per window, in the same order and with none skipped, because the selected
    // indices are used on content.windows below.
    for (const ShareableWindow& window : content.windows) {
        candidates.push_back(CaptureOverlayCandidate{
            .ownerProcessId = window.ownerProcessId ? *window.ownerProcessId : -1,
            .title = window.title});
    }
    const CaptureOverlaySelection selection = CaptureOverlayMatcher::select(
        cameraBubble, cursorOverlay, markupOverlay, candidates, owner.processId);

    DisplayContentFilterResolution resolution;
    resolution.filter.display = display;
    // A host that hides all its windows at the start must still stay out of the picture when
    // it shows them later, wherever the platform can tell them by their process.
    const bool hostListed =
        owner.knownByProcess ||
        std::find(content.applicationProcessIds.begin(), content.applicationProcessIds.end(),
                  owner.processId) != content.applicationProcessIds.end();
    if (hostListed) {
        resolution.filter.excludedApplicationProcessId = owner.processId;
        for (const std::size_t index : selection.windowIndices) {
            resolution.filter.exceptingWindows.push_back(content.windows[index]);
        }
        resolution.markupOverlayIncluded = selection.includesMarkupOverlay;
        return resolution;
    }
    // Reached when the owner can't be excluded, although its overlay windows were matched above.
    // There is then no exclusion to except them from, so a required overlay is an error, while the
    // markup overlay is just reported as not included.
    if (cameraBubble) {
        fail(CaptureControllerError::Kind::missingCameraBubble);
    }
    if (cursorOverlay) {
        fail(CaptureControllerError::Kind::missingCursorOverlay);
    }
    return resolution;
}

std::optional<DisplayContentFilter>
ScreenRecordingPlan::contentFilter(const ShareableContent& now,
                                   const std::optional<CaptureOverlayConfig>& cameraBubble,
                                   const ExcludedOwner& owner) const {
    // Looked up again by id, so that the new filter carries the display's present size and scale
    // instead of those from the start.
    const ShareableDisplay* display = findDisplay(now, content.filter.display.displayID);
    if (!display) {
        return std::nullopt;
    }
    return resolveDisplayContentFilter(*display, now, cameraBubble, cursorOverlay, markupOverlay,
                                       owner)
        .filter;
}

ScreenRecordingPlan ScreenRecordingPlan::make(const RecordingConfig& config,
                                              const ShareableContent& content,
                                              const ExcludedOwner& owner) {
    const NativeCaptureTarget target = NativeCaptureTarget::resolve(config.target);
    const ShareableDisplay* display = findDisplay(content, target.displayID());
    if (!display) {
        fail(CaptureControllerError::Kind::missingDisplay);
    }

    ScreenRecordingPlan plan;
    // Without the highlight or the click effects the cursor overlay is one more host window.
    if (config.cursorHighlightEnabled || config.clickEffectsEnabled) {
        // Otherwise it stays empty, and neither this filter nor a later contentFilter call asks
        // for the cursor window.
        plan.cursorOverlay = config.cursorOverlay;
    }
    plan.markupOverlay = config.markupOverlay;
    plan.content = resolveDisplayContentFilter(*display, content, config.cameraBubble,
                                               plan.cursorOverlay, plan.markupOverlay, owner);

    // The region in points, then snapped to the display's pixels.
    const DisplayContentFilter& filter = plan.content.filter;
    const CaptureSize contentSize{filter.contentWidth(), filter.contentHeight()};
    const NativeCaptureTarget::Region* regionTarget = target.region();
    // Without a region the whole display goes through the same alignment, since the picture needs
    // even sides: a display 1081 pixels high cannot be recorded at exactly that height.
    CaptureRect region(0, 0, contentSize.width, contentSize.height);
    if (regionTarget) {
        // Tested before alignment, so that the region is judged as requested and not as rounded.
        if (!CaptureRegionGeometry::isValid(regionTarget->rectDip, contentSize)) {
            fail(CaptureControllerError::Kind::invalidRegion);
        }
        region = regionTarget->rectDip;
    }
    const PixelAlignedCaptureRegion aligned =
        CaptureRegionGeometry::pixelAlignedRegion(region, contentSize, filter.pointPixelScale());
    const PixelSize alignedSize{aligned.outputSize.width, aligned.outputSize.height};
    plan.outputSize = CaptureOutputProfile::maximumRecordingSize(
        alignedSize, config.maxVideoHeight ? static_cast<double>(*config.maxVideoHeight)
                                           : CaptureOutputProfile::defaultMaximumHeight);

    const PixelSize& outputSize = plan.outputSize;
    plan.stream.width = static_cast<int>(outputSize.width);
    plan.stream.height = static_cast<int>(outputSize.height);
    // For a whole display sourceRect stays none, which the stream takes as all of it.
    if (regionTarget) {
        const CaptureRect source = aligned.sourceRect.standardized();
        plan.stream.sourceRect =
            ScreenSourceRect{source.x, source.y, source.width(), source.height()};
    }
    // Scaling is needed only if the height limit changed the size. If 2160 rows are limited to
    // 1080, the sizes differ and this is true; if the aligned size is kept, it is false.
    plan.stream.scalesToFit = outputSize != alignedSize;
    plan.stream.showsCursor = true;
    plan.stream.capturesAudio = config.includeSystemAudio;

    plan.bitRate = CaptureOutputProfile::h264AverageBitRate(outputSize, recordingFramesPerSecond);
    // A limit of zero or less counts as no limit, and requiredFreeBytes then stays none. Otherwise
    // zero, one or two audio tracks are budgeted beside the video.
    if (config.maxDurationSeconds && *config.maxDurationSeconds > 0) {
        const std::int64_t audioTracks =
            (config.includeMicrophone ? 1 : 0) + (config.includeSystemAudio ? 1 : 0);
        plan.requiredFreeBytes = FinalizationDiskBudget::captureRequiredFreeBytes(
            plan.bitRate, audioTracks, *config.maxDurationSeconds);
    }
    // ScreenRecordingFiles::open relies on this being false whenever system audio is on, as the
    // microphone then gets its own side file.
    plan.microphoneInVideo = config.includeMicrophone && !config.includeSystemAudio;
    return plan;
}

} // namespace wexi
