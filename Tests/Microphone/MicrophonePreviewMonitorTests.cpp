/*
 * Tests the level meter's arithmetic, then the preview monitor around it, on a fake audio platform
 * with time that moves only when a test moves it. A delivered buffer is metered by the monitor,
 * limited in rate and sent as an event to the fixture's EventLog. This happens on queues, so a
 * test calls settle() before it reads the log; a level might otherwise still be on its way. Two
 * clocks are in play: `now` is the reading the monitor takes for its rate limit, and `queueClock`
 * drives its delayed work, so tests of silence and reopening move both through pass().
 */
#include "MicrophoneFakes.hpp"
#include "RecorderMacCore/Microphone/MicrophoneLevelMeter.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewError.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewMonitor.hpp"
#include "Support/FakeDeviceObserver.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;

using microphone_test::FakeAudioPlatform;
using microphone_test::microphone;

// A buffer whose loudest channel has exactly this RMS level (a square wave of that amplitude).
AudioSampleBuffer bufferAt(double decibels, int channels = 2) {
    // Turns decibels into an amplitude: -6 dB gives about 0.501 and -3 dB about 0.708. A square
    // wave's RMS equals its amplitude, so no further factor is needed.
    const auto amplitude = static_cast<float>(std::pow(10.0, decibels / 20));
    // 480 frames at 48,000 a second are 10 ms of sound, the same length as a step of pass(), so
    // one buffer a step is a steady stream.
    AudioSampleBuffer made =
        AudioSampleBuffer::make(AudioSampleFormat::float32Interleaved, 48'000, channels, 480, {});
    for (int frame = 0; frame < 480; ++frame) {
        for (int channel = 0; channel < channels; ++channel) {
            // Channels after the first are a tenth as loud, 20 dB lower. A meter that averaged the
            // channels or took the last one would miss the expected value.
            const float quieter = channel == 0 ? 1.0f : 0.1f;
            made.floatPlane(0)[frame * channels + channel] =
                (frame % 2 == 0 ? amplitude : -amplitude) * quieter;
        }
    }
    return made;
}

TEST(MicrophoneLevelMeter, LoudestChannelsPowerMapsOntoTheMeter) {
    struct Case {
        double decibels;
        double level;
    };
    // The range from -45 to -6 dB is 39 dB wide. For -25.5 the share is (-25.5 + 45) / 39 = 0.5,
    // shaped to about 0.39; values outside the range are held at 0 or 1.
    const Case cases[] = {
        {-6, 1},
        {0, 1},
        {-45, 0},
        {-80, 0},
        {-25.5, std::pow(0.5, 1.35)},
        {-60, 0},
        {-45 + 39 * 0.25, std::pow(0.25, 1.35)},
    };
    for (const Case& c : cases) {
        const double measured = MicrophoneLevelMeter::loudestChannelDecibels(bufferAt(c.decibels));
        EXPECT_NEAR(measured, c.decibels, 1e-4);
        EXPECT_NEAR(MicrophoneLevelMeter::shaped(measured), c.level, 1e-4) << c.decibels;
    }
    // NaN has to be turned into 0 explicitly, since std::clamp would let it through and a smoothed
    // level that once took it in would stay NaN.
    EXPECT_EQ(MicrophoneLevelMeter::shaped(std::nan("")), 0);
    AudioSampleBuffer silence =
        AudioSampleBuffer::make(AudioSampleFormat::float32Interleaved, 48'000, 2, 480, {});
    EXPECT_EQ(MicrophoneLevelMeter::shaped(MicrophoneLevelMeter::loudestChannelDecibels(silence)),
              0);
    const AudioSampleBuffer noChannels;
    // With no channels there is nothing to measure and -60 is the answer. It is no floor for real
    // buffers, as the -80 case above is measured as -80; both lie under -45 and read 0.
    EXPECT_EQ(MicrophoneLevelMeter::loudestChannelDecibels(noChannels), -60);
    EXPECT_NEAR(MicrophoneLevelMeter::normalized(-60), 0, 0);
    // A sine's RMS is its amplitude over the square root of two.
    AudioSampleBuffer sine =
        AudioSampleBuffer::make(AudioSampleFormat::float32Interleaved, 48'000, 1, 4800, {});
    // 4,800 frames are a tenth of a second and hold 44 whole periods of 440 Hz, so no partial
    // period shifts the RMS. The result is about -9.03 dB.
    for (int frame = 0; frame < 4800; ++frame)
        sine.floatPlane(0)[frame] =
            static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * frame / 48000.0));
    EXPECT_NEAR(MicrophoneLevelMeter::loudestChannelDecibels(sine),
                20 * std::log10(0.5 / std::sqrt(2)), 0.01);
}

TEST(MicrophoneLevelMeter, SmoothsAThirdOfTheWayEachBuffer) {
    MicrophoneLevelMeter meter;
    // A new meter stands at 0 and moves 0.32 of the way to the shaped value, here 1. The second
    // buffer gives 0.32 + 0.68 * 0.32 = 0.5376.
    EXPECT_DOUBLE_EQ(meter.add(-6), 0.32);
    EXPECT_DOUBLE_EQ(meter.add(-6), 0.32 + 0.68 * 0.32);
    // The distance left shrinks by 0.68 with each buffer, so after a hundred it is far below the
    // 1e-9 allowed, going up as well as down.
    for (int index = 0; index < 100; ++index)
        meter.add(-6);
    EXPECT_NEAR(meter.level(), 1, 1e-9);
    for (int index = 0; index < 100; ++index)
        meter.add(-90);
    EXPECT_NEAR(meter.level(), 0, 1e-9);
}

using testing_support::FakeDeviceObserver;

// Keeps events of every kind in the order they arrive, under a lock because the monitor sends them
// from its own queue while the test reads.
class EventLog {
public:
    MicrophonePreviewEventSink sink() {
        return [this](const MicrophonePreviewEvent& event) {
            const std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return events_.size() >= count; });
    }
    // Takes a total since the log was made, not a number of new changes: the whole list is counted
    // again at each wake-up. A caller that wants one more passes the earlier count plus one.
    bool waitForDeviceChanges(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
            std::size_t seen = 0;
            for (const auto& event : events_)
                seen += event.kind == MicrophonePreviewEvent::Kind::devicesChanged ? 1 : 0;
            return seen >= count;
        });
    }
    std::vector<MicrophonePreviewEvent> events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<MicrophonePreviewEvent> events_;
};

// Public: the tables of cases reach the fixture from their own functions.
class MicrophonePreviewMonitorTest : public ::testing::Test {
public:
    // One fake platform acts as both the device list and the source of streams, so a change to its
    // devices and the streams opened on it are seen together. The permission and clock callbacks
    // read the fixture's members at each call, which lets a test change them while a preview runs.
    MicrophonePreviewMonitorTest() {
        platform->setDevices({microphone("mic"), microphone("other")}, "mic");
        MicrophonePreviewMonitor::Collaborators collaborators;
        collaborators.devices = platform;
        collaborators.streams = platform;
        collaborators.deviceNotifications = notifications;
        collaborators.isMicrophoneAuthorized = [this] { return authorized.load(); };
        collaborators.clock = [this] { return now.load(); };
        // The watch's ticks run only when a test moves time on.
        collaborators.queueClock = queueClock;
        monitor = MicrophonePreviewMonitor::create(std::move(collaborators));
        monitor->setEventSink(log.sink());
    }

    // Delivers a buffer at the given clock reading and lets the preview and its events settle.
    void deliverAt(std::uint64_t nanoseconds, double decibels = -3) {
        // The clock is moved before the buffer is delivered, so that the buffer is metered at the
        // new reading and not at the old one.
        now = nanoseconds;
        platform->deliver(bufferAt(decibels));
        settle();
    }
    // A device change travels through the preview's queue and then its events' queue, behind
    // everything sent before it: once its event is in, so is all that came earlier.
    void settle() {
        // Counted before the change is fired. Counted after, the number might already include it,
        // and the wait would be for a second change that does not come.
        const std::size_t before = changes();
        notifications->fire();
        ASSERT_TRUE(log.waitForDeviceChanges(before + 1));
    }
    std::size_t changes() {
        std::size_t count = 0;
        for (const auto& event : log.events())
            count += event.kind == MicrophonePreviewEvent::Kind::devicesChanged ? 1 : 0;
        return count;
    }
    std::vector<MicrophonePreviewEvent> levels() {
        std::vector<MicrophonePreviewEvent> result;
        for (const auto& event : log.events()) {
            if (event.kind == MicrophonePreviewEvent::Kind::level)
                result.push_back(event);
        }
        return result;
    }
    // Picks levels by preview, since the log is shared by all the previews of a test and a level
    // of an earlier one must not be taken for the current one's.
    std::vector<double> levelsOf(const std::string& previewID) {
        std::vector<double> result;
        for (const auto& event : levels()) {
            if (event.previewID == previewID)
                result.push_back(event.level);
        }
        return result;
    }
    // Lets time pass for the clock and the preview's queue alike, in steps of a hundredth of a
    // second, delivering a buffer at each step when `delivering`; then lets events settle.
    void pass(std::chrono::milliseconds span, bool delivering = false) {
        // The buffer goes in before time moves, so the first one falls on the present reading. A
        // span of 250 ms makes 25 steps.
        for (auto passed = 0ms; passed < span; passed += 10ms) {
            if (delivering)
                platform->deliver(bufferAt(-3));
            // 10,000,000 ns are the same 10 ms that the queue clock is given next. If the two
            // drifted apart, the rate limit and the watch for silence would disagree about how
            // long a pause was.
            now += 10'000'000;
            queueClock->advance(10ms);
        }
        settle();
    }

    const std::shared_ptr<FakeAudioPlatform> platform = std::make_shared<FakeAudioPlatform>();
    const std::shared_ptr<FakeDeviceObserver> notifications =
        std::make_shared<FakeDeviceObserver>();
    std::atomic<bool> authorized{true};
    // Atomic, like `authorized`, because the monitor may read it on its own queue while the test
    // thread changes it.
    std::atomic<std::uint64_t> now{0};
    const std::shared_ptr<ManualQueueClock> queueClock = std::make_shared<ManualQueueClock>();
    EventLog log;
    // Declared last and so released first, while the log, clocks and platform that its callbacks
    // refer to still exist.
    std::shared_ptr<MicrophonePreviewMonitor> monitor;
};

TEST_F(MicrophonePreviewMonitorTest, FailuresComeInTheirOrderWithTheirTextsAndLeaveTheMonitorIdle) {
    monitor->start("mic", "preview_1");
    ASSERT_EQ(platform->runningDevices(), std::vector<std::string>{"mic"});

    // The device asked for here does not exist either, so the permission text shows that
    // permission is checked before the device is looked up.
    authorized = false;
    try {
        monitor->start("nothing", "preview_2");
        FAIL() << "started without permission";
    } catch (const MicrophonePreviewError& error) {
        EXPECT_STREQ(error.what(), "Microphone permission is not authorized.");
    }
    EXPECT_TRUE(platform->runningDevices().empty()) << "the old preview is stopped first";
    authorized = true;

    AudioCaptureDevice unplugged = microphone("unplugged");
    unplugged.isConnected = false;
    AudioCaptureDevice silentDevice = microphone("no-channels", "", 0);
    AudioCaptureDevice monitorSource = microphone("speakers.monitor");
    monitorSource.isOutputMonitor = true;
    platform->setDevices({microphone("mic"), unplugged, silentDevice, monitorSource}, "mic");
    // An unknown device, one that is not connected and one without channels are refused with the
    // same text.
    for (const char* id : {"nothing", "unplugged", "no-channels"}) {
        try {
            monitor->start(id, "preview_3");
            FAIL() << id;
        } catch (const MicrophonePreviewError& error) {
            EXPECT_STREQ(error.what(), "The selected microphone is unavailable.") << id;
        }
    }
    // A device that is no recording microphone may still be metered.
    EXPECT_NO_THROW(monitor->start("speakers.monitor", "preview_4"));

    // The preview of the monitor source is still running at this point. A failed start does not
    // bring it back, so no device runs afterwards.
    platform->refuse("mic");
    try {
        monitor->start("mic", "preview_5");
        FAIL() << "started on a device that refuses";
    } catch (const MicrophonePreviewError& error) {
        EXPECT_STREQ(error.what(), "Microphone preview could not start.");
    }
    EXPECT_TRUE(platform->runningDevices().empty());

    // The narrower error type is caught first, so a failure that had been wrapped in it cannot
    // pass as the platform's own error in the wider handler below.
    platform->setUnreachable(true);
    try {
        monitor->start("mic", "preview_6");
        FAIL() << "started without a sound server";
    } catch (const MicrophonePreviewError&) {
        FAIL() << "the platform's own error goes through unchanged";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "PulseAudio: the sound server cannot be reached");
    }
    // Gives a late level the chance to arrive before the log is found to hold none.
    settle();
    EXPECT_TRUE(levels().empty());
}

TEST_F(MicrophonePreviewMonitorTest, PublishesTheFirstLevelAtOnceThenAtMostFifteenASecond) {
    monitor->start("mic", "preview_1");
    const auto request = platform->streams().back().request;
    EXPECT_EQ(request.deviceID, std::optional<std::string>("mic"));
    EXPECT_EQ(request.bufferDuration, MicrophonePreviewMonitor::meterBufferDuration);
    // The clock reads 0 at the first buffer: it is published all the same.
    for (int index = 0; index <= 20; ++index)
        deliverAt(static_cast<std::uint64_t>(index) * 10'000'000);
    // A fifteenth of a second is about 66.7 ms and buffers come every 10 ms, so the next level
    // goes out at 70. The one after is due at about 136.7 and goes out at 140; a fourth would need
    // 210, past the last buffer.
    const auto published = levels();
    // Buffers at 0, 10, ... 200 ms: levels at 0, 70, 140 ms.
    ASSERT_EQ(published.size(), 3u);
    EXPECT_DOUBLE_EQ(published[0].level, 0.32) << "-3 dB reads full scale";
    EXPECT_EQ(published[0].previewID, "preview_1");
    double expected = 0;
    // Fifteen buffers, those from 0 to 140 ms, have been smoothed when the third level goes out,
    // which gives about 0.997. Smoothing the published ones alone would give about 0.686.
    for (int index = 0; index <= 14; ++index)
        expected = 0.32 + 0.68 * expected;
    EXPECT_NEAR(published[2].level, expected, 1e-12) << "smoothing runs for every buffer";
}

// A sink that is held up, as the program's writer is by a host that does not read, does not make
// levels pile up behind it: beyond the few already waiting, newer ones are dropped; once the sink
// goes on, those that waited go out and levels flow again.
TEST_F(MicrophonePreviewMonitorTest, LevelsWaitingForAHeldUpSinkStayFew) {
    std::mutex gateMutex;
    std::condition_variable opened;
    bool open = false;
    // Levels are held at the gate and other events pass it. The log's own sink is moved into the
    // wrapper, so what gets through is still recorded and settle() keeps working.
    monitor->setEventSink([&, sink = log.sink()](const MicrophonePreviewEvent& event) {
        if (event.kind == MicrophonePreviewEvent::Kind::level) {
            std::unique_lock lock(gateMutex);
            opened.wait(lock, [&] { return open; });
        }
        sink(event);
    });
    monitor->start("mic", "preview_1");
    // A minute of audio, 900 levels' worth, each buffer metered at its own time.
    for (int index = 0; index < 6'000; ++index) {
        now = static_cast<std::uint64_t>(index) * 10'000'000;
        platform->deliver(bufferAt(-3));
        // Moves no time; it is there so that the buffer is metered before the next turn changes
        // `now`.
        queueClock->advance(0ms);
    }
    {
        // The flag is set under the mutex that the waiting sink holds while it checks it, so the
        // wake-up cannot fall between its check and its sleep.
        const std::lock_guard lock(gateMutex);
        open = true;
    }
    opened.notify_all();
    settle();
    // The level that was already inside the held-up sink is part of this total, since it is logged
    // after the gate opens. The device change from settle() still gets through although levels
    // were dropped.
    EXPECT_EQ(levels().size(), MicrophonePreviewMonitor::maximumWaitingLevels);
    // 100 ms is more than the publish interval, so the rate limit lets this level out and the test
    // sees the waiting room free again.
    deliverAt(now + 100'000'000);
    EXPECT_EQ(levels().size(), MicrophonePreviewMonitor::maximumWaitingLevels + 1);
}

// Together the two checks leave one possible value, 66,666,667 ns: times 15 it is 1,000,000,005,
// while one less gives 999,999,990. An interval rounded down would let a sixteenth level into a
// second.
TEST(MicrophonePreviewThrottle, OneFifteenthOfASecondIsEnoughAndOneNanosecondLessIsNot) {
    EXPECT_LT((MicrophonePreviewMonitor::publishIntervalNanoseconds - 1) * 15, 1'000'000'000u);
    EXPECT_GE(MicrophonePreviewMonitor::publishIntervalNanoseconds * 15, 1'000'000'000u);
}

TEST_F(MicrophonePreviewMonitorTest,
       LevelsBelongOnlyToTheCurrentPreviewAndANewOneStartsFromSilence) {
    monitor->start("mic", "preview_1");
    now = 1'000'000'000;
    // Not settled on purpose: the second start follows while this buffer's level may still be on
    // its way, which is the case under test.
    platform->deliver(bufferAt(-3));
    monitor->start("other", "preview_2");
    // The first preview's level may have gone out before the second start; none goes later.
    const std::size_t atSecondStart = levels().size();
    deliverAt(2'000'000'000);
    deliverAt(3'000'000'000);
    monitor->stopPreview();
    // The fake answers false when no running stream takes the buffer, so stopping has really
    // closed the stream.
    EXPECT_FALSE(platform->deliver(bufferAt(-3)));

    const auto published = levels();
    ASSERT_LE(atSecondStart, 1u);
    // The two buffers lie a second apart, so the rate limit holds back neither and exactly two
    // levels are added.
    ASSERT_EQ(published.size(), atSecondStart + 2);
    for (std::size_t index = atSecondStart; index < published.size(); ++index)
        EXPECT_EQ(published[index].previewID, "preview_2")
            << "a replaced preview's level left the monitor";
    // The second preview begins with a meter at 0. Had it carried on from the first one's 0.32,
    // this level would be 0.5376.
    EXPECT_DOUBLE_EQ(published[atSecondStart].level, 0.32);
}

TEST_F(MicrophonePreviewMonitorTest, DeviceChangesAreReportedUntilShutdownWithOrWithoutPreview) {
    notifications->fire();
    ASSERT_TRUE(log.waitFor(1));
    monitor->start("mic", "preview_1");
    notifications->fire();
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(changes(), 2u);

    // Shutdown gives up the device observation and stops the running stream, so the change fired
    // below finds nobody to tell.
    monitor->shutdown();
    EXPECT_EQ(notifications->count(), 0u);
    EXPECT_TRUE(platform->runningDevices().empty());
    notifications->fire();

    // Shut down, it still meters, but nothing reaches the old sink.
    monitor->start("mic", "preview_2");
    now = 5'000'000'000;
    platform->deliver(bufferAt(-6));
    monitor->stopPreview();
    // The two events are the device changes from before the shutdown; the later change and the new
    // preview's level added nothing.
    EXPECT_EQ(log.events().size(), 2u);
}

TEST_F(MicrophonePreviewMonitorTest, AMicrophoneThatStopsDeliveringReadsZeroWithinHalfASecond) {
    struct Case {
        const char* what;
        std::function<void(MicrophonePreviewMonitorTest&)> microphone;
        bool readsZero;
    };
    // Silence is judged against the sound already handed over, not just the time since the last
    // buffer: a hundred buffers at once cover a second, so a second's wait after them is no
    // silence. A gap of 250 ms is tolerated and one of 500 ms is reported.
    const Case cases[] = {
        {"delivers steadily", [](auto& test) { test.pass(1000ms, true); }, false},
        {"delivers a second of sound at once, then waits a second",
         [](auto& test) {
             for (int buffer = 0; buffer < 100; ++buffer)
                 test.platform->deliver(bufferAt(-3));
             test.pass(1000ms);
         },
         false},
        {"pauses for a quarter of a second",
         [](auto& test) {
             test.pass(200ms, true);
             test.pass(250ms);
         },
         false},
        {"stops for half a second",
         [](auto& test) {
             test.pass(200ms, true);
             test.pass(500ms);
         },
         true},
    };
    int previews = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string previewID = "preview_" + std::to_string(++previews);
        monitor->start("mic", previewID);
        // Gives the new preview a first level straight away, so the list is not empty whatever the
        // case does next.
        deliverAt(now.load());
        c.microphone(*this);
        const std::vector<double> published = levelsOf(previewID);
        ASSERT_FALSE(published.empty());
        // Comparing with exactly 0.0 works because buffers at -3 dB keep the smoothed level above
        // zero. A zero can therefore come from the silence report alone, and it has to appear
        // once.
        EXPECT_EQ(std::count(published.begin(), published.end(), 0.0), c.readsZero ? 1 : 0);
        if (!c.readsZero)
            continue;
        EXPECT_EQ(published.back(), 0.0);
        // Said once, not again and again while nothing comes.
        pass(2000ms);
        EXPECT_EQ(levelsOf(previewID).size(), published.size());
        // Sound again: levels come again at once, smoothed on from where the meter stood.
        deliverAt(now.load());
        ASSERT_EQ(levelsOf(previewID).size(), published.size() + 1);
        // 21 buffers before the pause had brought the meter to about 0.9997. A meter set back to
        // zero by the silence would read 0.32 here.
        EXPECT_GT(levelsOf(previewID).back(), 0.9);
    }
}

TEST_F(MicrophonePreviewMonitorTest, APreviewWhoseStreamTheSystemEndedOpensItsDeviceAgain) {
    struct Case {
        const char* what;
        std::function<void(MicrophonePreviewMonitorTest&)> comesBack;
    };
    const Case cases[] = {
        {"unplugged, and announced when plugged in again",
         [](auto& test) {
             // The list is changed before the notification is fired, because the monitor looks at
             // the devices in answer to it. Here the wanted microphone is gone, so the preview
             // waits and does not move to the other one.
             test.platform->setDevices({microphone("other")}, "other");
             test.settle();
             EXPECT_TRUE(test.platform->runningDevices().empty()) << "opened while it was gone";
             test.platform->setDevices({microphone("mic"), microphone("other")}, "mic");
             // The second change runs behind everything the first one started.
             test.settle();
             test.settle();
         }},
        {"still listed, with no device change at all",
         [](auto& test) { test.pass(MicrophonePreviewMonitor::reopenInterval); }},
    };
    int previews = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string previewID = "preview_" + std::to_string(++previews);
        monitor->start("mic", previewID);
        // Counted before the stream is ended, so that the check for one more shows a single
        // reopening and not two attempts side by side.
        const std::size_t opened = platform->streams().size();
        platform->endStreams("mic");
        c.comesBack(*this);
        EXPECT_EQ(platform->runningDevices(), std::vector<std::string>{"mic"});
        EXPECT_EQ(platform->streams().size(), opened + 1);
        // The same preview goes on with the new stream.
        pass(100ms);
        // A jump of a second puts this buffer well past the rate limit, so its level goes out
        // whatever was published before.
        deliverAt(now.load() + 1'000'000'000);
        ASSERT_FALSE(levelsOf(previewID).empty());
        EXPECT_GT(levelsOf(previewID).back(), 0.0);
    }

    // A stopped preview opens nothing again.
    monitor->start("mic", "preview_stopped");
    monitor->stopPreview();
    // Ending streams after a stop must not start the reopening. Two full intervals are waited out,
    // so a retry that was still planned would show up as another stream.
    const std::size_t opened = platform->streams().size();
    platform->endStreams("mic");
    settle();
    pass(2 * MicrophonePreviewMonitor::reopenInterval);
    EXPECT_EQ(platform->streams().size(), opened);
    EXPECT_TRUE(platform->runningDevices().empty());
}

TEST_F(MicrophonePreviewMonitorTest, SinkThatThrowsDoesNotStopTheNextEvent) {
    std::atomic<int> calls{0};
    monitor->setEventSink([&](const MicrophonePreviewEvent&) {
        ++calls;
        throw std::runtime_error("host gone");
    });
    notifications->fire();
    notifications->fire();
    // The throwing sink has replaced the log's, so settle() would wait in vain and the calls are
    // polled for up to 5 s. A second call proves that the first exception did not end the delivery
    // of events.
    for (int wait = 0; wait < 500 && calls.load() < 2; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls.load(), 2);
}

} // namespace
} // namespace wexi
