/*
 * Picks the payload type from a message's kind and, once it is held in a variant, forwards version
 * and encoding calls to it.
 */
#include "RecorderProtocol/RecorderMessage.hpp"

#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/RecorderProtocolDecodingError.hpp"

#include <array>

namespace wexi {
namespace {

// The order must match the alternatives of `Value`, since kind() indexes this array with the
// variant's index: a held command has index 1, giving "command". The comparisons in decode use the
// same positions.
constexpr std::array<std::string_view, 4> kinds = {"hello", "command", "result", "event"};

} // namespace

std::string_view RecorderMessage::kind() const noexcept {
    return kinds[value_.index()];
}

std::int64_t RecorderMessage::protocolVersion() const noexcept {
    // Compiles only while every payload type has a `protocolVersion` of one common type.
    return std::visit([](const auto& payload) { return payload.protocolVersion; }, value_);
}

RecorderMessage RecorderMessage::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    const std::string_view kind = reader.requireStringView("kind");
    const auto version = reader.require<std::int64_t>("protocolVersion");
    if (version != recorderProtocolVersion) {
        throw RecorderProtocolDecodingError::unsupportedProtocolVersion(version);
    }
    if (kind == kinds[0]) {
        return RecorderHello::decode(value, path);
    }
    if (kind == kinds[1]) {
        return RecorderCommand::decode(value, path);
    }
    if (kind == kinds[2]) {
        return RecorderResult::decode(value, path);
    }
    if (kind == kinds[3]) {
        return RecorderEvent::decode(value, path);
    }
    // Copies the view into a string, so the error owns its text.
    throw RecorderProtocolDecodingError::unsupportedMessageKind(std::string(kind));
}

RecorderMessage RecorderMessage::decodeLine(std::string_view line) {
    return decode(parseJSONLine(line));
}

Json RecorderMessage::encode(const CodingPath& path) const {
    return std::visit([&path](const auto& payload) { return payload.encode(path); }, value_);
}

} // namespace wexi
