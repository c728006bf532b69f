#include "Support/MediaTestSupport.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wexi {
namespace {

double number(const nlohmann::json& value) {
    return std::stod(value.get<std::string>());
}

// Everything in the file must decode: ffmpeg reports no error for any packet it reads.
void expectDecodesCleanly(const std::filesystem::path& file) {
    const auto result = testing::decodeWithFFmpeg(file);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "");
}

// Video packets are one thirtieth of a second apart from zero, with no hole.
void expectContiguousFrames(const nlohmann::json& packets) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ASSERT_NEAR(number(packets[i]["pts_time"]), static_cast<double>(i) / 30.0, 1e-4) << i;
    }
}

TEST(MP4WriterReliabilityTests, AProcessKilledMidRecordingLeavesAFileReadableToItsLastFragment) {
    testing_support::TemporaryFolder directory{"media"};
    const auto file = directory / "raw-video.mp4";
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], 1);
        ::close(output[0]);
        ::close(output[1]);
        ::execl(WEXI_MP4_KILL_HELPER, WEXI_MP4_KILL_HELPER, "record", file.c_str(), "200", nullptr);
        ::_exit(127);
    }
    ::close(output[1]);
    std::FILE* lines = ::fdopen(output[0], "r");
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
    EXPECT_STREQ(line, "appended 200\n");

    // Wait until whole fragments with two seconds of frames are on disk, then kill the
    // recorder while it writes on.
    const auto whole = directory / "whole-fragments.mp4";
    auto framesInWholeFragments = [&] {
        std::filesystem::remove(whole);
        std::filesystem::copy_file(file, whole);
        std::filesystem::resize_file(whole, testing::wholeFragmentsSize(file));
        return testing::probePackets(whole, "v:0").size();
    };
    std::size_t before = 0;
    for (int attempt = 0; attempt < 600 && before < 120; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (std::filesystem::exists(file))
            before = framesInWholeFragments();
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    std::fclose(lines);
    ASSERT_GE(before, 120u) << "no fragment reached the disk";

    // ffprobe reads the file as it was left, a fragment cut short by the kill included.
    const auto info = testing::probe(file);
    ASSERT_EQ(info["streams"].size(), 2u);
    const auto packets = testing::probePackets(file, "v:0");
    EXPECT_GE(packets.size(), before);
    expectContiguousFrames(packets);
    EXPECT_FALSE(testing::probePackets(file, "a:0").empty());

    // Its whole fragments hold at least every frame seen before the kill, and decode cleanly.
    EXPECT_GE(framesInWholeFragments(), before);
    const auto wholePackets = testing::probePackets(whole, "v:0");
    expectContiguousFrames(wholePackets);
    expectDecodesCleanly(whole);
}

// The file size limit stands in for a full disk: the write that crosses it fails part-way
// through a fragment, and the writer cuts the file back to its last whole fragment.
TEST(MP4WriterReliabilityTests, AFullDiskIsLatchedAndTheFileIsCutToItsLastWholeFragment) {
    struct Case {
        std::size_t limit;
        std::size_t minimumFrames;
        // The track whose packet cut the fragment that did not fit.
        const char* track;
    };
    // The first frame is a fragment of its own and fits 400 KiB, the next fragment does not;
    // 5 MiB hold some seconds.
    for (const Case c : {Case{400 * 1024, 1, "audio"}, Case{5 * 1024 * 1024, 60, "video"}}) {
        testing_support::TemporaryFolder directory{"media"};
        const auto file = directory / "raw-video.mp4";
        const auto result = testing::runCommand(
            {WEXI_MP4_KILL_HELPER, "fill", file.string(), std::to_string(c.limit)});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, "append failed on " + std::string(c.track) +
                                     " track (status=3): File too large\n");
        EXPECT_EQ(testing::probe(file)["streams"].size(), 2u);
        const auto packets = testing::probePackets(file, "v:0");
        EXPECT_GE(packets.size(), c.minimumFrames);
        expectContiguousFrames(packets);
        if (!packets.empty())
            expectDecodesCleanly(file);
    }
}

} // namespace
} // namespace wexi
