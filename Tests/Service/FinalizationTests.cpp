// Background finalisation with its throttled progress, and the recovery commands.

#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"
#include "ServiceFakes.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace wexi::service_testing {
namespace {

using Named = RecorderCommandName::Named;
using Code = RecorderStableErrorCode;

const RecordingCompletion finished{"/sessions/s/recording-final.mp4", 61'500, 9'000'000};

std::vector<double> progressValues(const EventLog& events, const std::string& sessionId) {
    std::vector<double> values;
    for (const auto& event : events.named(RecorderEventName::finalizationProgress)) {
        if (event.sessionId == sessionId) {
            values.push_back(event.progress.value_or(-1));
        }
    }
    return values;
}

RecorderResult retry(ServiceHarness& harness, const std::string& sessionId) {
    return harness.send(Named::recordingRetryFinalization, sessionId);
}

// A stopped recording whose finalisation is waiting in the store.
std::string stoppedSession(ServiceHarness& harness) {
    const std::string sessionId = harness.startedSession();
    EXPECT_TRUE(harness.send(Named::recordingStop, sessionId).ok);
    return sessionId;
}

TEST(Finalization, ProgressIsClampedAndThrottledInStepsOfOneHundredth) {
    struct Case {
        std::string label;
        std::vector<double> reports;
        std::vector<double> emitted; // after the 0 that the stop sends itself
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"small steps", {0.005, 0.012, 0.0125, 0.03}, {0.012, 0.03}},
        {"double subtraction", {0.2, 0.21, 0.2101}, {0.2, 0.2101}},
        {"not a number and negative", {0.5, nan, -3}, {0.5, 0, 0}},
        {"above one", {0.5, 7}, {0.5, 1}},
        {"zero again", {0, 0}, {0, 0}},
        {"never backwards", {0.4, 0.3, 0.405, 0.42}, {0.4, 0.42}},
    };
    for (const Case& item : cases) {
        ServiceHarness harness;
        const std::string sessionId = stoppedSession(harness);
        const auto call = harness.finalizer->call(0);
        EXPECT_EQ(call->sessionId, sessionId);
        for (const double report : item.reports) {
            call->progress(report);
        }
        call->complete(finished);
        ASSERT_TRUE(harness.events.waitFor(RecorderEventName::recordingCompleted));
        std::vector<double> expected = {0};
        expected.insert(expected.end(), item.emitted.begin(), item.emitted.end());
        EXPECT_EQ(progressValues(harness.events, sessionId), expected) << item.label;

        // Sequence numbers run on from the recording's events without gaps.
        std::int64_t sequence = 0;
        for (const auto& event : harness.events.events()) {
            EXPECT_EQ(event.sequence, ++sequence) << item.label;
        }
    }
}

TEST(Finalization, CompletionIsReportedAndKept) {
    ServiceHarness harness;
    const std::string sessionId = stoppedSession(harness);
    harness.finalizer->call(0)->complete(finished);
    ASSERT_TRUE(harness.events.waitFor(RecorderEventName::recordingCompleted));
    const auto completed = harness.events.named(RecorderEventName::recordingCompleted)[0];
    EXPECT_EQ(completed.sessionId, sessionId);
    EXPECT_EQ(completed.sequence, 3);
    EXPECT_EQ(completed.outputPath, "/sessions/s/recording-final.mp4");
    EXPECT_EQ(completed.durationMilliseconds, 61'500);
    EXPECT_EQ(completed.fileSizeBytes, 9'000'000);
    harness.service->waitForFinalizations();
    const auto snapshot = harness.snapshot();
    EXPECT_EQ(text(snapshot.at("state")), "completed");
    EXPECT_EQ(number(snapshot.at("elapsedMilliseconds")), 61'500);
    EXPECT_EQ(text(snapshot.at("outputPath")), "/sessions/s/recording-final.mp4");
    EXPECT_EQ(text(snapshot.at("sessionId")), sessionId);
    EXPECT_EQ(snapshot.count("startedAt"), 1u);
}

TEST(Finalization, FailuresAreToldApartByDiskSpaceAndAnotherProcess) {
    struct Case {
        std::string label;
        std::function<void(BlockingFinalizer::Call&)> settle;
        RecorderStableError expected;
    };
    const std::vector<Case> cases = {
        {"disk space",
         [](BlockingFinalizer::Call& call) {
             call.fail(SessionArtifactStoreError::insufficientDiskSpace(1'500'000'000));
         },
         RecorderStableError(Code::insufficientDiskSpace, std::string("1.5 GB"))},
        {"missing files",
         [](BlockingFinalizer::Call& call) {
             call.fail(SessionArtifactStoreError(SessionArtifactStoreError::Kind::artifactMissing));
         },
         RecorderStableError(Code::finalizationFailed)},
        {"export", [](BlockingFinalizer::Call& call) { call.fail(std::runtime_error("export")); },
         RecorderStableError(Code::finalizationFailed)},
        // Taken by another process between the command and the run: the host learns why.
        {"another process",
         [](BlockingFinalizer::Call& call) {
             call.fail(SessionArtifactStoreError(SessionArtifactStoreError::Kind::sessionInUse));
         },
         RecorderStableError(
             Code::finalizationFailed,
             std::string("Another recorder process is recording or finalizing this session."))},
    };
    for (const Case& item : cases) {
        ServiceHarness harness;
        const std::string sessionId = stoppedSession(harness);
        item.settle(*harness.finalizer->call(0));
        ASSERT_TRUE(harness.events.waitFor(RecorderEventName::recordingFailed));
        const auto failed = harness.events.named(RecorderEventName::recordingFailed)[0];
        EXPECT_EQ(failed.error, item.expected) << item.label;
        EXPECT_EQ(failed.sessionId, sessionId);
        harness.service->waitForFinalizations();
        EXPECT_EQ(text(harness.snapshot().at("state")), "failed") << item.label;
    }
}

TEST(Finalization, RetryRefusalsAndTheRunningSameSession) {
    ServiceHarness harness;
    EXPECT_EQ(errorCode(harness.send(Named::recordingRetryFinalization)), Code::invalidMessage);
    const std::string live = harness.startedSession();
    EXPECT_EQ(errorCode(retry(harness, "session_X")), Code::alreadyRecording);
    ASSERT_TRUE(harness.send(Named::recordingStop, live).ok);

    // The finalisation of this very session runs: success, and nothing else happens.
    const std::size_t before = harness.events.size();
    const RecorderResult again = retry(harness, live);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(*again.value, JSONValue(JSONValue::Object{}));
    EXPECT_EQ(harness.events.size(), before);
    harness.finalizer->call(0);
    EXPECT_EQ(harness.finalizer->callCount(), 1u);

    ServiceHarness withoutStore(true, false);
    EXPECT_EQ(errorCode(retry(withoutStore, "session_X")), Code::invalidMessage);
}

TEST(Finalization, RetryOfAnotherSessionReplacesTheRunningOne) {
    ServiceHarness harness;
    const std::string first = stoppedSession(harness);
    const auto firstCall = harness.finalizer->call(first);
    const std::string other = "session_0123456789ABCDEF0123456789ABCDEF";
    ASSERT_TRUE(retry(harness, other).ok);
    const auto restarted = harness.events.events().back();
    EXPECT_EQ(restarted.event, RecorderEventName::finalizationProgress);
    EXPECT_EQ(restarted.sessionId, other);
    EXPECT_EQ(restarted.sequence, 1);
    EXPECT_EQ(restarted.progress, 0.0);
    EXPECT_EQ(restarted.stage, "recovery-finalizing");
    EXPECT_EQ(text(harness.snapshot().at("sessionId")), other);

    // The replaced job runs on to its end in the store but reports nothing, not even late
    // progress, and never through the new job's throttle.
    const auto otherCall = harness.finalizer->call(other);
    otherCall->progress(0.3);
    firstCall->progress(0.9);
    firstCall->complete(finished);
    otherCall->progress(0.5);
    otherCall->complete(finished);
    ASSERT_TRUE(harness.events.waitFor(RecorderEventName::recordingCompleted));
    harness.service->waitForFinalizations();
    EXPECT_EQ(progressValues(harness.events, other), (std::vector<double>{0, 0.3, 0.5}));
    const auto completed = harness.events.named(RecorderEventName::recordingCompleted);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].sessionId, other);
    EXPECT_EQ(progressValues(harness.events, first), (std::vector<double>{0}));
}

// Mended: a replaced job that ends clears only itself, so the newer job stays the running one.
TEST(Finalization, AReplacedJobThatEndsLeavesTheNewerOneInPlace) {
    ServiceHarness harness;
    const std::string first = stoppedSession(harness);
    const std::string other = "session_0123456789ABCDEF0123456789ABCDEF";
    ASSERT_TRUE(retry(harness, other).ok);
    harness.finalizer->call(other);
    harness.finalizer->call(first)->complete(finished);
    // Deleting the first session waits until its replaced job has ended; the newer one still
    // waits in the store.
    RecorderCommand deleteFirst;
    deleteFirst.command = Named::recoveryDelete;
    deleteFirst.sessionId = first;
    ASSERT_TRUE(harness.send(deleteFirst).ok);
    const std::size_t before = harness.events.size();
    // Retrying the newer session is still answered as "already running".
    ASSERT_TRUE(retry(harness, other).ok);
    EXPECT_EQ(harness.events.size(), before);
    EXPECT_EQ(harness.finalizer->callCount(), 2u);
}

// Mended: a job that ends after a newer recording has started changes nothing of the newer
// session, and its own events carry its own session id and numbering.
TEST(Finalization, AJobEndingDuringANewerRecordingKeepsToItsOwnSession) {
    ServiceHarness harness;
    const std::string first = stoppedSession(harness); // started 1, progress 2
    const auto call = harness.finalizer->call(0);
    const std::string second = harness.startedSession(); // started 1
    call->progress(0.5);
    call->complete(finished);
    ASSERT_TRUE(harness.events.waitFor(RecorderEventName::recordingCompleted));
    harness.service->waitForFinalizations();

    std::vector<std::pair<RecorderEventName, std::int64_t>> ofFirst;
    for (const auto& event : harness.events.events()) {
        if (event.sessionId == first) {
            ofFirst.emplace_back(event.event, event.sequence);
        }
    }
    EXPECT_EQ(ofFirst, (std::vector<std::pair<RecorderEventName, std::int64_t>>{
                           {RecorderEventName::recordingStarted, 1},
                           {RecorderEventName::finalizationProgress, 2},
                           {RecorderEventName::finalizationProgress, 3},
                           {RecorderEventName::recordingCompleted, 4}}));

    const auto snapshot = harness.snapshot();
    EXPECT_EQ(text(snapshot.at("state")), "recording");
    EXPECT_EQ(text(snapshot.at("sessionId")), second);
    EXPECT_EQ(number(snapshot.at("lastSequence")), 1);
    EXPECT_EQ(snapshot.count("outputPath"), 0u);

    // The newer recording keeps its source and its numbering.
    harness.lastCapture()->send(RecordingCaptureEvent::sourceEnded());
    const auto ended = harness.events.named(RecorderEventName::sourceEnded);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].sourceId, "source_display_A");
    EXPECT_EQ(ended[0].sequence, 2);
    EXPECT_TRUE(harness.send(Named::recordingPause, second).ok);
}

// Mended: a session whose replaced job still runs in the store is finalised again only after
// that job has ended, so the store never sees two finalisations of one session at once; and a
// job replaced while it waits for the earlier one ends without ever exporting.
TEST(Finalization, ASecondJobOfOneSessionWaitsForTheFirst) {
    for (const bool replacedWhileWaiting : {false, true}) {
        SCOPED_TRACE(replacedWhileWaiting ? "replaced while waiting" : "left to run");
        ServiceHarness harness;
        const std::string first = stoppedSession(harness);
        const auto firstCall = harness.finalizer->call(first);
        const std::string other = "session_0123456789ABCDEF0123456789ABCDEF";
        ASSERT_TRUE(retry(harness, other).ok);
        harness.finalizer->call(other)->fail(std::runtime_error("gone"));
        ASSERT_TRUE(harness.events.waitFor(RecorderEventName::recordingFailed));
        ASSERT_TRUE(retry(harness, first).ok); // the first's replaced job still runs
        EXPECT_EQ(harness.finalizer->callCount(), 2u);
        if (replacedWhileWaiting) {
            ASSERT_TRUE(retry(harness, other).ok);
            firstCall->complete(finished);
            harness.finalizer->call(other, 1)->complete(finished);
        } else {
            firstCall->complete(finished);
            harness.finalizer->call(first, 1)->complete(finished);
        }
        ASSERT_TRUE(harness.events.waitFor(RecorderEventName::recordingCompleted));
        harness.finalizer->releaseAll();
        harness.service->waitForFinalizations();
        EXPECT_EQ(harness.events.named(RecorderEventName::recordingCompleted).size(), 1u);
        EXPECT_EQ(harness.finalizer->callCount(), 3u);
        // The stop's and the retry's own progress 0, and nothing of a job that never exported.
        EXPECT_EQ(progressValues(harness.events, first), (std::vector<double>{0, 0}));
    }
}

TEST(Finalization, AbortAndShutdownCancelTheRunningJob) {
    for (const bool byShutdown : {false, true}) {
        ServiceHarness harness;
        stoppedSession(harness);
        const auto call = harness.finalizer->call(0);
        const std::string second = harness.startedSession();
        if (byShutdown) {
            harness.service->shutdown();
            // Shutdown returns once the job has ended: its export was told to stop early.
            EXPECT_TRUE(call->stop.isRequested());
            EXPECT_TRUE(call->returned);
        } else {
            ASSERT_TRUE(harness.send(Named::recordingAbort, second).ok);
            // An abort only silences the job: its export runs on in the store.
            EXPECT_FALSE(call->stop.isRequested());
        }
        call->progress(0.5);
        call->complete(finished);
        harness.service->waitForFinalizations();
        EXPECT_TRUE(harness.events.named(RecorderEventName::recordingCompleted).empty());
        EXPECT_EQ(harness.events.named(RecorderEventName::finalizationProgress).size(), 1u);
    }
}

// Mended: deleting a session that is being finalised cancels its job and waits for it before
// the folder is removed.
TEST(Recovery, DeleteWaitsForTheSessionsFinalisation) {
    ServiceHarness harness;
    harness.finalizer->honoursStop = false;
    const std::string sessionId = stoppedSession(harness);
    const auto call = harness.finalizer->call(0);
    const auto folder = harness.store->sessionDirectory(sessionId);
    std::promise<RecorderResult> deleted;
    std::thread deleting([&] {
        RecorderCommand command;
        command.command = Named::recoveryDelete;
        command.sessionId = sessionId;
        deleted.set_value(harness.send(command));
    });
    auto result = deleted.get_future();
    // While the store still finalises, the folder stays and the command waits.
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_TRUE(call->stop.isRequested());
    call->complete(finished);
    EXPECT_TRUE(result.get().ok);
    deleting.join();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(harness.events.named(RecorderEventName::recordingCompleted).empty());
    const auto snapshot = harness.snapshot();
    EXPECT_EQ(text(snapshot.at("state")), "idle");
    EXPECT_EQ(snapshot.count("sessionId"), 0u);
    EXPECT_EQ(number(snapshot.at("lastSequence")), 0);
}

// The session's lock as another recorder process holds it while it records or finalises: an
// open file of its own with the lock on it, which the store sees as held elsewhere.
class OtherProcessLock {
public:
    explicit OtherProcessLock(const fs::path& sessionFolder)
        : descriptor_(::open((sessionFolder / "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                             0600)) {
        EXPECT_GE(descriptor_, 0);
        EXPECT_EQ(::flock(descriptor_, LOCK_EX | LOCK_NB), 0);
    }
    ~OtherProcessLock() { ::close(descriptor_); }
    OtherProcessLock(const OtherProcessLock&) = delete;
    OtherProcessLock& operator=(const OtherProcessLock&) = delete;

private:
    int descriptor_;
};

// A retry or a delete of a session that another process holds is refused with the reason,
// before anything of this process changes: its own finalisation of that session, which has not
// taken the lock yet, goes on and is reported.
TEST(Recovery, ASessionAnotherProcessHoldsIsRefusedWithTheReasonAndCancelsNothing) {
    ServiceHarness harness;
    const std::string sessionId = stoppedSession(harness);
    const auto call = harness.finalizer->call(0);
    const std::string other = "session_0123456789ABCDEF0123456789ABCDEF";
    harness.store->createSession(other);
    const OtherProcessLock otherHeld(harness.store->sessionDirectory(other));
    std::optional<OtherProcessLock> ownHeld(harness.store->sessionDirectory(sessionId));
    const std::size_t eventsBefore = harness.events.size();

    const std::string reason = "Another recorder process is recording or finalizing this session.";
    struct Case {
        std::string label;
        Named command;
        std::string session;
    };
    const Case cases[] = {
        {"retry of another session", Named::recordingRetryFinalization, other},
        {"delete of another session", Named::recoveryDelete, other},
        {"delete of the one being finalised", Named::recoveryDelete, sessionId},
    };
    for (const Case& item : cases) {
        const RecorderResult refused = harness.send(item.command, item.session);
        const std::string& label = item.label;
        EXPECT_EQ(errorCode(refused), Code::alreadyRecording) << label;
        EXPECT_EQ(diagnostic(refused), reason) << label;
        EXPECT_TRUE(fs::exists(harness.store->sessionDirectory(item.session))) << label;
    }
    EXPECT_EQ(harness.events.size(), eventsBefore);
    EXPECT_EQ(harness.finalizer->callCount(), 1u);
    EXPECT_FALSE(call->stop.isRequested());
    const auto snapshot = harness.snapshot();
    EXPECT_EQ(text(snapshot.at("state")), "finalizing");
    EXPECT_EQ(text(snapshot.at("sessionId")), sessionId);

    ownHeld.reset();
    call->complete(finished);
    ASSERT_TRUE(harness.events.waitFor(RecorderEventName::recordingCompleted));
    EXPECT_EQ(harness.events.named(RecorderEventName::recordingCompleted)[0].sessionId, sessionId);
}

TEST(Recovery, DeleteRefusalsAndStoreErrorsChangeNothing) {
    ServiceHarness harness;
    RecorderCommand command;
    command.command = Named::recoveryDelete;
    EXPECT_EQ(errorCode(harness.send(command)), Code::invalidMessage);
    const std::string live = harness.startedSession();
    command.sessionId = live;
    EXPECT_EQ(errorCode(harness.send(command)), Code::alreadyRecording);
    ASSERT_TRUE(harness.send(Named::recordingAbort, live).ok);

    command.sessionId = "session_00000000000000000000000000000000";
    const RecorderResult missing = harness.send(command);
    EXPECT_EQ(errorCode(missing), Code::internalError);
    EXPECT_EQ(diagnostic(missing), "missingManifest");
    EXPECT_TRUE(harness.events.named(RecorderEventName::recordingFailed).empty());
}

class RecoveryListing : public ::testing::Test {
protected:
    // A session left behind in the given phase, with the files its phase needs.
    std::string plantSession(SessionManifest::Phase phase) {
        const std::string sessionId = "session_" + std::string(31, '0') + std::to_string(++planted);
        SessionManifest manifest = harness.store->createSession(sessionId);
        const auto folder = harness.store->sessionDirectory(sessionId);
        manifest.phase = phase;
        manifest.rawVideoPath = "raw-video.mp4";
        manifest.videoStartTimeSeconds = 0.5;
        std::ofstream(folder / "raw-video.mp4") << "video";
        if (phase == SessionManifest::Phase::completed) {
            manifest.finalRecordingPath = "recording-final.mp4";
            manifest.durationMilliseconds = 4'000;
            manifest.fileSizeBytes = 5;
            std::ofstream(folder / "recording-final.mp4") << "final";
        }
        harness.store->save(manifest);
        return sessionId;
    }

    ServiceHarness harness;
    int planted = 0;
};

TEST_F(RecoveryListing, ListsFinalizableAndCompletedSessions) {
    RecorderResult result = harness.send(Named::recoveryList);
    ASSERT_TRUE(result.ok);
    JSONValue::Object empty;
    empty["sessions"] = JSONValue::Array{};
    EXPECT_EQ(*result.value, JSONValue(empty));

    const std::string finalizable = plantSession(SessionManifest::Phase::finalizing);
    const std::string completed = plantSession(SessionManifest::Phase::completed);
    plantSession(SessionManifest::Phase::preparing);
    result = harness.send(Named::recoveryList);
    ASSERT_TRUE(result.ok);
    const auto& sessions = *result.value->object()->at("sessions").array();
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& entry : sessions) {
        const auto& object = *entry.object();
        const std::string id = text(object.at("sessionId"));
        EXPECT_EQ(text(object.at("createdAt")).size(), 24u);
        EXPECT_EQ(text(object.at("updatedAt")).back(), 'Z');
        if (id == finalizable) {
            EXPECT_EQ(text(object.at("recoveryState")), "finalizable");
            EXPECT_EQ(object.size(), 4u);
        } else {
            EXPECT_EQ(id, completed);
            EXPECT_EQ(text(object.at("recoveryState")), "completed");
            EXPECT_EQ(
                text(object.at("outputPath")),
                (harness.store->sessionDirectory(completed) / "recording-final.mp4").string());
            EXPECT_EQ(number(object.at("durationMilliseconds")), 4'000);
            EXPECT_EQ(number(object.at("fileSizeBytes")), 5);
        }
    }

    ServiceHarness withoutStore(true, false);
    EXPECT_EQ(errorCode(withoutStore.send(Named::recoveryList)), Code::internalError);
}

TEST(RecoverySweep, SessionsOlderThanADayThatCannotBeRecoveredAreSweptFirst) {
    // The service's clock stands two days ahead of the store's.
    ServiceHarness harness(true, true, [] { return std::chrono::system_clock::now() + 48h; });
    const std::string stale = "session_" + std::string(32, 'A');
    harness.store->createSession(stale);
    ASSERT_TRUE(harness.send(Named::recoveryList).ok);
    EXPECT_FALSE(fs::exists(harness.store->sessionDirectory(stale)));
}

} // namespace
} // namespace wexi::service_testing
