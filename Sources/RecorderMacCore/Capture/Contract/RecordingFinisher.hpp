#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "Platform/Base/WallClock.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wexi {

class AudioPremix;
class AudioSidecarWriter;
class MP4Writer;
class SessionArtifactStore;
class SessionManifest;

// A recording whose capture has stopped and whose first frame reached its video, as its
// controller hands it to the finish: nothing writes to its files any more.
struct StoppedRecording {
    std::string sessionId;
    std::shared_ptr<MP4Writer> writer;
    std::filesystem::path rawVideoURL;
    MediaTime videoStartTime;
    // The side files, if any; each names its source.
    std::vector<std::shared_ptr<AudioSidecarWriter>> sideFiles;
    // The mix of the side files made while recording, if any.
    std::shared_ptr<AudioPremix> premix;
    // Where the recording ended on the capture clock, when its last picture is to last until
    // then; invalid: the video ends at its last frame.
    MediaTime endedAt = MediaTime::invalid();
    // Why the capture did not stop cleanly, if it did not; its files are finished all the same.
    std::exception_ptr stopError;
};

// The finish shared by the screen and the camera recorder: closes a stopped recording's files
// and tells the manifest what they hold. A recording that cannot be declared ready (a full disk,
// a writer's failure, a capture that did not stop, a manifest that could not be saved) is left as
// a recoverable failure whose manifest names what was written, so that recovery finalises it to
// where it stopped instead of sweeping it with a "capturing" phase.
//
// Threads: runs on the caller's thread, after the controller has stopped every producer.
class RecordingFinisher {
public:
    RecordingFinisher(std::shared_ptr<SessionArtifactStore> store, WallClock wallClock,
                      std::string_view logPrefix);

    // The session id once the manifest says "artifactsReady". Throws CaptureControllerError
    // diskFull for a disk that filled, otherwise the writer's, the stop's or the manifest's
    // failure, each after recording the recoverable failure.
    std::string finish(const StoppedRecording& recording) const;

    // Drops a recording's files, for a recording aborted, without video or whose start failed:
    // the raw video is cancelled and deleted, the side files and the pre-mix (any of them may be
    // null) are deleted. Nothing of it is left for recovery to offer.
    static void discard(const std::shared_ptr<MP4Writer>& writer,
                        const std::vector<std::shared_ptr<AudioSidecarWriter>>& sideFiles,
                        const std::shared_ptr<AudioPremix>& premix);

    // Best effort: the session as a recoverable failure, described by `describe`.
    void
    markRecoverableFailure(const std::string& sessionId,
                           const std::function<void(SessionManifest&)>& describe) const noexcept;

private:
    const std::shared_ptr<SessionArtifactStore> store_;
    const WallClock wallClock_;
    const std::string_view logPrefix_;
};

} // namespace wexi
