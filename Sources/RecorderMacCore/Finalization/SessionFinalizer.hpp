#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizing.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace wexi {

// The finalisation run: turns a session's raw files into its verified "recording-final.mp4"
// through the store's manifest steps. A session whose final file is still usable completes again
// without a new export. Otherwise the session is marked as being finalised (a second run of it is
// refused), the manifest goes "finalizing", the volume must hold the raw video's size plus a
// margin, the post-processor publishes the file, its duration and size are measured, the manifest
// says "completed" and the raw files are deleted. A failure after "finalizing", a stop among
// them, leaves "recoverableFailure" with the raw files untouched.
class SessionFinalizer final : public SessionFinalizing {
public:
    explicit SessionFinalizer(std::shared_ptr<SessionArtifactStore> store);

    RecordingCompletion retryFinalization(const std::string& sessionId, Progress progress = {},
                                          StopFlag stop = {}) override;

private:
    // The final file's duration (rounded to the millisecond) and size; none when it holds no
    // positive duration or no bytes.
    static std::optional<RecordingCompletion> measure(const std::filesystem::path& file);
    // The same from a duration already read.
    static std::optional<RecordingCompletion> completion(const std::filesystem::path& file,
                                                         const MediaTime& duration);
    // Completes the session in the store, then deletes the raw files its manifest named.
    void complete(const SessionManifest& manifest, const RecordingCompletion& completion);

    const std::shared_ptr<SessionArtifactStore> store_;
};

} // namespace wexi
