#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace wexi {

// Failures of the finalisation post-processor. Errors of the platform (opening and reading
// media, linking, copying, renaming) pass through as their own types.
class RecordingAudioPostProcessorError : public std::exception {
public:
    enum class Kind {
        missingAudioTrack,            // an audio file holds no audio track; url() names it
        exportFailed,                 // writing the mix or the final file failed
        missingVideoTrack,            // the raw video holds no video track
        cannotCreateCompositionTrack, // a track of the new file could not be set up
        cannotCreateExporter,         // the new file's writer could not be made
        invalidOutput                 // verification failed, or a mix had nothing to mix
    };

    static RecordingAudioPostProcessorError missingAudioTrack(std::filesystem::path url);
    // cause: the underlying failure's description, when there is one.
    static RecordingAudioPostProcessorError exportFailed(std::optional<std::string> cause);
    explicit RecordingAudioPostProcessorError(Kind kind);

    Kind kind() const noexcept { return kind_; }
    // missingAudioTrack: the file without audio; empty otherwise.
    const std::filesystem::path& url() const noexcept { return url_; }
    // exportFailed: the underlying failure's description, when there was one.
    const std::optional<std::string>& cause() const noexcept { return cause_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Kind kind_;
    std::filesystem::path url_;
    std::optional<std::string> cause_;
    std::string text_;
};

} // namespace wexi
