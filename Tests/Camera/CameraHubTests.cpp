// The camera hub over the synthetic camera: previews streamed to a socket the test listens on,
// the recording tap, the watchdog and the device reports.

#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "RecorderMacCore/Camera/CameraHub.hpp"
#include "RecorderMacCore/Camera/CameraHubError.hpp"
#include "RecorderMacCore/Camera/SyntheticCameraBackend.hpp"
#include "RecorderMacCore/Camera/SyntheticTestPattern.hpp"
#include "Support/PreviewSocketListener.hpp"
#include "Support/TemporaryFolder.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;
using Kind = CameraHubError::Kind;
using Code = RecorderStableErrorCode;
using testing_support::PreviewSocketListener;

// A fresh synthetic backend already has this device, so the tests use it without plugging it in.
const std::string cameraID = SyntheticCameraBackend::standardDevice().uniqueID;

// The hub's reports, for a test to wait on. Waits are bounded only so that a broken hub fails
// the test instead of hanging it.
class HubEvents {
public:
    // The sink keeps a bare pointer to this object, which therefore has to outlive the hub's use
    // of it. The fixture declares events before hub for that reason.
    CameraHubEventSink sink() {
        return [this](const CameraHubEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }
    // The condition runs with the mutex held, so it must look at the list it is given; calling
    // list() or statuses() from it would lock the same mutex twice. The patience is real time, not
    // the test's clock.
    bool waitFor(const std::function<bool(const std::vector<CameraHubEvent>&)>& done,
                 std::chrono::milliseconds patience = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return done(events_); });
    }
    // The count is a total since the fixture was built, not since the call. A test that runs
    // several previews adds its own starting count.
    bool waitForStatusCount(std::size_t count, std::chrono::milliseconds patience = 20s) {
        return waitFor([&](const auto& events) { return statusesIn(events).size() >= count; },
                       patience);
    }
    std::vector<CameraHubEvent> list() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<CameraHubEvent> statuses() {
        std::lock_guard lock(mutex_);
        return statusesIn(events_);
    }
    // Takes the list as an argument and does not lock, so that it can be called both from a wait's
    // condition and from statuses(), where the mutex is already held.
    static std::vector<CameraHubEvent> statusesIn(const std::vector<CameraHubEvent>& events) {
        std::vector<CameraHubEvent> statuses;
        for (const auto& event : events) {
            if (event.kind == CameraHubEvent::Kind::status) {
                statuses.push_back(event);
            }
        }
        return statuses;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CameraHubEvent> events_;
};

// Frames the recording tap received.
class TappedFrames {
public:
    // The sink points at this object, which is a local of the test. Tests that attach it stop the
    // preview before it goes out of scope.
    CameraRecordingSink sink() {
        return [this](const VideoFrame& frame) {
            std::lock_guard lock(mutex_);
            // Keeping the size alone avoids holding on to the pixels of the frames.
            sizes_.emplace_back(frame.pixels->width(), frame.pixels->height());
            changed_.notify_all();
        };
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return sizes_.size() >= count; });
    }
    std::vector<std::pair<int, int>> sizes() {
        std::lock_guard lock(mutex_);
        return sizes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, int>> sizes_;
};

// The report expected when frames flow: an empty detail list and no error code.
CameraHubEvent live(const std::string& previewId) {
    return CameraHubEvent::status(previewId, "live", {});
}

// Frames from the synthetic camera arrive without the manual clock being moved, so tests wait for
// them in real time. The watchdog acts when a test calls advance(), which keeps a slow machine
// from causing a stall report.
class CameraHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        CameraHubCollaborators collaborators;
        collaborators.backend = backend;
        // The hub asks through this function, so a test can withdraw access after the hub has been
        // built.
        collaborators.cameraAccessGranted = [this] { return accessGranted.load(); };
        // The watchdog's ticks and the five seconds without a frame are on the test's clock.
        collaborators.clock = [clock = clock] { return clock->monotonicNanoseconds(); };
        // The timers and the measured time without a frame must share one clock; with two, ticks
        // could run while no time seemed to pass.
        collaborators.queueClock = clock;
        // At this interval an advance of six seconds makes sixty ticks due.
        collaborators.watchdogInterval = 100ms;
        hub = CameraHub::create(std::move(collaborators));
        // Set before any preview starts, so that the first report is not missed.
        hub->setEventSink(events.sink());
    }
    // Stops the stream while the listener and the event list still exist. Tests that have already
    // stopped it are unaffected, because stopping twice is allowed.
    void TearDown() override { hub->stopPreview(); }

    // The source id and the unique id name the same camera here. Tests for a mismatch change one
    // of them afterwards.
    CameraPreviewRequest request(const std::string& formatId, const std::string& previewId = "p1",
                                 const std::filesystem::path& endpoint = {}) const {
        return CameraPreviewRequest{
            CameraFormatIdentity::sourceId(cameraID), cameraID, formatId,
            endpoint.empty() ? listener->path().string() : endpoint.string(), previewId};
    }
    // Every tick due in the time given has run, and so have the events it sent, on return.
    void advance(std::chrono::nanoseconds by) { clock->advance(by); }
    // Moves the clock past the stall limit until the watchdog reports: a frame still on its way
    // when the camera stalled restarts the wait from the moved clock.
    bool advanceUntilStatusCount(std::size_t count) {
        // Six seconds is past the five-second limit, so one pass is enough unless a late frame
        // restarts the wait. The bound of 400 passes makes a hub that never reports return false
        // instead of looping forever.
        for (int attempt = 0; attempt < 400; ++attempt) {
            advance(6s);
            // Reading the count directly is enough, since advance() returns after the events of
            // the due ticks have been sent.
            if (events.statuses().size() >= count) {
                return true;
            }
        }
        return false;
    }

    // Members are destroyed in reverse order: the hub reference goes first, then the events and
    // the clock, and the folder last, after the listener whose socket lies in it.
    testing_support::TemporaryFolder folder{"hub"};
    std::unique_ptr<PreviewSocketListener> listener =
        std::make_unique<PreviewSocketListener>(folder / "preview.sock");
    std::shared_ptr<SyntheticCameraBackend> backend = std::make_shared<SyntheticCameraBackend>();
    std::atomic<bool> accessGranted{true};
    std::shared_ptr<ManualQueueClock> clock = std::make_shared<ManualQueueClock>();
    HubEvents events;
    std::shared_ptr<CameraHub> hub;
};

TEST_F(CameraHubTest, AWideFormatIsPreviewedWholeAt960By540) {
    const auto started = hub->startPreview(request("fmt-0-1920x1080-420v"));
    // The start reports the picture's size at the camera, before it is scaled to the 960 by 540 of
    // the messages.
    EXPECT_EQ(started, (CameraPreviewStarted{1920, 1080}));
    const auto messages = listener->waitForMessages(3);
    ASSERT_GE(messages.size(), 3u);
    for (std::size_t index = 0; index < messages.size(); ++index) {
        const auto& message = messages[index];
        EXPECT_EQ(message.magic, 0x57435046u);
        EXPECT_EQ(message.version, 1);
        EXPECT_EQ(message.headerLength, 40);
        EXPECT_EQ(message.width, 960u);
        EXPECT_EQ(message.height, 540u);
        EXPECT_EQ(message.yStride, 960u);
        EXPECT_EQ(message.uvStride, 960u);
        // 960 x 540 bytes of luma and 960 x 270 of chroma: 518,400 + 259,200 = 777,600.
        EXPECT_EQ(message.payloadLength, 777'600u);
        EXPECT_GT(message.timestampMicros, 0u);
        if (index > 0) {
            // The numbers must rise but may skip, because a message still waiting to be written
            // can be replaced by a newer one.
            EXPECT_GT(message.sequence, messages[index - 1].sequence);
        }
    }
    EXPECT_EQ(messages[0].sequence, 1u);
    // The whole width: the first bar at the left edge, the last at the right, above the box.
    EXPECT_NEAR(messages[0].luma(20, 20), SyntheticTestPattern::bars[0].y, 3);
    EXPECT_NEAR(messages[0].luma(940, 20), SyntheticTestPattern::bars[7].y, 3);
    ASSERT_TRUE(events.waitForStatusCount(1));
    EXPECT_EQ(events.statuses()[0], live("p1"));
    // The hub returns the request as it was made, including the endpoint and the preview id.
    EXPECT_EQ(hub->activePreview(), request("fmt-0-1920x1080-420v"));
}

TEST_F(CameraHubTest, AFourByThreeFormatIsCutTo16By9AndTheTapGetsWholeFrames) {
    const auto started = hub->startPreview(request("fmt-2-640x480-420v"));
    // The start reports the size after the cut: 640 x 9 / 16 = 360 rows.
    EXPECT_EQ(started, (CameraPreviewStarted{640, 360}));
    TappedFrames tapped;
    const auto format = hub->attachRecordingSink(tapped.sink());
    // The tap's format gives the whole frame and the part to cut out. The 120 surplus rows are
    // split evenly, so the cut begins at row (480 - 360) / 2 = 60.
    EXPECT_EQ(format, (CameraRecordingFormat{640, 480, CameraCropRect{0, 60, 640, 360}, 640, 360}));
    ASSERT_TRUE(tapped.waitForCount(2));
    for (const auto& size : tapped.sizes()) {
        EXPECT_EQ(size, std::make_pair(640, 480));
    }
    const auto messages = listener->waitForMessages(2);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].width, 960u);
    EXPECT_EQ(messages[0].height, 540u);
    // The cut is enlarged 1.5 times, so row 20 of the message comes from about row 13 of the cut,
    // which is row 73 of the camera's frame.
    EXPECT_NEAR(messages[0].luma(20, 20), SyntheticTestPattern::bars[0].y, 3);

    // After stopping, the tap hears nothing more and the socket ends.
    hub->stopPreview();
    // Counted after the stop has returned, so that a frame which arrived during the stop is not
    // taken for a late one.
    const std::size_t seen = tapped.sizes().size();
    advance(1s); // whatever the camera handed over before it stopped has been dealt with
    EXPECT_EQ(tapped.sizes().size(), seen);
    EXPECT_FALSE(hub->activePreview());
    EXPECT_TRUE(listener->waitForEnds(1));
    hub->stopPreview();
}

TEST_F(CameraHubTest, EachPreviewNumbersItsMessagesFromOne) {
    hub->startPreview(request("fmt-1-1280x720-420v", "first"));
    ASSERT_GE(listener->waitForMessages(3).size(), 3u);
    hub->startPreview(request("fmt-0-1920x1080-420v", "second"));
    // Starting the second preview ends the first connection. Waiting for that end before counting
    // keeps a late message of the first preview from landing at index firstCount.
    ASSERT_TRUE(listener->waitForEnds(1));
    const std::size_t firstCount = listener->messageCount();
    const auto messages = listener->waitForMessages(firstCount + 2);
    ASSERT_GE(messages.size(), firstCount + 2);
    EXPECT_EQ(messages[firstCount].sequence, 1u);
    EXPECT_EQ(listener->connections(), 2u);
    // Only the second preview's camera session runs.
    EXPECT_EQ(backend->runningSessionCount(cameraID), 1u);
}

TEST_F(CameraHubTest, FailedStartsLeaveNoPreviewAndMapToTheirErrors) {
    struct Case {
        const char* what;
        std::function<CameraPreviewRequest()> request;
        Kind kind;
    };
    // Both ids must name the camera, and the index and size in the format identifier must agree:
    // format 0 is 1920x1080, so 0 with 1280x720 is refused. The requests are functions so that
    // they are built when their case runs.
    const Case cases[] = {
        {"unknown camera",
         [&] {
             auto other = request("fmt-0-1920x1080-420v");
             other.sourceId = CameraFormatIdentity::sourceId("elsewhere");
             return other;
         },
         Kind::deviceNotFound},
        {"unique id of another camera",
         [&] {
             auto other = request("fmt-0-1920x1080-420v");
             other.deviceUniqueID = "elsewhere";
             return other;
         },
         Kind::deviceNotFound},
        {"size that is not the format's", [&] { return request("fmt-0-1280x720-420v"); },
         Kind::invalidFormat},
        {"index past the formats", [&] { return request("fmt-9-1280x720-420v"); },
         Kind::invalidFormat},
        {"not a format identifier", [&] { return request("1920x1080"); }, Kind::invalidFormat},
        {"nobody listening",
         [&] { return request("fmt-0-1920x1080-420v", "p", folder / "nobody.sock"); },
         Kind::streamFailed},
    };
    for (const Case& entry : cases) {
        // A preview that ran before is gone after the failure.
        hub->startPreview(request("fmt-1-1280x720-420v", "before"));
        // The exception is caught by hand because its kind has to be compared, which EXPECT_THROW
        // cannot do.
        try {
            hub->startPreview(entry.request());
            ADD_FAILURE() << entry.what << " started";
        } catch (const CameraHubError& error) {
            EXPECT_EQ(error.kind(), entry.kind) << entry.what;
        }
        EXPECT_FALSE(hub->activePreview()) << entry.what;
        // A session left running would keep the camera in use although no preview is active.
        EXPECT_EQ(backend->runningSessionCount(cameraID), 0u) << entry.what;
    }
}

TEST_F(CameraHubTest, ABusyCameraIsReportedAsBusy) {
    // Set before the start, so the refusal comes as an exception. A camera taken during a preview
    // is reported as an event instead.
    backend->setBusy(cameraID, true);
    try {
        hub->startPreview(request("fmt-0-1920x1080-420v"));
        ADD_FAILURE() << "a busy camera started";
    } catch (const CameraHubError& error) {
        EXPECT_EQ(error.kind(), Kind::busy);
    }
    EXPECT_FALSE(hub->activePreview());
}

TEST_F(CameraHubTest, WithoutCameraAccessARunningPreviewGoesOn) {
    hub->startPreview(request("fmt-0-1920x1080-420v", "running"));
    // Access is checked before the old preview is given up, unlike the failures that end it, such
    // as an unknown camera or a bad format.
    accessGranted = false;
    try {
        hub->startPreview(request("fmt-1-1280x720-420v", "refused"));
        ADD_FAILURE() << "started without access";
    } catch (const CameraHubError& error) {
        EXPECT_EQ(error.kind(), Kind::permissionDenied);
    }
    // Asserted rather than expected, since the next line reads through the optional value.
    ASSERT_TRUE(hub->activePreview());
    EXPECT_EQ(hub->activePreview()->previewId, "running");
    EXPECT_EQ(backend->runningSessionCount(cameraID), 1u);
}

TEST_F(CameraHubTest, ATapNeedsARunningPreview) {
    TappedFrames tapped;
    try {
        hub->attachRecordingSink(tapped.sink());
        ADD_FAILURE() << "attached without a preview";
    } catch (const CameraHubError& error) {
        EXPECT_EQ(error.kind(), Kind::notPreviewing);
    }
    // Detaching and stopping with nothing running, even repeatedly, must not throw.
    hub->detachRecordingSink();
    hub->stopPreview();
    hub->stopPreview();
}

TEST(CameraHubFormats, TheFrameRateIsThirtyWhenOffered) {
    struct Case {
        std::vector<CameraFrameRateRange> ranges;
        double rate;
    };
    // A range that contains 30 wins, bounds included. Otherwise the highest maximum is expected:
    // 24 for 5 to 24, and 60 for 1 to 10, 50 to 60 and 60. Without ranges the rate is 0.
    const Case cases[] = {
        {{{15, 30}, {60, 60}}, 30},          {{{5, 24}}, 24},  {{{60, 60}}, 60},
        {{{1, 10}, {50, 60}, {60, 60}}, 60}, {{{30, 30}}, 30}, {{}, 0},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(CameraHub::frameRate({1280, 720, 0, entry.ranges}), entry.rate);
    }
}

TEST(CameraHubFormats, TheSafeFormatIsTheFastEnoughOneNearest720) {
    const auto device = [](std::vector<CameraBackendFormat> formats) {
        return CameraBackendDevice{"id", "name", std::move(formats)};
    };
    const std::vector<CameraFrameRateRange> fast = {{1, 30}};
    const std::vector<CameraFrameRateRange> slow = {{1, 15}};
    // The result is an index into the device's formats. Height 1080 is 360 away from 720 and
    // height 720 is 0 away, so the second format wins.
    EXPECT_EQ(CameraHub::safeFormat(device({{1920, 1080, 0, fast}, {1280, 720, 0, fast}})), 1);
    // 29.9 is fast enough; a slow format at 720 is not a candidate.
    EXPECT_EQ(CameraHub::safeFormat(device({{1280, 720, 0, slow}, {640, 480, 0, {{5, 29.9}}}})), 1);
    // A tie goes to the earlier format; width and pixel format are not looked at.
    EXPECT_EQ(CameraHub::safeFormat(device({{640, 640, 0, fast}, {1000, 800, 1, fast}})), 0);
    // A format without frame rate ranges is no candidate either, so nothing is left to choose.
    EXPECT_EQ(CameraHub::safeFormat(device({{1280, 720, 0, slow}, {1280, 720, 0, {}}})),
              std::nullopt);
}

TEST_F(CameraHubTest, AStallIsReportedOnceAndTheNextFrameIsLiveAgain) {
    for (const bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "with a recording" : "without a recording");
        const std::string previewId = recording ? "recorded" : "plain";
        // Both passes share one event list. The first pass adds three statuses, so the second
        // begins counting at three.
        const std::size_t before = events.statuses().size();
        hub->startPreview(request("fmt-0-1920x1080-420v", previewId));
        TappedFrames tapped;
        if (recording) {
            hub->attachRecordingSink(tapped.sink());
        }
        // The live report has to come before the stall. A camera that has not yet delivered a
        // frame is treated differently: it is first switched to another format, without a report.
        ASSERT_TRUE(events.waitForStatusCount(before + 1));
        backend->setStalled(cameraID, true);
        ASSERT_TRUE(advanceUntilStatusCount(before + 2));
        // Ticks go on while the camera stays stalled; none reports it again.
        advance(10s);
        backend->setStalled(cameraID, false);
        ASSERT_TRUE(events.waitForStatusCount(before + 3));
        const auto statuses = events.statuses();
        // The exact count shows that the ticks during the stall added nothing between the failure
        // and the return to live.
        ASSERT_EQ(statuses.size(), before + 3);
        EXPECT_EQ(statuses[before], live(previewId));
        // With a recording the report is a stall without an error code; without one it is a
        // failure with the stream error.
        EXPECT_EQ(statuses[before + 1],
                  recording
                      ? CameraHubEvent::status(previewId, "stalled", {})
                      : CameraHubEvent::status(previewId, "failed", {}, Code::cameraStreamFailed));
        EXPECT_EQ(statuses[before + 2], live(previewId));
        hub->stopPreview();
    }
}

TEST_F(CameraHubTest, ACameraThatNeverDeliversGetsTheSafeFormatOnceThenFails) {
    // Stalled before the start, so not even the first frame arrives.
    backend->setStalled(cameraID, true);
    hub->startPreview(request("fmt-0-1920x1080-420v"));
    // The ticks in these six seconds make the switch to the 720p format, which says nothing.
    advance(6s);
    // No live report either: that one waits for a frame, not for the start.
    EXPECT_TRUE(events.statuses().empty());
    // Another five seconds without a frame: failed, once, however long the ticks go on.
    ASSERT_TRUE(advanceUntilStatusCount(1));
    advance(10s);
    const auto statuses = events.statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], CameraHubEvent::status("p1", "failed", {}, Code::cameraStreamFailed));

    // The camera streams the safe format now; the preview keeps its request.
    TappedFrames tapped;
    const auto format = hub->attachRecordingSink(tapped.sink());
    // 1280x720 is already 16 by 9, so there is no part to cut and the output size equals the
    // frame's size.
    EXPECT_EQ(format, (CameraRecordingFormat{1280, 720, std::nullopt, 1280, 720}));
    backend->setStalled(cameraID, false);
    ASSERT_TRUE(events.waitForStatusCount(2));
    EXPECT_EQ(events.statuses()[1], live("p1"));
    ASSERT_TRUE(tapped.waitForCount(1));
    EXPECT_EQ(tapped.sizes()[0], std::make_pair(1280, 720));
    // Reporting the original request lets the caller recognise its own preview although the camera
    // now runs another format.
    EXPECT_EQ(hub->activePreview()->formatId, "fmt-0-1920x1080-420v");
    EXPECT_GE(listener->waitForMessages(1).size(), 1u);
    hub->stopPreview();
}

TEST_F(CameraHubTest, UnpluggingTheRecordedCameraIsOneLossThenAListChange) {
    hub->startPreview(request("fmt-0-1920x1080-420v"));
    TappedFrames tapped;
    // The attached tap is what makes the unplugging a loss of the device as well as a failed
    // preview.
    hub->attachRecordingSink(tapped.sink());
    ASSERT_TRUE(events.waitForStatusCount(1));
    backend->unplug(cameraID);
    // Waits for the list change rather than a number of events, since statuses arrive in the same
    // list.
    ASSERT_TRUE(events.waitFor([](const auto& list) {
        return std::any_of(list.begin(), list.end(), [](const CameraHubEvent& event) {
            return event.kind == CameraHubEvent::Kind::devicesChanged;
        });
    }));
    // The stream's failure and the list change both notice the loss; the host hears of it once.
    ASSERT_TRUE(events.waitForStatusCount(2));
    // Gives the watchdog a hundred more ticks, in which a second report of the same loss would
    // show up.
    advance(10s);
    std::vector<CameraHubEvent::Kind> kinds;
    for (const auto& event : events.list()) {
        if (event.kind != CameraHubEvent::Kind::status) {
            kinds.push_back(event.kind);
        }
    }
    // The order counts: the loss has to be heard before the change of the list. Statuses were left
    // out above because their place among these two is not fixed by this test.
    EXPECT_EQ(kinds, (std::vector{CameraHubEvent::Kind::deviceLost,
                                  CameraHubEvent::Kind::devicesChanged}));
    EXPECT_EQ(events.statuses()[1],
              CameraHubEvent::status("p1", "failed", {}, Code::cameraStreamFailed));
    hub->stopPreview();
}

TEST_F(CameraHubTest, CamerasComingAndGoingWithoutAPreviewAreListChangesOnly) {
    auto other = SyntheticCameraBackend::standardDevice();
    // The formats stay those of the standard device; the new id alone makes it a second camera.
    other.uniqueID = "another-camera";
    backend->plug(other);
    backend->unplug(other.uniqueID);
    // Plugging in and unplugging are reported separately, so two events are due.
    ASSERT_TRUE(events.waitFor([](const auto& list) { return list.size() >= 2; }));
    advance(1s);
    for (const auto& event : events.list()) {
        EXPECT_EQ(event, CameraHubEvent::devicesChanged());
    }
}

TEST_F(CameraHubTest, AnotherClientTakingTheCameraFailsThePreviewAsBusy) {
    hub->startPreview(request("fmt-0-1920x1080-420v"));
    ASSERT_TRUE(events.waitForStatusCount(1));
    backend->setBusy(cameraID, true);
    // The clock is not moved in this test, so this failure comes from the camera's own error and
    // not from the watchdog.
    ASSERT_TRUE(events.waitForStatusCount(2));
    EXPECT_EQ(events.statuses()[1],
              CameraHubEvent::status("p1", "failed", {}, Code::cameraDeviceBusy));
    // Without a recording nothing is lost.
    for (const auto& event : events.list()) {
        EXPECT_NE(event.kind, CameraHubEvent::Kind::deviceLost);
    }
    // The preview is not stopped by it: when the camera is free again, frames are live.
    backend->setBusy(cameraID, false);
    // No new start is made; the frames that come after the camera is freed are enough for the live
    // report.
    ASSERT_TRUE(events.waitForStatusCount(3));
    EXPECT_EQ(events.statuses()[2], live("p1"));
}

} // namespace
} // namespace wexi
