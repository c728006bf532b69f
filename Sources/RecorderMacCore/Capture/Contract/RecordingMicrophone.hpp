#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "Platform/Base/SequenceChecker.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "RecorderMacCore/Capture/Contract/CapturingManifestUpdater.hpp"
#include "RecorderMacCore/Capture/Contract/MicrophoneCapturing.hpp"
#include "RecorderMacCore/Microphone/CaptureDeviceNotifying.hpp"
#include "RecorderMacCore/Writers/AudioSidecarWriter.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wexi {

// The microphone of one recording, for the recorder that owns it: the capture asked for at start
// or switched on later (then with a side file "microphone-<UUID>.caf" of its own, unless the
// owner's MP4 takes it in its audio track), muting, the choice of device, and the watch that moves
// the capture to a listed microphone when its own goes.
//
// Threads: its state lives on the owner's queue, which is also where the capture delivers its
// buffers. The members marked "owner's queue only" run there, inside the owner's own blocks; the
// others hop there synchronously and must not be called from it. Device fallbacks wait for the
// capture on a queue of their own, so that the owner's queue is never held up.
class RecordingMicrophone final : public std::enable_shared_from_this<RecordingMicrophone> {
public:
    // What a microphone switched on during the recording learns of it, on the owner's queue.
    struct Recording {
        // Its MP4 writer, if any yet: a new side file's timeline starts at its paused total.
        std::shared_ptr<MP4Writer> writer;
        // Whether the recording is paused now: a capture installed then stays silent until the
        // resume.
        bool paused = false;
        // The writer's own audio track, when it has one, takes the microphone; otherwise (or
        // when false) a side file of its own does.
        bool audioTrackTakesMicrophone = false;
    };

    // Joins a side file made for a microphone switched on later to what else follows the
    // recording's side files.
    using SideFileTap = std::function<void(AudioSidecarWriter& sideFile)>;

    // A started recording's microphone as the owner installs it.
    struct Installation {
        // None: no microphone until one is switched on.
        std::shared_ptr<MicrophoneCapturing> capture;
        // The side file the capture writes to; none when it writes into the MP4.
        std::shared_ptr<AudioSidecarWriter> sideFile;
        // Where side files of microphones switched on later go.
        std::filesystem::path sessionDirectory;
        // None: the default microphone.
        std::optional<std::string> deviceId;
        // Learns a later side file's start time with its first buffer.
        std::shared_ptr<CapturingManifestUpdater> manifestUpdater;
        // Told when a later side file's writing fails.
        AudioSidecarWriter::FailureHandler sideFileFailed;
        // Given each later side file before its first buffer; empty: nothing follows them.
        SideFileTap tapSideFile;
    };

    // What the owner takes back when its recording ends.
    struct Taken {
        std::shared_ptr<MicrophoneCapturing> capture;
        std::shared_ptr<AudioSidecarWriter> sideFile;
    };

    // `queue` is the owner's; `deviceQueueLabel` names the queue where fallbacks wait.
    static std::shared_ptr<RecordingMicrophone>
    create(std::shared_ptr<SerialQueue> queue, MicrophoneCaptureFactory makeCapture,
           std::shared_ptr<CaptureDeviceNotifying> deviceNotifications,
           const std::string& deviceQueueLabel);
    ~RecordingMicrophone();
    RecordingMicrophone(const RecordingMicrophone&) = delete;
    RecordingMicrophone& operator=(const RecordingMicrophone&) = delete;

    // Mutes or unmutes the capture; with none, switching on creates one on the chosen device,
    // starts it and passes its start error on, leaving nothing behind. `recording` is read on the
    // owner's queue as the capture is prepared and again as it is installed. False, with nothing
    // changed, when no recording is installed and a microphone was to be switched on.
    [[nodiscard]] bool setEnabled(bool enabled, const std::function<Recording()>& recording);
    // Remembers the device for a microphone switched on later and moves the capture to it, passing
    // the capture's error on. False when there is no capture to move (the device is kept).
    [[nodiscard]] bool selectDevice(const std::string& deviceId);
    // A capture that is not started yet, delivering on the owner's queue; none: the default
    // microphone.
    std::shared_ptr<MicrophoneCapturing>
    makeCapture(std::shared_ptr<MicrophoneSampleSink> sink,
                const std::optional<std::string>& deviceId) const;
    // Follows microphones that come and go until stopMonitoringDevices. After each fallback
    // `reportChange` (when given) runs on the owner's queue, as long as the watch is on and the
    // capture is the one that fell back; without it, changes are followed only while there is a
    // capture.
    void startMonitoringDevices(std::function<void()> reportChange);

    // Owner's queue only.
    void install(Installation installation);
    void stopMonitoringDevices();
    // The microphone ends with the recording: the watch stops and a switch-on finds none.
    Taken takeRecording();
    const std::shared_ptr<MicrophoneCapturing>& capture() const;
    const std::shared_ptr<AudioSidecarWriter>& sideFile() const;
    void setSessionPaused(bool paused);
    // Cuts a pause that ended out of the side file's timeline, as the writer did.
    void compressPresentationTimeline(MediaTime elapsed, MediaTime accumulatedOffset);

private:
    RecordingMicrophone(std::shared_ptr<SerialQueue> queue, MicrophoneCaptureFactory makeCapture,
                        std::shared_ptr<CaptureDeviceNotifying> deviceNotifications,
                        const std::string& deviceQueueLabel);

    // Owner's queue only.
    void handleDeviceChange(const std::function<void()>& reportChange);

    const std::shared_ptr<SerialQueue> queue_;
    const SequenceChecker sequence_{*queue_};
    const MicrophoneCaptureFactory makeCapture_;
    const std::shared_ptr<CaptureDeviceNotifying> deviceNotifications_;
    const std::unique_ptr<SerialQueue> deviceQueue_;

    // Owner's queue only from here on.
    std::shared_ptr<MicrophoneCapturing> capture_ WEXI_GUARDED_BY(sequence_);
    std::shared_ptr<AudioSidecarWriter> sideFile_ WEXI_GUARDED_BY(sequence_);
    AudioSidecarWriter::FailureHandler sideFileFailed_ WEXI_GUARDED_BY(sequence_);
    SideFileTap tapSideFile_ WEXI_GUARDED_BY(sequence_);
    std::optional<std::filesystem::path> sessionDirectory_ WEXI_GUARDED_BY(sequence_);
    std::optional<std::string> deviceId_ WEXI_GUARDED_BY(sequence_);
    std::shared_ptr<CapturingManifestUpdater> manifestUpdater_ WEXI_GUARDED_BY(sequence_);
    std::unique_ptr<CaptureDeviceNotifying::Observation>
        deviceObservation_ WEXI_GUARDED_BY(sequence_);
};

} // namespace wexi
