#include "RecorderMacCore/Finalization/RecordingAudioPostProcessorError.hpp"

namespace wexi {

RecordingAudioPostProcessorError
RecordingAudioPostProcessorError::missingAudioTrack(std::filesystem::path url) {
    RecordingAudioPostProcessorError error(Kind::missingAudioTrack);
    error.url_ = std::move(url);
    return error;
}

RecordingAudioPostProcessorError
RecordingAudioPostProcessorError::exportFailed(std::optional<std::string> cause) {
    if (cause && !cause->empty()) {
        return RecordingAudioPostProcessorError(std::move(*cause));
    }
    return RecordingAudioPostProcessorError(Kind::exportFailed);
}

} // namespace wexi
