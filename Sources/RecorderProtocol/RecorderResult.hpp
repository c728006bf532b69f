#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/JSONValue.hpp"
#include "RecorderProtocol/RecorderCommandName.hpp"
#include "RecorderProtocol/RecorderProtocolVersion.hpp"
#include "RecorderProtocol/RecorderStableError.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace wexi {

/// The one answer to a command line: the echoed "requestId" and "command", "ok", and a "value"
/// on success or an "error" on failure (the record does not enforce the pairing).
struct RecorderResult {
    std::string kind = "result";
    std::int64_t protocolVersion = recorderProtocolVersion;
    std::string requestId;
    RecorderCommandName command;
    bool ok = false;
    std::optional<JSONValue> value;
    std::optional<RecorderStableError> error;

    /// A success answering `command` with `value`.
    static RecorderResult success(std::string requestId, RecorderCommandName command,
                                  JSONValue value);
    /// A failure answering `command` with `error`.
    static RecorderResult failure(std::string requestId, RecorderCommandName command,
                                  RecorderStableError error);

    /// Reads the five required keys, "value" (null reads as absent) and "error". With "ok" true,
    /// "recording.markup.apply" needs a value of exactly {"markupRevision": n} and
    /// "recording.markup.capture-barrier" one of exactly {"appendedFrameSequence": n}, n a
    /// finite, integral number not below 0 (and at most 2^53 - 1 for the frame sequence); else
    /// the invalid-payload failure.
    static RecorderResult decode(const Json& value, const CodingPath& path = {});
    /// Writes "value" and "error" only when present; `EncodingError` when the value holds a
    /// number that is not finite.
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const RecorderResult&, const RecorderResult&) = default;
};

} // namespace wexi
