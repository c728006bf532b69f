#pragma once

#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/Base/SequenceChecker.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Microphone/AudioCaptureDeviceListing.hpp"
#include "RecorderMacCore/Microphone/AudioCaptureStreamOpening.hpp"
#include "RecorderMacCore/Microphone/CaptureDeviceNotifying.hpp"
#include "RecorderMacCore/Microphone/MicrophoneLevelMeter.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewing.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wexi {

// The live level meter for a microphone before a recording, and the news that capture devices
// came or went. One per process. Its work runs on its preview queue; its events leave from a
// queue of their own, so the sink never runs on the preview queue and may take any lock.
//
// The level of a preview is published at most 15 times a second, the first buffer's at once,
// and only while that preview is the current one: once it is stopped or replaced, none of its
// levels leaves any more. Device changes are reported from construction until shutdown(),
// whether a preview runs or not.
//
// A microphone that stops delivering (unplugged, suspended, its sound server gone) leaves no
// buffer to measure, so a watch on the preview queue publishes a level of 0 once the audio it
// delivered has run out for silenceAfter: the host's meter falls instead of freezing at its last
// reading. The audio is counted, not the buffers: a device that hands over a second of sound at a
// time delivers as steadily as one that hands over a hundredth of a second. The preview
// lives on: when the platform has ended its stream, the same device is opened again after each
// device change and every reopenInterval, and its levels come as before once it delivers.
class MicrophonePreviewMonitor final
    : public MicrophonePreviewing,
      public std::enable_shared_from_this<MicrophonePreviewMonitor> {
public:
    struct Collaborators {
        std::shared_ptr<AudioCaptureDeviceListing> devices;
        std::shared_ptr<AudioCaptureStreamOpening> streams;
        // Absent: no device events.
        std::shared_ptr<CaptureDeviceNotifying> deviceNotifications;
        // Whether the recorder may use microphones at all.
        std::function<bool()> isMicrophoneAuthorized;
        MonotonicClock clock = systemMonotonicClock();
        // The time of the preview queue, whose ticks run the watch; empty: real time. Tests give
        // one clock for both and run the ticks by advancing it.
        std::shared_ptr<ManualQueueClock> queueClock;
    };

    // How much audio one metered buffer holds.
    static constexpr std::chrono::milliseconds meterBufferDuration{20};
    // The least time between two published levels: 1/15 s, rounded up to whole nanoseconds.
    static constexpr std::uint64_t publishIntervalNanoseconds = 66'666'667;
    // How long a microphone may deliver nothing before its meter reads 0, and how often the watch
    // looks: together well inside the half second after which a frozen meter misleads.
    static constexpr std::chrono::milliseconds silenceAfter{300};
    static constexpr std::chrono::milliseconds watchInterval{100};
    // How often a preview whose stream the platform ended tries its device again.
    static constexpr std::chrono::milliseconds reopenInterval{1000};
    // How many levels may wait for a sink that is held up (by a host that does not read, say)
    // before newer ones are dropped: four seconds of them, which a sink that keeps up never has.
    static constexpr std::size_t maximumWaitingLevels = 60;

    static std::shared_ptr<MicrophonePreviewMonitor> create(Collaborators collaborators);
    ~MicrophonePreviewMonitor() override;

    void setEventSink(MicrophonePreviewEventSink sink) override;
    // Stops a running preview without an event, then: microphone access, the device (it must
    // exist, be connected and carry audio; it need not be a usable recording microphone), its
    // stream. Throws MicrophonePreviewError or the platform's error; the monitor is then idle.
    void start(const std::string& deviceID, const std::string& previewID) override;
    void stopPreview() noexcept override;
    void shutdown() noexcept override;

private:
    explicit MicrophonePreviewMonitor(Collaborators collaborators);

    void observeDevices();
    void startOnQueue(const std::string& deviceID, const std::string& previewID);
    // The device as a preview may meter it, or null.
    static const AudioCaptureDevice* previewableDevice(const AudioCaptureDeviceInventory& inventory,
                                                       const std::string& deviceID);
    std::unique_ptr<AudioCaptureStream> openStreamOnQueue(const std::string& deviceID);
    void stopSessionOnQueue() noexcept;
    void meterOnQueue(const AudioSampleBuffer& buffer, std::uint64_t generation);
    void watchOnQueue();
    void reopenOnQueue();
    void emit(const MicrophonePreviewEvent& event, std::optional<std::uint64_t> generation);
    // Hands the event to the sink, on the events queue.
    void deliver(const MicrophonePreviewEvent& event) WEXI_EXCLUDES(sinkMutex_);

    const Collaborators collaborators_;

    // On the preview queue only.
    std::unique_ptr<AudioCaptureStream> stream_ WEXI_GUARDED_BY(previewSequence_);
    std::optional<std::string> previewID_ WEXI_GUARDED_BY(previewSequence_);
    MicrophoneLevelMeter meter_ WEXI_GUARDED_BY(previewSequence_);
    // Absent until the running preview has published its first level.
    std::optional<std::uint64_t> lastPublishedAt_ WEXI_GUARDED_BY(previewSequence_);
    // The running preview's device; until when the audio it delivered lasts (each buffer's
    // length counted from its arrival, or from the end of the audio before it, whichever is
    // later); whether its meter has been dropped to 0 since; when its device was last opened
    // again.
    std::optional<std::string> deviceID_ WEXI_GUARDED_BY(previewSequence_);
    std::uint64_t deliveredUntil_ WEXI_GUARDED_BY(previewSequence_) = 0;
    bool silent_ WEXI_GUARDED_BY(previewSequence_) = false;
    std::optional<std::uint64_t> lastReopenAt_ WEXI_GUARDED_BY(previewSequence_);
    SerialQueue::Cancellation watch_ WEXI_GUARDED_BY(previewSequence_);
    std::unique_ptr<CaptureDeviceNotifying::Observation>
        deviceObservation_ WEXI_GUARDED_BY(previewSequence_);

    // Which stream's buffers and levels still count; raised whenever a preview ends, under
    // deliveryMutex_, which a level holds from its check to the end of its sink call: once a
    // preview has ended, none of its levels reaches the sink any more.
    std::atomic<std::uint64_t> generation_{0};
    Mutex deliveryMutex_;
    // Levels handed to the event queue that have not reached the sink yet.
    std::atomic<std::size_t> waitingLevels_{0};

    Mutex sinkMutex_;
    MicrophonePreviewEventSink sink_ WEXI_GUARDED_BY(sinkMutex_);

    const std::shared_ptr<SerialQueue> events_;
    // Declared last: destroyed first, before the stream and the fields its work uses.
    const std::shared_ptr<SerialQueue> queue_;
    // What the members that run on the preview queue assert first.
    const SequenceChecker previewSequence_{*queue_};
};

} // namespace wexi
