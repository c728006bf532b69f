#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/RecorderCommand.hpp"
#include "RecorderProtocol/RecorderEvent.hpp"
#include "RecorderProtocol/RecorderHello.hpp"
#include "RecorderProtocol/RecorderResult.hpp"

#include <cstdint>
#include <string_view>
#include <variant>

namespace wexi {

/// Any of the four message kinds, for a reader that must tell them apart (the recorder's own
/// loop reads commands directly). It adds nothing on the wire: its JSON is its payload's.
class RecorderMessage {
public:
    using Value = std::variant<RecorderHello, RecorderCommand, RecorderResult, RecorderEvent>;

    RecorderMessage(RecorderHello hello) : value_(std::move(hello)) {}
    RecorderMessage(RecorderCommand command) : value_(std::move(command)) {}
    RecorderMessage(RecorderResult result) : value_(std::move(result)) {}
    RecorderMessage(RecorderEvent event) : value_(std::move(event)) {}

    /// "hello", "command", "result" or "event", by the case held.
    std::string_view kind() const noexcept;
    /// The payload's own "protocolVersion".
    std::int64_t protocolVersion() const noexcept;
    /// The payload; nullptr for another case.
    template <class Payload>
    const Payload* as() const noexcept {
        return std::get_if<Payload>(&value_);
    }
    const Value& value() const noexcept { return value_; }

    /// Reads "kind" and "protocolVersion", refuses a version other than 2
    /// (`RecorderProtocolDecodingError::unsupportedProtocolVersion`) before it looks at the kind,
    /// then reads the payload of that kind from the same object; an unknown kind is
    /// `unsupportedMessageKind`.
    static RecorderMessage decode(const Json& value, const CodingPath& path = {});
    /// Parses one line (see `parseJSONLine`) and reads it as a message.
    static RecorderMessage decodeLine(std::string_view line);
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const RecorderMessage&, const RecorderMessage&) = default;

private:
    Value value_;
};

} // namespace wexi
