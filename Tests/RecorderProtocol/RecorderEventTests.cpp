/*
 * Pins the wire names of events and how events are read and written. The reading tests build JSON
 * text with event() and decode it; the writing tests fill in a RecorderEvent and look at what
 * encode produces. Optional fields may be left out, but one that is present must be well formed,
 * and markup.degraded additionally demands a session id and an error. Writing omits empty fields
 * and throws on numbers that JSON cannot express.
 */
#include "ProtocolTestSupport.hpp"
#include "RecorderProtocol/EncodingError.hpp"
#include "RecorderProtocol/RecorderEvent.hpp"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing::json;
using testing::Outcome;

// Collects the top-level keys only. Returning a set makes comparisons independent of member order,
// and comparing whole sets catches surplus keys as well as missing ones.
std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, unused] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

// The members argument is raw JSON without a leading comma. The sequence and the time stamp are
// always included, which is why the rows that lack one of them are written out in full.
std::string event(const std::string& name, const std::string& members = "") {
    return R"({"kind": "event", "protocolVersion": 2, "event": ")" + name +
           R"(", "sequence": 1, "emittedAt": "2026-01-01T00:00:00.000Z")" +
           (members.empty() ? "" : ", " + members) + "}";
}

TEST(RecorderEventName, HasTheFourteenWireStringsInOrder) {
    // Listed in the order of the enumerators, since each index is cast to RecorderEventName below;
    // a new event must be inserted at its matching place.
    const std::vector<std::string_view> expected = {
        "recording.started", "recording.paused",      "recording.resumed",   "recording.progress",
        "cursor.clicked",    "finalization.progress", "recording.completed", "recording.failed",
        "microphone.level",  "devices.changed",       "source.ended",        "recovery.available",
        "markup.degraded",   "camera.preview.status",
    };
    ASSERT_EQ(VocabularyTraits<RecorderEventName>::rawValues.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const auto name = static_cast<RecorderEventName>(index);
        EXPECT_EQ(rawValue(name), expected[index]);
        EXPECT_EQ(readVocabulary<RecorderEventName>(Json(expected[index]), {}), name);
    }
    EXPECT_EQ(rawValue(RecorderEventName::markupDegraded), "markup.degraded");
    // An unknown name gives an empty result here rather than an exception, and neither capitals
    // nor a trailing space are forgiven.
    EXPECT_FALSE(fromRawValue<RecorderEventName>("Recording.Started"));
    EXPECT_FALSE(fromRawValue<RecorderEventName>("recording.started "));
}

TEST(RecorderEvent, WritesOnlyTheFieldsItHolds) {
    const RecorderEvent started{.event = RecorderEventName::recordingStarted,
                                .sessionId = "session_1",
                                .sequence = 1,
                                .emittedAt = "2026-01-01T00:00:00.000Z"};
    // Comparing the complete key set means that an unset field written as null would fail the
    // test.
    EXPECT_EQ(keysOf(started.encode()),
              (std::set<std::string>{"kind", "protocolVersion", "event", "sessionId", "sequence",
                                     "emittedAt"}));
    // Designated initializers must follow the order in which the members are declared, so
    // reordering the struct stops these tests from compiling.
    const RecorderEvent devices{.event = RecorderEventName::devicesChanged,
                                .sequence = 2,
                                .emittedAt = "t",
                                .deviceType = RecorderSourceType::microphone};
    const Json written = devices.encode();
    EXPECT_EQ(written.at("deviceType"), "microphone");
    EXPECT_FALSE(written.contains("sessionId"));
    EXPECT_FALSE(written.contains("previewId"));
}

TEST(RecorderEvent, ReadsByItsTable) {
    // Demands differ by event: recording.failed decodes without an error, but markup.degraded
    // without one is an invalid payload. Its session id is also checked for content, so an empty
    // one, one with a slash and one of 257 characters are all refused. Unknown keys are ignored,
    // while an unknown event name, device type or error code is corrupted data.
    testing::checkDecodeTable<RecorderEvent>({
        {"progress for the host",
         event("recording.progress", R"("elapsedMilliseconds": 5, "outputBytes": 1e3)"),
         Outcome::decodes},
        {"every field",
         event("camera.preview.status",
               R"("sessionId": "s", "previewId": "p", "elapsedMilliseconds": 1,
                  "outputBytes": 2, "progress": 0.5, "stage": "finalizing", "outputPath": "/o",
                  "durationMilliseconds": 3, "fileSizeBytes": 4,
                  "error": {"code": "CAMERA_DEVICE_BUSY"}, "level": 1, "deviceType": "camera",
                  "sourceId": "src", "recoverableSessionIds": ["a"], "state": "running",
                  "effects": ["x", "y"])"),
         Outcome::decodes},
        {"unknown name", event("recording.exploded"), Outcome::dataCorrupted},
        {"extra key", event("recording.paused", R"("extra": 1)"), Outcome::decodes},
        {"null session", event("recording.paused", R"("sessionId": null)"), Outcome::decodes},
        {"no sequence",
         R"({"kind": "event", "protocolVersion": 2, "event": "recording.paused",
             "emittedAt": "t"})",
         Outcome::keyNotFound},
        {"no time stamp",
         R"({"kind": "event", "protocolVersion": 2, "event": "recording.paused",
             "sequence": 1})",
         Outcome::keyNotFound},
        {"bad device type", event("devices.changed", R"("deviceType": "speaker")"),
         Outcome::dataCorrupted},
        {"bad error code", event("recording.failed", R"("error": {"code": "OOPS"})"),
         Outcome::dataCorrupted},
        {"effects of numbers", event("camera.preview.status", R"("effects": [1])"),
         Outcome::typeMismatch},
        {"failed without error", event("recording.failed", R"("sessionId": "s")"),
         Outcome::decodes},
        {"degraded",
         event("markup.degraded", R"("sessionId": "s-1", "error": {"code": "INTERNAL_ERROR"})"),
         Outcome::decodes},
        {"degraded without session",
         event("markup.degraded", R"("error": {"code": "MARKUP_UNAVAILABLE"})"),
         Outcome::invalidPayload},
        {"degraded with empty session",
         event("markup.degraded", R"("sessionId": "", "error": {"code": "MARKUP_UNAVAILABLE"})"),
         Outcome::invalidPayload},
        {"degraded with a slash",
         event("markup.degraded", R"("sessionId": "a/b", "error": {"code": "MARKUP_UNAVAILABLE"})"),
         Outcome::invalidPayload},
        {"degraded with 257 characters",
         event("markup.degraded", R"("sessionId": ")" + std::string(257, 's') +
                                      R"(", "error": {"code": "MARKUP_UNAVAILABLE"})"),
         Outcome::invalidPayload},
        {"degraded without error", event("markup.degraded", R"("sessionId": "s")"),
         Outcome::invalidPayload},
    });
}

TEST(RecorderEvent, ComparesListsInOrder) {
    // Both events hold the same two effects, so only their positions can make them unequal;
    // comparing them as sets would break this.
    const auto first =
        RecorderEvent::decode(json(event("camera.preview.status", R"("effects": ["a", "b"])")));
    const auto second =
        RecorderEvent::decode(json(event("camera.preview.status", R"("effects": ["b", "a"])")));
    EXPECT_NE(first, second);
}

TEST(RecorderEvent, RefusesToWriteANonFiniteNumber) {
    RecorderEvent progress{.event = RecorderEventName::finalizationProgress, .emittedAt = "t"};
    // JSON has no notation for NaN or infinity, so encode has to throw rather than write a
    // substitute that would read back as something else.
    progress.progress = std::nan("");
    EXPECT_THROW(progress.encode(), EncodingError);
    // The sequence is not set, yet the round trip below needs it, because reading without that key
    // ends as keyNotFound. The writer must therefore emit the default too.
    RecorderEvent level{.event = RecorderEventName::microphoneLevel, .emittedAt = "t"};
    level.level = INFINITY;
    EXPECT_THROW(level.encode(), EncodingError);
    // Reuses the event that was just refused, which shows that the number alone caused the throw
    // and that a failed encode leaves the event usable.
    level.level = 1.0;
    EXPECT_EQ(RecorderEvent::decode(level.encode()), level);
}

} // namespace
} // namespace wexi
