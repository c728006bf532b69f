#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "RecorderMacCore/Writers/CapturedAudioTrack.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace wexi {

class MP4Writer;
class SessionArtifactStore;

// Records in a running capture's manifest what the capture learns while it records, as soon as it
// is known: the video start time with the first frame written, and each side file with its start
// time with its first buffer. A recording whose process ends during the capture is then
// finalisable from its manifest alone. Screen and camera captures use it alike.
//
// The saves run on a queue of the updater's own, never on the capture's queue, which only posts
// the news. Only a manifest still "capturing" is changed, and its phase and updatedAt stay as they
// are; a save that fails is logged, the recording goes on. finish() waits for the saves posted
// before it and ignores later news, so that the capture's own "artifactsReady" comes last.
class CapturingManifestUpdater {
public:
    CapturingManifestUpdater(std::shared_ptr<SessionArtifactStore> store, std::string sessionId);
    ~CapturingManifestUpdater();
    CapturingManifestUpdater(const CapturingManifestUpdater&) = delete;
    CapturingManifestUpdater& operator=(const CapturingManifestUpdater&) = delete;

    // Callable from any thread; they return at once.
    void videoStarted(MediaTime startTime);
    void audioStarted(const CapturedAudioTrack& track);

    // Waits, at most `bound`, until the writer's first frame is in the file, and then for the
    // saves posted by then, among them that frame's start time: from then on the recording is
    // recoverable whenever its process ends. False when the bound passed first. Not from the
    // updater's queue, nor from the queue that appends the writer's frames.
    bool waitUntilRecoverable(MP4Writer& writer, std::chrono::milliseconds bound);

    // Waits for every save posted so far; later news is ignored. Not from the updater's queue.
    void finish();

private:
    void post(std::function<void(class SessionManifest&)> change);

    const std::shared_ptr<SessionArtifactStore> store_;
    const std::string sessionId_;
    // Declared last: destroyed first, its pending saves run while the fields above still exist.
    std::shared_ptr<bool> finished_ = std::make_shared<bool>(false);
    SerialQueue queue_;
};

} // namespace wexi
