/*
 * Checks how SystemPermissionProvider turns raw system answers into snapshots and request results,
 * with scripted answers standing in for the system. Each case builds its own Fixture, sets the
 * answers, calls the provider, then compares the result and, for requests, the counters of what
 * was asked. The test and the provider share one probing object, so answers can still be set after
 * the provider exists. preflightAnswers starts empty and needs at least one entry before the
 * screen state is read.
 */
#include "RecorderMacCore/Permissions/SystemPermissionProvider.hpp"

#include <deque>
#include <memory>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using MediaType = PermissionProbing::MediaType;

// Scripted system answers; records which questions were asked.
class FakeProbing : public PermissionProbing {
public:
    // With {false, true} the first call answers false and each later one true.
    std::deque<bool> preflightAnswers; // the last answer repeats
    bool requestAnswer = false;
    std::int64_t audioStatus = authorized;
    std::int64_t videoStatus = authorized;
    // Becomes audioStatus when audio access is requested, so a status read before the request can
    // differ from one read after it.
    std::int64_t audioStatusAfterRequest = authorized;
    int screenRequests = 0;
    int audioRequests = 0;
    int videoRequests = 0;

    bool preflightScreenCaptureAccess() override {
        const bool answer = preflightAnswers.front();
        // Popping stops at one entry, which keeps front() valid however often the provider asks.
        if (preflightAnswers.size() > 1)
            preflightAnswers.pop_front();
        return answer;
    }
    bool requestScreenCaptureAccess() override {
        ++screenRequests;
        return requestAnswer;
    }
    std::int64_t authorizationStatus(MediaType mediaType) override {
        return mediaType == MediaType::audio ? audioStatus : videoStatus;
    }
    void requestAccess(MediaType mediaType) override {
        if (mediaType == MediaType::audio) {
            ++audioRequests;
            audioStatus = audioStatusAfterRequest;
        } else {
            // Unlike the audio branch, this leaves the status alone; the camera test only needs
            // the count, which must stay zero.
            ++videoRequests;
        }
    }
};

struct Fixture {
    // Must stay above provider: members are initialised in declaration order, and provider's
    // initialiser reads this pointer.
    std::shared_ptr<FakeProbing> probing = std::make_shared<FakeProbing>();
    SystemPermissionProvider provider{probing};
};

TEST(SystemPermissionProvider, MapsTheSystemStatuses) {
    // The values 4 and -1 lie outside the known statuses and must come out as restricted, never as
    // authorized.
    const struct {
        std::int64_t system;
        PermissionStatus status;
    } cases[] = {
        {0, PermissionStatus::notDetermined}, {1, PermissionStatus::restricted},
        {2, PermissionStatus::denied},        {3, PermissionStatus::authorized},
        {4, PermissionStatus::restricted},    {-1, PermissionStatus::restricted},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.probing->preflightAnswers = {true};
        f.probing->audioStatus = c.system;
        f.probing->videoStatus = c.system;
        EXPECT_EQ(f.provider.currentPermissions(),
                  (PermissionSnapshot{PermissionStatus::authorized, c.status, c.status}))
            << c.system;
    }
    Fixture f;
    // The screen answer is a bool, so it yields just two statuses: true gave authorized above,
    // false gives denied here.
    f.probing->preflightAnswers = {false};
    EXPECT_EQ(f.provider.currentPermissions().screenRecording, PermissionStatus::denied);
}

TEST(SystemPermissionProvider, ScreenRecordingRequestAndRestartRule) {
    const struct {
        const char* name;
        std::deque<bool> preflights; // before the request, after it, then for the snapshot
        // What the system's request call returns. It does not settle the reported status: the last
        // row has true here and still reports denied.
        bool granted;
        int expectedRequests;
        // True only when the request was granted but the preflight after it still says no, as in
        // the last row: false, granted, false.
        bool restartRequired;
        PermissionStatus reported;
    } cases[] = {
        {"already allowed", {true}, true, 0, false, PermissionStatus::authorized},
        {"refused", {false}, false, 1, false, PermissionStatus::denied},
        {"granted, usable at once", {false, true}, true, 1, false, PermissionStatus::authorized},
        {"granted, needs a restart", {false, false}, true, 1, true, PermissionStatus::denied},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.probing->preflightAnswers = c.preflights;
        f.probing->requestAnswer = c.granted;
        const PermissionRequestResult result = f.provider.request(PermissionName::screenRecording);
        // The first row expects 0 requests, because a true first preflight makes asking needless.
        EXPECT_EQ(f.probing->screenRequests, c.expectedRequests) << c.name;
        EXPECT_EQ(result.restartRequired, c.restartRequired) << c.name;
        EXPECT_EQ(result.permissions.screenRecording, c.reported) << c.name;
    }
}

TEST(SystemPermissionProvider, MicrophoneIsAskedOnlyWhileUndeterminedAndCameraNever) {
    for (const std::int64_t status : {PermissionProbing::denied, PermissionProbing::authorized,
                                      PermissionProbing::restricted}) {
        Fixture f;
        f.probing->preflightAnswers = {false};
        f.probing->audioStatus = status;
        const auto result = f.provider.request(PermissionName::microphone);
        EXPECT_EQ(f.probing->audioRequests, 0);
        EXPECT_FALSE(result.restartRequired);
        // Comparable after the fact because nothing was requested: the audio status is unchanged
        // and the single preflight answer repeats.
        EXPECT_EQ(result.permissions, f.provider.currentPermissions());
    }

    Fixture asked;
    asked.probing->preflightAnswers = {false};
    asked.probing->audioStatus = PermissionProbing::notDetermined;
    asked.probing->audioStatusAfterRequest = PermissionProbing::authorized;
    const auto granted = asked.provider.request(PermissionName::microphone);
    EXPECT_EQ(asked.probing->audioRequests, 1);
    EXPECT_EQ(granted.permissions.microphone, PermissionStatus::authorized); // fresh snapshot
    // The camera reads authorized because videoStatus was left at its default, and screenRecording
    // reads denied from the false preflight.
    EXPECT_EQ(granted.jsonValue(), JSONValue(JSONValue::Object{{"screenRecording", "denied"},
                                                               {"microphone", "authorized"},
                                                               {"camera", "authorized"},
                                                               {"restartRequired", false}}));

    Fixture camera;
    camera.probing->preflightAnswers = {false};
    // The same status that makes the provider ask for the microphone must not make it ask for the
    // camera.
    camera.probing->videoStatus = PermissionProbing::notDetermined;
    const auto unchanged = camera.provider.request(PermissionName::camera);
    EXPECT_EQ(camera.probing->videoRequests + camera.probing->audioRequests +
                  camera.probing->screenRequests,
              0);
    EXPECT_EQ(unchanged, (PermissionRequestResult{camera.provider.currentPermissions(), false}));
}

} // namespace
} // namespace wexi
