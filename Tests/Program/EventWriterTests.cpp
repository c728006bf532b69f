// The one writer of standard output: whole lines, never interleaved, nothing written for a
// message that cannot be encoded; an output given up, and said so once, when the host closed it,
// or when it stops draining while the session ends, and never before.

#include "WexiRecorderMac/EventWriter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace wexi {
namespace {

class Pipe {
public:
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_ = ends[0];
        write_ = ends[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    int readEnd() const { return read_; }
    int writeEnd() const { return write_; }
    void closeRead() {
        if (read_ >= 0) {
            ::close(read_);
            read_ = -1;
        }
    }
    void closeWrite() {
        if (write_ >= 0) {
            ::close(write_);
            write_ = -1;
        }
    }

private:
    int read_ = -1;
    int write_ = -1;
};

// Many threads write long lines at once into a pipe far smaller than all of them, so every
// write is split by the kernel; each line must still arrive whole.
TEST(EventWriter, ConcurrentLinesNeverInterleave) {
    Pipe pipe;
    EventWriter writer(pipe.writeEnd());
    constexpr int threads = 8;
    constexpr int linesPerThread = 50;
    std::string received;
    std::thread reader([&] {
        std::vector<char> chunk(1 << 16);
        long lines = 0;
        while (lines < threads * linesPerThread) {
            const ssize_t count = ::read(pipe.readEnd(), chunk.data(), chunk.size());
            if (count <= 0) {
                break;
            }
            lines += std::count(chunk.begin(), chunk.begin() + count, '\n');
            received.append(chunk.data(), static_cast<std::size_t>(count));
        }
    });
    std::vector<std::thread> writers;
    for (int thread = 0; thread < threads; ++thread) {
        writers.emplace_back([&, thread] {
            for (int line = 0; line < linesPerThread; ++line) {
                Json message = {{"writer", thread},
                                {"line", line},
                                {"padding", std::string(20'000, static_cast<char>('a' + thread))}};
                writer.write(message);
            }
        });
    }
    for (auto& thread : writers) {
        thread.join();
    }
    reader.join();

    std::set<std::pair<int, int>> seen;
    std::size_t start = 0;
    for (std::size_t feed = received.find('\n'); feed != std::string::npos;
         start = feed + 1, feed = received.find('\n', start)) {
        const Json line = Json::parse(received.substr(start, feed - start));
        const int thread = line.at("writer").get<int>();
        EXPECT_EQ(line.at("padding").get<std::string>(),
                  std::string(20'000, static_cast<char>('a' + thread)));
        seen.emplace(thread, line.at("line").get<int>());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * linesPerThread));
}

TEST(EventWriter, BytesThatAreNotUTF8GoOutAsReplacementCharactersInOneLine) {
    Pipe pipe;
    EventWriter writer(pipe.writeEnd());
    writer.write(Json{{"text", std::string("a\xff\xfe")}});
    writer.write(Json{{"ok", true}});
    char buffer[64] = {};
    const ssize_t count = ::read(pipe.readEnd(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(count)),
              "{\"text\":\"a\xef\xbf\xbd\xef\xbf\xbd\"}\n{\"ok\":true}\n");
}

// What the writer reported, in order.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> lines;

    EventWriter::Options options(std::chrono::milliseconds stallBound = std::chrono::seconds(60)) {
        EventWriter::Options options;
        options.stallBound = stallBound;
        options.report = [this](std::string_view why) {
            const std::lock_guard lock(mutex);
            lines.emplace_back(why);
        };
        return options;
    }
    std::vector<std::string> taken() {
        const std::lock_guard lock(mutex);
        return lines;
    }
};

// Fills the pipe until it takes no more, as a host that stopped reading leaves it.
void fill(const Pipe& pipe) {
    const int flags = ::fcntl(pipe.writeEnd(), F_GETFL);
    ::fcntl(pipe.writeEnd(), F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(pipe.writeEnd(), block.data(), block.size()) > 0) {
    }
    while (::write(pipe.writeEnd(), block.data(), 1) > 0) {
    }
    ::fcntl(pipe.writeEnd(), F_SETFL, flags);
}

// Everything the pipe holds now.
std::string drain(const Pipe& pipe) {
    const int flags = ::fcntl(pipe.readEnd(), F_GETFL);
    ::fcntl(pipe.readEnd(), F_SETFL, flags | O_NONBLOCK);
    std::string all;
    char chunk[65536];
    for (ssize_t count; (count = ::read(pipe.readEnd(), chunk, sizeof chunk)) > 0;) {
        all.append(chunk, static_cast<std::size_t>(count));
    }
    ::fcntl(pipe.readEnd(), F_SETFL, flags);
    return all;
}

// Once the output is given up, every line is dropped at once, and the writer has said why once.
void expectGivenUpAndToldOnce(EventWriter& writer, Reports& reports, std::string_view why) {
    EXPECT_FALSE(writer.write(Json{{"kind", "result"}}));
    const std::vector<std::string> told = reports.taken();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(why)) << told[0];
}

TEST(EventWriter, AClosedOutputIsGivenUpAndToldOnceNotASignal) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.closeRead();
    Reports reports;
    EventWriter writer(pipe.writeEnd(), reports.options());
    EXPECT_FALSE(writer.write(Json{{"kind", "event"}}));
    expectGivenUpAndToldOnce(writer, reports, "standard output closed: ");
}

// While the session goes on, a host that stops reading holds the writer up, as long as it takes:
// it may read again, and then the line arrives whole.
TEST(EventWriter, AFullOutputHoldsTheLineUntilTheHostReadsAgain) {
    Pipe pipe;
    Reports reports;
    EventWriter writer(pipe.writeEnd(), reports.options(std::chrono::milliseconds(50)));
    fill(pipe);
    std::atomic<bool> written{false};
    std::thread host([&] { written = writer.write(Json{{"padding", std::string(10'000, 'a')}}); });
    // Many times the stall bound: no shutdown was asked, so nothing is given up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(written);
    std::string received = drain(pipe);
    while (received.find('\n', received.find('{')) == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        received += drain(pipe);
    }
    host.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(received.substr(received.find('{')),
              "{\"padding\":\"" + std::string(10'000, 'a') + "\"}\n");
    EXPECT_TRUE(reports.taken().empty());
}

// Whatever ends the session (the host's shutdown, an ending signal, the input's hang-up), a
// write that waits on a full output gives it up once the output has not drained for the bound:
// it returns, later lines are dropped at once, and the host that never reads is told once.
TEST(EventWriter, OnceTheSessionEndsAnOutputThatDoesNotDrainIsGivenUp) {
    enum class End { shutdownAsked, endingSignal, inputHungUp };
    for (const End end : {End::shutdownAsked, End::endingSignal, End::inputHungUp}) {
        SCOPED_TRACE(static_cast<int>(end));
        Pipe output, endRequest, input;
        Reports reports;
        EventWriter::Options options = reports.options(std::chrono::milliseconds(200));
        options.endRequest = endRequest.readEnd();
        options.input = input.readEnd();
        EventWriter writer(output.writeEnd(), std::move(options));
        fill(output);
        bool written = true;
        std::thread session([&] { written = writer.write(Json{{"kind", "event"}}); });
        switch (end) {
        case End::shutdownAsked:
            writer.beginShutdown();
            break;
        case End::endingSignal:
            EXPECT_EQ(::write(endRequest.writeEnd(), "!", 1), 1);
            break;
        case End::inputHungUp:
            input.closeWrite();
            break;
        }
        session.join();
        EXPECT_FALSE(written);
        expectGivenUpAndToldOnce(writer, reports, "standard output has not drained");
    }
}

// A host that reads while the session ends is not given up, however long the output takes, as
// long as it drains within the bound each time.
TEST(EventWriter, AnOutputThatKeepsDrainingIsNotGivenUpWhileTheSessionEnds) {
    Pipe pipe;
    Reports reports;
    EventWriter writer(pipe.writeEnd(), reports.options(std::chrono::seconds(10)));
    writer.beginShutdown();
    std::atomic<bool> done{false};
    std::string received;
    std::thread host([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            received += drain(pipe);
        }
        received += drain(pipe);
    });
    int written = 0;
    for (int line = 0; line < 20; ++line) {
        written += writer.write(Json{{"padding", std::string(20'000, 'b')}}) ? 1 : 0;
    }
    done = true;
    host.join();
    EXPECT_EQ(written, 20);
    EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 20);
    EXPECT_TRUE(reports.taken().empty());
}

} // namespace
} // namespace wexi
