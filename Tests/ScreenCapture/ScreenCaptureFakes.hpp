#pragma once

#include "Platform/Base/UUID.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Capture/CaptureController.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"
#include "Support/FakeClickSource.hpp"
#include "Support/FakeDeviceObserver.hpp"
#include "Support/MediaTestSupport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wexi::screen_capture_testing {

using namespace std::chrono_literals;
using Phase = SessionManifest::Phase;
using Kind = CaptureControllerError::Kind;
using testing_support::FakeClickSource;
using testing_support::FakeDeviceObserver;

constexpr std::int32_t hostPid = 4242;
constexpr std::uint32_t displayId = 7;

// A capture clock that tests move by hand.
class ManualClock {
public:
    std::uint64_t now() const { return nanoseconds_.load(); }
    void advance(std::chrono::nanoseconds by) { nanoseconds_ += by.count(); }
    MediaTime nowTime() const { return MediaTime::nanoseconds(static_cast<std::int64_t>(now())); }
    MonotonicClock function() {
        return [this] { return now(); };
    }

private:
    std::atomic<std::uint64_t> nanoseconds_{100'000'000'000};
};

class FakeStream final : public ScreenCaptureStream {
public:
    DisplayContentFilter filter;
    ScreenStreamConfiguration configuration;
    ScreenCaptureStreamOutput output;
    std::exception_ptr startError;
    std::exception_ptr stopError;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::vector<DisplayContentFilter> filterUpdates;
    // Runs as the capture starts, as a real stream gives its first frames then.
    std::function<void(FakeStream&)> onStart;

    void startCapture() override {
        ++starts;
        if (startError)
            std::rethrow_exception(startError);
        if (onStart)
            onStart(*this);
    }
    void stopCapture() override {
        ++stops;
        if (stopError)
            std::rethrow_exception(stopError);
    }
    void updateContentFilter(const DisplayContentFilter& newFilter) override {
        filterUpdates.push_back(newFilter);
    }

    // A picture of the configured size at the given capture time.
    void deliverFrame(MediaTime time, int seed = 0,
                      std::optional<ScreenFrameStatus> status = ScreenFrameStatus::complete) {
        VideoFrame frame;
        frame.pixels = testing::testPicture(configuration.width, configuration.height, seed);
        frame.presentationTime = time;
        frame.duration = MediaTime::make(1, 30);
        output.screen(ScreenFrameSample{frame, status});
    }
    void deliverAudio(MediaTime time, int frames = 480, float value = 0.25f) {
        AudioSampleBuffer buffer =
            AudioSampleBuffer::make(AudioSampleFormat::float32Interleaved, 48'000, 2, frames, time);
        float* samples = buffer.floatPlane(0);
        for (int index = 0; index < frames * 2; ++index)
            samples[index] = value;
        output.audio(std::move(buffer));
    }
    void stopByItself() { output.stopped(*this, nullptr); }
};

class FakeScreen final : public ScreenCapturing {
public:
    ShareableContent content;
    // As a platform that knows windows by their process: none, as where only applications with
    // windows on screen can be left out.
    std::vector<std::int32_t> processesKnownWithoutWindows;
    std::exception_ptr contentError;
    std::exception_ptr makeStreamError;
    // Given to every stream made from now on.
    std::exception_ptr streamStartError;
    std::function<void(FakeStream&)> onStreamStart;
    std::vector<std::shared_ptr<FakeStream>> streams;

    FakeScreen() {
        content.displays = {ShareableDisplay{3, 800, 600, 1},
                            ShareableDisplay{displayId, 1920, 1080, 1}};
        content.windows = {
            ShareableWindow{10, hostPid, std::string("Main window")},
            ShareableWindow{11, hostPid, std::string("bubble-marker")},
            ShareableWindow{12, 99, std::string("Editor")},
            ShareableWindow{13, hostPid, std::string("cursor-marker")},
            ShareableWindow{14, hostPid, std::string("markup-marker")},
            ShareableWindow{15, std::nullopt, std::nullopt},
        };
        content.applicationProcessIds = {99, hostPid};
    }

    ShareableContent shareableContent() override {
        if (contentError)
            std::rethrow_exception(contentError);
        return content;
    }
    bool knowsApplicationProcess(std::int32_t processId) override {
        return std::find(processesKnownWithoutWindows.begin(), processesKnownWithoutWindows.end(),
                         processId) != processesKnownWithoutWindows.end();
    }
    std::shared_ptr<ScreenCaptureStream> makeStream(const DisplayContentFilter& filter,
                                                    const ScreenStreamConfiguration& configuration,
                                                    ScreenCaptureStreamOutput output) override {
        if (makeStreamError)
            std::rethrow_exception(makeStreamError);
        auto stream = std::make_shared<FakeStream>();
        stream->filter = filter;
        stream->configuration = configuration;
        stream->output = std::move(output);
        stream->startError = streamStartError;
        stream->onStart = onStreamStart;
        streams.push_back(stream);
        return stream;
    }
    FakeStream& stream() { return *streams.back(); }
};

// A microphone whose buffers the test hands in; it keeps the gate rules of the real one.
class FakeMicrophone final : public MicrophoneCapturing {
public:
    FakeMicrophone(std::shared_ptr<MicrophoneSampleSink> givenSink,
                   std::shared_ptr<SerialQueue> givenQueue, std::optional<std::string> givenDevice)
        : sink(std::move(givenSink)), queue(std::move(givenQueue)),
          deviceID(std::move(givenDevice)) {}

    std::shared_ptr<MicrophoneSampleSink> sink;
    std::shared_ptr<SerialQueue> queue;
    std::optional<std::string> deviceID;
    std::exception_ptr startError;
    std::exception_ptr selectError;
    std::atomic<bool> started{false};
    std::atomic<int> stops{0};
    std::atomic<int> fallbacks{0};
    bool enabled = true; // delivery queue only
    bool paused = false; // delivery queue only
    std::atomic<bool> pausedFlagSetOnQueue{true};

    void start() override {
        if (startError)
            std::rethrow_exception(startError);
        started = true;
    }
    void stop() noexcept override {
        started = false;
        ++stops;
    }
    void setEnabled(bool value) override {
        queue->async([this, value] { enabled = value; });
    }
    void selectDevice(const std::optional<std::string>& id) override {
        if (selectError)
            std::rethrow_exception(selectError);
        deviceID = id;
    }
    bool continueWithAvailableDevice() noexcept override {
        ++fallbacks;
        deviceID = "default-microphone";
        return true;
    }
    void setSessionPaused(bool value) override {
        if (!queue->isCurrent())
            pausedFlagSetOnQueue = false;
        paused = value;
    }

    void deliver(MediaTime time, int frames = 480, float value = 0.5f) {
        AudioSampleBuffer buffer =
            AudioSampleBuffer::make(AudioSampleFormat::float32Interleaved, 48'000, 1, frames, time);
        for (int index = 0; index < frames; ++index)
            buffer.floatPlane(0)[index] = value;
        queue->async([this, buffer = std::move(buffer)] {
            if (!paused)
                sink->append(buffer, !enabled);
        });
    }
};

// Makes the microphones of a controller under test and keeps them; the next one made can be
// given a start failure.
struct FakeMicrophoneFactory {
    std::mutex microphonesMutex;
    std::vector<std::shared_ptr<FakeMicrophone>> microphones;
    std::exception_ptr nextMicrophoneStartError;

    MicrophoneCaptureFactory microphoneFactory() {
        return [this](std::shared_ptr<MicrophoneSampleSink> sink,
                      std::shared_ptr<SerialQueue> queue, std::optional<std::string> deviceID) {
            auto microphone = std::make_shared<FakeMicrophone>(std::move(sink), std::move(queue),
                                                               std::move(deviceID));
            microphone->startError = std::exchange(nextMicrophoneStartError, nullptr);
            std::lock_guard lock(microphonesMutex);
            microphones.push_back(microphone);
            return microphone;
        };
    }
    FakeMicrophone& microphone() {
        std::lock_guard lock(microphonesMutex);
        return *microphones.back();
    }
};

// Collects the events a controller delivers, in order.
class EventLog {
public:
    RecordingCaptureEventSink sink() {
        return [this](const RecordingCaptureEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }
    // Waits (bounded) until at least n events arrived, then answers all of them.
    std::vector<RecordingCaptureEvent> waitFor(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
        return events_;
    }
    std::vector<RecordingCaptureEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordingCaptureEvent> events_;
};

inline RecordingConfig displayConfig() {
    return RecordingConfig{.target = CaptureTarget::Display{"native-display-7"}};
}

inline RecordingConfig regionConfig(RectangleDip region) {
    return RecordingConfig{.target = CaptureTarget::Region{"native-display-7", region}};
}

// A small region, so that recordings in tests encode quickly.
inline RecordingConfig smallConfig(bool microphone = false, bool systemAudio = false) {
    RecordingConfig config = regionConfig({0, 0, 64, 48});
    config.includeMicrophone = microphone;
    config.includeSystemAudio = systemAudio;
    return config;
}

inline CaptureOverlayConfig overlay(const std::string& marker, std::int64_t owner = hostPid) {
    return CaptureOverlayConfig{owner, marker};
}

// Runs the call and answers the controller error's kind; fails for anything else.
template <class Call>
std::optional<Kind> controllerErrorOf(Call&& call) {
    try {
        call();
    } catch (const CaptureControllerError& error) {
        return error.kind();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
        return std::nullopt;
    }
    return std::nullopt;
}

// A store in a temporary folder, a session in it, fakes for the platform and a controller over
// them.
class ControllerFixture : public ::testing::Test, protected FakeMicrophoneFactory {
protected:
    testing_support::TemporaryFolder root{"capture"};
    std::shared_ptr<SessionArtifactStore> store =
        std::make_shared<SessionArtifactStore>(root.path());
    std::string sessionId = "session_" + UUID::random().hexDigits();
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<FakeDeviceObserver> devices = std::make_shared<FakeDeviceObserver>();
    ManualClock clock;
    std::vector<std::shared_ptr<FakeClickSource>> clickMonitors;
    bool clickMonitorStarts = true;
    std::optional<std::int64_t> freeBytes;
    std::vector<std::filesystem::path> freeBytesAsked;
    EventLog events;
    // From now on the MP4 writer fails every frame it encodes.
    std::atomic<bool> failEncoding{false};
    std::shared_ptr<CaptureController> controller;

    void SetUp() override {
        store->createSession(sessionId);
        controller = makeController();
        controller->setEventSink(events.sink());
    }

    // firstFrameWait: how long a start waits for its first frame to be on disk; by default it
    // does not, since the fake stream gives frames only when a test hands them in.
    std::shared_ptr<CaptureController>
    makeController(std::chrono::milliseconds firstFrameWait = std::chrono::milliseconds::zero()) {
        CaptureControllerCollaborators collaborators;
        collaborators.artifactStore = store;
        collaborators.screenCapture = screen;
        collaborators.makeMicrophoneCapture = microphoneFactory();
        collaborators.deviceNotifications = devices;
        collaborators.makeCursorClickEventMonitor = [this] {
            auto source = std::make_shared<FakeClickSource>(clickMonitorStarts);
            clickMonitors.push_back(source);
            return source;
        };
        collaborators.clock = clock.function();
        collaborators.freeBytes = [this](const std::filesystem::path& folder) {
            freeBytesAsked.push_back(folder);
            return freeBytes;
        };
        collaborators.excludedOwnerProcessId = hostPid;
        // Tests deliver frames faster than real time: nothing may be refused for lack of room.
        collaborators.writerOptions.videoQueueCapacity = 100'000;
        collaborators.writerOptions.audioQueueCapacity = 100'000;
        collaborators.writerOptions.encoderThreads = 1;
        collaborators.firstFrameWait = firstFrameWait;
        collaborators.writerOptions.beforeEncodingFrame = [this] {
            if (failEncoding)
                throw std::runtime_error("no space left on the device");
        };
        return CaptureController::create(std::move(collaborators));
    }

    std::filesystem::path folder() const { return root.path() / sessionId; }
    SessionManifest manifest() { return store->load(sessionId); }
    FakeStream& stream() { return screen->stream(); }

    RecordingStart startAndActivate(const RecordingConfig& config) {
        const RecordingStart started = controller->start(config, sessionId);
        controller->activate();
        return started;
    }

    // Frames every 1/30 s from the clock's current time for the given length, moving the clock.
    void deliverFrames(std::chrono::milliseconds length, int seed = 0) {
        const int count = static_cast<int>(length.count() * 30 / 1000);
        for (int index = 0; index < count; ++index) {
            stream().deliverFrame(clock.nowTime(), seed + index);
            clock.advance(std::chrono::nanoseconds(1'000'000'000 / 30));
        }
    }

    // One second of system audio and microphone buffers every 10 ms and, every 100 ms, three
    // frames, moving the clock.
    void deliverSecondOfEverything() {
        for (int tick = 0; tick < 100; ++tick) {
            const MediaTime now = clock.nowTime();
            stream().deliverAudio(now);
            microphone().deliver(now);
            if (tick % 10 == 0) {
                for (int frame = 0; frame < 3; ++frame)
                    stream().deliverFrame(now + MediaTime::make(frame, 30), tick);
            }
            clock.advance(10ms);
        }
    }

    // Waits until the capture queue has handled everything posted so far.
    void settle() { controller->setEventSink(events.sink()); }
};

} // namespace wexi::screen_capture_testing
