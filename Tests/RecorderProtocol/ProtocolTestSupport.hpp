#pragma once

#include "RecorderProtocol/DecodingError.hpp"
#include "RecorderProtocol/JSONReader.hpp"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace wexi::testing {

/// Parses JSON text written in a test.
inline Json json(const std::string& text) {
    return Json::parse(text);
}

/// How a decode is expected to end, for tables of cases.
enum class Outcome {
    decodes,
    keyNotFound,
    valueNotFound,
    typeMismatch,
    dataCorrupted, // any data-corrupted failure other than the invalid payload
    invalidPayload,
};

inline const char* describe(Outcome outcome) {
    switch (outcome) {
    case Outcome::decodes:
        return "decodes";
    case Outcome::keyNotFound:
        return "keyNotFound";
    case Outcome::valueNotFound:
        return "valueNotFound";
    case Outcome::typeMismatch:
        return "typeMismatch";
    case Outcome::dataCorrupted:
        return "dataCorrupted";
    case Outcome::invalidPayload:
        return "invalidPayload";
    }
    return "?";
}

/// Runs `decode` and tells how it ended; a throw of another type fails the test.
inline Outcome outcomeOf(const std::function<void()>& decode) {
    try {
        decode();
        return Outcome::decodes;
    } catch (const DecodingError& error) {
        if (error.isInvalidPayload()) {
            return Outcome::invalidPayload;
        }
        switch (error.kind()) {
        case DecodingError::Kind::keyNotFound:
            return Outcome::keyNotFound;
        case DecodingError::Kind::valueNotFound:
            return Outcome::valueNotFound;
        case DecodingError::Kind::typeMismatch:
            return Outcome::typeMismatch;
        case DecodingError::Kind::dataCorrupted:
            // The invalid payload has no path and its own text; nothing else may pass for it.
            EXPECT_NE(error.description(), invalidMarkupPayloadDescription);
            return Outcome::dataCorrupted;
        }
    }
    return Outcome::decodes;
}

/// One row of a decoding table: a name for failure messages, the JSON text, the outcome.
struct DecodeCase {
    std::string name;
    std::string text;
    Outcome expected;
};

inline void PrintTo(const DecodeCase& row, std::ostream* out) {
    *out << row.name;
}

/// Checks every row of `table` against `T::decode`, and that what decodes survives
/// encode-then-decode unchanged.
template <class T>
void checkDecodeTable(const std::vector<DecodeCase>& table) {
    for (const DecodeCase& row : table) {
        SCOPED_TRACE(row.name + ": " + row.text);
        const Json value = json(row.text);
        std::optional<T> decoded;
        const Outcome outcome = outcomeOf([&] { decoded.emplace(T::decode(value)); });
        EXPECT_STREQ(describe(outcome), describe(row.expected));
        if (decoded) {
            EXPECT_EQ(T::decode(decoded->encode()), *decoded);
        }
    }
}

} // namespace wexi::testing
