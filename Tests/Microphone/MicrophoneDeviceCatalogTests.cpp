/*
 * Checks which of the platform's devices count as microphones and which one is chosen when the
 * wanted one is missing. The catalogue filters the platform's list and settles the default; its
 * snapshot carries both in the form that the selection rule works on. The rule itself is tested on
 * plain lists, without a platform.
 */
#include "MicrophoneFakes.hpp"
#include "RecorderMacCore/Microphone/CaptureDeviceSelection.hpp"
#include "RecorderMacCore/Microphone/MicrophoneDeviceCatalog.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

using microphone_test::FakeAudioPlatform;
using microphone_test::microphone;

// Reduces devices to their ids in list order, so that one comparison checks both the filter and
// the order.
std::vector<std::string> ids(const std::vector<AudioCaptureDevice>& devices) {
    std::vector<std::string> result;
    for (const auto& device : devices)
        result.push_back(device.uniqueID);
    return result;
}

TEST(MicrophoneDeviceCatalog, KeepsConnectedInputsWithChannelsAndNoDefaultAggregatePrefix) {
    auto platform = std::make_shared<FakeAudioPlatform>();
    AudioCaptureDevice monitor = microphone("speakers.monitor");
    monitor.isOutputMonitor = true;
    AudioCaptureDevice unplugged = microphone("headset");
    unplugged.isConnected = false;
    const AudioCaptureDevice noChannels = microphone("empty", "", 0);
    // The prefix counts only at the start of the id and in its exact case:
    // "x-CADefaultDeviceAggregate-1" and the lower-case id stay, while
    // "CADefaultDeviceAggregate-1234" goes. The monitor, the unplugged headset and the input
    // without channels each fail one other condition.
    platform->setDevices({microphone("built-in"), monitor, unplugged, noChannels,
                          microphone("CADefaultDeviceAggregate-1234"),
                          microphone("x-CADefaultDeviceAggregate-1"),
                          microphone("cadefaultdeviceaggregate-2"), microphone("usb")});
    const MicrophoneDeviceCatalog catalog(platform);
    EXPECT_EQ(ids(catalog.captureDevices()),
              (std::vector<std::string>{"built-in", "x-CADefaultDeviceAggregate-1",
                                        "cadefaultdeviceaggregate-2", "usb"}));
}

TEST(MicrophoneDeviceCatalog, DefaultIsThePlatformsDefaultWhenUsableElseTheFirst) {
    const std::vector<AudioCaptureDevice> devices = {microphone("a"), microphone("b")};
    struct Case {
        std::optional<std::string> platformDefault;
        std::string expected;
    };
    // The function gets a list that is already filtered, so a monitor, an aggregate and a vanished
    // device look alike: their ids are not in it, and the first device, "a", is taken.
    const Case cases[] = {
        {"b", "b"},
        {std::nullopt, "a"},
        {"speakers.monitor", "a"},           // a monitor as default is not a microphone
        {"CADefaultDeviceAggregate-9", "a"}, // neither is the system's aggregate device
        {"gone", "a"},
    };
    for (const Case& c : cases) {
        const auto chosen =
            MicrophoneDeviceCatalog::defaultCaptureDevice(devices, c.platformDefault);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->uniqueID, c.expected) << c.platformDefault.value_or("(none)");
    }
    // With no devices there is no answer, even when the platform names a default.
    EXPECT_FALSE(MicrophoneDeviceCatalog::defaultCaptureDevice({}, "a"));
}

TEST(MicrophoneDeviceCatalog, SnapshotListsInOrderWithNamesUnchangedFromOneQuestion) {
    auto platform = std::make_shared<FakeAudioPlatform>();
    AudioCaptureDevice monitor = microphone("speakers.monitor");
    monitor.isOutputMonitor = true;
    // The platform's default is the monitor, which the filter removes, so the snapshot's default
    // must become "z", the first that is left. The doubled and trailing spaces in its name must
    // survive.
    platform->setDevices({microphone("z", "Zed  Mic "), monitor, microphone("a", "")},
                         "speakers.monitor");
    const MicrophoneDeviceCatalog catalog(platform);
    const MicrophoneDeviceSnapshot snapshot = catalog.snapshot();
    // Devices and default come from a single listing; two could disagree if a device came or went
    // between them.
    EXPECT_EQ(platform->listings(), 1);
    ASSERT_EQ(snapshot.available.size(), 2u);
    EXPECT_EQ(snapshot.available[0], (CaptureDeviceDescriptor{"z", "Zed  Mic "}));
    EXPECT_EQ(snapshot.available[1].id, "a");
    EXPECT_EQ(snapshot.defaultID, std::optional<std::string>("z"));

    platform->setDevices({});
    // The first call fetches the provider, the second runs it; no devices gives a snapshot with
    // neither entries nor a default.
    EXPECT_EQ(catalog.snapshotProvider()(), MicrophoneDeviceSnapshot{});
}

TEST(MicrophoneDeviceCatalog, PlatformThatCannotBeAskedFailsTheCall) {
    auto platform = std::make_shared<FakeAudioPlatform>();
    platform->setUnreachable(true);
    const MicrophoneDeviceCatalog catalog(platform);
    // The failure is passed on instead of becoming an empty list, so callers can tell "no
    // microphones" from "no answer".
    EXPECT_THROW(catalog.snapshot(), std::runtime_error);
    EXPECT_THROW(catalog.captureDevices(), std::runtime_error);
}

TEST(CaptureDeviceSelection, PrefersTheListedPreferenceThenTheDefaultThenTheFirst) {
    // Two entries share the id "b", so the cases compare names: only "second" shows that the first
    // match was taken.
    const std::vector<CaptureDeviceDescriptor> available = {
        {"a", "first"}, {"b", "second"}, {"b", "duplicate"}, {"c", "third"}};
    struct Case {
        std::optional<std::string> preferred;
        std::optional<std::string> defaultID;
        std::string expectedName;
    };
    const Case cases[] = {
        {"c", "b", "third"},     // listed preference beats the default
        {"gone", "b", "second"}, // unlisted preference: the default, first of its id
        {std::nullopt, "b", "second"},
        {"gone", "also gone", "first"}, // neither listed: the first
        {std::nullopt, std::nullopt, "first"},
        {"B", std::nullopt, "first"}, // exact comparison
    };
    for (const Case& c : cases) {
        const auto chosen = CaptureDeviceSelection::resolve(c.preferred, c.defaultID, available);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->name, c.expectedName);
    }
    // A preference and a default cannot make up for an empty list.
    EXPECT_FALSE(CaptureDeviceSelection::resolve("a", "a", {}));
}

} // namespace
} // namespace wexi
