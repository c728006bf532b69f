/*
 * Starts recordings on a capture controller whose screen, microphone, click monitor, device watch
 * and free-space query are fakes, then reads back what the controller asked of them. Window and
 * overlay choices are checked through the stream's filter, size and audio choices through its
 * configuration, and lasting effects through the session manifest and the files in the session
 * folder. The fakes belong to the fixture and keep their records between controllers, so the
 * table-driven tests build a new controller for each start case and clear or count the records
 * they compare. A started capture is aborted before the next case begins.
 */
#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderMacCore/Writers/CaptureOutputProfile.hpp"
#include "ScreenCapture/ScreenCaptureFakes.hpp"

namespace wexi::screen_capture_testing {
namespace {

using StartTest = ControllerFixture;

// Keeps the order of the windows, so comparing the result with a list of ids checks the order as
// well as the selection.
std::vector<std::uint32_t> windowIds(const std::vector<ShareableWindow>& windows) {
    std::vector<std::uint32_t> ids;
    for (const auto& window : windows)
        ids.push_back(window.windowID);
    return ids;
}

// The host process as a whole is excluded and its matched overlay windows are listed as
// exceptions: 11 carries the bubble marker, 13 the cursor marker and 14 the markup marker. Another
// host window would show up here as an extra id.
TEST_F(StartTest, FilterLeavesOutHostWindowsButKeepsMatchedOverlays) {
    RecordingConfig config = displayConfig();
    config.clickEffectsEnabled = true;
    config.cameraBubble = overlay("bubble-marker");
    config.cursorOverlay = overlay("cursor-marker");
    config.markupOverlay = overlay("markup-marker");
    const RecordingStart started = controller->start(config, sessionId);

    EXPECT_TRUE(started.markupOverlayIncluded);
    EXPECT_EQ(stream().filter.display.displayID, displayId);
    EXPECT_EQ(stream().filter.excludedApplicationProcessId, hostPid);
    EXPECT_EQ(windowIds(stream().filter.exceptingWindows),
              (std::vector<std::uint32_t>{11, 13, 14}));
    EXPECT_EQ(stream().starts, 1);
    // Click effects with a cursor overlay: the click monitor runs.
    ASSERT_EQ(clickMonitors.size(), 1u);
    EXPECT_TRUE(clickMonitors[0]->running);
}

// The overlays differ in how strict they are. A requested bubble that can't be matched stops the
// start, a cursor overlay does so once clicks are on, and a markup overlay merely comes back as
// not included.
TEST_F(StartTest, OverlayChoicesDecideWhatIsKeptAndRequired) {
    struct Case {
        const char* name;
        bool highlight;
        bool clicks;
        std::optional<CaptureOverlayConfig> bubble, cursor, markup;
        bool hostListed;
        std::optional<Kind> error;
        std::vector<std::uint32_t> kept;
        bool markupIncluded;
        bool clickMonitor;
    };
    // A marker match is not enough by itself: "bubble-marker" exists on screen, but asking for it
    // under process 99 fails just like a marker nobody shows. The cursor overlay counts only with
    // highlight or clicks on, which is why "no-such-window" starts without an error in the first
    // row and "gone" fails once clicks are enabled.
    const Case cases[] = {
        {"cursor overlay without highlight or clicks is an ordinary host window",
         false,
         false,
         {},
         overlay("no-such-window"),
         {},
         true,
         {},
         {},
         false,
         false},
        {"highlight alone keeps the cursor overlay, no click monitor",
         true,
         false,
         {},
         overlay("cursor-marker"),
         {},
         true,
         {},
         {13},
         false,
         false},
        {"missing bubble",
         false,
         false,
         overlay("gone"),
         {},
         {},
         true,
         Kind::missingCameraBubble,
         {},
         false,
         false},
        {"bubble of another process",
         false,
         false,
         overlay("bubble-marker", 99),
         {},
         {},
         true,
         Kind::missingCameraBubble,
         {},
         false,
         false},
        {"missing cursor overlay with clicks",
         false,
         true,
         {},
         overlay("gone"),
         {},
         true,
         Kind::missingCursorOverlay,
         {},
         false,
         false},
        {"unmatched markup overlay is composited natively",
         false,
         false,
         {},
         {},
         overlay("markup-marker", 99),
         true,
         {},
         {},
         false,
         false},
        {"host not shareable: whole display, markup not included",
         false,
         false,
         {},
         {},
         overlay("markup-marker"),
         false,
         {},
         {},
         false,
         false},
        {"host not shareable with a bubble",
         false,
         false,
         overlay("bubble-marker"),
         {},
         {},
         false,
         Kind::missingCameraBubble,
         {},
         false,
         false},
        {"host not shareable with a cursor overlay",
         false,
         true,
         {},
         overlay("cursor-marker"),
         {},
         false,
         Kind::missingCursorOverlay,
         {},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both records must be empty before the start, because the case may expect that no stream
        // or no click monitor was made, and leftovers of the previous case would break that check.
        screen->streams.clear();
        clickMonitors.clear();
        // Process 99 is listed in both variants, so the presence of the host is the one thing that
        // changes.
        screen->content.applicationProcessIds =
            c.hostListed ? std::vector<std::int32_t>{99, hostPid} : std::vector<std::int32_t>{99};
        RecordingConfig config = displayConfig();
        config.cursorHighlightEnabled = c.highlight;
        config.clickEffectsEnabled = c.clicks;
        config.cameraBubble = c.bubble;
        config.cursorOverlay = c.cursor;
        config.markupOverlay = c.markup;
        auto capture = makeController();
        if (c.error) {
            EXPECT_EQ(controllerErrorOf([&] { capture->start(config, sessionId); }), c.error);
            // The overlay check has to come before the stream is created, so a refused start
            // leaves no stream behind.
            EXPECT_TRUE(screen->streams.empty());
            continue;
        }
        const RecordingStart started = capture->start(config, sessionId);
        EXPECT_EQ(started.markupOverlayIncluded, c.markupIncluded);
        EXPECT_EQ(windowIds(stream().filter.exceptingWindows), c.kept);
        // With the host absent from the shareable applications there is no process to exclude, and
        // the filter covers the whole display.
        EXPECT_EQ(stream().filter.excludedApplicationProcessId.has_value(), c.hostListed);
        EXPECT_EQ(!clickMonitors.empty(), c.clickMonitor);
        capture->abort();
    }
}

// Covers a host that is missing from the shareable applications because it has no window on
// screen. The controller can still learn of it through a separate lookup of known processes, and
// then excludes it with an empty exception list.
TEST_F(StartTest, AHostWithNoWindowOnScreenIsLeftOutWhenThePlatformKnowsItsProcess) {
    // Only another application shows a window; the host hides all of its own.
    screen->content.windows = {ShareableWindow{12, 99, std::string("Editor")}};
    // Listing only 99 makes sure that an excluded host process can have come only from
    // processesKnownWithoutWindows.
    screen->content.applicationProcessIds = {99};
    const struct {
        const char* name;
        std::vector<std::int32_t> known;
        std::optional<CaptureOverlayConfig> bubble;
        std::optional<Kind> error;
        std::optional<std::int32_t> excluded;
    } cases[] = {
        {"known host: left out", {hostPid}, {}, {}, hostPid},
        {"known host with a bubble it does not show",
         {hostPid},
         overlay("bubble-marker"),
         Kind::missingCameraBubble,
         {}},
        {"only another process known: nothing left out", {98}, {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screen->streams.clear();
        screen->processesKnownWithoutWindows = c.known;
        RecordingConfig config = displayConfig();
        config.cameraBubble = c.bubble;
        // No window carries this marker in these cases, so the start must go through and report
        // the markup overlay as not included.
        config.markupOverlay = overlay("markup-marker");
        auto capture = makeController();
        if (c.error) {
            EXPECT_EQ(controllerErrorOf([&] { capture->start(config, sessionId); }), c.error);
            continue;
        }
        EXPECT_FALSE(capture->start(config, sessionId).markupOverlayIncluded);
        EXPECT_EQ(stream().filter.excludedApplicationProcessId, c.excluded);
        EXPECT_TRUE(stream().filter.exceptingWindows.empty());
        capture->abort();
    }

    // The host shows its bubble later and names it: the bubble is kept, the rest still left out.
    screen->processesKnownWithoutWindows = {hostPid};
    controller->start(displayConfig(), sessionId);
    // The window is added after the start, so the overlay update can find it only by looking at
    // the shareable content again, not by reusing what the start saw.
    screen->content.windows.push_back(ShareableWindow{11, hostPid, std::string("bubble-marker")});
    controller->updateCaptureOverlays(overlay("bubble-marker"));
    // Stops the test here if no update arrived, since the next lines index the first one.
    ASSERT_EQ(stream().filterUpdates.size(), 1u);
    EXPECT_EQ(stream().filterUpdates[0].excludedApplicationProcessId, hostPid);
    EXPECT_EQ(windowIds(stream().filterUpdates[0].exceptingWindows),
              std::vector<std::uint32_t>{11});
    controller->abort();
}

// Region coordinates are x, y, width and height. The output size comes from the region or the
// whole display, scaled down when the height cap is lower.
TEST_F(StartTest, RegionAndHeightCapGiveThePixelAlignedOutput) {
    struct Case {
        const char* name;
        RecordingConfig config;
        std::optional<std::int64_t> maxHeight;
        int width, height;
        std::optional<ScreenSourceRect> source;
        bool scales;
    };
    // The fractional region spans 10.3 to 110.2 on both axes. The whole pixels inside run from 11
    // to 110, which is 99, and the expected size is the even number below it, 98. A cap of 720 on
    // 1080 lines gives 1920 * 720 / 1080 = 1280 wide, and 540 gives 960. A region equal to the
    // display still sets a source rectangle, while a whole-display target sets none.
    const Case cases[] = {
        {"whole display, default cap", displayConfig(), {}, 1920, 1080, {}, false},
        {"whole display capped at 720", displayConfig(), 720, 1280, 720, {}, true},
        {"fractional region",
         regionConfig({10.3, 10.3, 99.9, 99.9}),
         {},
         98,
         98,
         ScreenSourceRect{11, 11, 98, 98},
         false},
        {"region touching the edges", regionConfig({0, 0, 1920, 1080}), 540, 960, 540,
         ScreenSourceRect{0, 0, 1920, 1080}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingConfig config = c.config;
        config.maxVideoHeight = c.maxHeight;
        auto capture = makeController();
        capture->start(config, sessionId);
        const ScreenStreamConfiguration& configuration = stream().configuration;
        EXPECT_EQ(configuration.width, c.width);
        EXPECT_EQ(configuration.height, c.height);
        EXPECT_EQ(configuration.sourceRect, c.source);
        // Scaling is expected only in the rows where the cap makes the output smaller than the
        // source.
        EXPECT_EQ(configuration.scalesToFit, c.scales);
        EXPECT_TRUE(configuration.showsCursor);
        EXPECT_EQ(configuration.minimumFrameInterval, MediaTime::make(1, 30));
        capture->abort();
    }
}

// A region may touch the display's edge but not cross it, even by a fraction: 1900 + 21 = 1921
// exceeds 1920, and 1000 + 80.5 = 1080.5 exceeds 1080. Rows without a kind only require that some
// standard exception is thrown.
TEST_F(StartTest, TargetsThatCannotBeRecordedFailWithTheirError) {
    const struct {
        const char* name;
        RecordingConfig config;
        std::optional<Kind> kind;
    } cases[] = {
        {"unknown display", RecordingConfig{.target = CaptureTarget::Display{"native-display-8"}},
         Kind::missingDisplay},
        {"region past the right edge", regionConfig({1900, 0, 21, 10}), Kind::invalidRegion},
        {"region past the bottom edge", regionConfig({0, 1000, 10, 80.5}), Kind::invalidRegion},
        {"malformed display id", RecordingConfig{.target = CaptureTarget::Display{"display-7"}},
         std::nullopt},
        {"camera target", RecordingConfig{.target = CaptureTarget::Camera{"camera:1", "fmt"}},
         std::nullopt},
    };
    const SessionManifest before = manifest();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto capture = makeController();
        EXPECT_THROW(capture->start(c.config, sessionId), std::exception);
        if (c.kind) {
            // Starting the same controller a second time must give the same error and not
            // alreadyStarted, which shows that the failed start left it idle.
            EXPECT_EQ(controllerErrorOf([&] { capture->start(c.config, sessionId); }), c.kind);
        }
        // Nothing was begun: the manifest is as the service created it, no stream exists.
        EXPECT_EQ(manifest(), before);
        EXPECT_TRUE(screen->streams.empty());
    }
}

// Pins the messages word for word. Sizes are shown in decimal units, so 1,500,000,000 bytes reads
// as 1.5 GB.
TEST_F(StartTest, ErrorTextsAreTheHostsDiagnostics) {
    const std::pair<CaptureControllerError, const char*> texts[] = {
        {CaptureControllerError::insufficientDiskSpace(1'500'000'000),
         "Not enough free disk space \u2014 about 1.5 GB more is needed."},
        {CaptureControllerError(Kind::alreadyStarted), "Capture is already started."},
        {CaptureControllerError(Kind::missingCameraBubble), "The camera bubble is unavailable."},
        {CaptureControllerError(Kind::missingCursorOverlay), "The cursor overlay is unavailable."},
        {CaptureControllerError(Kind::missingDisplay), "The selected display is unavailable."},
        {CaptureControllerError(Kind::missingVideo), "Capture produced no video frames."},
        {CaptureControllerError(Kind::notStarted), "Capture is not started."},
        {CaptureControllerError(Kind::invalidRegion),
         "The selected region is outside the display."},
    };
    // EXPECT_STREQ compares the characters; a plain equality check on two C strings would compare
    // their addresses.
    for (const auto& [error, text] : texts)
        EXPECT_STREQ(error.what(), text);
}

// Without a positive maximum duration the free space is not even queried. With one, the start
// fails only if the answer is known and too small.
TEST_F(StartTest, DiskIsCheckedOnlyForAMaximumDurationAboveZero) {
    // Has to describe the same size and frame rate that displayConfig() records, because the
    // one-byte boundary below depends on the exact bit rate.
    const std::int64_t bitRate = CaptureOutputProfile::h264AverageBitRate({1920, 1080}, 30);
    struct Case {
        const char* name;
        std::optional<double> duration;
        std::optional<std::int64_t> free;
        bool includeAudio;
        bool asked;
        std::optional<std::int64_t> missing;
    };
    const std::int64_t tenGB = 10'000'000'000;
    // The 2 matches the rows that record both microphone and system audio; the row without audio
    // computes its need with 0.
    const std::int64_t hourNeeds =
        FinalizationDiskBudget::captureRequiredFreeBytes(bitRate, 2, 3600);
    // The first three rows leave a single free byte, so they would fail if the check ran at all.
    // Exactly the needed amount is enough, and one byte less reports 1 missing. For 1e300 seconds
    // the need is capped at the largest 64-bit value, so the missing amount is that value minus
    // ten billion instead of an overflowed number.
    const Case cases[] = {
        {"no maximum", std::nullopt, 1, true, false, {}},
        {"zero", 0.0, 1, true, false, {}},
        {"negative", -5.0, 1, true, false, {}},
        {"an hour with room", 3600.0, tenGB, true, true, {}},
        {"an hour with exactly the room", 3600.0, hourNeeds, true, true, {}},
        {"an hour, one byte short", 3600.0, hourNeeds - 1, true, true, 1},
        {"unknown free space", 1e9, std::nullopt, true, true, {}},
        {"a billion seconds", 1e9, tenGB, false, true,
         FinalizationDiskBudget::captureRequiredFreeBytes(bitRate, 0, 1e9) - tenGB},
        {"beyond every size saturates", 1e300, tenGB, true, true,
         std::numeric_limits<std::int64_t>::max() - tenGB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freeBytesAsked.clear();
        freeBytes = c.free;
        RecordingConfig config = displayConfig();
        config.maxDurationSeconds = c.duration;
        config.includeMicrophone = c.includeAudio;
        config.includeSystemAudio = c.includeAudio;
        auto capture = makeController();
        if (c.missing) {
            // A try block is used because the test needs the caught error's byte count and text,
            // not just its type. ADD_FAILURE reports a start that wrongly succeeds.
            try {
                capture->start(config, sessionId);
                ADD_FAILURE() << "started";
            } catch (const CaptureControllerError& error) {
                EXPECT_EQ(error.kind(), Kind::insufficientDiskSpace);
                EXPECT_EQ(error.missingBytes(), *c.missing);
                EXPECT_EQ(std::string(error.what()),
                          "Not enough free disk space \u2014 about " +
                              FinalizationDiskBudget::formatted(*c.missing) + " more is needed.");
            }
        } else {
            capture->start(config, sessionId);
            capture->abort();
        }
        EXPECT_EQ(!freeBytesAsked.empty(), c.asked);
        // Appending an empty path adds a trailing separator, and path comparison tells the two
        // forms apart, so the query must name the folder in its directory form.
        if (!freeBytesAsked.empty()) {
            // The session folder's own volume.
            EXPECT_EQ(freeBytesAsked[0], folder() / "");
        }
    }
}

// System audio is written to its own file whenever it is on. The microphone gets a side file only
// alongside system audio; alone it goes into the video file, and the manifest then names no
// microphone path.
TEST_F(StartTest, AudioChoicesDecideFilesAndTracks) {
    struct Case {
        const char* name;
        bool microphone, system;
        std::optional<std::string> systemPath, microphonePath;
        bool streamAudio;
        bool microphoneCapture;
    };
    const Case cases[] = {
        {"neither", false, false, {}, {}, false, false},
        {"system audio alone", false, true, "system.caf", {}, true, false},
        {"microphone alone goes into the MP4", true, false, {}, {}, false, true},
        {"both as side files", true, true, "system.caf", "microphone.caf", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The microphone list grows across the cases, so the number created by this start is taken
        // as a difference.
        std::size_t microphonesBefore = microphones.size();
        RecordingConfig config = displayConfig();
        config.includeMicrophone = c.microphone;
        config.includeSystemAudio = c.system;
        // Set in every row, including those without a microphone, to show that the switch and not
        // the device id decides whether one is opened.
        config.microphoneDeviceId = "mic-1";
        auto capture = makeController();
        capture->start(config, sessionId);
        // Read while the capture is running: the phase and the file paths must already be saved by
        // the time start returns.
        const SessionManifest saved = manifest();
        EXPECT_EQ(saved.phase, Phase::capturing);
        EXPECT_EQ(saved.rawVideoPath, "raw-video.mp4");
        EXPECT_EQ(saved.systemAudioPath, c.systemPath);
        EXPECT_EQ(saved.microphoneAudioPath, c.microphonePath);
        EXPECT_EQ(stream().configuration.capturesAudio, c.streamAudio);
        if (c.streamAudio) {
            EXPECT_EQ(stream().configuration.sampleRate, 48'000);
            EXPECT_EQ(stream().configuration.channelCount, 2);
            EXPECT_TRUE(stream().configuration.excludesCurrentProcessAudio);
        }
        EXPECT_EQ(microphones.size() - microphonesBefore, c.microphoneCapture ? 1u : 0u);
        if (c.microphoneCapture) {
            EXPECT_TRUE(microphone().started);
            EXPECT_EQ(microphone().deviceID, "mic-1");
            // The side file opens with the first buffer; the MP4 takes none before its first
            // frame.
            microphone().deliver(clock.nowTime());
            capture->setEventSink(events.sink());
            // This branch runs only with the microphone on, so c.system here means that both
            // sources are recorded, the one case with a microphone side file.
            EXPECT_EQ(std::filesystem::exists(folder() / "microphone.caf"), c.system);
        }
        capture->abort();
        // Nothing is written before the first sample, and abort discards the rest.
        EXPECT_FALSE(std::filesystem::exists(folder() / "system.caf"));
        // In the row with both sources this file was just seen to exist, so here the check proves
        // that abort deletes it.
        EXPECT_FALSE(std::filesystem::exists(folder() / "microphone.caf"));
    }
}

// The refusal must not disturb the running capture: no second stream is made, the first is not
// stopped, and the manifest stays equal to the copy taken after the first start.
TEST_F(StartTest, ASecondStartIsRefusedAndChangesNothing) {
    controller->start(displayConfig(), sessionId);
    const SessionManifest before = manifest();
    EXPECT_EQ(controllerErrorOf([&] { controller->start(displayConfig(), sessionId); }),
              Kind::alreadyStarted);
    EXPECT_EQ(screen->streams.size(), 1u);
    EXPECT_EQ(stream().stops, 0);
    EXPECT_EQ(manifest(), before);
}

// Each row breaks a later step of the start. Listing the content and making the stream come before
// the manifest is updated, so those failures leave it at preparing. Failures in starting the
// stream or the microphone come after, and the cleanup does not turn the phase back from
// capturing.
TEST_F(StartTest, LateFailuresAbortWhatStarted) {
    const auto failure = std::make_exception_ptr(std::runtime_error("refused"));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Failures before the manifest step leave it as the service made it.
        Phase phase;
        bool streamStopped;
    };
    const Case cases[] = {
        {"content cannot be listed", [&] { screen->contentError = failure; }, Phase::preparing,
         false},
        {"stream cannot be made", [&] { screen->makeStreamError = failure; }, Phase::preparing,
         false},
        {"stream does not start", [&] { screen->streamStartError = failure; }, Phase::capturing,
         true},
        {"microphone does not start", [&] { nextMicrophoneStartError = failure; }, Phase::capturing,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case can leave its session in the capturing phase, so each one gets a new session
        // whose manifest begins at preparing.
        sessionId = "session_" + UUID::random().hexDigits();
        store->createSession(sessionId);
        screen->streams.clear();
        // Clears the errors injected by earlier rows. It must run before arrange(), which would
        // otherwise have its own error wiped out.
        screen->contentError = screen->makeStreamError = screen->streamStartError = nullptr;
        c.arrange();
        RecordingConfig config = displayConfig();
        config.includeMicrophone = true;
        config.includeSystemAudio = true;
        auto capture = makeController();
        EXPECT_THROW(capture->start(config, sessionId), std::runtime_error);
        EXPECT_EQ(manifest().phase, c.phase);
        if (c.streamStopped) {
            // The stream is stopped once even in the row where its own start failed, and the
            // microphone likewise, so cleanup does not depend on a successful start.
            EXPECT_EQ(stream().stops, 1);
            EXPECT_EQ(microphone().stops, 1);
        }
        // Idle again: finishing finds nothing to finish.
        EXPECT_EQ(controllerErrorOf([&] { capture->finishCapture(); }), Kind::notStarted);
        // No device watch may outlive a failed start.
        EXPECT_EQ(devices->count(), 0u);
        EXPECT_FALSE(std::filesystem::exists(folder() / "raw-video.mp4"));
    }
}

// The watch count goes from 0 to 1 and back to 0, which ties the device watch to the life of the
// capture.
TEST_F(StartTest, DeviceWatchAndClickMonitorLiveFromStartToTeardown) {
    RecordingConfig config = displayConfig();
    config.clickEffectsEnabled = true;
    config.cursorOverlay = overlay("cursor-marker");
    EXPECT_EQ(devices->count(), 0u);
    startAndActivate(config);
    EXPECT_EQ(devices->count(), 1u);
    ASSERT_EQ(clickMonitors.size(), 1u);
    controller->abort();
    EXPECT_EQ(devices->count(), 0u);
    // The fixture's list still holds the monitor after the abort, so its final state can be read
    // here.
    EXPECT_FALSE(clickMonitors[0]->running);
}

// Click effects are optional to the recording: a monitor that refuses to start must not fail the
// capture.
TEST_F(StartTest, AClickMonitorThatDoesNotStartIsNoError) {
    clickMonitorStarts = false;
    RecordingConfig config = displayConfig();
    config.clickEffectsEnabled = true;
    config.cursorOverlay = overlay("cursor-marker");
    EXPECT_NO_THROW(startAndActivate(config));
    controller->abort();
    // A monitor that never ran is not stopped on abort, unlike a stream, which is stopped even
    // after a failed start.
    EXPECT_EQ(clickMonitors[0]->stops, 0);
}

} // namespace
} // namespace wexi::screen_capture_testing
