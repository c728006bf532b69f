/*
 * Stands in for both ends of a microphone capture: the sound system that lists devices and opens
 * streams, and the writer that receives the buffers. Each opened stream gets a shared state
 * record, which the platform keeps and the stream object changes as it starts and stops.
 * Delivering a buffer looks up a running record and calls its handler on the caller's thread. One
 * mutex guards the platform's script and all the records, so tests may change them while a capture
 * works on other threads.
 */
#pragma once

// A platform of audio devices that the tests script: which devices exist, which refuse to start,
// and what each stream delivers.

#include "RecorderMacCore/Microphone/AudioCaptureDeviceListing.hpp"
#include "RecorderMacCore/Microphone/AudioCaptureStreamOpening.hpp"
#include "RecorderMacCore/Writers/MicrophoneSampleSink.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace wexi::microphone_test {

// Makes a device that passes as a usable microphone unless a test changes it; zero channels make
// it one without input.
inline AudioCaptureDevice microphone(std::string id, std::string name = "", int channels = 2) {
    AudioCaptureDevice device;
    device.uniqueID = std::move(id);
    // An empty name becomes the id plus " name", so "mic" is called "mic name". It is built from
    // the device's field because `id` has already been moved from.
    device.localizedName = name.empty() ? device.uniqueID + " name" : std::move(name);
    device.inputChannelCount = channels;
    return device;
}

// The defaults give 10 ms of sound: 480 frames at 48,000 per second, in two interleaved channels,
// so 960 samples are filled. With zero frames the loop does not run and the buffer stays empty.
inline AudioSampleBuffer buffer(std::int64_t nanoseconds, int frames = 480, float value = 0.25f) {
    AudioSampleBuffer made =
        AudioSampleBuffer::make(AudioSampleFormat::float32Interleaved, 48'000, 2, frames,
                                MediaTime::nanoseconds(nanoseconds));
    for (int index = 0; index < frames * 2; ++index)
        made.floatPlane(0)[index] = value;
    return made;
}

class FakeAudioPlatform final : public AudioCaptureDeviceListing, public AudioCaptureStreamOpening {
public:
    // `started` stays true once set. `running` ends by a stop or by the platform, while `stopped`
    // is set only by the stream's own stop, which lets a test tell the two endings apart.
    struct StreamState {
        AudioCaptureStreamRequest request;
        AudioCaptureBufferHandler handler;
        bool started = false;
        bool running = false;
        bool stopped = false;
    };

    void setDevices(std::vector<AudioCaptureDevice> devices,
                    std::optional<std::string> defaultID = std::nullopt) {
        // Replaces the list and the default together; leaving out the default clears it. Streams
        // that already run are not touched, even if their device is no longer listed.
        const std::lock_guard lock(mutex_);
        inventory_.devices = std::move(devices);
        inventory_.defaultDeviceID = std::move(defaultID);
    }
    // Streams on this device fail to start.
    void refuse(const std::string& id) {
        const std::lock_guard lock(mutex_);
        refused_.insert(id);
    }
    void accept(const std::string& id) {
        const std::lock_guard lock(mutex_);
        refused_.erase(id);
    }
    // Listing and opening fail as with a sound server that is gone.
    void setUnreachable(bool unreachable) {
        const std::lock_guard lock(mutex_);
        unreachable_ = unreachable;
    }

    AudioCaptureDeviceInventory audioCaptureDevices() override {
        const std::lock_guard lock(mutex_);
        // Counted before the check, so a listing that fails counts too.
        ++listings_;
        if (unreachable_)
            throw std::runtime_error("PulseAudio: the sound server cannot be reached");
        return inventory_;
    }

    std::unique_ptr<AudioCaptureStream>
    openAudioCaptureStream(const AudioCaptureStreamRequest& request,
                           AudioCaptureBufferHandler handler) override {
        const std::lock_guard lock(mutex_);
        if (unreachable_)
            throw std::runtime_error("PulseAudio: the sound server cannot be reached");
        auto state = std::make_shared<StreamState>();
        state->request = request;
        state->handler = std::move(handler);
        // Recorded before any start, so a stream that later refuses can still be inspected.
        // Nothing is ever removed, which makes the number of records the number of openings.
        streams_.push_back(state);
        return std::make_unique<Stream>(*this, state);
    }

    // Delivers a buffer through the newest running stream; false when none runs.
    bool deliver(AudioSampleBuffer sample) {
        // The handler is copied under the lock and called after it is released: it may call back
        // into the platform, and the mutex is not recursive. A stream stopped in between can
        // therefore still get this one buffer, as a late one.
        AudioCaptureBufferHandler handler;
        {
            const std::lock_guard lock(mutex_);
            // Newest first, so after a restart the buffer goes to the replacement stream.
            for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
                if ((*it)->running) {
                    handler = (*it)->handler;
                    break;
                }
            }
        }
        if (!handler)
            return false;
        handler(std::move(sample));
        return true;
    }
    // The platform ends the running streams on a device, as when it is unplugged.
    void endStreams(const std::string& id) {
        const std::lock_guard lock(mutex_);
        for (const auto& stream : streams_) {
            if (stream->request.deviceID == id)
                stream->running = false;
        }
    }

    std::vector<StreamState> streams() {
        const std::lock_guard lock(mutex_);
        // Copies, so the caller reads them without the lock; they do not follow later changes.
        std::vector<StreamState> copies;
        for (const auto& stream : streams_)
            copies.push_back(*stream);
        return copies;
    }
    // The devices of the streams that run now.
    std::vector<std::string> runningDevices() {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> devices;
        for (const auto& stream : streams_) {
            if (stream->running)
                devices.push_back(stream->request.deviceID.value_or("(system audio)"));
        }
        return devices;
    }
    int listings() {
        const std::lock_guard lock(mutex_);
        return listings_;
    }

private:
    // The handle that a capture owns. It shares its record with the platform but has only a
    // reference to the platform itself, which must outlive it.
    class Stream final : public AudioCaptureStream {
    public:
        Stream(FakeAudioPlatform& platform, std::shared_ptr<StreamState> state)
            : platform_(platform), state_(std::move(state)) {}
        // Dropping a stream stops it, so its record shows `stopped` even if it never started.
        ~Stream() override { stop(); }
        void start() override {
            const std::lock_guard lock(platform_.mutex_);
            // A request without a device id cannot be refused. A refusal throws before the flags
            // change, so the stream counts as neither started nor running.
            if (state_->request.deviceID && platform_.refused_.count(*state_->request.deviceID))
                throw std::runtime_error("the device refused the stream");
            state_->started = true;
            state_->running = true;
        }
        void stop() noexcept override {
            const std::lock_guard lock(platform_.mutex_);
            state_->running = false;
            state_->stopped = true;
        }
        bool isRunning() const override {
            const std::lock_guard lock(platform_.mutex_);
            return state_->running;
        }

    private:
        FakeAudioPlatform& platform_;
        std::shared_ptr<StreamState> state_;
    };

    std::mutex mutex_;
    AudioCaptureDeviceInventory inventory_;
    std::set<std::string> refused_;
    bool unreachable_ = false;
    int listings_ = 0;
    std::vector<std::shared_ptr<StreamState>> streams_;
};

// Keeps what reaches it: each buffer's time and whether it came silenced.
class RecordingSink final : public MicrophoneSampleSink {
public:
    struct Entry {
        std::int64_t time;
        bool silenced;
    };
    void append(const AudioSampleBuffer& sample, bool silenced) override {
        const std::lock_guard lock(mutex_);
        // Times are brought to nanoseconds, the unit `buffer` takes, so `buffer(7)` is recorded as
        // 7. Only the silenced flag is kept; the samples are not looked at.
        entries_.push_back({sample.presentationTime.convertScale(1'000'000'000).value, silenced});
    }
    std::vector<Entry> entries() {
        const std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace wexi::microphone_test
