#pragma once

#include "RecorderProtocol/Vocabulary.hpp"

#include <array>
#include <string_view>

namespace wexi {

/// The closed set of error codes that results and events carry. `rawValue(code)` is the exact
/// wire string; `fromRawValue<RecorderStableErrorCode>(text)` reads one back. Some codes are for
/// the host's own use and never sent by the recorder (permissionDeniedScreen,
/// overlayExclusionUnavailable, recorderProcessExited, commandTimeout, markupPayloadTooLarge,
/// markupOverlayUnavailable, markupCaptureModeUnsupported).
enum class RecorderStableErrorCode {
    unsupportedProtocolVersion,
    invalidMessage,
    unsupportedCommand,
    permissionDeniedScreen,
    permissionDeniedMicrophone,
    permissionDeniedCamera,
    sourceNotFound,
    deviceNotFound,
    alreadyRecording,
    notRecording,
    overlayExclusionUnavailable,
    finalizationFailed,
    insufficientDiskSpace,
    recorderProcessExited,
    commandTimeout,
    markupRevisionConflict,
    markupPayloadTooLarge,
    markupLimitExceeded,
    markupUnavailable,
    markupOverlayUnavailable,
    markupCaptureModeUnsupported,
    cameraDeviceBusy,
    cameraStreamFailed,
    internalError,
};

template <>
struct VocabularyTraits<RecorderStableErrorCode> {
    static constexpr std::string_view typeName = "RecorderStableErrorCode";
    static constexpr std::array<std::string_view, 24> rawValues = {
        "UNSUPPORTED_PROTOCOL_VERSION",
        "INVALID_MESSAGE",
        "UNSUPPORTED_COMMAND",
        "PERMISSION_DENIED_SCREEN",
        "PERMISSION_DENIED_MICROPHONE",
        "PERMISSION_DENIED_CAMERA",
        "SOURCE_NOT_FOUND",
        "DEVICE_NOT_FOUND",
        "ALREADY_RECORDING",
        "NOT_RECORDING",
        "OVERLAY_EXCLUSION_UNAVAILABLE",
        "FINALIZATION_FAILED",
        "INSUFFICIENT_DISK_SPACE",
        "RECORDER_PROCESS_EXITED",
        "COMMAND_TIMEOUT",
        "MARKUP_REVISION_CONFLICT",
        "MARKUP_PAYLOAD_TOO_LARGE",
        "MARKUP_LIMIT_EXCEEDED",
        "MARKUP_UNAVAILABLE",
        "MARKUP_OVERLAY_UNAVAILABLE",
        "MARKUP_CAPTURE_MODE_UNSUPPORTED",
        "CAMERA_DEVICE_BUSY",
        "CAMERA_STREAM_FAILED",
        "INTERNAL_ERROR",
    };
};

} // namespace wexi
