/*
 * Checks results on their own and then the envelope that carries any of the four message kinds.
 * The result tests feed JSON text to the decoder or build values through the success and failure
 * factories and look at what is written. The envelope tests pin the order in which version, kind
 * and payload are judged, and that a message written as a line reads back equal. Failures of the
 * envelope itself arrive as RecorderProtocolDecodingError, and the other decoding failures are
 * compared as Outcome values.
 */
#include "ProtocolTestSupport.hpp"
#include "RecorderProtocol/EncodingError.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/RecorderMessage.hpp"
#include "RecorderProtocol/RecorderProtocolDecodingError.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing::json;
using testing::Outcome;
using Named = RecorderCommandName::Named;

// Builds the text by joining strings, so a row can hold JSON that the encoder would not write.
// Neither argument is escaped: `members` is raw JSON placed after "ok", and the comma is added
// only when it is not empty.
std::string result(const std::string& command, bool ok, const std::string& members = "") {
    return R"({"kind": "result", "protocolVersion": 2, "requestId": "r", "command": ")" + command +
           R"(", "ok": )" + (ok ? "true" : "false") + (members.empty() ? "" : ", " + members) + "}";
}

TEST(RecorderResult, ChecksTheTwoMarkupSuccessValues) {
    const std::string apply = "recording.markup.apply";
    const std::string barrier = "recording.markup.capture-barrier";
    // Numbers are judged by value, not spelling: 3.0 passes as a whole number and 3.5 does not. A
    // revision may be as large as 1e300, but a frame sequence ends at 2^53 - 1. The value is
    // checked only when ok is true and the command name matches exactly, so
    // "Recording.Markup.Apply" decodes with no value. In the last row the first "true" in the text
    // is the flag itself, which is why replacing those four characters turns ok into 1.
    testing::checkDecodeTable<RecorderResult>({
        {"revision 3", result(apply, true, R"("value": {"markupRevision": 3})"), Outcome::decodes},
        {"revision 3.0", result(apply, true, R"("value": {"markupRevision": 3.0})"),
         Outcome::decodes},
        {"revision 1e300", result(apply, true, R"("value": {"markupRevision": 1e300})"),
         Outcome::decodes},
        {"revision 3.5", result(apply, true, R"("value": {"markupRevision": 3.5})"),
         Outcome::invalidPayload},
        {"revision -1", result(apply, true, R"("value": {"markupRevision": -1})"),
         Outcome::invalidPayload},
        {"revision as string", result(apply, true, R"("value": {"markupRevision": "3"})"),
         Outcome::invalidPayload},
        {"second member", result(apply, true, R"("value": {"markupRevision": 3, "x": 1})"),
         Outcome::invalidPayload},
        {"empty value", result(apply, true, R"("value": {})"), Outcome::invalidPayload},
        {"array value", result(apply, true, R"("value": [3])"), Outcome::invalidPayload},
        {"no value", result(apply, true), Outcome::invalidPayload},
        {"null value", result(apply, true, R"("value": null)"), Outcome::invalidPayload},
        {"failure without value",
         result(apply, false, R"("error": {"code": "MARKUP_REVISION_CONFLICT"})"),
         Outcome::decodes},
        {"failure with any value", result(apply, false, R"("value": "x")"), Outcome::decodes},
        {"frame 2^53 - 1",
         result(barrier, true, R"("value": {"appendedFrameSequence": 9007199254740991})"),
         Outcome::decodes},
        {"frame 2^53",
         result(barrier, true, R"("value": {"appendedFrameSequence": 9007199254740992})"),
         Outcome::invalidPayload},
        {"frame under another key", result(barrier, true, R"("value": {"markupRevision": 1})"),
         Outcome::invalidPayload},
        {"snapshot with any value", result("session.snapshot", true, R"("value": [1, null])"),
         Outcome::decodes},
        {"snapshot without value", result("session.snapshot", true), Outcome::decodes},
        {"unsupported name echoed", result("Recording.Markup.Apply", true), Outcome::decodes},
        {"no ok", R"({"kind": "result", "protocolVersion": 2, "requestId": "r",
                      "command": "recovery.list"})",
         Outcome::keyNotFound},
        {"ok as number",
         result("recovery.list", true).replace(result("recovery.list", true).find("true"), 4, "1"),
         Outcome::typeMismatch},
    });
}

TEST(RecorderResult, WritesValueOrErrorOnly) {
    // An empty object still counts as a value and has to be written.
    const auto success =
        RecorderResult::success("r1", Named::permissionsGet, JSONValue(JSONValue::Object{}));
    const Json written = success.encode();
    EXPECT_TRUE(written.contains("value"));
    EXPECT_FALSE(written.contains("error"));
    EXPECT_EQ(written.at("ok"), true);

    // The trailing space shows that an unsupported name is echoed exactly as it came, without
    // trimming.
    const auto failure = RecorderResult::failure("r2", RecorderCommandName::unsupported("x.y "),
                                                 {RecorderStableErrorCode::unsupportedCommand});
    const Json failed = failure.encode();
    EXPECT_FALSE(failed.contains("value"));
    // The whole error object is compared, so a member that was not set must be left out, not
    // written as null.
    EXPECT_EQ(failed.at("error"), json(R"({"code": "UNSUPPORTED_COMMAND"})"));
    EXPECT_EQ(failed.at("command"), "x.y ");
    EXPECT_EQ(failed.at("ok"), false);

    // A JSON null reads as no value at all, the same as a missing key.
    EXPECT_FALSE(RecorderResult::decode(json(result("recovery.list", true, R"("value": null)")))
                     .value.has_value());
}

TEST(RecorderResult, AMessageWithANonFiniteNumberIsNotWritten) {
    // The NaN sits inside an object, so a check of the outermost value alone would not find it.
    const auto bad = RecorderResult::success(
        "r", Named::sessionSnapshot, JSONValue(JSONValue::Object{{"level", JSONValue(NAN)}}));
    std::string line = "untouched";
    // The assignment happens only if encodeJSONLine returns, so the old text shows that no partial
    // line came out. The throw may come from either encoding step.
    EXPECT_THROW(line = encodeJSONLine(RecorderMessage(bad).encode()), EncodingError);
    EXPECT_EQ(line, "untouched");
}

// One expectation applies to each row: when protocolError is set, `outcome` is not compared and
// its Outcome::decodes is only a filler.
struct EnvelopeCase {
    std::string name;
    std::string text;
    std::optional<RecorderProtocolDecodingError> protocolError; // none: see `outcome`
    Outcome outcome;
};

TEST(RecorderMessage, ChecksTheVersionBeforeTheKind) {
    // With both version and kind wrong, the version is reported. A missing kind is still
    // keyNotFound even beside version 3, so both keys must be present before the version is
    // judged. 2.0 counts as version 2, which lets that row reach the kind, where "Hello" fails on
    // its capital. A known kind then goes on to its payload, whose own missing keys give
    // keyNotFound.
    const std::vector<EnvelopeCase> rows = {
        {"hello of version 3", R"({"kind": "hello", "protocolVersion": 3})",
         RecorderProtocolDecodingError::unsupportedProtocolVersion(3), Outcome::decodes},
        {"unknown kind", R"({"kind": "ping", "protocolVersion": 2})",
         RecorderProtocolDecodingError::unsupportedMessageKind("ping"), Outcome::decodes},
        {"unknown kind of version 3", R"({"kind": "ping", "protocolVersion": 3})",
         RecorderProtocolDecodingError::unsupportedProtocolVersion(3), Outcome::decodes},
        {"no kind, wrong version", R"({"protocolVersion": 3})", std::nullopt, Outcome::keyNotFound},
        {"no version", R"({"kind": "event"})", std::nullopt, Outcome::keyNotFound},
        {"version 2.0", R"({"kind": "Hello", "protocolVersion": 2.0})",
         RecorderProtocolDecodingError::unsupportedMessageKind("Hello"), Outcome::decodes},
        {"command payload fails", R"({"kind": "command", "protocolVersion": 2})", std::nullopt,
         Outcome::keyNotFound},
        {"not an object", "[]", std::nullopt, Outcome::typeMismatch},
    };
    for (const EnvelopeCase& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            // The rows with a protocolError rely on outcomeOf letting that exception through to
            // the catch below; if it returned instead, the next check would fail.
            const Outcome outcome =
                testing::outcomeOf([&] { RecorderMessage::decode(json(row.text)); });
            EXPECT_FALSE(row.protocolError);
            EXPECT_STREQ(testing::describe(outcome), testing::describe(row.outcome));
        } catch (const RecorderProtocolDecodingError& error) {
            // ASSERT rather than EXPECT, because the next line dereferences the optional.
            ASSERT_TRUE(row.protocolError);
            EXPECT_EQ(error, *row.protocolError);
        }
    }
}

TEST(RecorderMessage, CarriesEachKindFlat) {
    RecorderCommand command{.requestId = "r1", .command = Named::recordingStart};
    command.config = RecordingConfig{.target = CaptureTarget::Display{"d"}};
    RecorderHello hello;
    hello.helperVersion = "0.1.9";
    const std::vector<RecorderMessage> messages = {
        hello,
        command,
        RecorderResult::success("r1", Named::recoveryList, JSONValue(JSONValue::Array{1, "a"})),
        RecorderEvent{.event = RecorderEventName::sourceEnded, .sequence = 7, .emittedAt = "t"},
    };
    // Runs parallel to `messages`: the same index must name the same message, so a new entry goes
    // into both at the same place.
    const std::vector<std::string_view> kinds = {"hello", "command", "result", "event"};
    for (std::size_t index = 0; index < messages.size(); ++index) {
        const RecorderMessage& message = messages[index];
        SCOPED_TRACE(kinds[index]);
        EXPECT_EQ(message.kind(), kinds[index]);
        EXPECT_EQ(message.protocolVersion(), 2);
        const std::string line = encodeJSONLine(message.encode());
        // decodeLine takes the line without its terminator, so the last character is cut off. The
        // view points into `line`, which must outlive the call.
        EXPECT_EQ(RecorderMessage::decodeLine(std::string_view(line).substr(0, line.size() - 1)),
                  message);
        EXPECT_EQ(json(line).at("kind"), kinds[index]);
    }
    const RecorderResult answer =
        RecorderResult::success("r", Named::permissionsGet, JSONValue(true));
    // The envelope adds no wrapper and no member of its own: its JSON equals that of the payload
    // alone.
    EXPECT_EQ(RecorderMessage(answer).encode(), answer.encode());
}

} // namespace
} // namespace wexi
