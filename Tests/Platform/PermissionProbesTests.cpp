#include "Platform/PermissionProbes.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A server socket that takes connections into its backlog and never answers, like a hung server.
class SilentServer {
public:
    explicit SilentServer(fs::path path) : path_(std::move(path)) {
        fs::remove(path_);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path_.string();
        text.copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen on " + text);
    }
    ~SilentServer() {
        close(fd_); // the probes still waiting on it see their connection fail and finish
        fs::remove(path_);
    }

private:
    fs::path path_;
    int fd_ = -1;
};

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "wexi-probe-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TemporaryFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(PermissionProbes, XDisplayThatCanBeReadIsAuthorizedAndOthersAreNot) {
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display (scripts/test starts one)";
    EXPECT_TRUE(canReadXDisplay());
    EXPECT_FALSE(canReadXDisplay(":4711"));
    EXPECT_FALSE(canReadXDisplay("not a display name"));
    // The server answers with an error, which must neither end the process nor count as read.
    EXPECT_FALSE(canReadXDisplayPixel({}, 100'000, 100'000));
    EXPECT_TRUE(canReadXDisplayPixel({}, 1, 1));
}

TEST(PermissionProbes, HungXServerIsGivenUpAfterTheTimeLimit) {
    fs::create_directories("/tmp/.X11-unix");
    const SilentServer server("/tmp/.X11-unix/X4712");
    EXPECT_FALSE(canReadXDisplay(":4712", 200ms));
}

TEST(PermissionProbes, PulseAudioServerThatAcceptsIsReachableAndOthersAreNot) {
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr && std::getenv("PULSE_SERVER") == nullptr)
        GTEST_SKIP() << "no PulseAudio server (scripts/test starts one)";
    EXPECT_TRUE(canConnectToPulseAudio());
    EXPECT_FALSE(canConnectToPulseAudio("unix:/nonexistent/wexi/native"));
}

TEST(PermissionProbes, HungPulseAudioServerIsGivenUpAfterTheTimeLimit) {
    const TemporaryFolder folder;
    const SilentServer server(folder.path() / "native");
    EXPECT_FALSE(canConnectToPulseAudio("unix:" + (folder.path() / "native").string(), 200ms));
}

TEST(PermissionProbes, OnlyVideoCharacterDevicesCount) {
    const TemporaryFolder folder;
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
