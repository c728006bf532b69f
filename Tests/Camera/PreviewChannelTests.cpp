// The preview message header and the channel that writes preview messages to the host's socket.

#include "RecorderMacCore/Camera/CameraHubError.hpp"
#include "RecorderMacCore/Camera/PreviewChannel.hpp"
#include "RecorderMacCore/Camera/PreviewFrameHeader.hpp"
#include "Support/TemporaryFolder.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wexi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(PreviewFrameHeader, EncodesEveryFieldLittleEndian) {
    // The payload length is not passed in: encode works it out from the height and the two
    // strides, here 777,600. Comparing the whole header also fixes the position of each field.
    const auto header = PreviewFrameHeader::encode(960, 540, 960, 960, 1'500'000, 1);
    const Bytes expected = {0x46, 0x50, 0x43, 0x57, 0x01, 0x00, 0x28, 0x00, 0xC0, 0x03,
                            0x00, 0x00, 0x1C, 0x02, 0x00, 0x00, 0xC0, 0x03, 0x00, 0x00,
                            0xC0, 0x03, 0x00, 0x00, 0x60, 0xE3, 0x16, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80, 0xDD, 0x0B, 0x00};
    EXPECT_EQ(Bytes(header.begin(), header.end()), expected);
}

// The chroma part is the stride times the height, halved after multiplying: height 3 and stride 4
// give 12 / 2 = 6.
TEST(PreviewFrameHeader, PayloadLengthUsesTheStridesAndHalvesTheChromaRows) {
    EXPECT_EQ(PreviewFrameHeader::payloadLength(540, 960, 960), 777'600);
    EXPECT_EQ(PreviewFrameHeader::payloadLength(540, 1024, 1024), 1024 * 540 + 1024 * 270);
    // An odd height rounds the chroma part down.
    EXPECT_EQ(PreviewFrameHeader::payloadLength(3, 4, 4), 12 + 6);
    // The largest 32-bit sequence number fills its four bytes and does not spill into the
    // neighbouring fields.
    const auto wrapped = PreviewFrameHeader::encode(2, 2, 2, 2, 0, 4'294'967'295u);
    EXPECT_EQ(Bytes(wrapped.begin() + 32, wrapped.begin() + 36), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(PreviewFrameHeader, TimestampsAreWholeMicrosecondsAndNeverNegative) {
    struct Case {
        MediaTime time;
        std::uint64_t micros;
    };
    // 3/2 of a second is 1,500,000 microseconds, and 1,999 nanoseconds are cut to 1, not rounded
    // to 2. Times that have no usable value become 0, since the field is unsigned.
    const Case cases[] = {
        {MediaTime::make(3, 2), 1'500'000},
        {MediaTime::nanoseconds(1'999), 1},
        {MediaTime::nanoseconds(-5'000'000), 0},
        {MediaTime::invalid(), 0},
        {MediaTime::infinity(), 0},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(PreviewFrameHeader::timestampMicros(entry.time), entry.micros)
            << entry.time.value << "/" << entry.time.timescale;
    }
}

// A listening socket whose connections the test takes and reads by hand.
class Listener {
public:
    explicit Listener(const fs::path& path, int backlog = 4) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path.string();
        // No terminator is copied. The address was zeroed, so a zero follows the path as long as
        // the path is shorter than sun_path.
        std::memcpy(address.sun_path, text.data(), text.size());
        // A constructor cannot use the ASSERT macros, because they return a value-less result from
        // the function.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << text;
        EXPECT_EQ(::listen(fd_, backlog), 0);
    }
    ~Listener() {
        if (peer_ >= 0) {
            ::close(peer_);
        }
        ::close(fd_);
    }

    // The next connection, or -1 when none is waiting.
    int accept() {
        // A timeout of zero is enough: a connect to a Unix socket that has succeeded is already in
        // the listener's queue.
        pollfd descriptor{fd_, POLLIN, 0};
        if (::poll(&descriptor, 1, 0) <= 0) {
            return -1;
        }
        peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return peer_;
    }
    void closePeer() {
        ::close(peer_);
        // Marks the descriptor as gone, so that the destructor does not close that number a second
        // time.
        peer_ = -1;
    }

    // Reads exactly `size` bytes, or what came before the end.
    Bytes read(std::size_t size) const {
        Bytes bytes(size);
        std::size_t got = 0;
        // A stream socket may return fewer bytes than asked for, so the pieces are gathered until
        // the size is reached. The call blocks while the writer is open and silent.
        while (got < size) {
            const ssize_t count = ::read(peer_, bytes.data() + got, size - got);
            if (count <= 0) {
                break;
            }
            got += static_cast<std::size_t>(count);
        }
        bytes.resize(got);
        return bytes;
    }
    // Everything up to the end of the stream.
    Bytes readToEnd() const {
        // Returns once the other side has ended the stream, so the tests call it after the channel
        // has been closed or dropped.
        Bytes all;
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t count = ::read(peer_, chunk, sizeof chunk);
            if (count <= 0) {
                return all;
            }
            all.insert(all.end(), chunk, chunk + count);
        }
    }

private:
    fs::path path_;
    int fd_ = -1;
    int peer_ = -1;
};

// The count includes the descriptor that lists the directory. It is there in each count, so
// comparing two counts cancels it out.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

Bytes filled(std::size_t size, std::uint8_t value) {
    return Bytes(size, value);
}

// Bigger than any socket buffer, so a reader that does not read holds the write.
constexpr std::size_t blockingSize = 8 << 20;

class PreviewChannelTest : public ::testing::Test {
protected:
    testing_support::TemporaryFolder folder{"channel"};
    fs::path socketPath = folder / "preview.sock";
};

TEST_F(PreviewChannelTest, PathsAreTakenUpToTheAddressLimitAndRefusedBeyondIt) {
    // A folder name that brings the socket path to exactly 103 bytes, and one to 104.
    const auto pathOfLength = [&](std::size_t length) {
        // The folder's path with its slash must be shorter than the wanted length, or the unsigned
        // subtraction below would wrap.
        const std::string base = (folder / "").string();
        return fs::path(base + std::string(length - base.size(), 'p'));
    };
    {
        const fs::path path = pathOfLength(103);
        Listener listener(path);
        const auto channel = PreviewChannel::connect(path.string());
        EXPECT_GE(listener.accept(), 0);
        channel->close();
    }
    {
        // Linux takes a 104-byte path, so a listener is there: it must see no connection.
        const fs::path path = pathOfLength(104);
        Listener listener(path);
        EXPECT_THROW(PreviewChannel::connect(path.string()), CameraHubError);
        EXPECT_LT(listener.accept(), 0);
    }
}

TEST_F(PreviewChannelTest, PathsThatNameNoFileAreRefusedWithoutLeavingADescriptor) {
    Listener listener(socketPath);
    // Taken after the listener has opened its socket, so that a difference can come from the
    // attempts alone.
    const std::size_t before = openDescriptors();
    // The explicit length 9 keeps the leading zero byte, which on Linux would mean an abstract
    // address without a file. The third path is the listener's own with a zero byte appended.
    for (const std::string& path :
         {std::string(), std::string("\0abstract", 9), socketPath.string() + std::string(1, '\0'),
          (folder / "nobody-listens.sock").string()}) {
        try {
            PreviewChannel::connect(path);
            ADD_FAILURE() << "connected to " << path;
        } catch (const CameraHubError& error) {
            EXPECT_EQ(error.kind(), CameraHubError::Kind::streamFailed);
        }
    }
    EXPECT_EQ(openDescriptors(), before);
    // The zero byte did not cut the path down to the listener's.
    EXPECT_LT(listener.accept(), 0);
}

TEST_F(PreviewChannelTest, AHostThatNeverAcceptsCannotHoldTheCaller) {
    Listener listener(socketPath, 0);
    // Fill the listener's queue of connections with clients it never takes.
    std::vector<int> waiting;
    for (int attempt = 0; attempt < 64; ++attempt) {
        // A non-blocking client fails at once when the queue is full, which ends the loop; a
        // blocking one would hang the test here.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    // With the queue full the connection cannot complete, so the 200 milliseconds have to run out
    // and end the attempt.
    EXPECT_THROW(PreviewChannel::connect(socketPath.string(), 200ms), CameraHubError);
    for (const int fd : waiting) {
        ::close(fd);
    }
}

TEST_F(PreviewChannelTest, WritesWholeMessagesInOrder) {
    Listener listener(socketPath);
    const auto channel = PreviewChannel::connect(socketPath.string());
    ASSERT_GE(listener.accept(), 0);
    channel->offer(filled(1000, 1));
    // Read before the next offer, because a message that is still waiting would be replaced by a
    // newer one.
    EXPECT_EQ(listener.read(1000), filled(1000, 1));
    channel->offer(filled(3000, 2));
    EXPECT_EQ(listener.read(3000), filled(3000, 2));
    channel->close();
    EXPECT_TRUE(listener.readToEnd().empty());
}

TEST_F(PreviewChannelTest, OnlyTheNewestOfTheMessagesOfferedDuringABlockedWriteFollowsIt) {
    Listener listener(socketPath);
    const auto channel = PreviewChannel::connect(socketPath.string());
    ASSERT_GE(listener.accept(), 0);
    channel->offer(filled(blockingSize, 1));
    // Once bytes arrive the first message is out of the waiting place and its write blocks.
    EXPECT_EQ(listener.read(16), filled(16, 1));
    // These offers return although the write is blocked. Each one takes the waiting place from the
    // one before, so 2 and 3 are lost and 4 remains.
    channel->offer(filled(100, 2));
    channel->offer(filled(100, 3));
    channel->offer(filled(100, 4));
    // The first 16 bytes have already been read. The started message must still arrive whole
    // before the newest one follows.
    Bytes expected = filled(blockingSize - 16, 1);
    const Bytes last = filled(100, 4);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(listener.read(expected.size()), expected);
    channel->close();
    EXPECT_TRUE(listener.readToEnd().empty());
}

TEST_F(PreviewChannelTest, AReaderThatGoesAwayClosesTheChannelQuietly) {
    // Without MSG_NOSIGNAL the broken pipe would end this test process.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    Listener listener(socketPath);
    const auto channel = PreviewChannel::connect(socketPath.string());
    ASSERT_GE(listener.accept(), 0);
    listener.closePeer();
    // The offer returns before its write has failed, so the closing shows up a little later. The
    // loop allows about 2.5 seconds for it.
    for (int attempt = 0; attempt < 500 && !channel->isClosed(); ++attempt) {
        channel->offer(filled(4096, 7));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(channel->isClosed());
    // Offering to a closed channel and closing it again must have no effect.
    channel->offer(filled(10, 8));
    channel->close();
    channel->close();
    std::signal(SIGPIPE, previous);
}

TEST_F(PreviewChannelTest, CloseEndsAWriteBlockedOnAReaderThatDoesNotRead) {
    Listener listener(socketPath);
    const auto channel = PreviewChannel::connect(socketPath.string());
    ASSERT_GE(listener.accept(), 0);
    channel->offer(filled(blockingSize, 1));
    // Bytes have arrived, so the write is under way when the channel is closed.
    EXPECT_EQ(listener.read(16), filled(16, 1));
    channel->offer(filled(100, 2));
    channel->close();
    EXPECT_TRUE(channel->isClosed());
    channel->offer(filled(100, 3));
    // Part of the first message, then the end: nothing after the close.
    const Bytes rest = listener.readToEnd();
    // Had the close waited for the write to finish, all of the remaining 8,388,592 bytes would be
    // here.
    EXPECT_LT(rest.size(), blockingSize - 16);
    for (const std::uint8_t byte : rest) {
        // A 2 would come from the message that was waiting at the close, a 3 from the one offered
        // after it.
        ASSERT_EQ(byte, 1);
    }
}

TEST_F(PreviewChannelTest, AChannelDroppedWithoutCloseEndsTheStream) {
    Listener listener(socketPath);
    auto channel = PreviewChannel::connect(socketPath.string());
    ASSERT_GE(listener.accept(), 0);
    channel->offer(filled(500, 5));
    // Read before the channel is dropped, so the test does not depend on what happens to a message
    // that is still unwritten.
    EXPECT_EQ(listener.read(500), filled(500, 5));
    channel.reset();
    EXPECT_TRUE(listener.readToEnd().empty());
}

} // namespace
} // namespace wexi
