#include "RecorderProtocol/JSONLine.hpp"

#include "RecorderProtocol/EncodingError.hpp"

namespace wexi {
namespace {

// Finds the deepest nesting before the parser builds anything: a line of millions of '[' would
// otherwise become millions of nested arrays in memory.
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char byte : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (byte == '\\') {
                escaped = true;
            } else if (byte == '"') {
                inString = false;
            }
            continue;
        }
        switch (byte) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) {
                return true;
            }
            break;
        case ']':
        case '}':
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace

std::string encodeJSONLine(const Json& message) {
    std::string line;
    try {
        line = message.dump();
    } catch (const Json::type_error& error) {
        // nlohmann refuses strings that are not UTF-8 (error 316).
        throw EncodingError(std::string(error.what()), {}, "A string is not valid UTF-8.");
    }
    line += '\n';
    return line;
}

Json parseJSONLine(std::string_view line) {
    if (line.size() > maximumJSONLineBytes) {
        throw DecodingError::dataCorrupted(
            {}, "The line is longer than " + std::to_string(maximumJSONLineBytes) + " bytes.");
    }
    if (nestsDeeperThan(line, maximumJSONNestingDepth)) {
        throw DecodingError::dataCorrupted({}, "The JSON nests deeper than " +
                                                   std::to_string(maximumJSONNestingDepth) +
                                                   " levels.");
    }
    try {
        return Json::parse(line.begin(), line.end(), nullptr, true, false);
    } catch (const Json::exception& error) {
        throw DecodingError::dataCorrupted({}, "The given data was not valid JSON: " +
                                                   std::string(error.what()));
    }
}

} // namespace wexi
