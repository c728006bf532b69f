#pragma once

#include "Platform/Base/CaseError.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace wexi {

enum class RecordingAudioPostProcessorErrorKind {
    missingAudioTrack,            // an audio file holds no audio track; url() names it
    exportFailed,                 // writing the mix or the final file failed
    missingVideoTrack,            // the raw video holds no video track
    cannotCreateCompositionTrack, // a track of the new file could not be set up
    cannotCreateExporter,         // the new file's writer could not be made
    invalidOutput                 // the result is not the recording: verification failed
};

template <>
struct CaseErrorTexts<RecordingAudioPostProcessorErrorKind> {
    static constexpr std::array<const char*, 6> texts = {
        "A captured audio track could not be read.",
        "The recording could not be exported.",
        "The recording contains no video track.",
        "The recording could not be prepared for upload.",
        "The recording could not be prepared for upload.",
        "The finished recording could not be verified."};
};

// Failures of the finalisation post-processor. Errors of the platform (opening and reading
// media, linking, copying, renaming) pass through as their own types.
class RecordingAudioPostProcessorError final
    : public CaseError<RecordingAudioPostProcessorErrorKind> {
public:
    using CaseError::CaseError;
    static RecordingAudioPostProcessorError missingAudioTrack(std::filesystem::path url);
    // cause: the underlying failure's description, when there is one; it is then the text.
    static RecordingAudioPostProcessorError exportFailed(std::optional<std::string> cause);
    // The case's text followed by what the check found wrong.
    static RecordingAudioPostProcessorError invalidOutput(const std::string& finding);

    // missingAudioTrack: the file without audio; empty otherwise.
    const std::filesystem::path& url() const noexcept { return url_; }
    // exportFailed: the underlying failure's description, when there was one.
    const std::optional<std::string>& cause() const noexcept { return cause_; }

private:
    explicit RecordingAudioPostProcessorError(std::string cause)
        : CaseError(Kind::exportFailed, cause), cause_(std::move(cause)) {}
    RecordingAudioPostProcessorError(Kind kind, std::string text)
        : CaseError(kind, std::move(text)) {}

    std::filesystem::path url_;
    std::optional<std::string> cause_;
};

} // namespace wexi
