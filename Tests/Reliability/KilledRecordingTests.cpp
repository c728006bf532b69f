// Screen recordings with system audio and a microphone, and camera recordings with a microphone
// (the test build of the program, with its synthetic camera), whose recorder process is killed
// (SIGKILL) at a random moment, each recovered by a new process on the same session root; and
// recordings whose host goes without a word. The recorder is driven as a host drives it.

#include "RecordingRecovery.hpp"

namespace wexi::end_to_end {
namespace {

// A hundred screen recordings with system audio and a microphone.
TEST_F(RecordingRecoveryTest, RecordingsKilledAtRandomMomentsAreListedAndFinalisedByANewProcess) {
    killAtRandomMoments(100, {Recording::screen});
}

// Forty camera recordings, half with the microphone in the video's own track, half with one
// switched on just after the start into a side file of its own.
TEST_F(RecordingRecoveryTest,
       CameraRecordingsKilledAtRandomMomentsAreListedAndFinalisedByANewProcess) {
    killAtRandomMoments(40,
                        {Recording::cameraWithMicrophone, Recording::cameraMicrophoneSwitchedOn});
}

// The host dies without a word: its ends of the pipes close. The recorder finishes the
// recording unfinalised and exits; a new process lists it and finalises it whole.
TEST_F(RecordingRecoveryTest, ARecordingWhoseHostVanishesIsFinishedAndListed) {
    for (const Recording recording : {Recording::screen, Recording::cameraMicrophoneSwitchedOn}) {
        recordEndAndRecover(recording, 2s, Ending::hostVanished,
                            "vanished host, " + std::string(nameOf(recording)));
    }
}

// The host or the desktop ends the recorder with a signal: the recording is finished as at the
// end of input, unfinalised, and the process exits; a new process lists it and finalises it
// whole.
TEST_F(RecordingRecoveryTest, ARecordingWhoseProcessIsAskedToEndBySignalIsFinishedAndListed) {
    const std::pair<int, const char*> signals[] = {
        {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal, signalName] : signals) {
        recordEndAndRecover(Recording::screen, 2s, Ending::signalled,
                            std::string(signalName) + ", screen", signal);
    }
}

// A host that stops reading, its main thread hung, while its commands still reach the recorder:
// the recorder's output and its input fill up. A signal, or the end of the input, must still end
// the recorder in good time with the recording finished, as when the host reads.
TEST_F(RecordingRecoveryTest, ARecordingWhoseHostStopsReadingStillEndsWhenAskedTo) {
    recordEndAndRecover(Recording::screen, 8s, Ending::stalledThenSignalled,
                        "host not reading, then SIGTERM", SIGTERM);
    recordEndAndRecover(Recording::screen, 8s, Ending::stalledThenInputEnded,
                        "host not reading, then the end of input");
}

// Killed within the first fragment's time after the start was answered: the session is listed
// and finalised with what was recorded, as the host already holds its id. Killed at once, the
// file holds the first frame alone, and the sound that began after it is left out.
TEST_F(RecordingRecoveryTest, ARecordingKilledRightAfterItsStartIsListedAndFinalised) {
    for (const auto after : {0ms, 50ms, 100ms, 150ms, 300ms, 500ms, 700ms}) {
        killAtQuietMomentAndRecover(QuietMoment::started, after,
                                    "killed " + std::to_string(after.count()) +
                                        " ms after the start");
    }
}

// Killed while paused: everything recorded before the pause is in the final file.
TEST_F(RecordingRecoveryTest, ARecordingKilledWhilePausedKeepsWhatCameBeforeThePause) {
    for (const auto after : {0ms, 400ms}) {
        killAtQuietMomentAndRecover(QuietMoment::paused, after,
                                    "killed " + std::to_string(after.count()) +
                                        " ms into the pause");
    }
}

// Killed after the display went away, or the camera was unplugged: everything the source gave
// until then is in the final file, with the microphone's sound, in the video's own track or in
// a side file.
TEST_F(RecordingRecoveryTest, ARecordingKilledAfterItsSourceEndedKeepsWhatTheSourceGave) {
    for (const Recording recording : {Recording::screen, Recording::cameraWithMicrophone,
                                      Recording::cameraMicrophoneSwitchedOn}) {
        for (const auto after : {0ms, 400ms}) {
            killAtQuietMomentAndRecover(QuietMoment::ended, after,
                                        std::string(nameOf(recording)) + ", killed " +
                                            std::to_string(after.count()) +
                                            " ms after the source ended",
                                        recording);
        }
    }
}

} // namespace
} // namespace wexi::end_to_end
