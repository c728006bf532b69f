/*
 * Pins how commands are read from JSON text, checked and written back. Small helpers assemble the
 * text from a fixed head, a command name and optional members, and the tests decode it and encode
 * the result again. Arguments that are present must be well formed whatever the command is; markup
 * apply, the capture barrier and camera preview start then add rules of their own. Failures of the
 * table rows arrive as DecodingError and are sorted by outcomeOf, while refused camera previews
 * are caught as RecorderProtocolDecodingError in a separate loop.
 */
#include "MarkupFixtures.hpp"
#include "ProtocolTestSupport.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/RecorderCommand.hpp"
#include "RecorderProtocol/RecorderProtocolDecodingError.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing::json;
using testing::Outcome;
using Named = RecorderCommandName::Named;

// Holds members without the enclosing braces, so that command() and the rows with a malformed
// command member can append to it and close the object themselves.
constexpr const char* head = R"("kind": "command", "protocolVersion": 2, "requestId": "r1")";

std::string command(const std::string& name, const std::string& members = "") {
    // The name and members go in as raw text with no escaping, so a name holding a newline cannot
    // be built this way. The comma before members is added only when there are some, because a
    // trailing comma would not parse; callers pass members without a leading one.
    return std::string("{") + head + R"(, "command": ")" + name + "\"" +
           (members.empty() ? "" : ", " + members) + "}";
}

std::string operations(std::size_t count) {
    std::string text = "[";
    for (std::size_t index = 0; index < count; ++index) {
        // The separator belongs to each element after the first, so a count of 0 gives [], and 3
        // gives one undo followed by two clears.
        text += index == 0 ? R"({"type": "undo"})" : R"(, {"type": "clear"})";
    }
    return text + "]";
}

// The revisions argument is raw JSON holding whole members, not values, which lets a row leave one
// of them out or write a fraction. The two ids are plain text that gets quoted here.
std::string markupApply(const std::string& revisions, std::size_t operationCount,
                        const std::string& sessionId = "session_1",
                        const std::string& batchId = "batch-1") {
    return command("recording.markup.apply",
                   R"("sessionId": ")" + sessionId + R"(", "batchId": ")" + batchId + R"(", )" +
                       revisions + R"(, "operations": )" + operations(operationCount));
}

std::string preview(const std::string& endpoint, const std::string& cameraSourceId = "camera:1",
                    const std::string& formatId = "format-1") {
    // Sets the arguments on a parsed value and lets dump do the quoting, so endpoints of any
    // length or script need no escaping by the caller.
    Json value = json(command("camera.preview.start"));
    value["cameraSourceId"] = cameraSourceId;
    value["formatId"] = formatId;
    value["previewEndpoint"] = endpoint;
    return value.dump();
}

// The count is in pieces, not bytes: 4097 copies of a two-byte piece make 8194 bytes. The string
// constructor that repeats a single char could not do this.
std::string repeat(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += piece;
    }
    return text;
}

// Unknown keys, another kind, version 3 and a null session id are let through. A malformed
// argument is still refused on a command that has no use for it: a bad sourceType fails
// recording.stop, and an incomplete config fails recording.pause.
TEST(RecorderCommand, DecodesLenientlyExceptForItsChecks) {
    const std::string base = "\"baseRevision\": 3, \"nextRevision\": 4";
    // Apply takes 1 to 256 operations, a session and batch that are not empty, and a base of at
    // least 0 that is below the next revision. The two need not be neighbours: 3 to 3 fails, but 0
    // to the largest 64-bit integer passes. A count or order that breaks these rules is
    // invalidPayload, whereas a base of 0.5 already fails as corrupted data when it is read. The
    // barrier is stricter about its session, refusing the space that apply accepts.
    testing::checkDecodeTable<RecorderCommand>({
        {"minimal start", command("recording.start"), Outcome::decodes},
        {"no requestId",
         R"({"kind": "command", "protocolVersion": 2, "command": "recording.start"})",
         Outcome::keyNotFound},
        {"version as string",
         R"({"kind": "command", "protocolVersion": "2", "requestId": "r", "command": "x"})",
         Outcome::typeMismatch},
        {"command null", std::string("{") + head + R"(, "command": null})", Outcome::valueNotFound},
        {"command number", std::string("{") + head + R"(, "command": 5})", Outcome::typeMismatch},
        {"kind hello", R"({"kind": "hello", "protocolVersion": 2, "requestId": "r",
                           "command": "permissions.get"})",
         Outcome::decodes},
        {"version 3", R"({"kind": "command", "protocolVersion": 3, "requestId": "r",
                          "command": "permissions.get"})",
         Outcome::decodes},
        {"unknown key", command("session.snapshot", R"("fps": [1, {"a": null}])"),
         Outcome::decodes},
        {"null session id", command("recording.stop", R"("sessionId": null)"), Outcome::decodes},
        {"bad source type on stop", command("recording.stop", R"("sourceType": "windows")"),
         Outcome::dataCorrupted},
        {"bad permission", command("permissions.request", R"("permission": "Camera")"),
         Outcome::dataCorrupted},
        {"config refused on any command",
         command("recording.pause", R"("config": {"target": {"type": "display"}})"),
         Outcome::keyNotFound},
        {"bad operation on another command",
         command("session.snapshot", R"("operations": [{"type": "undo", "x": 1}])"),
         Outcome::invalidPayload},
        {"enabled as string", command("microphone.set-enabled", R"("enabled": "true")"),
         Outcome::typeMismatch},
        {"every argument",
         command("microphone.select",
                 R"("permission": "camera", "sourceType": "display", "sessionId": "s",
                    "enabled": false, "deviceId": "d", "batchId": "b", "baseRevision": 1,
                    "nextRevision": 0, "operations": [], "previewEndpoint": "",
                    "cameraBubble": {"ownerProcessId": 9, "windowMarker": "w"},
                    "cameraSourceId": "a b", "formatId": "/",
                    "config": {"target": {"type": "camera", "cameraSourceId": "c",
                               "formatId": "f"}, "includeMicrophone": true,
                               "includeSystemAudio": false})"),
         Outcome::decodes},
        {"unsupported with empty operations",
         command("recording.markup.applied", R"("operations": [])"), Outcome::decodes},

        {"apply with 1 operation", markupApply(base, 1), Outcome::decodes},
        {"apply with 256 operations", markupApply(base, 256), Outcome::decodes},
        {"apply with 257 operations", markupApply(base, 257), Outcome::invalidPayload},
        {"apply with no operations", markupApply(base, 0), Outcome::invalidPayload},
        {"apply without operations",
         command("recording.markup.apply", R"("sessionId": "s", "batchId": "b", )" + base),
         Outcome::invalidPayload},
        {"apply with equal revisions", markupApply(R"("baseRevision": 3, "nextRevision": 3)", 1),
         Outcome::invalidPayload},
        {"apply from revision -1", markupApply(R"("baseRevision": -1, "nextRevision": 0)", 1),
         Outcome::invalidPayload},
        {"apply from revision 0 to huge",
         markupApply(R"("baseRevision": 0, "nextRevision": 9223372036854775807)", 1),
         Outcome::decodes},
        {"apply without base", markupApply(R"("nextRevision": 1)", 1), Outcome::invalidPayload},
        {"apply with a spaced session", markupApply(base, 1, "a session"), Outcome::decodes},
        {"apply with an empty session", markupApply(base, 1, ""), Outcome::invalidPayload},
        {"apply with an empty batch", markupApply(base, 1, "s", ""), Outcome::invalidPayload},
        {"apply with a bad operation",
         command("recording.markup.apply", R"("sessionId": "s", "batchId": "b", )" + base +
                                               R"(, "operations": [{"type": "redo"}])"),
         Outcome::invalidPayload},
        {"apply with a fractional revision",
         markupApply(R"("baseRevision": 0.5, "nextRevision": 2)", 1), Outcome::dataCorrupted},

        {"barrier", command("recording.markup.capture-barrier", R"("sessionId": "session_1")"),
         Outcome::decodes},
        {"barrier with a spaced session",
         command("recording.markup.capture-barrier", R"("sessionId": "a session")"),
         Outcome::invalidPayload},
        {"barrier without a session", command("recording.markup.capture-barrier"),
         Outcome::invalidPayload},
    });
}

// The endpoint limit counts characters as a reader sees them, not bytes or code points. One joined
// emoji here is 11 bytes and 3 code points, so 4096 of them take 45056 bytes and 12288 code points
// and must still pass.
TEST(RecorderCommand, CameraPreviewArgumentsAreChecked) {
    const std::string e = "\xC3\xA9";          // é: one character, two bytes
    const std::string combining = "e\xCC\x81"; // e + combining acute: one cluster
    // Repeating this puts each girl directly before the next woman with no joiner between them, so
    // the copies stay separate clusters and the count holds.
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // woman ZWJ girl
    // A plain yes or no is enough, because every refusal must equal the same error whichever
    // argument was wrong.
    struct Row {
        std::string name;
        std::string text;
        bool decodes;
    };
    const std::vector<Row> rows = {
        {"4096 characters", preview(std::string(4096, 'p')), true},
        {"4097 characters", preview(std::string(4097, 'p')), false},
        {"4096 two-byte characters", preview(repeat(e, 4096)), true},
        {"4097 two-byte characters", preview(repeat(e, 4097)), false},
        {"4096 combining clusters", preview(repeat(combining, 4096)), true},
        {"4097 combining clusters", preview(repeat(combining, 4097)), false},
        {"4096 joined emoji", preview(repeat(family, 4096)), true},
        {"empty endpoint", preview(""), false},
        {"no endpoint",
         command("camera.preview.start", R"("cameraSourceId": "c", "formatId": "f")"), false},
        {"camera id with a slash", preview("/tmp/s", "camera/1"), false},
        {"camera id of 257 bytes", preview("/tmp/s", std::string(257, 'c')), false},
        {"camera id of 256 bytes", preview("/tmp/s", std::string(256, 'c')), true},
        {"empty format", preview("/tmp/s", "camera:1", ""), false},
        {"no camera id",
         command("camera.preview.start", R"("formatId": "f", "previewEndpoint": "/tmp/s")"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            // If decode returns, the row must have expected success and must survive a round trip;
            // if it throws, the handler requires the opposite. An exception of another type is not
            // caught here, so it fails the test and the remaining rows are not run.
            const auto decoded = RecorderCommand::decode(json(row.text));
            EXPECT_TRUE(row.decodes);
            EXPECT_EQ(RecorderCommand::decode(decoded.encode()), decoded);
        } catch (const RecorderProtocolDecodingError& error) {
            EXPECT_FALSE(row.decodes);
            EXPECT_EQ(error, RecorderProtocolDecodingError::invalidCameraPreviewPayload());
        }
    }
}

TEST(RecorderCommand, KeepsAnUnknownNameByteForByte) {
    // These stray from known names by case, a trailing space, a newline or being empty, or are
    // simply foreign, so trimming or case folding while reading would make the test fail.
    for (const std::string name :
         {"Recording.Start", "recording.start ", "", "session.snapshot\n", "caf\xC3\xA9"}) {
        SCOPED_TRACE(name);
        // Built as a value rather than with command(), since the newline would be invalid inside
        // raw JSON text.
        const auto decoded = RecorderCommand::decode(Json::object(
            {{"kind", "command"}, {"protocolVersion", 2}, {"requestId", "r"}, {"command", name}}));
        EXPECT_TRUE(decoded.command.isUnsupported());
        EXPECT_EQ(decoded.command.rawValue(), name);
        EXPECT_EQ(decoded.encode().at("command"), name);
    }
    const auto known = RecorderCommand::decode(json(command("recording.retry-finalization")));
    EXPECT_EQ(known.command, Named::recordingRetryFinalization);
    // Equality looks beyond the text: an unsupported name never matches a known one here, even
    // with identical spelling. Compare against Named, not against a name built by unsupported().
    EXPECT_NE(known.command, RecorderCommandName::unsupported("recording.retry-finalization"));
    EXPECT_EQ(RecorderCommandName::fromRawValue("camera.system-effects.show"),
              Named::cameraSystemEffectsShow);
}

TEST(RecorderCommand, NamesHaveTheirWireStrings) {
    // The order matters as much as the spelling, because the loop turns each index into an
    // enumerator. A new name has to go into this list at the position it has in Named.
    const std::vector<std::string_view> expected = {
        "application.shutdown",
        "permissions.get",
        "permissions.request",
        "sources.list",
        "recording.start",
        "recording.pause",
        "recording.resume",
        "recording.stop",
        "recording.abort",
        "recording.retry-finalization",
        "recording.markup.apply",
        "recording.markup.capture-barrier",
        "recording.overlays.update",
        "microphone.set-enabled",
        "microphone.select",
        "microphone.preview.start",
        "microphone.preview.stop",
        "camera.preview.start",
        "camera.preview.stop",
        "camera.system-effects.show",
        "recovery.list",
        "recovery.delete",
        "session.snapshot",
    };
    // Stops the test on a difference in length, since the loop would otherwise cast an index that
    // has no enumerator or leave names untested.
    ASSERT_EQ(VocabularyTraits<Named>::rawValues.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const RecorderCommandName name = static_cast<Named>(index);
        EXPECT_EQ(name.rawValue(), expected[index]);
        // Closes the circle from enumerator to text and back, so two names cannot share a string
        // unnoticed.
        EXPECT_EQ(RecorderCommandName::decode(Json(expected[index])), name);
    }
}

TEST(RecorderCommand, WritesOnlyWhatIsPresent) {
    // Neither kind nor protocolVersion is set here, yet both must be written. The arguments left
    // empty must be missing from the output, as the comparison covers the whole object and a null
    // member would break it.
    RecorderCommand built{.requestId = "r9", .command = Named::recordingStop};
    built.sessionId = "session_1";
    EXPECT_EQ(built.encode(), json(R"({"kind": "command", "protocolVersion": 2,
                                       "requestId": "r9", "command": "recording.stop",
                                       "sessionId": "session_1"})"));

    // With a count of 0 the text contains exactly one [], which is swapped for a list with a
    // single scene replacement. The text is built twice because find needs the offset in an equal
    // copy, and 2 is the length of the brackets. Without the swap, apply would be refused for
    // having no operations.
    const auto full = RecorderCommand::decode(
        json(markupApply(R"("baseRevision": 0, "nextRevision": 1)", 0)
                 .replace(markupApply(R"("baseRevision": 0, "nextRevision": 1)", 0).find("[]"), 2,
                          "[" + testing::replaceSceneJSON(2, 5, testing::circleJSON("c")) + "]")));
    // Must be an ASSERT, because the next line dereferences the optional and doing so when it is
    // empty is undefined behaviour.
    ASSERT_TRUE(full.operations);
    EXPECT_EQ(full.operations->size(), 1u);
    EXPECT_EQ(RecorderCommand::decode(full.encode()), full);
}

TEST(RecorderCommand, ALineOver64MiBDoesNotDecode) {
    std::string line = command("session.snapshot");
    // Spaces after the object are legal JSON whitespace, so the padding changes only the length.
    // The line decodes at exactly the maximum, and a single further space makes it fail.
    line.resize(maximumJSONLineBytes, ' ');
    EXPECT_EQ(RecorderCommand::decodeLine(line).command, Named::sessionSnapshot);
    line.push_back(' ');
    EXPECT_EQ(testing::outcomeOf([&] { RecorderCommand::decodeLine(line); }),
              Outcome::dataCorrupted);
    // An empty line holds no JSON at all and ends like an overlong one, whereas [] parses but is
    // not an object, hence the different outcome.
    EXPECT_EQ(testing::outcomeOf([] { RecorderCommand::decodeLine(""); }), Outcome::dataCorrupted);
    EXPECT_EQ(testing::outcomeOf([] { RecorderCommand::decodeLine("[]"); }), Outcome::typeMismatch);
}

} // namespace
} // namespace wexi
