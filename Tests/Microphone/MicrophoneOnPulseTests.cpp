/*
 * Plays known signals into PulseAudio sources and checks what arrives at the far end: listed
 * devices, delivered frames, decoded samples and meter levels. Audio and notifications come in on
 * other threads, so the recording helpers guard their data with a mutex and the tests wait, with a
 * time limit, before they judge a result. CaptureRig joins a capture to its delivery queue, sample
 * sink and log; CountingSink shows that frames flow and, in the MP4 test, passes them on to the
 * writer. The preview tests go through LevelLog instead and compare its readings with a level
 * worked out from the tone's amplitude.
 */
#include "Platform/Base/MonotonicClock.hpp"
#include "Pulse/PulseTestSupport.hpp"
#include "RecorderMacCore/Microphone/LiveMicrophoneSink.hpp"
#include "RecorderMacCore/Microphone/MicrophoneCapture.hpp"
#include "RecorderMacCore/Microphone/MicrophoneDeviceCatalog.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewMonitor.hpp"
#include "RecorderMacCore/Microphone/SystemMicrophoneCaptureSessionFactory.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"
#include "Support/MediaTestSupport.hpp"
#include "WexiRecorderMac/Devices/PulseAudioDevices.hpp"

#include <cmath>
#include <condition_variable>

#include <gtest/gtest.h>

// The microphone pieces over the program's sound-server composition, against the server that
// scripts/test starts (and private servers where a test must take every source away).

namespace wexi {
namespace {

using namespace std::chrono_literals;
using pulse_test::PrivatePulseServer;
using pulse_test::TestMicrophone;
using pulse_test::TonePlayer;

// Counts notifications so that a test can wait for one that follows its own action. Take count()
// before the action and give that number to waitBeyond(); taken afterwards, it could already
// include the change and the wait would run out.
class Changes {
public:
    // The returned function holds a bare `this`, so this object has to outlive the observation.
    // The test that uses it declares it before the observation, which is therefore destroyed
    // first.
    std::function<void()> observer() {
        return [this] {
            const std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    bool waitBeyond(int seen) {
        std::unique_lock lock(mutex_);
        // The predicate compares counts rather than relying on the wake-up, so a change that came
        // before the wait began still satisfies it. After 5 s without one the result is false.
        return changed_.wait_for(lock, 5s, [&] { return count_ > seen; });
    }
    int count() {
        const std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Counts what reaches it, and hands it on when it has somewhere to.
class CountingSink final : public MicrophoneSampleSink {
public:
    explicit CountingSink(std::shared_ptr<MicrophoneSampleSink> next = nullptr)
        : next_(std::move(next)) {}
    void append(const AudioSampleBuffer& buffer, bool silenced) override {
        {
            // The lock covers the count alone and is released before the next sink is called, so a
            // slow writer does not hold up a test thread that asks for frames().
            const std::lock_guard lock(mutex_);
            frames_ += buffer.frameCount;
        }
        if (next_)
            next_->append(buffer, silenced);
    }
    long long frames() {
        const std::lock_guard lock(mutex_);
        return frames_;
    }
    // Waits until more than `frames` frames have come (false after 5 s).
    bool waitBeyond(long long frames) {
        for (int wait = 0; wait < 500; ++wait) {
            if (this->frames() > frames)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    const std::shared_ptr<MicrophoneSampleSink> next_;
    std::mutex mutex_;
    long long frames_ = 0;
};

// Builds a capture from the real session factory and device catalog. The queue, writer and audio
// members are initialized before the constructor's body runs, so they exist when they are handed
// over. The log callback keeps a pointer to this rig, which therefore has to stay where it was
// built.
struct CaptureRig {
    explicit CaptureRig(
        PulseAudio pulse, std::optional<std::string> deviceID,
        std::shared_ptr<MicrophoneSampleSink> sink = std::make_shared<CountingSink>())
        : audio(std::move(pulse)), writer(std::move(sink)) {
        MicrophoneCapture::Collaborators collaborators;
        collaborators.writer = writer;
        collaborators.deliveryQueue = queue;
        collaborators.deviceID = std::move(deviceID);
        collaborators.sessionFactory =
            std::make_shared<SystemMicrophoneCaptureSessionFactory>(audio.devices, audio.devices);
        // The catalog is a temporary that is gone after this statement, while the provider is kept
        // by the capture: the provider must not refer back to the catalog object itself.
        collaborators.deviceSnapshot = MicrophoneDeviceCatalog(audio.devices).snapshotProvider();
        collaborators.log = [this](std::string_view prefix, std::string_view message) {
            // The capture may log from a thread other than the test's, so appending takes the
            // mutex.
            const std::lock_guard lock(logMutex);
            log.push_back(std::string(prefix) + std::string(message));
        };
        capture = MicrophoneCapture::create(std::move(collaborators));
    }

    PulseAudio audio;
    std::shared_ptr<MicrophoneSampleSink> writer;
    std::shared_ptr<SerialQueue> queue =
        std::make_shared<SerialQueue>(serialQueueLabel(QueueLabelSuffix::capture));
    std::shared_ptr<MicrophoneCapture> capture;
    std::mutex logMutex;
    std::vector<std::string> log;
};

TEST(MicrophoneOnPulse, SourcesAreMicrophonesUnlessTheyAreMonitors) {
    WEXI_REQUIRE_PULSE_SERVER();
    const TestMicrophone microphone;
    const auto audio = PulseAudio::make();
    const MicrophoneDeviceSnapshot snapshot = MicrophoneDeviceCatalog(audio.devices).snapshot();
    std::vector<std::string> ids;
    for (const auto& device : snapshot.available)
        ids.push_back(device.id);
    EXPECT_NE(std::find(ids.begin(), ids.end(), pulse_test::sineSource), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), microphone.sourceName()), ids.end());
    // PulseAudio gives each sink a monitor source named after it with ".monitor" added. The test
    // microphone brings a sink of its own, so this one exists on the server and has to be left out
    // of the list.
    EXPECT_EQ(std::find(ids.begin(), ids.end(), microphone.sinkName() + ".monitor"), ids.end());
    for (const auto& device : snapshot.available) {
        if (device.id == microphone.sourceName()) {
            EXPECT_EQ(device.name, microphone.sourceName()) << "its description";
        }
    }
    EXPECT_EQ(snapshot.defaultID, std::optional<std::string>(pulse_test::sineSource));
}

// The default source is a setting of the whole server, so this runs on a private one and leaves
// the shared server's default alone.
TEST(MicrophoneOnPulse, MonitorAsTheServersDefaultSourceFallsBackToTheFirstMicrophone) {
    const PrivatePulseServer server({"module-null-sink sink_name=speakers",
                                     "module-null-source source_name=first",
                                     "module-null-source source_name=second"});
    pulse_test::pactl(server.name(), "set-default-source speakers.monitor");
    const auto audio = PulseAudio::make({server.name()});
    const MicrophoneDeviceSnapshot snapshot = MicrophoneDeviceCatalog(audio.devices).snapshot();
    // Three sources exist: the monitor of "speakers", "first" and "second". Two remain once the
    // monitor is left out, and since the server's default is not among them the snapshot names the
    // first that is.
    ASSERT_EQ(snapshot.available.size(), 2u);
    EXPECT_EQ(snapshot.defaultID, std::optional<std::string>("first"));
}

TEST(MicrophoneOnPulse, UnloadingTheCapturingSourceMovesTheCaptureToTheDefault) {
    WEXI_REQUIRE_PULSE_SERVER();
    TestMicrophone microphone;
    CaptureRig rig(PulseAudio::make(), microphone.sourceName());
    Changes changes;
    const auto observation =
        rig.audio.deviceNotifications->observeCaptureDeviceChanges(changes.observer());
    rig.capture->start();
    EXPECT_EQ(rig.capture->deviceID(), std::optional<std::string>(microphone.sourceName()));

    // Read before the unplugging, so that the notification cannot slip in between and be missed.
    // Waiting for it lets the device layer notice the loss before the capture is asked to go on.
    const int seen = changes.count();
    microphone.unplug();
    ASSERT_TRUE(changes.waitBeyond(seen));
    EXPECT_TRUE(rig.capture->continueWithAvailableDevice());
    EXPECT_EQ(rig.capture->deviceID(), std::optional<std::string>(pulse_test::sineSource));
    EXPECT_TRUE(rig.capture->isRecording());
    // The cast holds because this rig was built without a sink argument and so made a CountingSink
    // itself.
    auto* sink = static_cast<CountingSink*>(rig.writer.get());
    // The frames counted so far may all be from the unplugged microphone, so the count has to grow
    // from here to show that the new one delivers.
    EXPECT_TRUE(sink->waitBeyond(sink->frames())) << "the default microphone delivers";
    rig.capture->stop();
    // Moving to another microphone counts as success and leaves no message; the next test shows
    // the message for when there is none left.
    EXPECT_TRUE(rig.log.empty());
}

TEST(MicrophoneOnPulse, UnloadingEverySourceIsLoggedAndAnsweredFalseAndTheReturnRestarts) {
    PrivatePulseServer server;
    auto source = std::make_unique<pulse_test::LoadedModule>(server.name(),
                                                             "module-null-source source_name=only");
    // No device is asked for, so the capture follows the server's default, and deviceID() then
    // reports the source that was really opened.
    CaptureRig rig(PulseAudio::make({server.name()}), std::nullopt);
    rig.capture->start();
    EXPECT_EQ(rig.capture->deviceID(), std::optional<std::string>("only"));

    source.reset();
    // No notification is awaited here: the call itself has to find that no source is left. It
    // answers false and logs once instead of throwing, and the capture object stays usable for the
    // restart below.
    EXPECT_FALSE(rig.capture->continueWithAvailableDevice());
    EXPECT_EQ(rig.log, std::vector<std::string>{
                           "[REC] no microphone is available; video capture will continue"});
    EXPECT_FALSE(rig.capture->isRecording());

    // The same microphone plugged in again: recording goes on there.
    source = std::make_unique<pulse_test::LoadedModule>(server.name(),
                                                        "module-null-source source_name=only");
    EXPECT_TRUE(rig.capture->continueWithAvailableDevice());
    EXPECT_TRUE(rig.capture->isRecording());
    rig.capture->stop();
}

TEST(MicrophoneOnPulse, MP4sOwnTrackCarriesTheMicrophoneAndNothingWhileMuted) {
    WEXI_REQUIRE_PULSE_SERVER();
    const testing_support::TemporaryFolder directory{"media"};
    const TestMicrophone microphone({}, 1);
    constexpr double amplitude = 0.25;
    // The tone plays into the test microphone's sink, and the capture below records from that
    // microphone's source.
    const TonePlayer tone({{}, microphone.sinkName(), amplitude, 1000, 1});
    const auto file = directory / "raw-video.mp4";
    auto writer =
        std::make_shared<MP4Writer>(file, PixelSize{320, 240}, MP4Writer::defaultAudioSettings(1));
    const auto counting =
        std::make_shared<CountingSink>(std::make_shared<LiveMicrophoneSink>(writer));
    CaptureRig rig(PulseAudio::make(), microphone.sourceName(), counting);

    // The recording begins once the microphone delivers; what comes before the writer's start
    // is not written.
    rig.capture->start();
    ASSERT_TRUE(counting->waitBeyond(0));
    const std::uint64_t start = monotonicNowNanoseconds();
    // The writer is used on the queue that the capture delivers on, so its start cannot overlap an
    // audio append. sync returns after the start has run, which puts it ahead of the first picture
    // queued below.
    rig.queue->sync(
        [&] { writer->start(MediaTime::nanoseconds(static_cast<std::int64_t>(start))); });
    const auto picture = testing::testPicture(320, 240, 1);
    for (int index = 0; index < 60; ++index) {
        // Multiplying before dividing keeps rounding from adding up: picture 1 is due 33,333,333
        // ns after the start and picture 45 exactly 1,500,000,000 ns.
        const std::uint64_t due = start + static_cast<std::uint64_t>(index) * 1'000'000'000 / 30;
        while (monotonicNowNanoseconds() < due)
            std::this_thread::sleep_for(1ms);
        if (index == 45)
            rig.capture->setEnabled(false); // the last half second stays out of the track
        // The picture and its time are copied because the work runs later, when the loop has moved
        // on. The writer is taken by reference, which holds because the queue is emptied before
        // the test ends.
        rig.queue->async([&writer, picture, due] {
            writer->appendVideo(VideoFrame{picture,
                                           MediaTime::nanoseconds(static_cast<std::int64_t>(due)),
                                           MediaTime::make(1, 30)});
        });
    }
    rig.capture->stop();
    // An empty block on a serial queue returns after everything queued earlier has run, so no
    // picture is still on its way when the file is finished.
    rig.queue->sync([] {});
    writer->finish();

    const testing::DecodedAudio decoded = testing::decodeAudio(file);
    ASSERT_EQ(decoded.channels.size(), 1u);
    const double seconds = static_cast<double>(decoded.frames()) / decoded.sampleRate;
    // Sound is enabled until picture 45, at 45 / 30 = 1.5 s, and 0.1 s is allowed on top. With the
    // muted part written as silence the track would come near 2 s.
    EXPECT_LT(seconds, 1.6) << "muted time is not in the track";
    // The level is read from 0.3 s to 1.1 s into the track.
    ASSERT_GT(seconds, 1.2);
    // Sums squares over the middle of the track, away from its start and end. At 48,000 samples a
    // second that is index 14,400 up to 52,800, and the check above for more than 1.2 s keeps it
    // inside the decoded data.
    double sum = 0;
    const auto from = static_cast<std::size_t>(decoded.sampleRate * 0.3);
    const auto to = static_cast<std::size_t>(decoded.sampleRate * 1.1);
    for (std::size_t index = from; index < to; ++index)
        sum += decoded.channels[0][index] * decoded.channels[0][index];
    // Ten times the logarithm of the mean square equals twenty times that of the RMS. A sine of
    // amplitude 0.25 has an RMS of about 0.177, so about -15.05 dB is expected, give or take 1 dB.
    const double level = 10 * std::log10(sum / static_cast<double>(to - from));
    EXPECT_NEAR(level, 20 * std::log10(amplitude / std::sqrt(2.0)), 1.0);
}

class LevelLog {
public:
    MicrophonePreviewEventSink sink() {
        return [this](const MicrophonePreviewEvent& event) {
            // Events of other kinds are passed over, so waitFor() counts levels alone and a device
            // change cannot satisfy it.
            if (event.kind != MicrophonePreviewEvent::Kind::level)
                return;
            const std::lock_guard lock(mutex_);
            levels_.push_back({event.level, monotonicNowNanoseconds()});
            changed_.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 8s, [&] { return levels_.size() >= count; });
    }
    // Waits until a level lies within `tolerance` of `expected`, or `limit` passes.
    bool waitForLevelNear(double expected, double tolerance, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // Looks at the newest reading whenever the wait wakes, and goes on waiting while there is
        // none.
        return changed_.wait_for(lock, limit, [&] {
            return !levels_.empty() && std::abs(levels_.back().value - expected) <= tolerance;
        });
    }
    struct Level {
        double value;
        std::uint64_t at;
    };
    std::vector<Level> levels() {
        const std::lock_guard lock(mutex_);
        return levels_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Level> levels_;
};

// The meter's curve worked out apart from the meter: -45 dB and below give 0, -6 dB and above give
// 1, and the power bends what lies between. Amplitude 0.1 is -23.01 dB, (-23.01 + 45) / 39 =
// 0.564, and to the power 1.35 about 0.46.
double predictedLevel(double amplitude) {
    const double decibels = 20 * std::log10(amplitude / std::sqrt(2.0));
    return std::pow(std::clamp((decibels + 45) / 39, 0.0, 1.0), 1.35);
}

TEST(MicrophoneOnPulse, PreviewOfASineOfKnownAmplitudeReadsThePredictedLevelAtFifteenASecond) {
    WEXI_REQUIRE_PULSE_SERVER();
    const TestMicrophone microphone({}, 1);
    constexpr double amplitude = 0.1;
    const TonePlayer tone({{}, microphone.sinkName(), amplitude, 440, 1});
    const auto monitor = makeMicrophonePreview(PulseAudio::make());
    LevelLog log;
    monitor->setEventSink(log.sink());
    monitor->start(microphone.sourceName(), "preview_tone");
    // The test sink takes a moment to deliver its first audio; then a second of levels.
    ASSERT_TRUE(log.waitFor(1));
    // The second used for the rate check begins when the first level arrives, so the time the
    // stream needs to open does not count.
    const std::uint64_t first = log.levels().front().at;
    // At 15 a second, 25 levels span 24 intervals or about 1.6 s, so the second that is counted
    // below has fully passed.
    ASSERT_TRUE(log.waitFor(25));
    // A busy machine can starve the test's tone player for a moment, which the meter rightly
    // shows as a dip: the level is looked for among the readings, not in the last one only.
    EXPECT_TRUE(log.waitForLevelNear(predictedLevel(amplitude), 0.02, 30s));
    monitor->stopPreview();
    const auto levels = log.levels();
    std::size_t withinASecond = 0;
    for (const auto& level : levels) {
        withinASecond += level.at < first + 1'000'000'000 ? 1 : 0;
        EXPECT_LE(level.value, predictedLevel(amplitude) + 0.02) << "never louder than the tone";
    }
    // One level at the very beginning and then 15 intervals of a fifteenth of a second make 16 at
    // the most.
    EXPECT_LE(withinASecond, 16u) << "at most 15 a second, the first at once";
    monitor->shutdown();
}

TEST(MicrophoneOnPulse, PreviewOfTheSharedSineAndSilentSourcesReadTheirLevels) {
    WEXI_REQUIRE_PULSE_SERVER();
    const auto monitor = makeMicrophonePreview(PulseAudio::make());
    struct Case {
        std::string source;
        double expected;
    };
    // The shared sine source plays at amplitude 0.5, in blocks of up to two seconds.
    const Case cases[] = {{pulse_test::sineSource, predictedLevel(pulse_test::sineAmplitude)},
                          {pulse_test::silentSource, 0.0}};
    // One monitor serves both cases, with a new log and preview for each. Stopping the preview
    // before the levels are read keeps the list from growing with this source's later readings.
    for (const Case& c : cases) {
        LevelLog log;
        monitor->setEventSink(log.sink());
        monitor->start(c.source, "preview_" + c.source);
        ASSERT_TRUE(log.waitFor(1)) << c.source;
        // The meter settles within a few buffers. The sine source renders up to one block ahead
        // of the clock, and its blocks grow to two seconds while other streams come and go: the
        // capture leaves out what lies ahead, so its audio can come in bursts with silences
        // between them (read as 0). The level reaches its mark and never goes beyond it.
        EXPECT_TRUE(log.waitForLevelNear(c.expected, 0.02, 30s)) << c.source;
        monitor->stopPreview();
        for (const auto& level : log.levels())
            EXPECT_LE(level.value, c.expected + 0.02) << c.source;
    }
    monitor->shutdown();
}

} // namespace
} // namespace wexi
