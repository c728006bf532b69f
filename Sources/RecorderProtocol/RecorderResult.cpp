/*
 * Builds, reads and writes the answer to one command. The two factories start from the record's
 * defaults and fill in one outcome, while decode reads every field and then holds the success
 * values of two markup commands to a stricter shape. encode writes the same keys but does not
 * repeat those counter checks.
 */
#include "RecorderProtocol/RecorderResult.hpp"

#include "RecorderProtocol/JSONWriter.hpp"

#include <cmath>
#include <string_view>

namespace wexi {
namespace {

using Named = RecorderCommandName::Named;

// A success value of exactly one member `key` holding a finite integral number in
// 0...`maximum`.
void requireCounter(const std::optional<JSONValue>& value, std::string_view key, double maximum) {
    // An absent value and one that is not an object both end up as null here. A second member is
    // refused too, so {"markupRevision": 3, "x": 1} fails although the counter itself is good.
    const JSONValue::Object* members = value ? value->object() : nullptr;
    if (members == nullptr || members->size() != 1) {
        throw DecodingError::invalidPayload();
    }
    const auto member = members->find(key);
    const double* number = member == members->end() ? nullptr : member->second.number();
    // trunc drops the fraction, so 2.5 becomes 2, differs and is refused, while 3.0 passes.
    // Because finiteness is tested separately, a caller can pass an infinite maximum to mean no
    // upper bound without letting infinity itself through.
    if (number == nullptr || !std::isfinite(*number) || *number < 0 || *number > maximum ||
        std::trunc(*number) != *number) {
        throw DecodingError::invalidPayload();
    }
}

} // namespace

RecorderResult RecorderResult::success(std::string requestId, RecorderCommandName command,
                                       JSONValue value) {
    RecorderResult result;
    result.requestId = std::move(requestId);
    result.command = std::move(command);
    result.ok = true;
    result.value = std::move(value);
    return result;
}

// ok is left at its default of false, and value stays absent.
RecorderResult RecorderResult::failure(std::string requestId, RecorderCommandName command,
                                       RecorderStableError error) {
    RecorderResult result;
    result.requestId = std::move(requestId);
    result.command = std::move(command);
    result.error = std::move(error);
    return result;
}

RecorderResult RecorderResult::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    RecorderResult result;
    result.kind = reader.require<std::string>("kind");
    result.protocolVersion = reader.require<std::int64_t>("protocolVersion");
    result.requestId = reader.require<std::string>("requestId");
    result.command = reader.require<RecorderCommandName>("command");
    result.ok = reader.require<bool>("ok");
    result.value = reader.optional<JSONValue>("value");
    result.error = reader.optional<RecorderStableError>("error");

    // A failed result skips these checks, since it need not carry a counter.
    if (result.ok) {
        if (result.command == Named::recordingMarkupApply) {
            requireCounter(result.value, "markupRevision", INFINITY);
        } else if (result.command == Named::recordingMarkupCaptureBarrier) {
            requireCounter(result.value, "appendedFrameSequence", 9007199254740991.0);
        }
    }
    return result;
}

Json RecorderResult::encode(const CodingPath& path) const {
    Json result = Json::object();
    result.emplace("kind", kind);
    result.emplace("protocolVersion", protocolVersion);
    result.emplace("requestId", requestId);
    result.emplace("command", command.encode(path.appending("command")));
    result.emplace("ok", ok);
    writeOptional(result, "value", value, path);
    writeOptional(result, "error", error, path);
    return result;
}

} // namespace wexi
