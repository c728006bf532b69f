#include "RecorderMacCore/Writers/AudioSidecarWriter.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"
#include "Support/MediaTestSupport.hpp"

#include <random>

#include <gtest/gtest.h>

namespace wexi {
namespace {

// Buffers of every shape the writers may be handed by mistake: no layout, odd rates, plane
// sizes that disagree with the frame count, times that are invalid, infinite or step back.
class BufferFuzzer {
public:
    explicit BufferFuzzer(unsigned seed) : random_(seed) {}

    // Mostly sound buffers, each kind of damage now and then, so that writers get to write
    // before something goes wrong.
    AudioSampleBuffer next() {
        static constexpr AudioSampleFormat formats[] = {
            AudioSampleFormat::float32Interleaved, AudioSampleFormat::float32Planar,
            AudioSampleFormat::int16Interleaved, AudioSampleFormat::int16Planar};
        static constexpr int oddRates[] = {0, -1, 7'000, 1'000'000, 44'100};
        const auto format = formats[pick(4)];
        const int rate = rare() ? oddRates[pick(std::size(oddRates))] : 48'000;
        const int channels = rare() ? static_cast<int>(pick(4)) : 2;
        const int frames = rare() ? -static_cast<int>(pick(5)) : static_cast<int>(pick(2'000));
        AudioSampleBuffer buffer = AudioSampleBuffer::make(format, rate, channels, frames, time());
        if (rare() && !buffer.planes.empty())
            buffer.planes[0].resize(pick(64));
        if (rare())
            buffer.planes.emplace_back(16);
        // Random bytes: as floats they include NaNs, infinities and huge values.
        for (auto& plane : buffer.planes) {
            for (auto& byte : plane)
                byte = static_cast<std::uint8_t>(random_());
        }
        return buffer;
    }

private:
    std::size_t pick(std::size_t count) { return static_cast<std::size_t>(random_() % count); }
    bool rare() { return pick(300) == 0; }

    MediaTime time() {
        switch (pick(12)) {
        case 0:
            return MediaTime::invalid();
        case 1:
            return MediaTime::infinity();
        case 2:
            return clock_ - MediaTime::seconds(0.5); // steps back
        default:
            clock_ = clock_ + MediaTime::seconds(static_cast<double>(pick(30)) / 1000.0);
            return clock_;
        }
    }

    std::mt19937 random_;
    MediaTime clock_ = MediaTime::seconds(10);
};

TEST(AudioFuzzTests, TheSideFileWriterLatchesOrWritesButNeverBreaks) {
    int written = 0;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        testing_support::TemporaryFolder directory{"media"};
        const auto url = directory / "microphone.caf";
        AudioSidecarWriter writer(url, AudioSource::microphone,
                                  seed % 2 ? ChannelPolicy::firstChannelMono
                                           : ChannelPolicy::preserve);
        BufferFuzzer fuzzer(seed);
        for (int i = 0; i < 60; ++i) {
            const bool silenced = i % 5 == 0;
            writer.append(fuzzer.next(), silenced);
            if (i % 17 == 0)
                writer.compressPresentationTimeline(MediaTime::seconds(0.2), MediaTime::seconds(1));
        }
        try {
            if (writer.close()) {
                // Whatever was written must read back.
                EXPECT_EQ(testing::probe(url)["streams"][0]["codec_name"], "aac") << seed;
                ++written;
            }
        } catch (const std::exception&) {
            // A latched failure: reported, not thrown at the producer.
        }
    }
    EXPECT_GT(written, 0) << "no seed got a file written: the fuzzer only tests refusals";
}

TEST(AudioFuzzTests, TheMP4WriterRefusesBadAudioAndKeepsItsVideo) {
    testing_support::TemporaryFolder directory{"media"};
    const auto url = directory / "raw-video.mp4";
    MP4WriterOptions options;
    options.audioQueueCapacity = 1'000;
    MP4Writer writer(url, PixelSize{64, 48}, MP4Writer::defaultAudioSettings(1), std::nullopt,
                     options);
    ASSERT_TRUE(writer.start(MediaTime::seconds(10)));
    BufferFuzzer fuzzer(7);
    for (int i = 0; i < 300; ++i) {
        if (i % 10 == 0) {
            const VideoFrame frame{testing::testPicture(64, 48, i),
                                   MediaTime::seconds(10 + i / 300.0), MediaTime::invalid()};
            while (writer.appendVideo(frame).kind() == MP4WriterAppendOutcome::Kind::backpressure) {
            }
        }
        writer.appendAudio(fuzzer.next());
    }
    EXPECT_NO_THROW(writer.finish());
    EXPECT_EQ(testing::probePackets(url, "v:0").size(), 30u);
}

} // namespace
} // namespace wexi
