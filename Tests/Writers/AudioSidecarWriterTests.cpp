#include "Platform/Media/CAFWriter.hpp"
#include "RecorderMacCore/Writers/AudioSidecarWriter.hpp"
#include "Support/MediaTestSupport.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace wexi {
namespace {

using testing::testAudio;

MediaTime seconds(double value) {
    return MediaTime::seconds(value);
}

// Peak magnitude of samples [from, to) of one channel.
float peak(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    float result = 0;
    for (std::size_t i = from; i < std::min(to, samples.size()); ++i) {
        result = std::max(result, std::abs(samples[i]));
    }
    return result;
}

// The average bit rate the side file's magic cookie declares.
std::uint32_t declaredBitRate(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto kuki = bytes.find("kuki");
    if (kuki == std::string::npos)
        return 0;
    // chunk header (4 + 8), version and flags (4), ES descriptor header (5), ES id and flags
    // (3), decoder config header (5), object type, stream type, buffer size, maximum rate.
    const std::size_t offset = kuki + 12 + 4 + 5 + 3 + 5 + 1 + 1 + 3 + 4;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
    return value;
}

class AudioSidecarWriterTest : public ::testing::Test {
protected:
    std::filesystem::path url() const { return directory / "microphone.caf"; }

    AudioSidecarWriter makeWriter(ChannelPolicy policy = ChannelPolicy::firstChannelMono) {
        return AudioSidecarWriter(url(), AudioSource::microphone, policy);
    }

    // Closes the writer and checks what any reader must see: FFmpeg opens the file as AAC, the
    // packet table accounts for every decoded sample, and the valid frames are returned.
    std::int64_t closeAndCheck(AudioSidecarWriter& writer, int rate = 48'000, int channels = 1) {
        const auto track = writer.close();
        EXPECT_TRUE(track.has_value());
        const auto table = CAFWriter::readPacketTable(url());
        EXPECT_TRUE(table.has_value());
        if (!table)
            return -1;
        const auto info = testing::probe(url());
        const auto& stream = info["streams"][0];
        EXPECT_EQ(stream["codec_name"], "aac");
        EXPECT_EQ(stream["sample_rate"], std::to_string(rate));
        EXPECT_EQ(stream["channels"], channels);
        decoded = testing::decodeAudio(url());
        EXPECT_EQ(static_cast<std::int64_t>(decoded.frames()),
                  table->primingFrames + table->validFrames + table->remainderFrames);
        EXPECT_EQ(table->primingFrames, 1024);
        return table->validFrames;
    }

    testing_support::TemporaryFolder directory{"media"};
    testing::DecodedAudio decoded;
};

TEST_F(AudioSidecarWriterTest, ContiguousBuffersGetNoSilence) {
    auto writer = makeWriter();
    for (const double t : {0.00, 0.01, 0.02})
        writer.append(testAudio(48'000, 1, 480, seconds(t)), false);
    EXPECT_EQ(closeAndCheck(writer), 1440);
    // The tone is there from the first real sample on.
    EXPECT_GT(peak(decoded.channels[0], 1024 + 100, 1024 + 1400), 0.3f);
}

TEST_F(AudioSidecarWriterTest, GapsAreFilledByRoundingToWholeFrames) {
    struct Case {
        const char* name;
        double gapFrames;
        std::int64_t silence;
    };
    const Case cases[] = {
        {"half a second", 24'000, 24'000},
        {"0.4 frames", 0.4, 0},
        {"0.6 frames", 0.6, 1},
        {"2.5 seconds", 120'000, 120'000},
    };
    for (const auto& c : cases) {
        auto writer = makeWriter();
        writer.append(testAudio(48'000, 1, 480, seconds(1.0)), false);
        const MediaTime next = seconds(1.01) + MediaTime::seconds(c.gapFrames / 48'000.0);
        writer.append(testAudio(48'000, 1, 480, next), false);
        EXPECT_EQ(closeAndCheck(writer), 960 + c.silence) << c.name;
        if (c.silence == 24'000) {
            // Zeros where the input was missing, the tone on either side of them.
            const auto& samples = decoded.channels[0];
            EXPECT_GT(peak(samples, 1024 + 100, 1024 + 480), 0.3f);
            EXPECT_LT(peak(samples, 1024 + 480 + 1100, 1024 + 480 + 23'000), 0.01f);
            EXPECT_GT(peak(samples, 1024 + 24'480 + 100, 1024 + 24'960), 0.3f);
        }
        std::filesystem::remove(url());
    }
}

TEST_F(AudioSidecarWriterTest, DeclaredPausesAreNotFilled) {
    // 3 s paused, then the source comes back 3.1 s after it stopped: only 0.1 s is missing.
    auto paused = makeWriter();
    paused.append(testAudio(48'000, 1, 480, seconds(1.0)), false);
    paused.compressPresentationTimeline(seconds(3), seconds(3));
    paused.append(testAudio(48'000, 1, 480, seconds(1.01 + 3.1)), false);
    EXPECT_EQ(closeAndCheck(paused), 960 + 4'800);
    std::filesystem::remove(url());

    // The source kept delivering through the pause: nothing is filled and the pause is
    // forgotten, so a later real gap is filled whole.
    auto kept = makeWriter();
    kept.append(testAudio(48'000, 1, 480, seconds(1.0)), false);
    kept.compressPresentationTimeline(seconds(2), seconds(2));
    kept.append(testAudio(48'000, 1, 480, seconds(1.01)), false);
    kept.append(testAudio(48'000, 1, 480, seconds(1.02 + 0.5)), false);
    EXPECT_EQ(closeAndCheck(kept), 1440 + 24'000);
}

TEST_F(AudioSidecarWriterTest, SilencedBuffersKeepTheirLength) {
    auto writer = makeWriter();
    writer.append(testAudio(48'000, 1, 512, seconds(5)), true);
    writer.append(testAudio(48'000, 1, 4096, seconds(5) + MediaTime::make(512, 48'000)), true);
    writer.append(testAudio(48'000, 1, 480, seconds(5) + MediaTime::make(4608, 48'000)), false);
    const auto track = writer.close();
    ASSERT_TRUE(track);
    EXPECT_EQ(track->firstPresentationTime, seconds(5));
    EXPECT_EQ(track->source, AudioSource::microphone);
    EXPECT_EQ(track->url, url());
    EXPECT_EQ(CAFWriter::readPacketTable(url())->validFrames, 512 + 4096 + 480);
    decoded = testing::decodeAudio(url());
    EXPECT_LT(peak(decoded.channels[0], 1024, 1024 + 3000), 0.01f);
    EXPECT_GT(peak(decoded.channels[0], 1024 + 4700, 1024 + 5080), 0.3f);
}

TEST_F(AudioSidecarWriterTest, ChannelPolicyAndRateFollowTheSource) {
    // Left carries the tone, right is silent: the mono file must hold the left channel.
    AudioSampleBuffer stereo = testAudio(48'000, 2, 4800, seconds(0));
    for (int i = 0; i < 4800; ++i)
        stereo.floatPlane(0)[2 * i + 1] = 0;

    auto mono = makeWriter(ChannelPolicy::firstChannelMono);
    mono.append(stereo, false);
    EXPECT_EQ(closeAndCheck(mono, 48'000, 1), 4800);
    EXPECT_GT(peak(decoded.channels[0], 1024 + 100, 1024 + 4700), 0.3f);
    EXPECT_EQ(declaredBitRate(url()), 128'000u);
    std::filesystem::remove(url());

    auto both = makeWriter(ChannelPolicy::preserve);
    both.append(stereo, false);
    EXPECT_EQ(closeAndCheck(both, 48'000, 2), 4800);
    EXPECT_GT(peak(decoded.channels[0], 1024 + 100, 1024 + 4700), 0.3f);
    EXPECT_LT(peak(decoded.channels[1], 1024 + 100, 1024 + 4700), 0.01f);
    EXPECT_EQ(declaredBitRate(url()), 192'000u);
    std::filesystem::remove(url());

    // 16-bit interleaved at 44.1 kHz: converted to float, written at its own rate.
    AudioSampleBuffer pcm16 =
        AudioSampleBuffer::make(AudioSampleFormat::int16Interleaved, 44'100, 1, 4410, seconds(0));
    for (int i = 0; i < 4410; ++i) {
        pcm16.int16Plane(0)[i] =
            static_cast<std::int16_t>(16'384 * std::sin(2 * M_PI * 440 * i / 44'100.0));
    }
    auto converted = makeWriter();
    converted.append(pcm16, false);
    EXPECT_EQ(closeAndCheck(converted, 44'100, 1), 4410);
    // Past the onset, where the encoder rings.
    EXPECT_NEAR(peak(decoded.channels[0], 1024 + 2048, 1024 + 4000), 0.5f, 0.05f);
}

TEST_F(AudioSidecarWriterTest, FirstPresentationTimeLeavesOutTheEarlierPausedTotal) {
    auto writer = makeWriter();
    writer.compressPresentationTimeline(MediaTime::zero(), seconds(2));
    writer.compressPresentationTimeline(MediaTime::zero(), seconds(4)); // replaces the earlier one
    writer.append(testAudio(48'000, 1, 480, seconds(10)), false);
    writer.compressPresentationTimeline(seconds(1),
                                        seconds(5)); // after the first buffer: no effect on it
    const auto track = writer.close();
    ASSERT_TRUE(track);
    EXPECT_EQ(track->firstPresentationTime, seconds(6));
}

TEST_F(AudioSidecarWriterTest, NothingWrittenMeansNoTrackAndNoFile) {
    auto writer = makeWriter();
    writer.compressPresentationTimeline(seconds(1), seconds(1));
    EXPECT_EQ(writer.close(), std::nullopt);
    EXPECT_EQ(writer.close(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(url()));

    auto never = makeWriter();
    EXPECT_NO_THROW(never.discard());
    EXPECT_FALSE(std::filesystem::exists(url()));
}

TEST_F(AudioSidecarWriterTest, TheFirstFailureIsLatchedAndReportedAtClose) {
    auto writer = makeWriter();
    writer.append(testAudio(48'000, 1, 480, seconds(0)), false);
    AudioSampleBuffer truncated = testAudio(48'000, 1, 480, seconds(0.01));
    truncated.planes[0].resize(10);
    writer.append(truncated, false);
    writer.append(AudioSampleBuffer{}, false); // a second failure is dropped
    writer.append(testAudio(48'000, 1, 480, seconds(0.02)), false);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            writer.close();
            FAIL() << "close succeeded";
        } catch (const AudioSidecarWriterError& error) {
            EXPECT_EQ(error.kind(), AudioSidecarWriterError::Kind::invalidAudioBuffer);
            EXPECT_LT(error.status(), 0);
        }
    }
    // The partial file stays for whoever cleans up the session.
    EXPECT_TRUE(std::filesystem::exists(url()));

    struct Case {
        AudioSampleBuffer first;
        AudioSampleBuffer second;
        AudioSidecarWriterError::Kind expected;
    };
    const Case cases[] = {
        {AudioSampleBuffer{}, testAudio(48'000, 1, 480, seconds(0)),
         AudioSidecarWriterError::Kind::missingFormatDescription},
        // The file was made for 48 kHz; a later buffer at another rate cannot go into it.
        {testAudio(48'000, 1, 480, seconds(0)), testAudio(44'100, 1, 441, seconds(0.01)),
         AudioSidecarWriterError::Kind::unsupportedPCMFormat},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(url());
        auto w = makeWriter();
        w.append(c.first, false);
        w.append(c.second, false);
        try {
            w.close();
            FAIL() << "close succeeded";
        } catch (const AudioSidecarWriterError& error) {
            EXPECT_EQ(error.kind(), c.expected);
        }
    }
}

TEST_F(AudioSidecarWriterTest, AFileThatCannotBeCreatedIsReportedAtClose) {
    AudioSidecarWriter writer(directory / "missing" / "system.caf", AudioSource::system,
                              ChannelPolicy::preserve);
    writer.append(testAudio(48'000, 2, 480, seconds(0)), false);
    EXPECT_THROW(writer.close(), std::system_error);
}

TEST_F(AudioSidecarWriterTest, DiscardDeletesTheFileAndIgnoresLaterBuffers) {
    auto writer = makeWriter();
    writer.append(testAudio(48'000, 1, 480, seconds(0)), false);
    EXPECT_TRUE(std::filesystem::exists(url()));
    struct stat info {};
    ASSERT_EQ(::stat(url().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    writer.discard();
    EXPECT_FALSE(std::filesystem::exists(url()));
    writer.append(testAudio(48'000, 1, 480, seconds(0.01)), false);
    EXPECT_FALSE(std::filesystem::exists(url()));
}

// A buffer that starts before the end of what is already written (capture timestamps that
// step back) is cut by the overlap, so the side file does not run ahead of the recording.
TEST_F(AudioSidecarWriterTest, OverlappingBuffersAreTrimmedNotWrittenWhole) {
    auto writer = makeWriter();
    writer.append(testAudio(48'000, 1, 480, seconds(0.000)), false);
    writer.append(testAudio(48'000, 1, 480, seconds(0.005)), false); // overlaps by 240 frames
    writer.append(testAudio(48'000, 1, 240, seconds(0.005)), false); // wholly written already
    writer.append(testAudio(48'000, 1, 480, seconds(0.015)), false); // follows on exactly
    writer.append(testAudio(48'000, 1, 480, seconds(0.525)), false); // then half a second missing
    EXPECT_EQ(closeAndCheck(writer), 480 + 240 + 0 + 480 + 24'000 + 480);
}

// System audio, microphone compressions and the controller reach one writer from different
// threads; the lock keeps every buffer whole and in the file.
TEST_F(AudioSidecarWriterTest, BuffersAndCompressionsFromOtherThreadsAreAllKept) {
    auto writer = makeWriter(ChannelPolicy::preserve);
    std::thread producer([&] {
        for (int i = 0; i < 200; ++i) {
            writer.append(testAudio(48'000, 2, 480, MediaTime::make(480 * i, 48'000)), false);
        }
    });
    std::thread controller([&] {
        for (int i = 0; i < 200; ++i)
            writer.compressPresentationTimeline(MediaTime::zero(), MediaTime::zero());
    });
    producer.join();
    controller.join();
    EXPECT_EQ(closeAndCheck(writer, 48'000, 2), 96'000);
}

} // namespace
} // namespace wexi
