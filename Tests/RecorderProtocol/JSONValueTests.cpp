/*
 * Checks the free-form JSON value and the recorder's error type in both directions, from JSON to
 * the C++ value and back. Numbers go the whole way through encodeJSONLine and parseJSONLine, so
 * their text form is covered as well as the in-memory conversion. The error code test ties the
 * enumerators to their wire strings by position, and the error object test runs a table of texts
 * against expected outcomes before comparing encoded objects exactly.
 */
#include "ProtocolTestSupport.hpp"
#include "RecorderProtocol/EncodingError.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/JSONValue.hpp"
#include "RecorderProtocol/RecorderStableError.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing::json;
using testing::Outcome;
using testing::outcomeOf;

TEST(JSONValue, ReadsEveryJSONValue) {
    EXPECT_EQ(JSONValue::decode(json("1")), JSONValue(1.0));
    EXPECT_EQ(JSONValue::decode(json("1")).kind(), JSONValue::Kind::number);
    EXPECT_EQ(JSONValue::decode(json("2.5")), JSONValue(2.5));
    // Numbers are held as doubles, so the largest unsigned 64-bit integer is rounded to 2^64 and
    // not refused. The expected literal rounds in the same way.
    EXPECT_EQ(JSONValue::decode(json("18446744073709551615")), JSONValue(18446744073709551615.0));
    EXPECT_EQ(JSONValue::decode(json("true")), JSONValue(true));
    EXPECT_EQ(JSONValue::decode(json(R"("1")")), JSONValue("1"));
    EXPECT_EQ(JSONValue::decode(json("null")), JSONValue());
    EXPECT_EQ(JSONValue::decode(json("[]")), JSONValue(JSONValue::Array{}));
    EXPECT_EQ(JSONValue::decode(json("{}")), JSONValue(JSONValue::Object{}));
    // Equality takes the kind into account: the number 1 equals neither true nor the string "1",
    // and an empty array differs from an empty object.
    EXPECT_NE(JSONValue::decode(json("1")), JSONValue(true));
    EXPECT_NE(JSONValue::decode(json(R"("1")")), JSONValue(1));
    EXPECT_NE(JSONValue(JSONValue::Array{}), JSONValue(JSONValue::Object{}));
}

TEST(JSONValue, ARequiredMemberMayHoldNull) {
    const Json object = json(R"({"value": null})");
    const JSONObjectReader reader(object, {});
    // For this type null is a value like the others, so a required read succeeds where one for a
    // string would report a value not found. The optional read below turns the same null into no
    // value, so callers that must notice an explicit null need require.
    EXPECT_TRUE(reader.require<JSONValue>("value").isNull());
    EXPECT_FALSE(reader.optional<JSONValue>("value"));
}

TEST(JSONValue, ObjectsCompareWhateverTheKeyOrder) {
    EXPECT_EQ(JSONValue::decode(json(R"({"a": 1, "b": 2})")),
              JSONValue::decode(json(R"({"b": 2, "a": 1})")));
    EXPECT_NE(JSONValue::decode(json(R"({"a": 1})")),
              JSONValue::decode(json(R"({"a": 1, "b": 2})")));
    // Order is ignored for object members but is part of an array's value.
    EXPECT_NE(JSONValue::decode(json("[1, 2]")), JSONValue::decode(json("[2, 1]")));
}

TEST(JSONValue, KeepsANullMemberThroughARoundTrip) {
    const JSONValue value = JSONValue::decode(json(R"({"a": null, "b": [null, {"c": false}]})"));
    ASSERT_NE(value.object(), nullptr);
    EXPECT_TRUE(value.object()->at("a").isNull());
    const Json written = value.encode();
    // A null member has to be written out as null. Dropping it would make the value read back
    // unequal, since an object without the key is a different object.
    EXPECT_TRUE(written.contains("a"));
    EXPECT_TRUE(written.at("a").is_null());
    EXPECT_EQ(JSONValue::decode(written), value);
}

TEST(JSONValue, RoundTripsNumbers) {
    // The literal 9007199254740993.0 lies between two doubles and rounds to 2^53, so the product
    // is 2^55, a whole number beyond the range where doubles hold every integer.
    for (const double number : {0.0, -0.0, 1.0, -3.0, 0.1, 1e300, -2.5e-300, 9007199254740992.0,
                                9007199254740993.0 * 4, std::numeric_limits<double>::max()}) {
        SCOPED_TRACE(number);
        const JSONValue value(number);
        const std::string line = encodeJSONLine(value.encode());
        EXPECT_EQ(JSONValue::decode(parseJSONLine(line.substr(0, line.size() - 1))), value);
    }
    // A whole number is written without a fraction, so 3.0 gives "3" and the line end.
    EXPECT_EQ(encodeJSONLine(JSONValue(3.0).encode()), "3\n");
}

TEST(JSONValue, RefusesToWriteANumberThatIsNotFinite) {
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        // Building the value succeeds; the refusal comes from encode. The bad number sits second
        // in a list inside an object so that the error's path must gather both steps, "list" and
        // "[1]".
        const JSONValue value(JSONValue::Object{{"list", JSONValue::Array{1, bad}}});
        try {
            value.encode();
            FAIL() << "a non-finite number was written";
        } catch (const EncodingError& error) {
            EXPECT_EQ(error.codingPath(), (std::vector<std::string>{"list", "[1]"}));
        }
    }
}

TEST(RecorderStableErrorCode, HasTheTwentyFourWireStringsInOrder) {
    const std::vector<std::string_view> expected = {
        "UNSUPPORTED_PROTOCOL_VERSION",
        "INVALID_MESSAGE",
        "UNSUPPORTED_COMMAND",
        "PERMISSION_DENIED_SCREEN",
        "PERMISSION_DENIED_MICROPHONE",
        "PERMISSION_DENIED_CAMERA",
        "SOURCE_NOT_FOUND",
        "DEVICE_NOT_FOUND",
        "ALREADY_RECORDING",
        "NOT_RECORDING",
        "OVERLAY_EXCLUSION_UNAVAILABLE",
        "FINALIZATION_FAILED",
        "INSUFFICIENT_DISK_SPACE",
        "RECORDER_PROCESS_EXITED",
        "COMMAND_TIMEOUT",
        "MARKUP_REVISION_CONFLICT",
        "MARKUP_PAYLOAD_TOO_LARGE",
        "MARKUP_LIMIT_EXCEEDED",
        "MARKUP_UNAVAILABLE",
        "MARKUP_OVERLAY_UNAVAILABLE",
        "MARKUP_CAPTURE_MODE_UNSUPPORTED",
        "CAMERA_DEVICE_BUSY",
        "CAMERA_STREAM_FAILED",
        "INTERNAL_ERROR",
    };
    // Stops the test when the counts differ, before the loop pairs codes with strings by index.
    ASSERT_EQ(VocabularyTraits<RecorderStableErrorCode>::rawValues.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        // The cast relies on enumerators numbered from 0 without gaps, in the order of the list
        // above. A code added in the middle must go to the same place in both, or the codes after
        // it no longer match.
        const auto code = static_cast<RecorderStableErrorCode>(index);
        EXPECT_EQ(rawValue(code), expected[index]);
        EXPECT_EQ(fromRawValue<RecorderStableErrorCode>(expected[index]), code);
        EXPECT_EQ(readVocabulary<RecorderStableErrorCode>(Json(expected[index]), {}), code);
    }
    EXPECT_EQ(rawValue(RecorderStableErrorCode::markupRevisionConflict),
              "MARKUP_REVISION_CONFLICT");
    // Matching is exact: neither another case nor a trailing space is forgiven.
    EXPECT_FALSE(fromRawValue<RecorderStableErrorCode>("internal_error"));
    EXPECT_FALSE(fromRawValue<RecorderStableErrorCode>("INTERNAL_ERROR "));
}

TEST(RecorderStableError, ReadsAndWrites) {
    // A null diagnostic reads like an absent one, while a null code is an error of its own. The
    // number 24 is a type mismatch because codes travel as strings and not as positions.
    testing::checkDecodeTable<RecorderStableError>({
        {"code only", R"({"code": "INTERNAL_ERROR"})", Outcome::decodes},
        {"unknown key ignored", R"({"code": "INTERNAL_ERROR", "extra": [1]})", Outcome::decodes},
        {"with diagnostic", R"({"code": "FINALIZATION_FAILED", "diagnostic": "disk"})",
         Outcome::decodes},
        {"null diagnostic", R"({"code": "NOT_RECORDING", "diagnostic": null})", Outcome::decodes},
        {"code outside the set", R"({"code": "NOT_A_CODE"})", Outcome::dataCorrupted},
        {"code in lower case", R"({"code": "internal_error"})", Outcome::dataCorrupted},
        {"no code", R"({"diagnostic": "x"})", Outcome::keyNotFound},
        {"null code", R"({"code": null})", Outcome::valueNotFound},
        {"numeric code", R"({"code": 24})", Outcome::typeMismatch},
        {"not an object", R"("INTERNAL_ERROR")", Outcome::typeMismatch},
    });
    const RecorderStableError plain(RecorderStableErrorCode::alreadyRecording);
    EXPECT_EQ(plain.encode(), json(R"({"code": "ALREADY_RECORDING"})"));
    const RecorderStableError withText(RecorderStableErrorCode::insufficientDiskSpace, "1.2 GB");
    EXPECT_EQ(withText.encode(),
              json(R"({"code": "INSUFFICIENT_DISK_SPACE", "diagnostic": "1.2 GB"})"));
    // An empty diagnostic is not the same as none.
    EXPECT_NE(plain, RecorderStableError(RecorderStableErrorCode::alreadyRecording, ""));
}

} // namespace
} // namespace wexi
