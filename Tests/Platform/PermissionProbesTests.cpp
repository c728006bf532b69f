#include "Platform/Pulse/PulseServerProbe.hpp"
#include "Platform/V4L2/VideoDeviceProbe.hpp"
#include "Platform/X11/XDisplayProbe.hpp"
#include "Support/TemporaryFolder.hpp"
#include "Support/TestServers.hpp"
#include "Support/X11TestSupport.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// For answers that must be true: a loaded test machine may be slower than the product's limit,
// which the tests of hung servers cover.
constexpr std::chrono::milliseconds generous = 20s;

// A listening Unix socket. Connections wait in its backlog until someone accepts them; left
// alone it behaves like a hung server.
class ListeningSocket {
public:
    explicit ListeningSocket(fs::path path) : path_(std::move(path)) {
        fs::remove(path_);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.string().copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen on " + path_.string());
    }
    ~ListeningSocket() {
        close(fd_); // the probes still waiting on it see their connection fail and finish
        fs::remove(path_);
    }
    int fd() const { return fd_; }

private:
    fs::path path_;
    int fd_ = -1;
};

// An X server that completes the connection setup and then breaks the connection at the client's
// first request, as a server does that crashes.
class BreakingXServer {
public:
    explicit BreakingXServer(fs::path path)
        : listener_(std::move(path)), server_([this] { serveOnce(); }) {}
    ~BreakingXServer() {
        shutdown(listener_.fd(), SHUT_RDWR);
        server_.join();
    }
    // The client took the setup and went on to its first request.
    bool sawRequest() const { return sawRequest_; }

private:
    void serveOnce() {
        const int client = accept(listener_.fd(), nullptr, nullptr);
        if (client < 0)
            return;
        char request[512];
        if (read(client, request, sizeof request) > 0) {
            const std::vector<std::uint8_t> reply = testing::fakeXSetupReply();
            [[maybe_unused]] const auto sent = write(client, reply.data(), reply.size());
            if (read(client, request, sizeof request) > 0)
                sawRequest_ = true;
        }
        close(client);
    }

    ListeningSocket listener_;
    std::atomic<bool> sawRequest_{false};
    std::thread server_;
};

using testing_support::TemporaryFolder;

TEST(PermissionProbes, XDisplayThatCanBeReadIsAuthorizedAndOthersAreNot) {
    WEXI_REQUIRE_TEST_DISPLAY();
    EXPECT_TRUE(canReadXDisplay({}, generous));
    EXPECT_FALSE(canReadXDisplay(":4711"));
    EXPECT_FALSE(canReadXDisplay("not a display name"));
    // The server answers with an error, which must neither end the process nor count as read.
    EXPECT_FALSE(canReadXDisplayPixel({}, 30'000, 30'000, generous));
    EXPECT_TRUE(canReadXDisplayPixel({}, 1, 1, generous));
}

TEST(PermissionProbes, HungXServerIsGivenUpAfterTheTimeLimit) {
    fs::create_directories("/tmp/.X11-unix");
    const ListeningSocket hungServer("/tmp/.X11-unix/X4712");
    EXPECT_FALSE(canReadXDisplay(":4712", 200ms));
}

// A server that takes the connection and never answers keeps its probe blocked for good; no
// later probe may wait on anything it holds.
TEST(PermissionProbes, AHungXServerHoldsUpNoLaterProbeOfAnotherDisplay) {
    WEXI_REQUIRE_TEST_DISPLAY();
    fs::create_directories("/tmp/.X11-unix");
    const ListeningSocket hungServer("/tmp/.X11-unix/X4715");
    BoundedProbes probes;
    for (int call = 0; call < 3; ++call)
        EXPECT_FALSE(canReadXDisplay(probes, ":4715", 200ms));
    EXPECT_FALSE(canReadXDisplay(":4715", 200ms));
    EXPECT_TRUE(canReadXDisplay(probes, {}, generous));
    EXPECT_TRUE(canReadXDisplay({}, generous));
}

TEST(BoundedProbes, AProbeStillRunningIsWaitedOnAgainAndOtherSubjectsAreAskedAsUsual) {
    BoundedProbes probes;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> hungRuns{0};
    const auto hung = [&hungRuns, released] {
        ++hungRuns;
        released.wait();
        return true;
    };
    for (int call = 0; call < 3; ++call)
        EXPECT_FALSE(probes.answerWithin("hung", 20ms, hung));
    EXPECT_LE(hungRuns.load(), 1);
    EXPECT_TRUE(probes.answerWithin("other", generous, [] { return true; }));
    EXPECT_FALSE(probes.answerWithin("another", generous, [] { return false; }));
    release.set_value();
    // The run under way gives its late answer to whoever waits on it now; once it is over, the
    // next call asks afresh.
    EXPECT_TRUE(probes.answerWithin("hung", generous, hung));
    EXPECT_FALSE(probes.answerWithin("hung", generous, [] { return false; }));
}

TEST(PermissionProbes, XServerThatBreaksTheConnectionIsNotReadableAndTheProcessGoesOn) {
    fs::create_directories("/tmp/.X11-unix");
    const BreakingXServer server("/tmp/.X11-unix/X4714");
    EXPECT_FALSE(canReadXDisplay(":4714"));
    EXPECT_TRUE(server.sawRequest());
}

TEST(PermissionProbes, PulseAudioServerThatAcceptsIsReachableAndOthersAreNot) {
    if (testing_support::testSoundServer().empty())
        GTEST_SKIP() << testing_support::noTestSoundServer;
    EXPECT_TRUE(canConnectToPulseAudio({}, generous));
    EXPECT_FALSE(canConnectToPulseAudio("unix:/nonexistent/wexi/native"));
}

TEST(PermissionProbes, HungPulseAudioServerIsGivenUpAfterTheTimeLimit) {
    const TemporaryFolder folder{"probe"};
    const ListeningSocket hungServer(folder.path() / "native");
    EXPECT_FALSE(canConnectToPulseAudio("unix:" + (folder.path() / "native").string(), 200ms));
}

TEST(PermissionProbes, OnlyVideoCharacterDevicesCount) {
    const TemporaryFolder folder{"probe"};
    EXPECT_FALSE(hasAccessibleVideoDevice(folder.path()));
    EXPECT_FALSE(hasAccessibleVideoDevice(folder.path() / "missing"));

    std::ofstream(folder.path() / "video1") << "not a device";
    fs::create_symlink("/dev/null", folder.path() / "video");
    fs::create_symlink("/dev/null", folder.path() / "videox");
    fs::create_symlink("/dev/null", folder.path() / "video0a");
    fs::create_symlink("/nonexistent", folder.path() / "video2");
    EXPECT_FALSE(hasAccessibleVideoDevice(folder.path()));

    fs::create_symlink("/dev/null", folder.path() / "video10");
    EXPECT_TRUE(hasAccessibleVideoDevice(folder.path()));
}

} // namespace
} // namespace wexi
