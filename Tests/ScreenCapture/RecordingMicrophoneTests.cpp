// The microphone piece both recorders own, on its own: what neither recorder's tests can bring
// about by their commands alone.

#include "RecorderMacCore/Capture/Contract/RecordingMicrophone.hpp"
#include "ScreenCapture/ScreenCaptureFakes.hpp"

#include <thread>

namespace wexi::screen_capture_testing {
namespace {

class RecordingMicrophoneTest : public ::testing::Test, protected FakeMicrophoneFactory {
protected:
    std::shared_ptr<RecordingMicrophone> make(MicrophoneCaptureFactory factory) {
        return RecordingMicrophone::create(queue, std::move(factory), devices,
                                           "com.wexi.test.microphone.devices");
    }

    void installRecording(RecordingMicrophone& microphone,
                          std::shared_ptr<MicrophoneCapturing> capture = nullptr) {
        queue->sync([&] {
            microphone.install(RecordingMicrophone::Installation{.capture = std::move(capture),
                                                                 .sideFile = nullptr,
                                                                 .sessionDirectory = root.path(),
                                                                 .deviceId = std::nullopt,
                                                                 .manifestUpdater = nullptr});
        });
    }

    static RecordingMicrophone::Recording recording() { return {}; }

    std::size_t created() {
        std::lock_guard lock(microphonesMutex);
        return microphones.size();
    }
    FakeMicrophone& createdAt(std::size_t index) {
        std::lock_guard lock(microphonesMutex);
        return *microphones.at(index);
    }

    testing_support::TemporaryFolder root{"recording-microphone"};
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("com.wexi.test.microphone");
    std::shared_ptr<FakeDeviceObserver> devices = std::make_shared<FakeDeviceObserver>();
};

// Two switch-ons that overlap: the capture installed first stays the recording's, and the other
// is released unstarted, so that no capture runs on unseen by finish and abort.
TEST_F(RecordingMicrophoneTest, ASwitchOnThatLosesTheRaceLeavesTheInstalledCaptureRunning) {
    std::shared_ptr<RecordingMicrophone> microphone;
    bool reentered = false;
    microphone =
        make([&, factory = microphoneFactory()](auto sink, auto deliveryQueue, auto deviceId) {
            auto capture = factory(std::move(sink), std::move(deliveryQueue), std::move(deviceId));
            if (!std::exchange(reentered, true)) {
                // Another command switches the microphone on while this capture is prepared.
                EXPECT_TRUE(microphone->setEnabled(true, recording));
            }
            return capture;
        });
    installRecording(*microphone);

    EXPECT_TRUE(microphone->setEnabled(true, recording));

    ASSERT_EQ(created(), 2u);
    FakeMicrophone& prepared = createdAt(0);
    FakeMicrophone& installed = createdAt(1);
    EXPECT_FALSE(prepared.started);
    EXPECT_TRUE(installed.started);
    const auto taken = queue->sync([&] { return microphone->takeRecording(); });
    EXPECT_EQ(taken.capture.get(), &installed);
    ASSERT_TRUE(taken.sideFile);
    EXPECT_EQ(taken.sideFile.get(), installed.sink.get());
}

// Once the recording has ended nothing can switch a microphone on in its folder again.
TEST_F(RecordingMicrophoneTest, AnEndedRecordingTakesNoMicrophone) {
    const auto microphone = make(microphoneFactory());
    installRecording(*microphone);
    queue->sync([&] { microphone->takeRecording(); });

    EXPECT_FALSE(microphone->setEnabled(true, recording));
    EXPECT_TRUE(microphone->setEnabled(false, recording));
    EXPECT_FALSE(microphone->selectDevice("usb-microphone"));
    EXPECT_EQ(created(), 0u);
    EXPECT_EQ(devices->count(), 0u);
}

// A change queued while the watch was on but handled after it stopped belongs to a recording that
// has ended: no fallback and no report for it.
TEST_F(RecordingMicrophoneTest, AChangeHandledAfterTheWatchStoppedIsDropped) {
    const auto microphone = make(microphoneFactory());
    installRecording(*microphone, microphoneFactory()(nullptr, queue, "usb-microphone"));
    FakeMicrophone& capture = createdAt(0);
    std::atomic<int> staleReports{0};
    std::atomic<int> reports{0};
    microphone->startMonitoringDevices([&] { ++staleReports; });
    queue->sync([&] {
        devices->fire(); // handled only after this block
        microphone->stopMonitoringDevices();
    });

    microphone->startMonitoringDevices([&] { ++reports; });
    devices->fire();
    // Everything the dropped change could have started runs before this report on both queues.
    for (int attempt = 0; attempt < 5'000 && reports == 0; ++attempt) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(reports, 1);
    EXPECT_EQ(capture.fallbacks, 1);
    EXPECT_EQ(staleReports, 0);
    queue->sync([&] { microphone->stopMonitoringDevices(); });
}

} // namespace
} // namespace wexi::screen_capture_testing
