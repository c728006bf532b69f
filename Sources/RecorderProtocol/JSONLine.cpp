#include "RecorderProtocol/JSONLine.hpp"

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
    // Text from the system (a window title, a device name, a path) may hold bytes that are not
    // UTF-8. Each such byte goes out as U+FFFD, as text decoded from the system would read, so
    // that one odd name does not cost the host its whole answer or event.
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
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
