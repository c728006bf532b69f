// The MP4 and side-file writers on a small volume of their own (a real tmpfs) that fills up
// while they write: each tells its owner at once that the volume refused it, and keeps what it
// wrote before.

#include "Artifacts/StoreFixture.hpp"
#include "Platform/Media/CAFWriter.hpp"
#include "RecorderMacCore/Writers/AudioSidecarWriter.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"
#include "RecorderMacCore/Writers/WriteFailure.hpp"
#include "Support/MediaTestSupport.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing_support::TmpfsMount;

// The failures a writer reported, as they came.
class FailureLog {
public:
    void add(const std::exception_ptr& failure) {
        std::lock_guard lock(mutex_);
        failures_.push_back(failure);
    }
    std::vector<std::exception_ptr> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    std::mutex mutex_;
    std::vector<std::exception_ptr> failures_;
};

class WritersOnAFullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    void TearDown() override { disk_.reset(); }

    void mount(const std::string& size) {
        std::string whyNot;
        disk_ = TmpfsMount::mount(disk(), "size=" + size + ",mode=0700", whyNot);
        ASSERT_TRUE(disk_) << whyNot;
    }

    std::filesystem::path disk() const { return folder_.path() / "disk"; }
    // Space returns: the volume grows.
    void makeRoom() {
        ASSERT_EQ(::mount("tmpfs", disk().c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0)
            << std::strerror(errno);
    }

    testing_support::TemporaryFolder folder_{"full-disk-writers"};
    std::unique_ptr<TmpfsMount> disk_;
};

TEST_F(WritersOnAFullDiskTest, ASideFileCutShortByTheDiskIsReportedAndKeepsItsSound) {
    mount("64k");
    FailureLog log;
    const auto url = disk() / "system.caf";
    AudioSidecarWriter writer(url, AudioSource::system, ChannelPolicy::firstChannelMono, {},
                              [&](const std::exception_ptr& failure) { log.add(failure); });
    // Ten seconds of a tone in 10 ms buffers: about three times what the volume holds.
    for (int buffer = 0; buffer < 1'000; ++buffer) {
        writer.append(
            testing::testAudio(48'000, 1, 480, MediaTime::make(5'000 + buffer * 480, 48'000)),
            false);
    }
    const auto failures = log.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(isLackOfSpace(failures[0]));
    try {
        writer.close();
        ADD_FAILURE() << "closed on a full disk";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
    }
    const auto track = writer.writtenTrack();
    ASSERT_TRUE(track);
    EXPECT_EQ(track->url, url);
    EXPECT_EQ(track->firstPresentationTime, MediaTime::make(5'000, 48'000));

    // Once there is room, recovery makes the file whole to its last whole packet.
    makeRoom();
    EXPECT_TRUE(CAFWriter::recoverUnfinished(url));
    const testing::DecodedAudio audio = testing::decodeAudio(url);
    EXPECT_GT(audio.frames(), 48'000u);
    EXPECT_LT(audio.frames(), 480'000u);
    EXPECT_TRUE(testing::decodeWithFFmpeg(url).output.empty());
}

TEST_F(WritersOnAFullDiskTest, ARawVideoCutShortByTheDiskIsReportedAndKeepsItsWholeFragments) {
    mount("1m");
    FailureLog log;
    MP4WriterOptions options;
    options.videoQueueCapacity = 1'000;
    options.failed = [&](const MP4WriterError& failure) {
        log.add(std::make_exception_ptr(failure));
    };
    const auto url = disk() / "raw-video.mp4";
    MP4Writer writer(url, PixelSize{320, 240}, std::nullopt, std::nullopt, options);
    ASSERT_TRUE(writer.start(MediaTime::zero()));
    // Moving pictures until the writer refuses them: the volume holds a few seconds.
    for (int frame = 0; frame < 3'000 && log.failures().empty(); ++frame) {
        const VideoFrame picture{testing::testPicture(320, 240, frame), MediaTime::make(frame, 30),
                                 MediaTime::make(1, 30)};
        while (writer.appendVideo(picture).kind() == MP4WriterAppendOutcome::Kind::backpressure)
            std::this_thread::yield();
    }
    try {
        writer.finish();
        ADD_FAILURE() << "finished on a full disk";
    } catch (const MP4WriterError& error) {
        EXPECT_TRUE(error.lackOfSpace()) << error.what();
    }
    const auto failures = log.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(isLackOfSpace(failures[0]));

    // What it keeps is whole: its fragments decode, with the first frames among them.
    makeRoom();
    EXPECT_FALSE(testing::probePackets(url, "v:0").empty());
    EXPECT_TRUE(testing::decodeWithFFmpeg(url).output.empty());
}

} // namespace
} // namespace wexi
