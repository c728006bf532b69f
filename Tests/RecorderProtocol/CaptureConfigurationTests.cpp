/*
 * Pins down the JSON form of capture targets, recording settings, permission and source names, and
 * permission snapshots: what decodes, how the rest fails, and what is written back. Decoding is
 * mostly checked by tables whose rows give a label, a JSON text and the expected Outcome; single
 * tests cover encoding, defaults, copying and equality. The outcomes tell an absent key, a null, a
 * wrong JSON type and an unacceptable value of the right type apart, so a change that turns one
 * failure into another shows up here.
 */
#include "ProtocolTestSupport.hpp"
#include "RecorderProtocol/EncodingError.hpp"
#include "RecorderProtocol/PermissionSnapshot.hpp"
#include "RecorderProtocol/RecorderProtocolDecodingError.hpp"
#include "RecorderProtocol/RecorderSourceType.hpp"
#include "RecorderProtocol/RecordingConfig.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing::json;
using testing::Outcome;

// The `type` text selects the case, and the case decides which other keys are required. An absent
// key gives keyNotFound, a null valueNotFound and a wrong JSON type typeMismatch, also inside the
// nested rectangle. Decoding checks the shape and not the sense of the values: an empty id and a
// width of -3 both decode.
TEST(CaptureTarget, DecodesEachCaseAndItsFailures) {
    testing::checkDecodeTable<CaptureTarget>({
        {"display", R"({"type": "display", "sourceId": "source_display_1"})", Outcome::decodes},
        {"display with empty id", R"({"type": "display", "sourceId": ""})", Outcome::decodes},
        {"display without id", R"({"type": "display"})", Outcome::keyNotFound},
        {"display with null id", R"({"type": "display", "sourceId": null})",
         Outcome::valueNotFound},
        {"region", R"({"type": "region", "displaySourceId": "d",
                       "regionDip": {"x": 1.5, "y": 2, "width": -3, "height": 1e9}})",
         Outcome::decodes},
        {"region without rectangle", R"({"type": "region", "displaySourceId": "d"})",
         Outcome::keyNotFound},
        {"region without height", R"({"type": "region", "displaySourceId": "d",
                                      "regionDip": {"x": 1, "y": 2, "width": 3}})",
         Outcome::keyNotFound},
        {"region rectangle as string", R"({"type": "region", "displaySourceId": "d",
                                           "regionDip": "0,0,1,1"})",
         Outcome::typeMismatch},
        {"camera", R"({"type": "camera", "cameraSourceId": "camera:0011223344556677",
                       "formatId": "f1"})",
         Outcome::decodes},
        {"camera without format", R"({"type": "camera", "cameraSourceId": "c"})",
         Outcome::keyNotFound},
        {"type missing", R"({"sourceId": "s"})", Outcome::keyNotFound},
        {"type not a string", R"({"type": 1, "sourceId": "s"})", Outcome::typeMismatch},
    });
}

// The type is compared exactly, so a capital letter, a trailing space or an empty text makes it
// unknown. "window" is refused as well, although it is a valid RecorderSourceType further down.
TEST(CaptureTarget, AnUnknownTypeIsAnUnsupportedTargetCarryingItsText) {
    for (const char* type : {"window", "Display", "", "display "}) {
        SCOPED_TRACE(type);
        // A sourceId is supplied so that the type is the one thing wrong with the value, and a
        // missing key cannot be what fails.
        const Json value = Json::object({{"type", type}, {"sourceId", "s"}});
        try {
            CaptureTarget::decode(value);
            FAIL() << "decoded";
        } catch (const RecorderProtocolDecodingError& error) {
            EXPECT_EQ(error, RecorderProtocolDecodingError::unsupportedCaptureTarget(type));
            // The text comes back unaltered: "display " keeps its trailing space.
            EXPECT_EQ(error.text(), type);
        }
    }
}

TEST(CaptureTarget, KeysOfAnotherCaseAreIgnoredAndNotWritten) {
    const auto target = CaptureTarget::decode(json(
        R"({"type": "display", "sourceId": "s", "displaySourceId": "d",
            "regionDip": {"x": 0, "y": 0, "width": 1, "height": 1}})"));
    // The region keys are dropped on reading and not kept on the side, so the value equals a
    // display target built directly, and encoding it gives two keys where the input had four.
    EXPECT_EQ(target, CaptureTarget(CaptureTarget::Display{"s"}));
    EXPECT_EQ(target.encode(), json(R"({"type": "display", "sourceId": "s"})"));
    EXPECT_EQ(CaptureTarget(CaptureTarget::Region{"d", {1, 2, 3, 4}}).encode(),
              json(R"({"type": "region", "displaySourceId": "d",
                       "regionDip": {"x": 1, "y": 2, "width": 3, "height": 4}})"));
    // JSON has no way to write infinity, so encoding throws. The check is made on encoding;
    // building the target with such a width is still possible.
    EXPECT_THROW(CaptureTarget(CaptureTarget::Region{"d", {0, 0, INFINITY, 1}}).encode(),
                 EncodingError);
}

// A bare member without enclosing braces, so that config() can put further members after it.
constexpr const char* minimalTarget = R"("target": {"type": "display", "sourceId": "s"})";

// Joins text and does not parse it, so rows can pass values that a RecordingConfig could not hold.
// For example, the members "fps": 60 give an object with the target, a comma and fps; with empty
// members the comma is left out, since a trailing one would not be valid JSON.
std::string config(const std::string& members) {
    return std::string("{") + minimalTarget + (members.empty() ? "" : ", " + members) + "}";
}

TEST(RecordingConfig, ReadsByItsTable) {
    // Both switches are required. Rows about another member start with them, as they would
    // otherwise fail with keyNotFound before showing anything about that member.
    const std::string switches = R"("includeMicrophone": true, "includeSystemAudio": false)";
    // Unknown keys are ignored, and zero or negative limits decode. The height has to be a whole
    // number but may be written as one with a fraction of zero: 1080.0 passes, 1080.5 is
    // dataCorrupted. So is 1e19, which lies above the largest signed 64-bit value of about
    // 9.22e18. An overlay may be left out, but one that is given needs both of its members; its
    // marker may be empty.
    testing::checkDecodeTable<RecordingConfig>({
        {"minimal", config(switches), Outcome::decodes},
        {"everything", config(switches + R"(, "maxDurationSeconds": 90.5, "maxVideoHeight": 1080,
                "microphoneDeviceId": "source_microphone_1", "cursorHighlightEnabled": true,
                "clickEffectsEnabled": true,
                "cameraBubble": {"ownerProcessId": 7, "windowMarker": "bubble"},
                "cursorOverlay": {"ownerProcessId": 7, "windowMarker": ""},
                "markupOverlay": {"ownerProcessId": 7, "windowMarker": "markup"})"),
         Outcome::decodes},
        {"extra keys", config(switches + R"(, "fps": 60)"), Outcome::decodes},
        {"zero duration", config(switches + R"(, "maxDurationSeconds": 0)"), Outcome::decodes},
        {"negative duration", config(switches + R"(, "maxDurationSeconds": -5)"), Outcome::decodes},
        {"negative height", config(switches + R"(, "maxVideoHeight": -1)"), Outcome::decodes},
        {"integral height as 1080.0", config(switches + R"(, "maxVideoHeight": 1080.0)"),
         Outcome::decodes},
        {"fractional height", config(switches + R"(, "maxVideoHeight": 1080.5)"),
         Outcome::dataCorrupted},
        {"height beyond 64 bits", config(switches + R"(, "maxVideoHeight": 1e19)"),
         Outcome::dataCorrupted},
        {"owner pid as string",
         config(switches + R"(, "cameraBubble": {"ownerProcessId": "123", "windowMarker": "b"})"),
         Outcome::typeMismatch},
        {"overlay without marker", config(switches + R"(, "cursorOverlay": {"ownerProcessId": 1})"),
         Outcome::keyNotFound},
        {"no includeMicrophone", config(R"("includeSystemAudio": true)"), Outcome::keyNotFound},
        {"no includeSystemAudio", config(R"("includeMicrophone": true)"), Outcome::keyNotFound},
        {"null includeMicrophone",
         config(R"("includeMicrophone": null, "includeSystemAudio": true)"),
         Outcome::valueNotFound},
        {"switch as number", config(R"("includeMicrophone": 1, "includeSystemAudio": true)"),
         Outcome::typeMismatch},
        {"no target", R"({"includeMicrophone": true, "includeSystemAudio": true})",
         Outcome::keyNotFound},
        {"null target",
         R"({"target": null, "includeMicrophone": true, "includeSystemAudio": true})",
         Outcome::valueNotFound},
    });
}

TEST(RecordingConfig, DefaultsAndMinimalEncoding) {
    // For these members null means the same as leaving the key out. That differs from
    // includeMicrophone, where the table above expects valueNotFound for a null.
    const auto decoded = RecordingConfig::decode(json(config(
        R"("includeMicrophone": false, "includeSystemAudio": true,
           "cursorHighlightEnabled": null, "microphoneDeviceId": null, "cameraBubble": null)")));
    EXPECT_FALSE(decoded.cursorHighlightEnabled);
    EXPECT_FALSE(decoded.clickEffectsEnabled);
    EXPECT_FALSE(decoded.microphoneDeviceId);
    EXPECT_FALSE(decoded.cameraBubble);
    // Encoding does not repeat the input: the two effect switches are written out as false even
    // though one was null and the other absent, while the empty optional members leave no key
    // behind, not even a null.
    EXPECT_EQ(decoded.encode(),
              json(config(R"("includeMicrophone": false, "includeSystemAudio": true,
                             "cursorHighlightEnabled": false, "clickEffectsEnabled": false)")));
}

TEST(RecordingConfig, RetargetedReplacesOnlyTargetAndMicrophone) {
    // The fields set here differ from an empty configuration, so a copy that forgot one of them
    // would not match below.
    RecordingConfig original{.target = CaptureTarget::Display{"source_display_1"}};
    original.microphoneDeviceId = "source_microphone_1";
    original.includeMicrophone = true;
    original.maxVideoHeight = 720;
    original.markupOverlay = CaptureOverlayConfig{42, "markup"};

    // The microphone argument replaces the old id even when it is nullopt: it clears the id and
    // does not mean "keep". includeMicrophone is a separate field and stays true.
    const auto copy = original.retargeted(CaptureTarget::Display{"native-7"}, std::nullopt);
    EXPECT_EQ(copy.target, CaptureTarget(CaptureTarget::Display{"native-7"}));
    EXPECT_FALSE(copy.microphoneDeviceId);
    // Built from the original with just the two replaced fields changed, so one comparison covers
    // the remaining fields too, without naming them.
    RecordingConfig expected = original;
    expected.target = copy.target;
    expected.microphoneDeviceId.reset();
    EXPECT_EQ(copy, expected);
    // Guards the comparison above: an equality that overlooked the target and the microphone would
    // pass there and fail here.
    EXPECT_NE(copy, original);
}

TEST(Vocabularies, ReadTheirExactWireStrings) {
    EXPECT_EQ(readVocabulary<PermissionName>(Json("camera"), {}), PermissionName::camera);
    // Reading is case-sensitive and takes no near misses. The value is a string, so the type is
    // right, and an unknown word therefore counts as dataCorrupted and not as typeMismatch.
    EXPECT_EQ(testing::outcomeOf([] { readVocabulary<PermissionName>(Json("Camera"), {}); }),
              Outcome::dataCorrupted);
    EXPECT_EQ(readVocabulary<RecorderSourceType>(Json("window"), {}), RecorderSourceType::window);
    EXPECT_EQ(testing::outcomeOf([] { readVocabulary<RecorderSourceType>(Json("windows"), {}); }),
              Outcome::dataCorrupted);
    EXPECT_EQ(rawValue(PermissionStatus::notDetermined), "notDetermined");
    EXPECT_EQ(rawValue(PermissionName::screenRecording), "screenRecording");
    EXPECT_EQ(rawValue(RecorderSourceType::microphone), "microphone");
    // For an unknown text fromRawValue answers with an empty result, where readVocabulary throws.
    // The capital A is enough to make it unknown.
    EXPECT_FALSE(fromRawValue<PermissionStatus>("Authorized"));
}

TEST(PermissionSnapshot, JSONValueHoldsExactlyTheThreeStatuses) {
    // The fields are filled by position: screen recording, microphone, camera. Each gets a
    // different status, so two that were swapped in the type or in its encoding would show in the
    // comparison below.
    const PermissionSnapshot snapshot{PermissionStatus::authorized, PermissionStatus::denied,
                                      PermissionStatus::notDetermined};
    EXPECT_EQ(snapshot.jsonValue(),
              JSONValue::decode(json(R"({"camera": "notDetermined", "microphone": "denied",
                                         "screenRecording": "authorized"})")));
    // Reading back what was written gives an equal snapshot, so the keys used by encode and decode
    // have to change together.
    EXPECT_EQ(PermissionSnapshot::decode(snapshot.encode()), snapshot);
    EXPECT_EQ(snapshot.status(PermissionName::microphone), PermissionStatus::denied);
    // A snapshot is complete or not read at all: with the camera's status absent, decoding fails
    // and does not fall back to notDetermined.
    EXPECT_EQ(testing::outcomeOf([] {
                  PermissionSnapshot::decode(
                      json(R"({"screenRecording": "authorized", "microphone": "denied"})"));
              }),
              Outcome::keyNotFound);
}

} // namespace
} // namespace wexi
