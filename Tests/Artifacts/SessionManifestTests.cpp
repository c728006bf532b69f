/*
 * Pins the JSON text of a session manifest from both sides: the exact bytes written, the input
 * accepted, and the error kind given for each refusal. The tests work on strings in memory and
 * touch no files. Most of them build a manifest with at(), encode it, then compare the text or
 * decode it again. Timestamps are kept to the whole second, so a round trip gives an equal
 * manifest only when its times have no fraction.
 */
#include "RecorderMacCore/Artifacts/SessionManifest.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono;
using Phase = SessionManifest::Phase;

// Sums calendar fields into a UTC time; sys_days carries no time zone, so the result does not
// depend on the machine's settings. The fraction defaults to zero and lets a test place a time
// between two seconds.
WallTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss,
            milliseconds fraction = milliseconds{0}) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + fraction;
}

const std::string kId = "session_5F0C2E7A9B1D4C3E8A6F0B2D4E6A8C1F";

// The whole text is compared, so the key order, the absence of spaces and the leaving out of
// optional fields without a value are all fixed here.
TEST(SessionManifest, NewSessionIsWrittenAsOneSortedLine) {
    const WallTime created = at(2026, 3, 1, 9, 15, 2);
    const SessionManifest manifest(1, kId, Phase::preparing, created, created);
    EXPECT_EQ(manifest.encoded(),
              R"({"createdAt":"2026-03-01T09:15:02Z","phase":"preparing","schemaVersion":1,)"
              R"("sessionId":"session_5F0C2E7A9B1D4C3E8A6F0B2D4E6A8C1F",)"
              R"("updatedAt":"2026-03-01T09:15:02Z"})");
}

// Sets the optional fields too, so their keys must fall into sorted order among the required ones.
TEST(SessionManifest, EveryFieldIsWrittenInKeyOrderWithSlashesAndControlsEscaped) {
    SessionManifest manifest(1, "a", Phase::artifactsReady, at(2026, 3, 1, 9, 15, 2),
                             at(2026, 12, 31, 23, 59, 59));
    // The slash is expected as \/ in the text, and must read back as a plain slash.
    manifest.rawVideoPath = "sub/raw-video.mp4";
    manifest.systemAudioPath = "q\"b\\s\n\x01.caf";
    manifest.microphoneAudioPath = "mikro\xC3\xA9.caf"; // UTF-8 stays as it is
    manifest.finalRecordingPath = "recording-final.mp4";
    manifest.videoStartTimeSeconds = 12.5;
    manifest.systemAudioStartTimeSeconds = 0.1;
    // A whole number in a floating-point field keeps its fraction in the text: -3.0, not -3.
    manifest.microphoneAudioStartTimeSeconds = -3.0;
    manifest.durationMilliseconds = 12346;
    // 9223372036854775807 has more digits than a double can hold. Passed through one, it would
    // become 9223372036854775808, so this value shows that integers stay integers.
    manifest.fileSizeBytes = std::numeric_limits<std::int64_t>::max();
    // False is a value and is written, unlike a field that was not set, whose key is absent.
    manifest.embeddedAudio = false;
    // The microphone line is an ordinary literal among raw ones because \xC3\xA9 would not be
    // turned into bytes inside a raw string.
    EXPECT_EQ(manifest.encoded(),
              R"({"createdAt":"2026-03-01T09:15:02Z","durationMilliseconds":12346,)"
              R"("embeddedAudio":false,"fileSizeBytes":9223372036854775807,)"
              R"("finalRecordingPath":"recording-final.mp4",)"
              "\"microphoneAudioPath\":\"mikro\xC3\xA9.caf\","
              R"("microphoneAudioStartTimeSeconds":-3.0,"phase":"artifactsReady",)"
              R"("rawVideoPath":"sub\/raw-video.mp4","schemaVersion":1,"sessionId":"a",)"
              R"("systemAudioPath":"q\"b\\s\n\u0001.caf","systemAudioStartTimeSeconds":0.1,)"
              R"("updatedAt":"2026-12-31T23:59:59Z","videoStartTimeSeconds":12.5})");
    // Both times are whole seconds, so nothing is lost and the decoded manifest must equal the
    // first one.
    EXPECT_EQ(SessionManifest::decode(manifest.encoded()), manifest);
}

TEST(SessionManifest, FractionOfASecondIsDroppedNotRounded) {
    // 09:15:02.700 is nearer to 09:15:03, so rounding would show up as a wrong second.
    const WallTime created = at(2026, 3, 1, 9, 15, 2, milliseconds{700});
    const SessionManifest manifest(1, "a", Phase::preparing, created, created);
    EXPECT_NE(manifest.encoded().find("\"createdAt\":\"2026-03-01T09:15:02Z\""), std::string::npos);
    // The lost 700 ms do not come back: the decoded times equal the whole second, not `created`.
    const SessionManifest back = SessionManifest::decode(manifest.encoded());
    EXPECT_EQ(back.createdAt(), at(2026, 3, 1, 9, 15, 2));
    EXPECT_EQ(back.updatedAt, at(2026, 3, 1, 9, 15, 2));

    // Before 1970 dropping the fraction must still give the calendar second it lies in.
    const WallTime early = at(1969, 12, 31, 23, 59, 59, milliseconds{500});
    // This time lies 500 ms before the epoch. Cutting towards zero would give
    // 1970-01-01T00:00:00Z; rounding down gives -1 s, which is 23:59:59.
    EXPECT_NE(SessionManifest(1, "a", Phase::preparing, early, early)
                  .encoded()
                  .find("\"1969-12-31T23:59:59Z\""),
              std::string::npos);
}

TEST(SessionManifest, StartTimesReadBackToTheSameDouble) {
    SessionManifest manifest(1, "a", Phase::artifactsReady, at(2026, 3, 1, 0, 0, 0),
                             at(2026, 3, 1, 0, 0, 0));
    // These values need many digits or an extreme exponent: 0.1 + 0.2 is 0.30000000000000004, and
    // 5e-324 is the smallest positive double. A writer with a fixed number of decimals would lose
    // them.
    for (double value : {0.1 + 0.2, 1e-300, 123456789.123456789, -0.0, 1e21, 5e-324}) {
        manifest.videoStartTimeSeconds = value;
        const auto back = SessionManifest::decode(manifest.encoded());
        // Stops the test here if the key was lost, since the next line reads the optional's value.
        ASSERT_TRUE(back.videoStartTimeSeconds.has_value());
        EXPECT_EQ(*back.videoStartTimeSeconds, value);
    }
}

TEST(SessionManifest, ReaderIsLenientWhereTheFileMayDiffer) {
    // The text has unsorted keys, spaces, line breaks, an unknown nested key and a null, none of
    // which the writer produces.
    const std::string text = R"({ "updatedAt" : "2026-03-01T09:15:05Z",
        "sessionId": "a", "phase": "completed", "schemaVersion": 2,
        "createdAt": "2026-03-01T09:15:02Z", "extra": {"x": [1, 2]},
        "rawVideoPath": null, "finalRecordingPath": "recording-final.mp4",
        "videoStartTimeSeconds": 7, "embeddedAudio": true, "fileSizeBytes": 10 })";
    const SessionManifest manifest = SessionManifest::decode(text);
    EXPECT_EQ(manifest.schemaVersion(), 2); // the store refuses it, not the reader
    EXPECT_EQ(manifest.phase, Phase::completed);
    EXPECT_EQ(manifest.createdAt(), at(2026, 3, 1, 9, 15, 2));
    EXPECT_EQ(manifest.updatedAt, at(2026, 3, 1, 9, 15, 5));
    // Null in an optional field reads as not set. In a required one it counts as a missing key, as
    // the updatedAt case of the next test shows.
    EXPECT_FALSE(manifest.rawVideoPath.has_value());
    // The integer 7 is accepted for a floating-point field. The reverse is refused: 1.5 for an
    // integer field is a wrong type.
    EXPECT_EQ(manifest.videoStartTimeSeconds, 7.0);
    EXPECT_EQ(manifest.embeddedAudio, true);
    EXPECT_EQ(manifest.fileSizeBytes, 10);
    // Null and unknown keys are not written again.
    const std::string again = manifest.encoded();
    EXPECT_EQ(again.find("extra"), std::string::npos);
    EXPECT_EQ(again.find("rawVideoPath"), std::string::npos);
    EXPECT_EQ(again.find("null"), std::string::npos);
}

TEST(SessionManifest, ReaderRefusesWhatTheFileCannotHold) {
    // Four of the five required members, without braces. updatedAt is left out so that each case
    // can omit it, spoil it or add a valid one.
    const std::string good =
        R"("createdAt":"2026-03-01T09:15:02Z","phase":"preparing","schemaVersion":1,)"
        R"("sessionId":"a")";
    // `more` follows a complete manifest and must bring its own leading comma; the case then fails
    // for that addition alone.
    const auto with = [&](const std::string& more) {
        return "{" + good + ",\"updatedAt\":\"2026-03-01T09:15:02Z\"" + more + "}";
    };
    const auto withDate = [&](const std::string& date) {
        return "{" + good + ",\"updatedAt\":\"" + date + "\"}";
    };
    using Kind = SessionManifestError::Kind;
    struct Case {
        std::string text;
        Kind kind;
    };
    // Some cases sit just past a limit: schemaVersion 9223372036854775808 is one more than a
    // signed 64-bit integer holds and must not wrap, and 30 February has the right form but is no
    // day. "+026" fills the four places of a year with a sign among them. The \xFF case puts
    // invalid UTF-8 under an unknown key, so text that is otherwise ignored must be valid too.
    const std::vector<Case> cases{
        {"", Kind::malformedJSON},
        {"{\"createdAt\":", Kind::malformedJSON},
        {"[]", Kind::malformedJSON},
        {"{" + good + "}", Kind::missingKey},
        {"{" + good + ",\"updatedAt\":null}", Kind::missingKey},
        {R"({"createdAt":"2026-03-01T09:15:02Z","phase":"paused","schemaVersion":1,)"
         R"("sessionId":"a","updatedAt":"2026-03-01T09:15:02Z"})",
         Kind::unknownPhase},
        {R"({"createdAt":"2026-03-01T09:15:02Z","phase":"preparing","schemaVersion":"1",)"
         R"("sessionId":"a","updatedAt":"2026-03-01T09:15:02Z"})",
         Kind::wrongType},
        {R"({"createdAt":"2026-03-01T09:15:02Z","phase":"preparing","schemaVersion":1.5,)"
         R"("sessionId":"a","updatedAt":"2026-03-01T09:15:02Z"})",
         Kind::wrongType},
        {R"({"createdAt":"2026-03-01T09:15:02Z","phase":"preparing",)"
         R"("schemaVersion":9223372036854775808,"sessionId":"a",)"
         R"("updatedAt":"2026-03-01T09:15:02Z"})",
         Kind::wrongType},
        {R"({"createdAt":"2026-03-01T09:15:02Z","phase":"preparing","schemaVersion":1,)"
         R"("sessionId":7,"updatedAt":"2026-03-01T09:15:02Z"})",
         Kind::wrongType},
        {with(R"(,"durationMilliseconds":1.5)"), Kind::wrongType},
        {with(R"(,"embeddedAudio":"true")"), Kind::wrongType},
        {with(R"(,"embeddedAudio":1)"), Kind::wrongType},
        {with(R"(,"rawVideoPath":5)"), Kind::wrongType},
        {with(R"(,"videoStartTimeSeconds":"1.5")"), Kind::wrongType},
        {withDate("2026-03-01T09:15:02.5Z"), Kind::invalidDate},
        {withDate("2026-03-01T09:15:02+00:00"), Kind::invalidDate},
        {withDate("2026-03-01 09:15:02Z"), Kind::invalidDate},
        {withDate("2026-02-30T09:15:02Z"), Kind::invalidDate},
        {withDate("2026-03-01T24:00:00Z"), Kind::invalidDate},
        {withDate("2026-03-01T09:15:60Z"), Kind::invalidDate},
        {withDate("0001-01-01T00:00:00Z"), Kind::invalidDate}, // beyond what a date can hold
        {withDate("+026-03-01T09:15:02Z"), Kind::invalidDate},
        {"{" + good + ",\"updatedAt\":\"2026-03-01T09:15:02Z\",\"x\":\"\xFF\"}",
         Kind::malformedJSON},
    };
    for (const Case& c : cases) {
        // Adds the input to any failure reported in this pass, as the cases have no names.
        SCOPED_TRACE(c.text);
        try {
            SessionManifest::decode(c.text);
            // Reached only when decode returned normally. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "read";
        } catch (const SessionManifestError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
    }
}

TEST(SessionManifest, WriterRefusesValuesWithoutAForm) {
    SessionManifest manifest(1, "a", Phase::artifactsReady, at(2026, 3, 1, 0, 0, 0),
                             at(2026, 3, 1, 0, 0, 0));
    // JSON has no number for NaN or infinity, so encoding must throw instead of writing text that
    // no reader accepts.
    manifest.systemAudioStartTimeSeconds = std::nan("");
    EXPECT_THROW(manifest.encoded(), SessionManifestError);
    manifest.systemAudioStartTimeSeconds = INFINITY;
    EXPECT_THROW(manifest.encoded(), SessionManifestError);
    // Clears the infinity first; otherwise the next encoding could fail for it and not for the
    // path.
    manifest.systemAudioStartTimeSeconds.reset();
    manifest.rawVideoPath = "bad\xFF.mp4";
    // Caught by hand because EXPECT_THROW checks only the type, and here the kind and the name of
    // the offending key matter.
    try {
        (void)manifest.encoded();
        ADD_FAILURE() << "encoded invalid UTF-8";
    } catch (const SessionManifestError& error) {
        EXPECT_EQ(error.kind(), SessionManifestError::Kind::unencodableValue);
        EXPECT_EQ(error.key(), "rawVideoPath");
    }
}

TEST(SessionManifest, PhasesRoundTripThroughTheirRawStrings) {
    // The list is written out by hand, so a new phase is covered only once it is added here.
    for (Phase phase : {Phase::preparing, Phase::capturing, Phase::artifactsReady,
                        Phase::finalizing, Phase::recoverableFailure, Phase::completed}) {
        EXPECT_EQ(fromRawValue<Phase>(rawValue(phase)), phase);
    }
    // The round trip would pass with any consistent spelling; this fixes one that existing files
    // contain.
    EXPECT_EQ(rawValue(Phase::artifactsReady), "artifactsReady");
    // Matching is exact: a capital letter makes the string unknown, and unknown gives an empty
    // result, not an exception.
    EXPECT_FALSE(fromRawValue<Phase>("Preparing").has_value());
    EXPECT_FALSE(fromRawValue<Phase>("paused").has_value());
}

} // namespace
} // namespace wexi
