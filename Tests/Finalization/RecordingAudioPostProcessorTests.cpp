#include "Finalization/helpers/MediaCheck.hpp"
#include "Finalization/helpers/SessionMedia.hpp"
#include "RecorderMacCore/Finalization/RecordingAudioPostProcessor.hpp"
#include "Support/TemporaryFolder.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
        artifacts_.directory = folder_;
        artifacts_.rawVideoURL = folder_ / "raw-video.mp4";
        artifacts_.videoStartTime = at48k(videoStart);
    }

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

    const testing_support::TemporaryFolder scratch_{"postprocessor"};
    const fs::path folder_ = scratch_.path();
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
    const fs::path result =
        RecordingAudioPostProcessor()
            .finalize(artifacts_, [&](double value) { progress.push_back(value); })
            .url;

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
    int channels = 1;
};

// The run of sizes found in whole inside the other: packets copied, not encoded again.
bool containsRun(const std::vector<long>& whole, const std::vector<long>& run) {
    return !run.empty() &&
           std::search(whole.begin(), whole.end(), run.begin(), run.end()) != whole.end();
}

TEST_F(PostProcessorTest, CopiesOneAACSideFileIntoPlaceWithoutEncodingItAgain) {
    const SingleSideFileCase cases[] = {
        {"starts 0.4 s after the first frame", 12.4, 0.0, 0.4},
        {"starts 0.01 s after the first frame, less than its priming", 12.01, 0.0, 0.01, 2},
        {"starts 0.25 s before the first frame", 11.75, 0.5, 0.25, 2},
        {"starts with the first frame", 12.0, 0.7, 0.7},
    };
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 3.0});
    const std::uintmax_t rawSize = fs::file_size(artifacts_.rawVideoURL);
    for (const SingleSideFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        artifacts_.audioTracks.clear();
        addSideFile(
            "system.caf", AudioSource::system, c.capturedStart,
            {.seconds = 2.5, .toneStart = c.toneStart, .amplitude = 0.25, .channels = c.channels});
        const auto result = RecordingAudioPostProcessor().finalize(artifacts_);
        ASSERT_EQ(result.audioTracks.size(), 1u);
        EXPECT_EQ(result.audioTracks[0].fate, RecordingAudioPostProcessor::AudioTrackFate::carried);

        EXPECT_EQ(mediacheck::streams(finalURL()),
                  (std::vector<std::string>{"video:h264", "audio:aac"}));
        EXPECT_TRUE(containsRun(mediacheck::packetSizes(folder_ / "system.caf", "a:0"),
                                mediacheck::packetSizes(finalURL(), "a:0")));
        EXPECT_EQ(mediacheck::streamNumber(finalURL(), "a:0", "channels"), c.channels);
        // The same packets over the same time; ffprobe rounds down to whole bits.
        EXPECT_GE(mediacheck::streamNumber(finalURL(), "a:0", "bit_rate"),
                  mediacheck::packetBitRate(folder_ / "system.caf") - 1);
        EXPECT_EQ(mediacheck::decodeErrors(finalURL()), "");

        // Decoded as the edit list says: the first real sample at its place, and neither the
        // encoder's priming nor the packet before the first sample played is heard.
        const std::vector<float> audio = mediacheck::firstChannel(finalURL());
        const auto onset = mediacheck::onsetSeconds(audio);
        ASSERT_TRUE(onset);
        EXPECT_NEAR(*onset, c.expectedOnset, 0.005);
        EXPECT_LT(mediacheck::rms(audio, 0, *onset - 0.002), 0.002);
        // Unity gain: a sine of amplitude 0.25 keeps an RMS of 0.25 / sqrt(2).
        EXPECT_NEAR(mediacheck::rms(audio, *onset + 0.1, *onset + 0.6), 0.25 / std::sqrt(2.0),
                    0.01);
        // Ends where the side file ends, within the video.
        EXPECT_NEAR(static_cast<double>(audio.size()) / 48'000.0,
                    std::min(3.0, c.capturedStart - videoStart + 2.5), 0.025);
        // The video was copied, not re-encoded: the same bytes of pictures, give or take the
        // container and the audio.
        EXPECT_GE(fs::file_size(finalURL()), rawSize);
    }
}

struct SideFileFormatCase {
    const char* name;
    // "ours" for the side-file writer's AAC, else the ffmpeg program's encoder.
    const char* codec;
    int channels;
    int sampleRate;
    double capturedOffset; // from the first frame
    // The header says "to the end of the file" and holds no length.
    bool sizeNotInHeader = false;
};

// Every audio CAF that FFmpeg decodes finalises with its tone where it was recorded (within
// 30 ms) and at its level (within 1 dB), its length coming from its header or, where the
// header does not say, from decoding it.
TEST_F(PostProcessorTest, FinalizesEveryAudioCAFThatFFmpegDecodes) {
    const SideFileFormatCase cases[] = {
        {"AAC (ours), mono, 48 kHz", "ours", 1, 48'000, 0.25},
        {"AAC (ours), stereo, 44.1 kHz", "ours", 2, 44'100, -0.25},
        {"16-bit PCM, mono, 48 kHz", "pcm_s16le", 1, 48'000, 0.25},
        {"16-bit PCM, stereo, 44.1 kHz", "pcm_s16le", 2, 44'100, -0.25},
        {"float PCM, stereo, 48 kHz", "pcm_f32le", 2, 48'000, 0.25},
        {"float PCM, mono, 44.1 kHz", "pcm_f32le", 1, 44'100, -0.25},
        {"ALAC, stereo, 44.1 kHz", "alac", 2, 44'100, 0.25},
        {"ALAC, mono, 48 kHz", "alac", 1, 48'000, -0.25},
        {"16-bit PCM, length not in its header", "pcm_s16le", 1, 48'000, 0.25, true},
    };
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 4.0});
    const fs::path sideFile = folder_ / "system.caf";
    for (const SideFileFormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const testmedia::ToneSpec tone{.seconds = 3.0,
                                       .toneStart = 0.5,
                                       .frequency = 1000,
                                       .amplitude = 0.25,
                                       .channels = c.channels,
                                       .sampleRate = c.sampleRate};
        if (std::string(c.codec) == "ours")
            testmedia::writeToneSideFile(sideFile, tone);
        else
            testmedia::writeToneWithFFmpeg(sideFile, c.codec, tone);
        if (c.sizeNotInHeader)
            testmedia::makeUnfinishedCAF(sideFile, std::string::npos);
        artifacts_.audioTracks = {
            {AudioSource::system, sideFile, at48k(videoStart + c.capturedOffset)}};

        const auto result = RecordingAudioPostProcessor().finalize(artifacts_);
        EXPECT_TRUE(result.accountsFor(artifacts_));
        EXPECT_EQ(mediacheck::streams(finalURL()),
                  (std::vector<std::string>{"video:h264", "audio:aac"}));
        const std::vector<float> audio = mediacheck::firstChannel(finalURL());
        const double expectedOnset = c.capturedOffset + tone.toneStart;
        const auto onset = mediacheck::toneOnsetSeconds(audio, 1000, 0.25);
        ASSERT_TRUE(onset);
        EXPECT_NEAR(*onset, expectedOnset, 0.03);
        const double level = mediacheck::toneAmplitude(
            audio, static_cast<std::size_t>((expectedOnset + 0.5) * 48'000), 4'800, 1000);
        EXPECT_NEAR(20 * std::log10(level / 0.25), 0.0, 1.0);
    }
}

// Two side files whose length is not in their headers mix like any others; the mix is stereo
// and keeps the side files' bit rate.
TEST_F(PostProcessorTest, MixesSideFilesOfEveryKindIntoStereoAtTheirQuality) {
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 3.0});
    testmedia::writeToneWithFFmpeg(folder_ / "system.caf", "pcm_s16le",
                                   {.seconds = 3.0, .toneStart = 0.5, .frequency = 1000});
    testmedia::writeToneWithFFmpeg(folder_ / "microphone.caf", "pcm_s16le",
                                   {.seconds = 2.0, .toneStart = 0.3, .frequency = 650});
    artifacts_.audioTracks = {
        {AudioSource::system, folder_ / "system.caf", at48k(videoStart)},
        {AudioSource::microphone, folder_ / "microphone.caf", at48k(videoStart + 0.5)}};
    RecordingAudioPostProcessor().finalize(artifacts_);

    EXPECT_EQ(mediacheck::streamNumber(finalURL(), "a:0", "channels"), 2);
    EXPECT_GE(mediacheck::streamNumber(finalURL(), "a:0", "bit_rate"), 150'000);
    const std::vector<float> audio = mediacheck::firstChannel(finalURL());
    const auto system = mediacheck::toneOnsetSeconds(audio, 1000, 0.25);
    const auto microphone = mediacheck::toneOnsetSeconds(audio, 650, 0.25);
    ASSERT_TRUE(system && microphone);
    EXPECT_NEAR(*system, 0.5, 0.03);
    EXPECT_NEAR(*microphone, 0.8, 0.03);
}

struct CutSideFileCase {
    const char* name;
    const char* codec; // "ours" or the ffmpeg program's encoder
    // Keep this share of the audio data; unfinished: as a writer that was stopped leaves it.
    double keptShare;
    bool unfinished;
};

// A side file cut short gives its whole packets: the final file holds the audio up to the cut
// and decodes without an error.
TEST_F(PostProcessorTest, ASideFileCutShortGivesItsWholePackets) {
    const CutSideFileCase cases[] = {
        {"AAC (ours), a copy cut at half", "ours", 0.5, false},
        {"AAC (ours), its writer stopped mid-packet", "ours", 0.8, true},
        {"16-bit PCM, cut mid-sample", "pcm_s16le", 0.5, false},
    };
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 4.0});
    const fs::path sideFile = folder_ / "system.caf";
    const testmedia::ToneSpec tone{.seconds = 4.0, .toneStart = 0.0, .channels = 2};
    for (const CutSideFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.codec) == "ours")
            testmedia::writeToneSideFile(sideFile, tone);
        else
            testmedia::writeToneWithFFmpeg(sideFile, c.codec, tone);
        std::string bytes = testmedia::fileBytes(sideFile);
        const testmedia::CAFData data = testmedia::cafData(bytes);
        // An odd count: a packet or a sample is cut.
        const std::size_t kept = static_cast<std::size_t>(data.bytes * c.keptShare) | 1;
        if (c.unfinished) {
            testmedia::makeUnfinishedCAF(sideFile, kept);
        } else {
            bytes.resize(data.start + kept);
            testmedia::replaceFile(sideFile, bytes);
        }
        artifacts_.audioTracks = {{AudioSource::system, sideFile, at48k(videoStart)}};

        const auto result = RecordingAudioPostProcessor().finalize(artifacts_);
        EXPECT_TRUE(result.accountsFor(artifacts_));
        EXPECT_EQ(mediacheck::decodeErrors(finalURL()), "");
        const std::vector<float> audio = mediacheck::firstChannel(finalURL());
        // Up to the cut, whole packets only (an AAC packet is about 21 ms).
        const double cut = tone.seconds * c.keptShare;
        EXPECT_NEAR(static_cast<double>(audio.size()) / 48'000.0, cut, 0.05);
        EXPECT_NEAR(mediacheck::rms(audio, 0.1, cut - 0.1), 0.25 / std::sqrt(2.0), 0.01);
    }
}

// A side file whose audio cannot be read fails the finalisation with its name; it is never
// taken for one that lies outside the video, and nothing is published.
TEST_F(PostProcessorTest, ASideFileWhoseAudioCannotBeReadFailsTheFinalisation) {
    testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 1.0});
    const fs::path sideFile = folder_ / "system.caf";
    const std::function<void()> damages[] = {
        // An AAC file without a single whole packet.
        [&] {
            testmedia::writeToneSideFile(sideFile, {.seconds = 1.0});
            testmedia::makeUnfinishedCAF(sideFile, 100);
        },
        // A PCM file whose data never came.
        [&] {
            testmedia::writeToneWithFFmpeg(sideFile, "pcm_s16le", {.seconds = 1.0});
            testmedia::makeUnfinishedCAF(sideFile, 0);
        },
        // An ALAC file cut short, its packet table with the cut-off part.
        [&] {
            testmedia::writeToneWithFFmpeg(sideFile, "alac", {.seconds = 1.0});
            std::string bytes = testmedia::fileBytes(sideFile);
            bytes.resize(bytes.size() / 2);
            testmedia::replaceFile(sideFile, bytes);
        },
    };
    for (const auto& damage : damages) {
        damage();
        artifacts_.audioTracks = {{AudioSource::system, sideFile, at48k(videoStart)}};
        try {
            RecordingAudioPostProcessor().finalize(artifacts_);
            ADD_FAILURE() << "finalisation did not fail";
        } catch (const RecordingAudioPostProcessorError& error) {
            EXPECT_EQ(error.kind(), Kind::missingAudioTrack);
            EXPECT_EQ(error.url(), sideFile);
        }
        EXPECT_FALSE(fs::exists(finalURL()));
    }
}

// Nothing planted under an artifact's name makes the finalisation wait: a FIFO, a socket or a
// device fails it at once.
TEST_F(PostProcessorTest, AnArtifactThatIsNotARegularFileFailsAtOnce) {
    const auto plantFifo = [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    const auto plantSocket = [](const fs::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    };
    const auto plantDevice = [](const fs::path& path) { fs::create_symlink("/dev/zero", path); };
    const std::function<void(const fs::path&)> plants[] = {plantFifo, plantSocket, plantDevice};
    const fs::path sideFile = folder_ / "system.caf";
    for (const auto& plant : plants) {
        // As the raw video.
        fs::remove(artifacts_.rawVideoURL);
        plant(artifacts_.rawVideoURL);
        artifacts_.audioTracks.clear();
        EXPECT_ANY_THROW(RecordingAudioPostProcessor().finalize(artifacts_));

        // As a side file.
        fs::remove(artifacts_.rawVideoURL);
        testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = 1.0});
        fs::remove(sideFile);
        plant(sideFile);
        artifacts_.audioTracks = {{AudioSource::system, sideFile, at48k(videoStart)}};
        EXPECT_EQ(failureKind(), Kind::missingAudioTrack);
        fs::remove(sideFile);
        EXPECT_FALSE(fs::exists(finalURL()));
    }
}

struct CutVideoCase {
    const char* name;
    bool embeddedAudio;
    int sideFiles;
};

// A raw video cut short (a copy interrupted) gives its whole frames, never a corrupt one, with
// any side files placed over them; the final file decodes without an error.
TEST_F(PostProcessorTest, ARawVideoCutShortGivesItsWholeFrames) {
    const CutVideoCase cases[] = {
        {"no side files", false, 0},
        {"its own audio, no side files", true, 0},
        {"one side file", false, 1},
        {"two side files", false, 2},
    };
    for (const CutVideoCase& c : cases) {
        SCOPED_TRACE(c.name);
        testmedia::writeRawVideo(artifacts_.rawVideoURL,
                                 {.seconds = 4.0, .embeddedAudio = c.embeddedAudio});
        artifacts_.embeddedAudio = c.embeddedAudio;
        // The frames that lie whole in the first half of the file.
        const std::uintmax_t cut = fs::file_size(artifacts_.rawVideoURL) / 2;
        const std::string frames = mediacheck::runCapture(
            "ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 " +
            mediacheck::quoted(artifacts_.rawVideoURL));
        int whole = 0;
        for (std::istringstream lines(frames); !lines.eof();) {
            long size = 0, position = 0;
            char comma = 0;
            if (lines >> size >> comma >> position && position + size <= static_cast<long>(cut))
                ++whole;
        }
        fs::resize_file(artifacts_.rawVideoURL, cut);
        artifacts_.audioTracks.clear();
        if (c.sideFiles >= 1)
            addSideFile("system.caf", AudioSource::system, videoStart, {.seconds = 4.0});
        if (c.sideFiles >= 2)
            addSideFile("microphone.caf", AudioSource::microphone, videoStart + 0.5,
                        {.seconds = 3.0, .frequency = 650});

        RecordingAudioPostProcessor().finalize(artifacts_);
        EXPECT_EQ(mediacheck::decodeErrors(finalURL()), "");
        EXPECT_EQ(mediacheck::packetSizes(finalURL(), "v:0").size(),
                  static_cast<std::size_t>(whole));
        EXPECT_NEAR(mediacheck::streamNumber(finalURL(), "v:0", "duration"), whole / 30.0, 1e-3);
        EXPECT_EQ(mediacheck::streams(finalURL()).size(),
                  c.embeddedAudio || c.sideFiles > 0 ? 2u : 1u);
        fs::remove(finalURL());
    }
}

TEST(PostProcessorResult, AccountsForASideFileOnlyWhenItIsCarriedOrKnownToLieOutside) {
    using Fate = RecordingAudioPostProcessor::AudioTrackFate;
    RecordingArtifacts artifacts;
    artifacts.audioTracks = {{AudioSource::system, "/s/system.caf", at48k(1)},
                             {AudioSource::microphone, "/s/microphone.caf", at48k(1)}};
    const auto result = [](Fate system, std::optional<Fate> microphone) {
        RecordingAudioPostProcessor::Result made{"/s/recording-final.mp4",
                                                 {{"/s/system.caf", system}}};
        if (microphone)
            made.audioTracks.push_back({"/s/microphone.caf", *microphone});
        return made;
    };
    EXPECT_TRUE(result(Fate::carried, Fate::carried).accountsFor(artifacts));
    EXPECT_TRUE(result(Fate::carried, Fate::outsideVideo).accountsFor(artifacts));
    EXPECT_FALSE(result(Fate::carried, Fate::leftOut).accountsFor(artifacts));
    EXPECT_FALSE(result(Fate::outsideVideo, std::nullopt).accountsFor(artifacts));
    EXPECT_TRUE(RecordingAudioPostProcessor::Result{}.accountsFor(RecordingArtifacts{}));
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

// Side files recorded wholly before the first frame or after the last one are left out, one
// or several: laying them in at time 0 would invent sound. A recording killed right after its
// start keeps its first frame alone, and both of its side files began after that frame.
TEST_F(PostProcessorTest, LeavesOutSideFilesThatLieWhollyOutsideTheVideo) {
    struct SideFileAt {
        AudioSource source;
        double start; // from the first frame
    };
    struct Case {
        const char* name;
        double videoSeconds;
        std::vector<SideFileAt> sideFiles;
    };
    const Case cases[] = {
        {"one after the last frame", 2.0, {{AudioSource::system, 3.0}}},
        {"one before, one after", 1.0, {{AudioSource::system, 5}, {AudioSource::microphone, -5}}},
        {"both just after a first frame alone",
         1.0 / 30,
         {{AudioSource::system, 0.035}, {AudioSource::microphone, 0.053}}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove_all(finalURL());
        artifacts_.audioTracks.clear();
        testmedia::writeRawVideo(artifacts_.rawVideoURL, {.seconds = item.videoSeconds});
        for (const SideFileAt& sideFile : item.sideFiles) {
            addSideFile(sideFile.source == AudioSource::system ? "system.caf" : "microphone.caf",
                        sideFile.source, videoStart + sideFile.start, {.seconds = 1.0});
        }
        const auto result = RecordingAudioPostProcessor().finalize(artifacts_);
        EXPECT_EQ(mediacheck::streams(finalURL()), std::vector<std::string>{"video:h264"});
        EXPECT_EQ(mediacheck::decodeErrors(finalURL()), "");
        // Known to lie outside the video, by their lengths and starts: they may go with the raw
        // files.
        ASSERT_EQ(result.audioTracks.size(), item.sideFiles.size());
        for (const auto& track : result.audioTracks) {
            EXPECT_EQ(track.fate, RecordingAudioPostProcessor::AudioTrackFate::outsideVideo)
                << track.url;
        }
        EXPECT_TRUE(result.accountsFor(artifacts_));
    }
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
    // Encoded once more, at no less than either side file's bit rate, in stereo.
    EXPECT_EQ(mediacheck::streamNumber(finalURL(), "a:0", "channels"), 2);
    for (const char* name : {"system.caf", "microphone.caf"})
        EXPECT_GE(mediacheck::streamNumber(finalURL(), "a:0", "bit_rate"),
                  mediacheck::packetBitRate(folder_ / name))
            << name;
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
