#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace wexi {

/// The failures of the host protocol's own reading rules, beside the generic `DecodingError`:
/// a message of another protocol version or kind (the envelope), a capture target of an unknown
/// "type", and refused "camera.preview.start" arguments.
class RecorderProtocolDecodingError : public std::exception {
public:
    enum class Kind {
        unsupportedProtocolVersion,
        unsupportedMessageKind,
        unsupportedCaptureTarget,
        invalidCameraPreviewPayload,
    };

    static RecorderProtocolDecodingError unsupportedProtocolVersion(std::int64_t version);
    static RecorderProtocolDecodingError unsupportedMessageKind(std::string kind);
    static RecorderProtocolDecodingError unsupportedCaptureTarget(std::string type);
    static RecorderProtocolDecodingError invalidCameraPreviewPayload();

    Kind kind() const noexcept { return kind_; }
    /// The version read; 0 for the other cases.
    std::int64_t version() const noexcept { return version_; }
    /// The message kind or the target type read; empty for the other cases.
    const std::string& text() const noexcept { return text_; }

    /// The case name and its payload, for diagnostics.
    const char* what() const noexcept override { return what_.c_str(); }

    friend bool operator==(const RecorderProtocolDecodingError& lhs,
                           const RecorderProtocolDecodingError& rhs) noexcept {
        return lhs.kind_ == rhs.kind_ && lhs.version_ == rhs.version_ && lhs.text_ == rhs.text_;
    }

private:
    RecorderProtocolDecodingError(Kind kind, std::int64_t version, std::string text);

    Kind kind_;
    std::int64_t version_;
    std::string text_;
    std::string what_;
};

} // namespace wexi
