/*
 * Turns each piece of capture news into a small edit of the stored manifest. The public calls copy
 * out the values they need and pass an edit to post(), which loads, changes and saves the manifest
 * in one job on a serial queue, so two edits from here cannot overwrite each other. Waiting and
 * finishing use the same queue's order: a synchronous job returns only after the jobs queued
 * before it.
 */
#include "RecorderMacCore/Capture/Contract/CapturingManifestUpdater.hpp"

#include "Platform/Base/ExceptionDescription.hpp"
#include "Platform/Base/Log.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <future>

namespace wexi {

CapturingManifestUpdater::CapturingManifestUpdater(std::shared_ptr<SessionArtifactStore> store,
                                                   std::string sessionId)
    : store_(std::move(store)), sessionId_(std::move(sessionId)),
      queue_(serialQueueLabel(std::string(QueueLabelSuffix::capture) + ".manifest")) {}

CapturingManifestUpdater::~CapturingManifestUpdater() = default;

void CapturingManifestUpdater::videoStarted(MediaTime startTime) {
    const double seconds = startTime.toSeconds();
    post([seconds](SessionManifest& manifest) { manifest.videoStartTimeSeconds = seconds; });
}

void CapturingManifestUpdater::audioStarted(const CapturedAudioTrack& track) {
    const double seconds = track.firstPresentationTime.toSeconds();
    // Only the last path component is stored: a track at /s/mic.m4a gives "mic.m4a".
    std::string name = track.url.filename().string();
    const bool system = track.source == AudioSource::system;
    post([seconds, name = std::move(name), system](SessionManifest& manifest) {
        (system ? manifest.systemAudioPath : manifest.microphoneAudioPath) = name;
        (system ? manifest.systemAudioStartTimeSeconds : manifest.microphoneAudioStartTimeSeconds) =
            seconds;
    });
}

// The change runs after the caller has returned, so it must own what it uses.
void CapturingManifestUpdater::post(std::function<void(SessionManifest&)> change) {
    // The flag is only touched on the queue: news posted before finish() is saved, later news
    // finds it set.
    queue_.async([this, finished = finished_, change = std::move(change)] {
        if (*finished) {
            return;
        }
        try {
            SessionManifest manifest = store_->load(sessionId_);
            // Checked on the freshly loaded manifest, since the phase may have moved on after the
            // news was posted.
            if (manifest.phase != SessionManifest::Phase::capturing) {
                return;
            }
            change(manifest);
            store_->save(manifest);
        } catch (...) {
            logLine(LogPrefix::captureController,
                    "manifest not updated: " + describeException(std::current_exception()));
        }
    });
}

bool CapturingManifestUpdater::waitUntilRecoverable(MP4Writer& writer,
                                                    std::chrono::milliseconds bound) {
    // Shared with the callback, which may fire after a timeout has ended this call.
    const auto written = std::make_shared<std::promise<void>>();
    std::future<void> firstFrame = written->get_future();
    writer.whenFirstFrameWritten([written] { written->set_value(); });
    if (firstFrame.wait_for(bound) != std::future_status::ready) {
        return false;
    }
    // The first frame's start time was posted before the frame reached the writer.
    queue_.sync([] {});
    return true;
}

void CapturingManifestUpdater::finish() {
    // Queued behind the earlier saves, so they still find the flag unset.
    queue_.sync([finished = finished_] { *finished = true; });
}

} // namespace wexi
