#include "Finalization/helpers/MediaCheck.hpp"
#include "Finalization/helpers/SessionMedia.hpp"
#include "RecorderMacCore/Finalization/RecordingAudioPostProcessor.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>

#include <gtest/gtest.h>
#include <sys/stat.h>

extern "C" {
#include <libavutil/log.h>
}

namespace wexi {
namespace {

namespace fs = std::filesystem;
using Kind = RecordingAudioPostProcessorError::Kind;
using Placement = RecordingAudioPostProcessor::AudioPlacement;

MediaTime at48k(double seconds) {
    return MediaTime::seconds(seconds, 48'000);
}

// The capture clock's reading of the first video frame; side files are placed relative to it.
constexpr double videoStart = 12.0;

class PostProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_ERROR);
        std::random_device random;
        folder_ = fs::temp_directory_path() / ("wexi-postprocessor-" + std::to_string(random()));
        fs::create_directories(folder_);
        artifacts_.directory = folder_;
        artifacts_.rawVideoURL = folder_ / "raw-video.mp4";
        artifacts_.videoStartTime = at48k(videoStart);
    }
    void TearDown() override { fs::remove_all(folder_); }

    void addSideFile(const std::string& name, AudioSource source, double capturedStart,
                     const testmedia::ToneSpec& tone) {
        const MediaTime start = testmedia::writeToneSideFile(folder_ / name, tone, capturedStart);
        EXPECT_NEAR(start.toSeconds(), capturedStart, 1e-6);
        artifacts_.audioTracks.push_back({source, folder_ / name, at48k(capturedStart)});
    }

    fs::path finalURL() const { return folder_ / "recording-final.mp4"; }

    Kind failureKind(const RecordingAudioPostProcessor::Progress& progress = {}) {
        try {
            RecordingAudioPostProcessor().finalize(artifacts_, progress);
        } catch (const RecordingAudioPostProcessorError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "finalisation did not fail";
        return Kind::exportFailed;
    }

    fs::path folder_;
    RecordingArtifacts artifacts_;
};

struct PlacementCase {
    const char* name;
    double capturedStart;
    double sourceDuration;
    double videoDuration;
    std::optional<Placement> expected;
};

TEST(PostProcessorPlacement, FollowsTheTimelineRuleAndClipsToTheVideo) {
    const PlacementCase cases[] = {
        {"starts with the video", 12.0, 5.0, 5.0, Placement{at48k(0), at48k(5), at48k(0)}},
        {"starts 0.4 s later", 12.4, 5.0, 5.0, Placement{at48k(0), at48k(4.6), at48k(0.4)}},
        {"starts 0.25 s earlier", 11.75, 5.0, 5.0, Placement{at48k(0.25), at48k(4.75), at48k(0)}},
        {"runs 2 s past the end", 12.0, 7.0, 5.0, Placement{at48k(0), at48k(5), at48k(0)}},
        {"wholly after the video", 17.5, 3.0, 5.0, std::nullopt},
        {"ends exactly at the video's start", 9.0, 3.0, 5.0, std::nullopt},
        {"wholly before the video", 2.0, 3.0, 5.0, std::nullopt},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecordingAudioPostProcessor::placement(at48k(c.capturedStart), at48k(0),
                                                         at48k(c.sourceDuration), at48k(12.0),
                                                         at48k(c.videoDuration)),
                  c.expected);
    }
    // Times that are not numbers place nothing.
    EXPECT_FALSE(RecordingAudioPostProcessor::placement(MediaTime::invalid(), at48k(0), at48k(5),
                                                        at48k(12), at48k(5)));
    EXPECT_FALSE(RecordingAudioPostProcessor::placement(at48k(12), at48k(0), MediaTime::invalid(),
                                                        at48k(12), at48k(5)));
}

TEST_F(PostProcessorTest, WithoutSideFilesPublishesTheRawVideoWithoutCopyingIt) {
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {});
    std::vector<double> progress;
    const fs::path result = RecordingAudioPostProcessor().finalize(
        artifacts_, [&](double value) { progress.push_back(value); });

    EXPECT_EQ(result, finalURL());
    EXPECT_EQ(mediacheck::streams(result), std::vector<std::string>{"video:h264"});
    struct stat raw {};
    struct stat published {};
    ASSERT_EQ(::stat(artifacts_.rawVideoURL.c_str(), &raw), 0);
    ASSERT_EQ(::stat(result.c_str(), &published), 0);
    EXPECT_EQ(raw.st_ino, published.st_ino) << "the final file should be a link to the raw video";
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(fs::exists(folder_ / "recording-staged.mp4"));
}

TEST_F(PostProcessorTest, WithoutSideFilesExpectsAudioExactlyWhenTheVideoCarriesItsOwn) {
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.embeddedAudio = true});
    artifacts_.embeddedAudio = true;
    RecordingAudioPostProcessor().finalize(artifacts_);
    EXPECT_EQ(mediacheck::streams(finalURL()),
              (std::vector<std::string>{"video:h264", "audio:aac"}));

    // A raw video that lost its audio track, or one that has audio the manifest does not
    // expect, fails verification and publishes nothing new.
    fs::remove(finalURL());
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {});
    EXPECT_EQ(failureKind(), Kind::invalidOutput);
    EXPECT_FALSE(fs::exists(finalURL()));

    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.embeddedAudio = true});
    artifacts_.embeddedAudio = false;
    EXPECT_EQ(failureKind(), Kind::invalidOutput);
    EXPECT_FALSE(fs::exists(finalURL()));
}

struct SingleSideFileCase {
    const char* name;
    double capturedStart; // on the capture clock; the video starts at 12.0
    double toneStart;     // within the side file
    double expectedOnset; // in the final file
};

TEST_F(PostProcessorTest, PlacesOneSideFileOnTheVideoTimelineAndCopiesTheVideo) {
    const SingleSideFileCase cases[] = {
        {"starts 0.4 s after the first frame", 12.4, 0.0, 0.4},
        {"starts 0.25 s before the first frame", 11.75, 0.5, 0.25},
        {"starts with the first frame", 12.0, 0.7, 0.7},
    };
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 3.0});
    const std::uintmax_t rawSize = fs::file_size(artifacts_.rawVideoURL);
    for (const SingleSideFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        artifacts_.audioTracks.clear();
        addSideFile("system.caf", AudioSource::system, c.capturedStart,
                    {.seconds = 2.5, .toneStart = c.toneStart, .amplitude = 0.25});
        RecordingAudioPostProcessor().finalize(artifacts_);

        EXPECT_EQ(mediacheck::streams(finalURL()),
                  (std::vector<std::string>{"video:h264", "audio:aac"}));
        const std::vector<float> audio = mediacheck::firstChannel(finalURL());
        const auto onset = mediacheck::onsetSeconds(audio);
        ASSERT_TRUE(onset);
        EXPECT_NEAR(*onset, c.expectedOnset, 0.005);
        // Unity gain: a sine of amplitude 0.25 keeps an RMS of 0.25 / sqrt(2).
        EXPECT_NEAR(mediacheck::rms(audio, *onset + 0.1, *onset + 0.6), 0.25 / std::sqrt(2.0),
                    0.01);
        // The video was copied, not re-encoded: the same bytes of pictures, give or take the
        // container and the audio.
        EXPECT_GE(fs::file_size(finalURL()), rawSize);
    }
}

TEST_F(PostProcessorTest, PlacesASideFileOfAnotherSampleRateByItsOwnClock) {
    // A 44.1 kHz microphone: its side file keeps the device's rate.
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 2.0});
    addSideFile("microphone.caf", AudioSource::microphone, videoStart + 0.4,
                {.seconds = 1.5, .toneStart = 0.3, .amplitude = 0.25, .sampleRate = 44'100});
    RecordingAudioPostProcessor().finalize(artifacts_);
    const std::vector<float> audio = mediacheck::firstChannel(finalURL());
    const auto onset = mediacheck::onsetSeconds(audio);
    ASSERT_TRUE(onset);
    EXPECT_NEAR(*onset, 0.7, 0.005);
    EXPECT_NEAR(mediacheck::rms(audio, 0.8, 1.5), 0.25 / std::sqrt(2.0), 0.01);
}

TEST_F(PostProcessorTest, CutsASideFileThatRunsPastTheVideoAtTheVideosEnd) {
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 2.0});
    addSideFile("system.caf", AudioSource::system, videoStart, {.seconds = 4.0});
    RecordingAudioPostProcessor().finalize(artifacts_);
    const std::vector<float> audio = mediacheck::firstChannel(finalURL());
    EXPECT_NEAR(static_cast<double>(audio.size()) / 48'000.0, 2.0, 0.025);
}

TEST_F(PostProcessorTest, LeavesOutASingleSideFileThatLiesWhollyOutsideTheVideo) {
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 2.0});
    // Recorded after the last frame: laying it in at time 0 would invent sound.
    addSideFile("system.caf", AudioSource::system, videoStart + 3.0, {.seconds = 1.0});
    RecordingAudioPostProcessor().finalize(artifacts_);
    EXPECT_EQ(mediacheck::streams(finalURL()), std::vector<std::string>{"video:h264"});
}

TEST_F(PostProcessorTest, MixesSideFilesAtUnityGainAndReportsProgressByStage) {
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 3.0});
    // System audio (stereo) from 0.3 s, the microphone (mono) from 1.0 s, another frequency.
    addSideFile(
        "system.caf", AudioSource::system, videoStart - 0.2,
        {.seconds = 3.0, .toneStart = 0.5, .frequency = 1000, .amplitude = 0.25, .channels = 2});
    addSideFile("microphone.caf", AudioSource::microphone, videoStart + 0.6,
                {.seconds = 2.0, .toneStart = 0.4, .frequency = 650, .amplitude = 0.25});
    std::mutex mutex;
    std::vector<double> progress;
    RecordingAudioPostProcessor().finalize(artifacts_, [&](double value) {
        std::lock_guard lock(mutex);
        progress.push_back(value);
    });

    EXPECT_EQ(mediacheck::streams(finalURL()),
              (std::vector<std::string>{"video:h264", "audio:aac"}));
    EXPECT_FALSE(fs::exists(folder_ / "mixed-audio.m4a"));
    const std::vector<float> audio = mediacheck::firstChannel(finalURL());
    const auto onset = mediacheck::onsetSeconds(audio);
    ASSERT_TRUE(onset);
    EXPECT_NEAR(*onset, 0.3, 0.005);
    const double single = 0.25 / std::sqrt(2.0);
    EXPECT_NEAR(mediacheck::rms(audio, 0.4, 0.9), single, 0.01);
    // Both tones at once: summed, two unrelated sines of RMS r give r * sqrt(2); an averaging
    // mix would give half of that.
    EXPECT_NEAR(mediacheck::rms(audio, 1.1, 2.5), single * std::sqrt(2.0), 0.015);

    // The mix reports up to 0.2, the remux from 0.2 on: one rising run, however few values the
    // half-second polls happened to read.
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.front(), 0.2);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(progress.front(), 0.0);
    EXPECT_LE(progress.back(), 1.0);
}

// Mended: a progress callback that throws ended the process from the poll's thread.
TEST_F(PostProcessorTest, AProgressCallbackThatThrowsLosesOnlyItsReports) {
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 2.0});
    addSideFile("system.caf", AudioSource::system, videoStart, {.seconds = 2.0});
    std::atomic<int> calls{0};
    RecordingAudioPostProcessor().finalize(artifacts_, [&](double) {
        ++calls;
        throw std::runtime_error("the host has gone");
    });
    EXPECT_GE(calls.load(), 1);
    EXPECT_EQ(mediacheck::streams(finalURL()),
              (std::vector<std::string>{"video:h264", "audio:aac"}));
}

TEST_F(PostProcessorTest, KeepsOnlyTheSideAudioWhenTheRawVideoHasItsOwn) {
    // The raw video's own tone starts at 0; the side file's at 0.5 s.
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 2.0, .embeddedAudio = true});
    artifacts_.embeddedAudio = true;
    addSideFile("system.caf", AudioSource::system, videoStart, {.toneStart = 0.5});
    RecordingAudioPostProcessor().finalize(artifacts_);
    EXPECT_EQ(mediacheck::streams(finalURL()),
              (std::vector<std::string>{"video:h264", "audio:aac"}));
    const auto onset = mediacheck::onsetSeconds(mediacheck::firstChannel(finalURL()));
    ASSERT_TRUE(onset);
    EXPECT_NEAR(*onset, 0.5, 0.005);
}

TEST_F(PostProcessorTest, FailsTheMixWhenNoSideFileOverlapsTheVideo) {
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 1.0});
    addSideFile("system.caf", AudioSource::system, videoStart + 5, {.seconds = 1.0});
    addSideFile("microphone.caf", AudioSource::microphone, videoStart - 5, {.seconds = 1.0});
    EXPECT_EQ(failureKind(), Kind::invalidOutput);
    EXPECT_FALSE(fs::exists(finalURL()));
}

TEST_F(PostProcessorTest, NamesTheSideFileWithoutAnAudioTrack) {
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 1.0});
    // A video file where the side file should be.
    testmedia::writeRawVideo(folder_ / "system.caf", {.seconds = 1.0});
    artifacts_.audioTracks.push_back({AudioSource::system, folder_ / "system.caf", at48k(12)});
    try {
        RecordingAudioPostProcessor().finalize(artifacts_);
        FAIL() << "finalisation did not fail";
    } catch (const RecordingAudioPostProcessorError& error) {
        EXPECT_EQ(error.kind(), Kind::missingAudioTrack);
        EXPECT_EQ(error.url(), folder_ / "system.caf");
        EXPECT_STREQ(error.what(), "A captured audio track could not be read.");
    }
}

TEST_F(PostProcessorTest, RemovesStaleFilesFirstAndReplacesAnEarlierFinalFile) {
    for (const char* name : {"mixed-audio.m4a", "recording-staged.mp4", "recording-final.mp4"})
        std::ofstream(folder_ / name) << "left by an earlier attempt";

    // A raw video without a video track: the stale files are gone, the final file untouched,
    // and no staged file is made.
    testmedia::writeToneSideFile(artifacts_.rawVideoURL, {.seconds = 1.0});
    try {
        RecordingAudioPostProcessor().finalize(artifacts_);
        FAIL() << "finalisation did not fail";
    } catch (const RecordingAudioPostProcessorError& error) {
        EXPECT_EQ(error.kind(), Kind::missingVideoTrack);
        EXPECT_STREQ(error.what(), "The recording contains no video track.");
    }
    EXPECT_FALSE(fs::exists(folder_ / "mixed-audio.m4a"));
    EXPECT_FALSE(fs::exists(folder_ / "recording-staged.mp4"));
    EXPECT_EQ(fs::file_size(finalURL()), std::string("left by an earlier attempt").size());

    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 1.0});
    RecordingAudioPostProcessor().finalize(artifacts_);
    EXPECT_EQ(mediacheck::streams(finalURL()), std::vector<std::string>{"video:h264"});
}

TEST_F(PostProcessorTest, FailsOnACorruptSideFileAndPublishesNothing) {
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 1.0});
    {
        std::ofstream garbage(folder_ / "system.caf", std::ios::binary);
        std::mt19937 random(7);
        for (int i = 0; i < 20'000; ++i)
            garbage.put(static_cast<char>(random()));
    }
    artifacts_.audioTracks.push_back({AudioSource::system, folder_ / "system.caf", at48k(12)});
    EXPECT_ANY_THROW(RecordingAudioPostProcessor().finalize(artifacts_));
    EXPECT_FALSE(fs::exists(finalURL()));
    EXPECT_TRUE(fs::exists(artifacts_.rawVideoURL));
}

} // namespace
} // namespace wexi
