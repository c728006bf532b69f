/*
 * Checks how a metrics snapshot becomes one line of JSON in an NDJSON file, from the choice of
 * folder to the bytes on disk. Tests of the path and the text replace the writer with one that
 * records its arguments, while tests of files use the real one in a temporary folder made for each
 * test. Those on concurrent and interrupted writes fork child processes, which report back only by
 * exit status.
 */
#include "RecorderMacCore/Markup/MarkupRuntimeMetricsExporter.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wexi {
namespace {

namespace fs = std::filesystem;

struct WrittenLine {
    fs::path file;
    // A copy, since the string_view handed to the writer need not stay valid after the call.
    std::string data;
};

class ExporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in this string in place, so the folder's real name can be read
        // only after the call.
        std::string pattern = (fs::temp_directory_path() / "wexi-metrics-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        // Taking an error code keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // An exporter whose writes are recorded instead of made.
    MarkupRuntimeMetricsExporter recordingExporter(std::optional<std::string> directory) {
        // The writer captures the fixture, so the exporter must not outlive the test that asked
        // for it.
        return MarkupRuntimeMetricsExporter(std::move(directory),
                                            [this](const fs::path& file, std::string_view data) {
                                                written.push_back({file, std::string(data)});
                                            });
    }

    // getline drops the line feed and also returns a last line that has none, so tests that care
    // about the ending use contentsOf.
    static std::vector<std::string> linesOf(const fs::path& file) {
        std::ifstream stream(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(stream, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    static std::string contentsOf(const fs::path& file) {
        std::ifstream stream(file, std::ios::binary);
        std::ostringstream buffer;
        buffer << stream.rdbuf();
        return buffer.str();
    }

    fs::path folder;
    std::vector<WrittenLine> written;
};

// The composition and writer failure counts are set because their keys sort first and last, which
// lets a test check both ends of the line against known values.
MarkupRuntimeMetricsSnapshot sampleSnapshot(std::int64_t frames) {
    MarkupRuntimeMetricsSnapshot snapshot;
    snapshot.receivedScreenFrameCount = frames;
    snapshot.writerAppendedCount = frames - 1;
    snapshot.compositionCompletionCount = 3;
    snapshot.writerFailureCount = 1;
    return snapshot;
}

// No folder and an empty folder name both turn the export off before the writer is called.
TEST_F(ExporterTest, WritesNothingWithoutAFolder) {
    recordingExporter(std::nullopt).exportSnapshot(sampleSnapshot(1));
    recordingExporter("").exportSnapshot(sampleSnapshot(1));
    EXPECT_TRUE(written.empty());
}

TEST_F(ExporterTest, TheLineIsCompactWithSortedKeysAndOneLineFeed) {
    recordingExporter(folder.string()).exportSnapshot(sampleSnapshot(300));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].file, folder / "wexi-markup-native.ndjson");
    const std::string& line = written[0].data;
    EXPECT_TRUE(line.starts_with("{\"compositionCompletionCount\":3,"));
    EXPECT_TRUE(line.ends_with(",\"writerFailureCount\":1}\n"));
    // These two hold the line to the NDJSON form: no spaces, and the single line feed is its last
    // character.
    EXPECT_EQ(line.find(' '), std::string::npos);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find("\"receivedScreenFrameCount\":300,"), std::string::npos);
    EXPECT_NE(line.find("\"schemaVersion\":1,"), std::string::npos);

    const Json parsed = Json::parse(line);
    EXPECT_EQ(parsed, sampleSnapshot(300).jsonObject());
    // The keys are taken from the text, as a parsed object need not show the order in which they
    // were written.
    std::vector<std::string> keys;
    std::size_t position = 0;
    while ((position = line.find("\":", position)) != std::string::npos) {
        // The match is at a key's closing quote, and searching back from the character before it
        // finds the opening one. In {"ab":1 the match is 4 and the start 1, so two characters are
        // taken from index 2.
        const std::size_t start = line.rfind('"', position - 1);
        keys.push_back(line.substr(start + 1, position - start - 1));
        ++position;
    }
    // A key added to or removed from the snapshot changes this number.
    ASSERT_EQ(keys.size(), 37u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(ExporterTest, ARelativeFolderIsTakenAgainstTheCurrentFolder) {
    // The write is recorded and not made, so nothing is created in the current folder.
    recordingExporter("metrics/nested").exportSnapshot(sampleSnapshot(1));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].file, fs::current_path() / "metrics/nested/wexi-markup-native.ndjson");
}

TEST_F(ExporterTest, CreatesTheMissingFolderAndAppendsALineEachRecording) {
    const fs::path nested = folder / "a" / "b" / "c";
    // Without a writer argument the exporter writes to disk, here through three folder levels that
    // don't exist yet.
    const MarkupRuntimeMetricsExporter exporter(nested.string());
    exporter.exportSnapshot(sampleSnapshot(10));
    const fs::path file = nested / "wexi-markup-native.ndjson";
    ASSERT_EQ(linesOf(file).size(), 1u);
    exporter.exportSnapshot(sampleSnapshot(20));
    const std::vector<std::string> lines = linesOf(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Json::parse(lines[0]).at("receivedScreenFrameCount"), 10);
    EXPECT_EQ(Json::parse(lines[1]).at("receivedScreenFrameCount"), 20);
    EXPECT_TRUE(contentsOf(file).ends_with("}\n"));
}

TEST_F(ExporterTest, FailuresNeverReachTheCaller) {
    const MarkupRuntimeMetricsExporter throwing(
        folder.string(),
        [](const fs::path&, std::string_view) { throw std::runtime_error("disk on fire"); });
    EXPECT_NO_THROW(throwing.exportSnapshot(sampleSnapshot(1)));
    // An int is no std::exception, so this passes only if the exporter catches everything.
    const MarkupRuntimeMetricsExporter throwingAnything(
        folder.string(), [](const fs::path&, std::string_view) { throw 42; });
    EXPECT_NO_THROW(throwingAnything.exportSnapshot(sampleSnapshot(1)));

    // A file where the folder should be.
    std::ofstream(folder / "occupied") << "x";
    const MarkupRuntimeMetricsExporter blocked((folder / "occupied" / "metrics").string());
    EXPECT_NO_THROW(blocked.exportSnapshot(sampleSnapshot(1)));
    // The same blocked path makes appendLine throw, so the error is swallowed by exportSnapshot
    // and not lost lower down.
    EXPECT_THROW(MarkupRuntimeMetricsExporter::appendLine(
                     folder / "occupied" / "metrics" / "wexi-markup-native.ndjson", "{}\n"),
                 std::system_error);
}

TEST_F(ExporterTest, ReadsItsFolderFromTheEnvironment) {
    // The value is copied before the variable is changed, because the pointer from getenv may not
    // survive setenv or unsetenv.
    const char* saved = std::getenv("WEXI_MARKUP_METRICS_DIR");
    const std::optional<std::string> previous =
        saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;

    ::unsetenv("WEXI_MARKUP_METRICS_DIR");
    EXPECT_EQ(MarkupRuntimeMetricsExporter::fromEnvironment().directoryPath(), std::nullopt);
    ::setenv("WEXI_MARKUP_METRICS_DIR", "", 1);
    // Unset and empty stay distinct in directoryPath, though neither leads to a write.
    EXPECT_EQ(MarkupRuntimeMetricsExporter::fromEnvironment().directoryPath(), "");
    ::setenv("WEXI_MARKUP_METRICS_DIR", folder.c_str(), 1);
    MarkupRuntimeMetricsExporter::fromEnvironment().exportSnapshot(sampleSnapshot(5));
    EXPECT_EQ(linesOf(folder / "wexi-markup-native.ndjson").size(), 1u);

    // The checks above are EXPECT, so a failed one still gets here and later tests see the former
    // environment.
    if (previous) {
        ::setenv("WEXI_MARKUP_METRICS_DIR", previous->c_str(), 1);
    } else {
        ::unsetenv("WEXI_MARKUP_METRICS_DIR");
    }
}

// Runs `body` in a child process and returns its exit status.
template <class Body>
int inChild(Body body) {
    // A child of its own lets the body change signal handling and resource limits without touching
    // the test process.
    const pid_t child = ::fork();
    if (child == 0) {
        // Anything thrown becomes status 2, and the child leaves by _exit, so it neither returns
        // into the test runner nor runs its exit handlers.
        int status = 1;
        try {
            status = body();
        } catch (...) {
            status = 2;
        }
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status and gives -1, which no body can return as its
    // own.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ExporterTest, ProcessesAppendingAtOnceNeverMixTheirLines) {
    // The shared folder is not made beforehand, so the children's first appends also compete to
    // create it.
    const fs::path file = folder / "shared" / "wexi-markup-native.ndjson";
    constexpr int processCount = 6;
    constexpr int linesEach = 40;
    // Lines far longer than a pipe buffer or a page, so that a line written in pieces would
    // show.
    constexpr std::size_t lineLength = 256 * 1024;

    std::vector<pid_t> children;
    for (int process = 0; process < processCount; ++process) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 0;
            try {
                // Each process repeats one letter, from a to f, so a line's owner and any foreign
                // piece in it can be told from the text. The line feed brings the length to 262144
                // bytes.
                const std::string line(lineLength - 1, static_cast<char>('a' + process));
                for (int index = 0; index < linesEach; ++index) {
                    MarkupRuntimeMetricsExporter::appendLine(file, line + "\n");
                }
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    // All the children must have ended before the file is read, or lines could still be missing.
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::vector<std::string> lines = linesOf(file);
    // 6 * 40 = 240 lines; a lost line feed would lower the count and a stray one raise it.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(processCount * linesEach));
    std::vector<int> perProcess(processCount, 0);
    for (const std::string& line : lines) {
        ASSERT_EQ(line.size(), lineLength - 1);
        const char mark = line.front();
        ASSERT_EQ(line.find_first_not_of(mark), std::string::npos) << "lines were mixed";
        ++perProcess.at(static_cast<std::size_t>(mark - 'a'));
    }
    EXPECT_EQ(perProcess, std::vector<int>(processCount, linesEach));
}

TEST_F(ExporterTest, AWriteCutShortLeavesNoPartialLine) {
    const fs::path file = folder / "wexi-markup-native.ndjson";
    MarkupRuntimeMetricsExporter::appendLine(file, "{\"first\":1}\n");
    const std::string before = contentsOf(file);

    // A file size limit just past the current end makes the next write stop part way.
    const int status = inChild([&] {
        // By default this signal ends the process at the limit; ignored, it lets the write fail
        // with an error that appendLine can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // The file holds 12 bytes, so the limit is 112 and only 100 of the 1001 new bytes fit.
        const rlimit limit{static_cast<rlim_t>(before.size() + 100),
                           static_cast<rlim_t>(before.size() + 100)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 3;
        }
        try {
            MarkupRuntimeMetricsExporter::appendLine(file, std::string(1000, 'x') + "\n");
        } catch (const std::system_error&) {
            // Only the expected error gives 0. The others tell the cause apart: 2 for another
            // exception, 3 if the limit couldn't be set, 4 if the write went through.
            return 0;
        }
        return 4;
    });
    EXPECT_EQ(status, 0);
    // The bytes that did fit have been taken away again, so the file ends at its last whole line.
    EXPECT_EQ(contentsOf(file), before);

    // The limit applied to the child alone. This line would be joined to the remains if any were
    // left.
    MarkupRuntimeMetricsExporter::appendLine(file, "{\"second\":2}\n");
    EXPECT_EQ(linesOf(file), (std::vector<std::string>{"{\"first\":1}", "{\"second\":2}"}));
}

} // namespace
} // namespace wexi
