// The screen recording's plan: what start decides from the request and the screen's content
// before it opens anything.

#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"
#include "RecorderMacCore/Capture/NativeCaptureTarget.hpp"
#include "RecorderMacCore/Capture/NativeCaptureTargetError.hpp"
#include "RecorderMacCore/Capture/ScreenRecordingPlan.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using Kind = CaptureControllerError::Kind;

// The number must differ from the other display that screenOf adds, which gets displayID + 1, that
// is 8.
constexpr std::uint32_t displayID = 7;
constexpr std::int32_t hostPid = 4242;

// Builds content with two displays and leaves windows and application process ids empty. Tests
// that need those fill them in afterwards, so by default the host is neither listed nor visible on
// screen.
ShareableContent screenOf(double width, double height, double scale) {
    ShareableContent content;
    content.displays.push_back(ShareableDisplay{displayID, width, height, scale});
    // Another display first, so that the plan must pick by id.
    content.displays.insert(content.displays.begin(), ShareableDisplay{displayID + 1, 640, 480, 1});
    return content;
}

// The target holds the identifier text made from the number, not the number itself, so the plan
// has to translate it back to find the display. Passing an id that screenOf never adds gives a
// display that is gone.
CaptureTarget wholeDisplay(std::uint32_t id = displayID) {
    return CaptureTarget::Display{NativeCaptureTarget::nativeDisplayIdentifier(id)};
}

// The rectangle is in points and counts from the corner of display 7, since the shareable display
// carries a size and a scale but no position.
CaptureTarget region(double x, double y, double width, double height) {
    return CaptureTarget::Region{NativeCaptureTarget::nativeDisplayIdentifier(displayID),
                                 RectangleDip{x, y, width, height}};
}

// A host overlay is recognised by two things together: the owning process and a window title equal
// to the marker. The filter test covers a window that has the right title but the wrong process.
CaptureOverlayConfig overlay(const std::string& marker) {
    return CaptureOverlayConfig{.ownerProcessId = hostPid, .windowMarker = marker};
}

// One row of the size table: display and request on one side, the expected stream on the other.
// Display sizes are in points, so a scale of 2 doubles them before the maximum height is applied.
struct SizeCase {
    const char* name;
    double displayWidth, displayHeight, scale;
    CaptureTarget target;
    std::optional<std::int64_t> maxVideoHeight;
    // The stream's picture, the part of the display it reads (none: all) and whether it scales.
    int width, height;
    // In points like the request, while width and height above are in pixels. A region of 200 by
    // 100 pixels on a display of scale 2 therefore has a source of 100 by 50.
    std::optional<ScreenSourceRect> sourceRect;
    bool scalesToFit;
};

// Worked numbers: 2560x1440 at scale 2 is 5120x2880, which shrinks by 0.75 to 3840x2160. For the
// portrait region a limit of 360 gives a 640x360 box, turned to 360x640; 720 shrinks to 640 and
// 400 to 355.6, which goes down to the even 354. For the snapped regions the numbers fit an origin
// rounded up to a pixel and a size rounded down to an even count: 100.4 becomes 101, 301.3 becomes
// 300, and 10.25 at scale 2 is 20.5, then pixel 21, which is 10.5 points.
TEST(ScreenRecordingPlan, ThePictureIsTheTargetInPixelsKeptUnderTheMaximumHeight) {
    const std::vector<SizeCase> cases = {
        {"a display at its own size", 1280, 720, 1, wholeDisplay(), {}, 1280, 720, {}, false},
        {"a display of two pixels a point",
         1440,
         900,
         2,
         wholeDisplay(),
         {},
         2880,
         1800,
         {},
         false},
        {"a display beyond the default height",
         2560,
         1440,
         2,
         wholeDisplay(),
         {},
         3840,
         2160,
         {},
         true},
        {"a display beyond the asked height",
         1920,
         1080,
         1,
         wholeDisplay(),
         720,
         1280,
         720,
         {},
         true},
        {"a region snapped inwards to even pixels",
         1280,
         720,
         1,
         region(100.4, 50.6, 301.3, 201.9),
         {},
         300,
         200,
         ScreenSourceRect{101, 51, 300, 200},
         false},
        {"a region on a display of two pixels a point",
         1440,
         900,
         2,
         region(10.25, 20, 100, 50),
         {},
         200,
         100,
         ScreenSourceRect{10.5, 20, 100, 50},
         false},
        {"a region drawn leftwards from its origin",
         1280,
         720,
         1,
         region(150, 0, -200, 100),
         {},
         200,
         100,
         ScreenSourceRect{0, 0, 200, 100},
         false},
        // A portrait picture fits the maximum box turned on its side.
        {"a portrait region under the asked height", 1280, 720, 1, region(0, 0, 400, 720), 360, 354,
         640, ScreenSourceRect{0, 0, 400, 720}, true},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingConfig config{.target = c.target};
        // An empty value leaves the default limit in force rather than lifting it, as the
        // 5120x2880 row shows by ending at 3840x2160.
        config.maxVideoHeight = c.maxVideoHeight;
        const ScreenRecordingPlan plan = ScreenRecordingPlan::make(
            config, screenOf(c.displayWidth, c.displayHeight, c.scale), {hostPid, true});
        // Display 8 stands first in the content, so a plan that took the front entry would fail
        // here in each row.
        EXPECT_EQ(plan.content.filter.display.displayID, displayID);
        EXPECT_EQ(plan.stream.width, c.width);
        EXPECT_EQ(plan.stream.height, c.height);
        // The output must have the stream's own size, so the capture does the shrinking and the
        // picture is not resized a second time.
        EXPECT_EQ(plan.outputSize.width, c.width);
        EXPECT_EQ(plan.outputSize.height, c.height);
        EXPECT_EQ(plan.stream.sourceRect, c.sourceRect);
        EXPECT_EQ(plan.stream.scalesToFit, c.scalesToFit);
        EXPECT_TRUE(plan.stream.showsCursor);
        // The rate's exact value is left open. The sound test feeds the same field into the disk
        // budget, so it has to be positive to mean anything there.
        EXPECT_GT(plan.bitRate, 0);
    }
}

// One row of the sound table: which sounds are asked for and how long the recording may last,
// against where the microphone goes and what the disk check counts.
struct AudioCase {
    const char* name;
    bool microphone, systemAudio;
    // No value and 0.0 both mean an unlimited recording, and then no disk requirement can be
    // worked out.
    std::optional<double> maxDurationSeconds;
    // The audio tracks the disk budget counts; none: the disk is not checked.
    std::optional<std::int64_t> budgetedTracks;
    // True when the microphone is the sole sound. As soon as system audio is recorded too, the
    // microphone gets a file of its own.
    bool microphoneInVideo;
};

// Zero budgeted tracks and no budgeted tracks are different outcomes. A 60 second recording
// without sound still needs room for its video, so it is checked with 0 tracks, while a recording
// without a limit is not checked at all.
TEST(ScreenRecordingPlan, TheSoundDecidesWhereTheMicrophoneGoesAndWhatTheDiskMustHold) {
    const std::vector<AudioCase> cases = {
        {"no limit, no sound", false, false, {}, {}, false},
        {"a zero limit is no limit", true, true, 0.0, {}, false},
        {"a limit without sound", false, false, 60.0, 0, false},
        {"the microphone alone goes into the video", true, false, 60.0, 1, true},
        {"system audio alone", false, true, 60.0, 1, false},
        {"both go to side files", true, true, 600.0, 2, false},
        {"the microphone alone without a limit", true, false, {}, {}, true},
    };
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingConfig config{.target = wholeDisplay()};
        config.includeMicrophone = c.microphone;
        config.includeSystemAudio = c.systemAudio;
        config.maxDurationSeconds = c.maxDurationSeconds;
        const ScreenRecordingPlan plan =
            ScreenRecordingPlan::make(config, screenOf(1280, 720, 1), {hostPid, true});
        EXPECT_EQ(plan.microphoneInVideo, c.microphoneInVideo);
        EXPECT_EQ(plan.stream.capturesAudio, c.systemAudio);
        // Leaves the row early, because the comparison below reads both the track count and the
        // duration, and either may be empty here.
        if (!c.budgetedTracks) {
            EXPECT_FALSE(plan.requiredFreeBytes);
            continue;
        }
        // An assertion rather than an expectation, since the next statement dereferences the
        // value. It ends the whole test, so later rows do not run after a failure here.
        ASSERT_TRUE(plan.requiredFreeBytes);
        // The expected number comes from the same budget function, so this pins what the plan
        // passes to it, not the formula. The row with both sounds must use the plan's own bit
        // rate, 2 tracks and 600 seconds.
        EXPECT_EQ(*plan.requiredFreeBytes,
                  FinalizationDiskBudget::captureRequiredFreeBytes(plan.bitRate, *c.budgetedTracks,
                                                                   *c.maxDurationSeconds));
    }
}

// One row of the filter table. The host can become known in two independent ways, by appearing in
// the application list or by its process, and either one is enough to leave it out.
struct FilterCase {
    const char* name;
    // The host's windows on screen, in order, and how the platform knows the host.
    std::vector<ShareableWindow> windows;
    bool hostListed;
    bool hostKnownByProcess;
    std::function<void(RecordingConfig&)> request;
    // The host left out, the windows kept in the picture (by id), and the markup overlay's fate.
    bool hostExcluded;
    // Compared after sorting, so the order given here carries no meaning.
    std::vector<std::uint32_t> keptWindows;
    bool markupOverlayIncluded;
};

// Leaving out the host's application would also remove the overlays it draws for the recording, so
// those windows are named as exceptions. If the host cannot be identified and no active overlay is
// asked for, the plan goes ahead without any exclusion.
TEST(ScreenRecordingPlan, TheHostIsLeftOutButForTheOverlaysItDraws) {
    const ShareableWindow hostWindow{1, hostPid, "Host"};
    const ShareableWindow bubble{2, hostPid, "bubble-marker"};
    const ShareableWindow cursor{3, hostPid, "cursor-marker"};
    const ShareableWindow markup{4, hostPid, "markup-marker"};
    // Same title as the bubble but process 99, so matching by title alone would wrongly keep
    // window 5 as an exception.
    const ShareableWindow stranger{5, 99, "bubble-marker"};
    const auto withBubble = [](RecordingConfig& config) {
        config.cameraBubble = overlay("bubble-marker");
    };
    const std::vector<FilterCase> cases = {
        {"a host with no window yet, known by its process", {}, false, true, {}, true, {}, false},
        {"a host the platform cannot tell is not left out",
         {hostWindow},
         false,
         false,
         {},
         false,
         {},
         false},
        {"a listed host's bubble stays, another process's same title does not",
         {hostWindow, stranger, bubble},
         true,
         false,
         withBubble,
         true,
         {2},
         false},
        {"the cursor overlay stays while the highlight draws in it",
         {cursor, hostWindow},
         true,
         false,
         [](RecordingConfig& config) {
             config.cursorOverlay = overlay("cursor-marker");
             // An overlay in the request is not enough to keep its window. The highlight or the
             // click effects must be on as well, and the row after this one leaves both off.
             config.cursorHighlightEnabled = true;
         },
         true,
         {3},
         false},
        {"without highlight or clicks the cursor overlay is one more host window",
         {cursor, hostWindow},
         false,
         false,
         [](RecordingConfig& config) { config.cursorOverlay = overlay("cursor-marker"); },
         false,
         {},
         false},
        {"the markup overlay stays and is said to be in the picture",
         {markup, bubble},
         true,
         false,
         [](RecordingConfig& config) {
             config.markupOverlay = overlay("markup-marker");
             config.cameraBubble = overlay("bubble-marker");
         },
         true,
         {4, 2},
         true},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        ShareableContent content = screenOf(1280, 720, 1);
        content.windows = c.windows;
        if (c.hostListed) {
            // The host is put second, so the plan must search the list and not just look at its
            // first entry.
            content.applicationProcessIds = {99, hostPid};
        }
        RecordingConfig config{.target = wholeDisplay()};
        // Rows without a request hold an empty std::function, and calling one throws
        // std::bad_function_call.
        if (c.request) {
            c.request(config);
        }
        const ScreenRecordingPlan plan =
            ScreenRecordingPlan::make(config, content, {hostPid, c.hostKnownByProcess});
        const DisplayContentFilter& filter = plan.content.filter;
        EXPECT_EQ(filter.excludedApplicationProcessId,
                  c.hostExcluded ? std::optional(hostPid) : std::nullopt);
        std::vector<std::uint32_t> kept;
        for (const ShareableWindow& window : filter.exceptingWindows) {
            kept.push_back(window.windowID);
        }
        // Both lists are sorted because the order of the exceptions is not part of the contract.
        // The markup row expects windows 4 and 2, in whichever order the plan found them.
        std::sort(kept.begin(), kept.end());
        std::vector<std::uint32_t> expected = c.keptWindows;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(kept, expected);
        EXPECT_EQ(plan.content.markupOverlayIncluded, c.markupOverlayIncluded);
    }
}

struct RefusalCase {
    const char* name;
    std::function<void(RecordingConfig&)> request;
    Kind kind;
};

// The regions are tested against a display of 1280x720: 1200 + 100 = 1300 runs past the right
// edge, and an origin at y = 800 lies below the bottom. The missing display is 12, while the
// content has 7 and 8.
TEST(ScreenRecordingPlan, ARequestTheScreenCannotServeIsRefused) {
    const std::vector<RefusalCase> cases = {
        {"a display that is gone",
         [](RecordingConfig& config) { config.target = wholeDisplay(displayID + 5); },
         Kind::missingDisplay},
        {"a region past the display's edge",
         [](RecordingConfig& config) { config.target = region(1200, 0, 100, 100); },
         Kind::invalidRegion},
        {"a region whose origin lies beyond the display",
         [](RecordingConfig& config) { config.target = region(10, 800, 10, 10); },
         Kind::invalidRegion},
        {"a bubble of a host the platform cannot tell",
         [](RecordingConfig& config) { config.cameraBubble = overlay("bubble-marker"); },
         Kind::missingCameraBubble},
        {"a cursor overlay with click effects of a host the platform cannot tell",
         [](RecordingConfig& config) {
             config.cursorOverlay = overlay("cursor-marker");
             // Click effects make the overlay necessary, so an unknown host is now an error. With
             // both effects off, the filter test expects the same overlay to be passed over
             // quietly.
             config.clickEffectsEnabled = true;
         },
         Kind::missingCursorOverlay},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingConfig config{.target = wholeDisplay()};
        c.request(config);
        try {
            // No application list, no windows and a host not known by its process: an overlay that
            // is needed cannot be found, so the last two rows must fail.
            ScreenRecordingPlan::make(config, screenOf(1280, 720, 1), {hostPid, false});
            ADD_FAILURE() << "planned";
        } catch (const CaptureControllerError& error) {
            // The kind is checked by hand because EXPECT_THROW would look at the exception's type
            // alone. An exception of another type leaves the try block and fails the test.
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
    // A camera is no screen target at all, so it is refused with another error type than the rows
    // above, and even with a known host.
    EXPECT_THROW(ScreenRecordingPlan::make(
                     RecordingConfig{.target = CaptureTarget::Camera{"camera:1", "fmt"}},
                     screenOf(1280, 720, 1), {hostPid, true}),
                 NativeCaptureTargetError);
}

} // namespace
} // namespace wexi
