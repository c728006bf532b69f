#pragma once

#include "Platform/Base/SequenceChecker.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "RecorderMacCore/Microphone/MicrophoneCaptureSession.hpp"
#include "RecorderMacCore/Microphone/MicrophoneDeviceSnapshot.hpp"
#include "RecorderMacCore/Writers/MicrophoneSampleSink.hpp"
#include "RecorderMacCore/Writers/RecordingAudioGate.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wexi {

// One microphone of one recording, for the screen capture controller and the camera recorder.
// It runs a capture session of its own, passes every buffer through the mute-and-pause gate on
// the owner's serial queue (the delivery queue) and hands what passes to the sink. It can move to
// another microphone while it runs, and when its microphone goes away it moves to the default,
// else the first listed one; when none is left or the move fails the recording goes on without
// it and the failure is only logged.
//
// start(), stop(), selectDevice() and continueWithAvailableDevice() run one at a time on the
// capture's lifecycle queue and block their caller until done; never call them from that queue.
// Create it with create(); the owner calls start() once, then any of the others, and stop() at
// the end, before it closes the sink.
class MicrophoneCapture : public std::enable_shared_from_this<MicrophoneCapture> {
public:
    using DeviceSnapshotProvider = std::function<MicrophoneDeviceSnapshot()>;
    using LogWriter = std::function<void(std::string_view prefix, std::string_view message)>;

    struct Collaborators {
        // Receives the buffers that the gate lets through; the owner closes it.
        std::shared_ptr<MicrophoneSampleSink> writer;
        // The owner's serial queue: the gate lives there and every sink call runs there.
        std::shared_ptr<SerialQueue> deliveryQueue;
        // The microphone to record from; absent: the default one.
        std::optional<std::string> deviceID;
        std::shared_ptr<MicrophoneCaptureSessionFactory> sessionFactory;
        // The usable microphones now (MicrophoneDeviceCatalog::snapshotProvider()).
        DeviceSnapshotProvider deviceSnapshot;
        // Where the "[REC] " diagnostics go; the system log unless a test listens.
        LogWriter log;
    };

    static std::shared_ptr<MicrophoneCapture> create(Collaborators collaborators);
    ~MicrophoneCapture();
    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    // Starts a session on deviceID (an id that is not listed falls back to the default
    // microphone) and then holds the device actually used. Throws MicrophoneCaptureSessionError
    // (deviceNotFound when there is no microphone at all, unavailable) or the platform's error;
    // the capture then stays stopped. On a running capture it does nothing.
    void start();
    // Stops the session; buffers already on the delivery queue still reach the sink. Harmless
    // twice or before start().
    void stop() noexcept;
    // Mutes (buffers reach the sink marked silenced) or unmutes, without touching the session.
    // Takes effect on the delivery queue, in order with the buffers around it.
    void setEnabled(bool enabled);
    // Moves a running capture to the device (absent: the default): stops the session and starts
    // one on the new device; when that fails, starts again on the previous device and throws the
    // first failure. On a capture that is not running, only notes the device for start().
    void selectDevice(const std::optional<std::string>& deviceID);
    // After a device came or went: keeps a listed device, else moves to the default, else the
    // first listed microphone. True when the capture is on a listed device; false, with a "[REC] "
    // line in the log, when none is left or the move failed. A capture that is not recording
    // although it should (a failed move left it stopped, or its device vanished under it) starts
    // again once its device is listed.
    bool continueWithAvailableDevice() noexcept;

    const std::shared_ptr<SerialQueue>& deliveryQueue() const { return deliveryQueue_; }
    // The gate, for the owner's pause and resume. Only on the delivery queue.
    RecordingAudioGate& audioGate();
    // The device recorded from (after a start) or the one the next start will try.
    std::optional<std::string> deviceID() const;
    // A session runs and has not been ended by the system.
    bool isRecording() const;

private:
    explicit MicrophoneCapture(Collaborators collaborators);

    MicrophoneSampleHandler makeSampleHandler();
    void deliver(const AudioSampleBuffer& buffer);
    void startOnQueue();
    void stopSessionOnQueue() noexcept;
    void selectDeviceOnQueue(const std::optional<std::string>& deviceID);
    bool continueOnQueue();
    void log(std::string_view message) const;

    const std::shared_ptr<MicrophoneSampleSink> writer_;
    const std::shared_ptr<SerialQueue> deliveryQueue_;
    const SequenceChecker deliverySequence_;
    const std::shared_ptr<MicrophoneCaptureSessionFactory> sessionFactory_;
    const DeviceSnapshotProvider deviceSnapshot_;
    const LogWriter log_;

    // On the lifecycle queue only.
    std::optional<std::string> deviceID_ WEXI_GUARDED_BY(lifecycleSequence_);
    std::unique_ptr<MicrophoneCaptureSession> session_ WEXI_GUARDED_BY(lifecycleSequence_);
    bool started_ WEXI_GUARDED_BY(lifecycleSequence_) = false;
    // The owner has started the capture and not stopped it: it should be recording.
    bool wanted_ WEXI_GUARDED_BY(lifecycleSequence_) = false;

    // On the delivery queue only.
    RecordingAudioGate audioGate_ WEXI_GUARDED_BY(deliverySequence_){true};

    // Declared last: destroyed first, so that no lifecycle work outlives the fields it uses.
    mutable SerialQueue lifecycleQueue_;
    const SequenceChecker lifecycleSequence_{lifecycleQueue_};
};

} // namespace wexi
