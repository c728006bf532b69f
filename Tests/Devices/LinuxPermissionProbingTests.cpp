/*
 * Asks the permission provider, backed by the Linux probing, for its current answers and then
 * requests each permission in turn. The screen must be authorized throughout, so a test display is
 * required before anything else.
 */
#include "RecorderMacCore/Permissions/SystemPermissionProvider.hpp"
#include "Support/TestServers.hpp"
#include "WexiRecorderMac/Devices/LinuxPermissionProbing.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

namespace wexi {
namespace {

TEST(SystemPermissionProvider, OnLinuxReportsWhatCanBeReachedAndNeverNeedsARestart) {
    WEXI_REQUIRE_TEST_DISPLAY();
    // A generous limit: this is about the answers, and a loaded test machine can be slow.
    SystemPermissionProvider provider(
        std::make_shared<LinuxPermissionProbing>(std::chrono::seconds(20)));
    const PermissionSnapshot now = provider.currentPermissions();
    EXPECT_EQ(now.screenRecording, PermissionStatus::authorized);
    // The microphone answer is checked only when the test setup names a sound server.
    if (!testing_support::testSoundServer().empty()) {
        EXPECT_EQ(now.microphone, PermissionStatus::authorized);
    }
    // Whether a camera can be reached depends on the machine, so both answers pass, but any other
    // status fails.
    EXPECT_TRUE(now.camera == PermissionStatus::authorized ||
                now.camera == PermissionStatus::denied);
    for (const PermissionName name :
         {PermissionName::screenRecording, PermissionName::microphone, PermissionName::camera}) {
        const PermissionRequestResult result = provider.request(name);
        EXPECT_FALSE(result.restartRequired);
        EXPECT_EQ(result.permissions.screenRecording, PermissionStatus::authorized);
    }
}

} // namespace
} // namespace wexi
