/*
 * Builds the errors that carry more than their kind: the file concerned, an underlying cause or a
 * verification finding.
 */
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
    // An empty cause counts as none, so the error keeps its case's fixed text rather than a blank
    // one.
    if (cause && !cause->empty()) {
        return RecordingAudioPostProcessorError(std::move(*cause));
    }
    return RecordingAudioPostProcessorError(Kind::exportFailed);
}

RecordingAudioPostProcessorError
RecordingAudioPostProcessorError::invalidOutput(const std::string& finding) {
    // Without the finding the host learns only that something was wrong with the result.
    std::string text = caseText(Kind::invalidOutput);
    // The case text's full stop goes first: finding "no frames" then ends the message "could not
    // be verified: no frames."
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return RecordingAudioPostProcessorError(Kind::invalidOutput, text + ": " + finding + ".");
}

} // namespace wexi
