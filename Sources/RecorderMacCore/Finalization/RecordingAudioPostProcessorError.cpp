#include "RecorderMacCore/Finalization/RecordingAudioPostProcessorError.hpp"

namespace wexi {

namespace {

std::string describe(RecordingAudioPostProcessorError::Kind kind) {
    using Kind = RecordingAudioPostProcessorError::Kind;
    switch (kind) {
    case Kind::missingAudioTrack:
        return "A captured audio track could not be read.";
    case Kind::exportFailed:
        return "The recording could not be exported.";
    case Kind::missingVideoTrack:
        return "The recording contains no video track.";
    case Kind::cannotCreateCompositionTrack:
    case Kind::cannotCreateExporter:
        return "The recording could not be prepared for upload.";
    case Kind::invalidOutput:
        return "The finished recording could not be verified.";
    }
    return {};
}

} // namespace

RecordingAudioPostProcessorError::RecordingAudioPostProcessorError(Kind kind)
    : kind_(kind), text_(describe(kind)) {}

RecordingAudioPostProcessorError
RecordingAudioPostProcessorError::missingAudioTrack(std::filesystem::path url) {
    RecordingAudioPostProcessorError error(Kind::missingAudioTrack);
    error.url_ = std::move(url);
    return error;
}

RecordingAudioPostProcessorError
RecordingAudioPostProcessorError::exportFailed(std::optional<std::string> cause) {
    RecordingAudioPostProcessorError error(Kind::exportFailed);
    if (cause && !cause->empty()) {
        error.text_ = *cause;
        error.cause_ = std::move(cause);
    }
    return error;
}

} // namespace wexi
