/*
 * Runs small JSON texts through the typed reader and the line codec and compares the result with
 * an expected value or an expected kind of failure. Reads that should fail go to outcomeOf as
 * callables, which turns the exception into an Outcome that can be compared. The reader tests get
 * their values from the json helper, while the line tests call parseJSONLine and encodeJSONLine
 * directly and cut off the final newline before reading a written line back.
 */
#include "ProtocolTestSupport.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/JSONReader.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing::json;
using testing::Outcome;
using testing::outcomeOf;

TEST(JSONReader, IntegersReadByValueWhateverTheirSpelling) {
    struct Row {
        const char* text;
        std::optional<std::int64_t> expected; // none: dataCorrupted
    };
    // The lower limit depends on the spelling. As an integer, -9223372036854775808 reads, but in
    // exponent form the same value is refused, because out-of-range texts such as
    // -9223372036854775809 round to that very double. The next double towards zero is 1024 away,
    // so -9223372036854774784 is the lowest value the exponent form can give. At the other end,
    // 9223372036854775808 and 18446744073709551615 still fit an unsigned 64-bit integer, and a
    // plain conversion to signed would wrap them to negative numbers.
    const Row rows[] = {
        {"0", 0},
        {"-0.0", 0},
        {"2", 2},
        {"2.0", 2},
        {"1e2", 100},
        {"1080", 1080},
        {"1080.5", std::nullopt},
        {"-1", -1},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"9.3e18", std::nullopt},
        {"-9.223372036854775808e18", std::nullopt},
        {"-9.2233720368547748e18", -9223372036854774784},
        {"1e300", std::nullopt},
        {"0.1", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const Json value = json(row.text);
        if (row.expected) {
            EXPECT_EQ(readInt64(value, {}), *row.expected);
        } else {
            EXPECT_EQ(outcomeOf([&] { readInt64(value, {}); }), Outcome::dataCorrupted);
        }
    }
}

// For required reads a missing key, a null and a value of another type are three separate
// outcomes; optional reads accept the first two and still refuse the third.
TEST(JSONReader, KeepsTheFailureKindsApart) {
    const Json object = json(R"({"s": "text", "n": 1, "b": true, "z": null, "a": [1], "o": {}})");
    const JSONObjectReader reader(object, {});
    struct Row {
        const char* name;
        // Held as a callable so that nothing throws while the table is built. The rows capture the
        // reader by reference, so it has to outlive them.
        std::function<void()> read;
        Outcome expected;
    };
    const Row rows[] = {
        {"missing key", [&] { reader.require<std::string>("absent"); }, Outcome::keyNotFound},
        {"null string", [&] { reader.require<std::string>("z"); }, Outcome::valueNotFound},
        {"null integer", [&] { reader.require<std::int64_t>("z"); }, Outcome::valueNotFound},
        {"number as string", [&] { reader.require<std::string>("n"); }, Outcome::typeMismatch},
        {"string as number", [&] { reader.require<double>("s"); }, Outcome::typeMismatch},
        {"number as bool", [&] { reader.require<bool>("n"); }, Outcome::typeMismatch},
        {"bool as integer", [&] { reader.require<std::int64_t>("b"); }, Outcome::typeMismatch},
        {"array as object", [&] { JSONObjectReader(reader.member("a"), {}); },
         Outcome::typeMismatch},
        {"object as array", [&] { reader.require<std::vector<std::int64_t>>("o"); },
         Outcome::typeMismatch},
        {"optional null", [&] { EXPECT_FALSE(reader.optional<std::string>("z")); },
         Outcome::decodes},
        {"optional missing", [&] { EXPECT_FALSE(reader.optional<bool>("absent")); },
         Outcome::decodes},
        {"optional of wrong type", [&] { reader.optional<bool>("s"); }, Outcome::typeMismatch},
        {"nested object", [&] { EXPECT_TRUE(reader.requireObject("o").members().empty()); },
         Outcome::decodes},
        {"nested object of wrong type", [&] { reader.requireObject("a"); }, Outcome::typeMismatch},
        {"nested object null", [&] { reader.requireObject("z"); }, Outcome::valueNotFound},
        {"optional nested object null", [&] { EXPECT_FALSE(reader.optionalObject("z")); },
         Outcome::decodes},
        {"array", [&] { EXPECT_EQ(reader.requireArray("a").size(), 1u); }, Outcome::decodes},
        {"array missing", [&] { reader.requireArray("absent"); }, Outcome::keyNotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(testing::describe(outcomeOf(row.read)), testing::describe(row.expected));
    }
}

TEST(JSONReader, FailuresNameThePathToTheValue) {
    const Json document = json(R"({"outer": {"list": [1, "two"]}})");
    const CodingPath root;
    // The reader is handed a bare value and cannot tell where it came from, so the path "outer" is
    // supplied here; reading then adds "list" and "[1]".
    const CodingPath outer = root.appending("outer");
    const JSONObjectReader reader(document.at("outer"), outer);
    try {
        reader.require<std::vector<std::int64_t>>("list");
        FAIL() << "a string in a list of integers must not read";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
        EXPECT_EQ(error.codingPath(), (std::vector<std::string>{"outer", "list", "[1]"}));
        EXPECT_NE(std::string(error.what()).find("outer.list[1]"), std::string::npos);
    }
}

TEST(JSONReader, OpaqueIdentifiers) {
    EXPECT_FALSE(isOpaqueID(""));
    EXPECT_TRUE(isOpaqueID(std::string(256, 'a')));
    EXPECT_FALSE(isOpaqueID(std::string(257, 'a')));
    EXPECT_TRUE(isOpaqueID("session_0A-b.c_d:9"));
    for (const char* bad : {"a b", "a/b", "a+b", "caf\xC3\xA9", "tab\t"}) {
        EXPECT_FALSE(isOpaqueID(bad)) << bad;
    }
    // The explicit length of 3 keeps the zero byte in the view. Built from the pointer alone, the
    // view would end there and the check would see just "a".
    EXPECT_FALSE(isOpaqueID(std::string_view("a\0b", 3)));
}

TEST(JSONReader, RequireOnlyKeys) {
    const auto check = [](const char* text) {
        return outcomeOf([&] { requireOnlyKeys(json(text), {"x", "y"}); });
    };
    // Listed keys are allowed, not demanded, so an empty object passes.
    EXPECT_EQ(check("{}"), Outcome::decodes);
    EXPECT_EQ(check(R"({"x": 1})"), Outcome::decodes);
    EXPECT_EQ(check(R"({"x": 1, "y": null})"), Outcome::decodes);
    EXPECT_EQ(check(R"({"x": 1, "z": 2})"), Outcome::invalidPayload);
    EXPECT_EQ(check("[1, 2]"), Outcome::typeMismatch);
    // Null counts as a wrong type here, whereas requireObject reports a null member as a value not
    // found.
    EXPECT_EQ(check("null"), Outcome::typeMismatch);
}

TEST(JSONLine, ParsesOneValueAndRefusesWhatIsNotOne) {
    EXPECT_EQ(parseJSONLine(R"( {"a": [1, 2]} )"), json(R"({"a": [1, 2]})"));
    // 1e400 is well formed but too large for a double, and the byte FF cannot occur in UTF-8, so
    // syntax alone does not decide these.
    for (const char* bad : {"", "   ", "{", "{} {}", "{\"a\": NaN}", "[1e400]", "{\"a\": 01}",
                            "/* c */ {}", "\"\xFF\""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(outcomeOf([&] { parseJSONLine(bad); }), Outcome::dataCorrupted);
    }
}

TEST(JSONLine, RefusesDeepNestingButNotBracketsInStrings) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_NO_THROW(parseJSONLine(nested(maximumJSONNestingDepth)));
    EXPECT_EQ(outcomeOf([&] { parseJSONLine(nested(maximumJSONNestingDepth + 1)); }),
              Outcome::dataCorrupted);
    // The string holds 2000 brackets, an escaped quote that must not end it, and a brace: 2002
    // characters once read, none of which opens a nesting level.
    const std::string brackets = "[\"" + std::string(2000, '[') + "\\\"{\"]";
    EXPECT_EQ(parseJSONLine(brackets).at(0).get_ref<const std::string&>().size(), 2002u);
}

TEST(JSONLine, RefusesALineLongerThan64MiBBeforeParsing) {
    // Valid JSON of the largest length reads; one byte more is refused, even as white space.
    std::string line = "{}";
    line.resize(maximumJSONLineBytes, ' ');
    EXPECT_TRUE(parseJSONLine(line).is_object());
    line.push_back(' ');
    EXPECT_EQ(outcomeOf([&] { parseJSONLine(line); }), Outcome::dataCorrupted);
}

TEST(JSONLine, EncodesOneLineWithEscapedLineBreaks) {
    const std::string line = encodeJSONLine(Json::object({{"text", "a\nb\r\u2028"}}));
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The first newline found must be the last byte, so the one inside the text was escaped and a
    // receiver can split messages at newlines.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(parseJSONLine(std::string_view(line).substr(0, line.size() - 1)).at("text"),
              "a\nb\r\u2028");
}

TEST(JSONLine, WritesBytesThatAreNotUTF8AsReplacementCharacters) {
    // Only a non-finite number keeps a message from being written; a stray byte in a name from
    // the system does not.
    const std::string line =
        encodeJSONLine(Json::object({{"title", "caf\xE9 \xFF\xC3"}, {"ok", "\xC3\xA9"}}));
    const Json read = parseJSONLine(std::string_view(line).substr(0, line.size() - 1));
    // E9, FF and C3 each become one replacement character; C3 starts a two-byte sequence that the
    // end of the text leaves incomplete.
    EXPECT_EQ(read.at("title"), "caf\uFFFD \uFFFD\uFFFD");
    EXPECT_EQ(read.at("ok"), "\u00e9");
}

} // namespace
} // namespace wexi
