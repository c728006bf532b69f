// The one writer of standard output: whole lines, never interleaved, nothing written for a
// message that cannot be encoded, and a clear failure when the reader has gone.

#include "WexiRecorderMac/EventWriter.hpp"

#include <algorithm>
#include <csignal>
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
        ::close(write_);
    }
    int readEnd() const { return read_; }
    int writeEnd() const { return write_; }
    void closeRead() {
        if (read_ >= 0) {
            ::close(read_);
            read_ = -1;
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

TEST(EventWriter, AGoneReaderIsAnErrorNotASignal) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.closeRead();
    EventWriter writer(pipe.writeEnd());
    EXPECT_THROW(writer.write(Json{{"kind", "event"}}), std::system_error);
}

} // namespace
} // namespace wexi
