/*
 * Builds the protocol's decoding failures. Each static factory fills only the payload its kind
 * uses and leaves the rest at 0 or empty, and the private constructor then derives the diagnostic
 * text from them. A new kind needs both a factory and a case in the constructor's switch.
 */
#include "RecorderProtocol/RecorderProtocolDecodingError.hpp"

#include <utility>

namespace wexi {

RecorderProtocolDecodingError::RecorderProtocolDecodingError(Kind kind, std::int64_t version,
                                                             std::string text)
    : kind_(kind), version_(version), text_(std::move(text)) {
    // The text is composed here, once, so that the noexcept what() only hands out a pointer to it;
    // version 3 gives unsupportedProtocolVersion(3).
    switch (kind_) {
    case Kind::unsupportedProtocolVersion:
        what_ = "unsupportedProtocolVersion(" + std::to_string(version_) + ")";
        break;
    case Kind::unsupportedMessageKind:
        what_ = "unsupportedMessageKind(\"" + text_ + "\")";
        break;
    case Kind::unsupportedCaptureTarget:
        what_ = "unsupportedCaptureTarget(\"" + text_ + "\")";
        break;
    case Kind::invalidCameraPreviewPayload:
        what_ = "invalidCameraPreviewPayload";
        break;
    }
}

RecorderProtocolDecodingError
RecorderProtocolDecodingError::unsupportedProtocolVersion(std::int64_t version) {
    return {Kind::unsupportedProtocolVersion, version, {}};
}

RecorderProtocolDecodingError
RecorderProtocolDecodingError::unsupportedMessageKind(std::string kind) {
    return {Kind::unsupportedMessageKind, 0, std::move(kind)};
}

RecorderProtocolDecodingError
RecorderProtocolDecodingError::unsupportedCaptureTarget(std::string type) {
    return {Kind::unsupportedCaptureTarget, 0, std::move(type)};
}

RecorderProtocolDecodingError RecorderProtocolDecodingError::invalidCameraPreviewPayload() {
    return {Kind::invalidCameraPreviewPayload, 0, {}};
}

} // namespace wexi
