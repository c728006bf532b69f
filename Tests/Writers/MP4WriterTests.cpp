/*
 * Records short synthetic pictures and tones with MP4Writer, then reads the finished file back
 * with ffprobe and ffmpeg to check timing, format and length. Most tests follow one path:
 * makeWriter, start, appends through the fixture's helpers, finish, then probes of the one file
 * that url() names. The fixture also supplies the clock by which the writer measures pauses, so
 * tests move time by changing a number. Other tests break that order, with appends before the
 * start, refused samples, full queues, a cancel or calls from the wrong thread, and check both the
 * immediate outcome and what finish reports later.
 */
#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Media/MP4BoxFile.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"
#include "Support/MediaTestSupport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing::probe;
using testing::probePackets;
using testing::testAudio;
using testing::testPicture;

constexpr int width = 320;
constexpr int height = 240;

MediaTime seconds(double value) {
    return MediaTime::seconds(value);
}

// With the default duration, frames placed a thirtieth of a second apart meet without a gap.
// MediaTime::invalid() may be passed instead for a frame that does not know how long it lasts.
VideoFrame frameAt(double time, int seed, MediaTime duration = MediaTime::make(1, 30)) {
    return VideoFrame{testPicture(width, height, seed), seconds(time), duration};
}

// ffprobe prints some numeric fields as JSON strings, such as times, and others as plain numbers,
// so both forms are accepted.
double number(const nlohmann::json& value) {
    return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

class MP4WriterTest : public ::testing::Test {
protected:
    std::filesystem::path url() const { return directory / "raw-video.mp4"; }

    // A clock set in the given options is replaced by the fixture's. The lambda keeps a pointer to
    // the fixture, so the writer must not outlive the test. No bit rate is passed, which leaves
    // the choice to the profile.
    std::unique_ptr<MP4Writer> makeWriter(std::optional<MP4AudioSettings> audio = std::nullopt,
                                          MP4WriterOptions options = {}) {
        options.clock = [this] { return now.load(); };
        return std::make_unique<MP4Writer>(url(), PixelSize{width, height}, audio, std::nullopt,
                                           std::move(options));
    }

    // Appends like a source that waits for the encoder: back-pressure is retried.
    static MP4WriterAppendOutcome whenReady(const std::function<MP4WriterAppendOutcome()>& append) {
        // The loop has no limit, so it suits only a writer whose queue will drain. A writer that
        // is finished, or whose encoder is held by a test, can answer back-pressure for good, and
        // such tests call appendVideo or appendAudio directly. A failure is returned at once,
        // never retried.
        while (true) {
            const auto outcome = append();
            if (outcome.kind() != MP4WriterAppendOutcome::Kind::backpressure)
                return outcome;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static MP4WriterAppendOutcome appendFrame(MP4Writer& writer, const VideoFrame& frame) {
        return whenReady([&] { return writer.appendVideo(frame); });
    }

    static MP4WriterAppendOutcome appendBuffer(MP4Writer& writer, const AudioSampleBuffer& buffer) {
        return whenReady([&] { return writer.appendAudio(buffer); });
    }

    // Appends frames at 30 per second from `from`; every outcome must be appended.
    void appendFrames(MP4Writer& writer, double from, int count, int firstSeed = 0) {
        // Each time is computed from the index instead of by adding up thirtieths, so rounding
        // errors do not build up. A failed assertion here leaves only this helper; the calling
        // test runs on.
        for (int i = 0; i < count; ++i) {
            const auto outcome = appendFrame(writer, frameAt(from + i / 30.0, firstSeed + i));
            ASSERT_EQ(outcome.kind(), MP4WriterAppendOutcome::Kind::appended) << "frame " << i;
        }
    }

    // Ten-millisecond buffers of a tone from `from` to `to`.
    void appendAudio(MP4Writer& writer, double from, double to, int channels = 1) {
        // Adding 0.01 again and again drifts a little, and the 1e-9 margin keeps a buffer from
        // starting at `to` itself: 1 to 1.02 gives exactly two. The last buffer may run past `to`,
        // as a span of 1/30 s takes four buffers, 40 ms in all.
        for (double t = from; t < to - 1e-9; t += 0.01) {
            const auto outcome = appendBuffer(writer, testAudio(48'000, channels, 480, seconds(t)));
            ASSERT_EQ(outcome.kind(), MP4WriterAppendOutcome::Kind::appended) << "audio at " << t;
        }
    }

    testing_support::TemporaryFolder directory{"media"};
    // Nanoseconds, as the pause tests show: adding 5'000'000'000 makes a pause of 5 s. It moves
    // only when a test changes it, so a pause begun and ended without a change lasts zero.
    std::atomic<std::uint64_t> now{1'000'000'000};
};

TEST_F(MP4WriterTest, WritesHighProfileBT709VideoAndAACAudioFromTheFirstFrame) {
    struct Case {
        int channels;
        std::int64_t bitRate;
    };
    for (const Case c : {Case{1, 128'000}, Case{2, 192'000}}) {
        const MP4AudioSettings settings = MP4Writer::defaultAudioSettings(c.channels);
        EXPECT_EQ(settings.channels, c.channels);
        EXPECT_EQ(settings.bitRate, c.bitRate);
        EXPECT_EQ(settings.sampleRate, 48'000);
        EXPECT_EQ(settings.formatID, 0x61616320u);

        auto writer = makeWriter(settings);
        EXPECT_TRUE(writer->hasAudioInput());
        // The start time becomes zero in the file: the frame stamped 10 s is expected at 0. The
        // early audio below is still answered as appended, although it must not lengthen or shift
        // the track.
        ASSERT_TRUE(writer->start(seconds(10)));
        // Audio from before the first frame is left out.
        appendAudio(*writer, 9.5, 10.0, c.channels);
        for (int i = 0; i < 150; ++i) {
            // The outcome carries the sample's time on the capture clock less any paused time, not
            // its time in the file. Without a pause it is the time that was passed in.
            ASSERT_EQ(appendFrame(*writer, frameAt(10 + i / 30.0, i)),
                      MP4WriterAppendOutcome::appended(seconds(10 + i / 30.0)));
            appendAudio(*writer, 10 + i / 30.0, 10 + (i + 1) / 30.0, c.channels);
        }
        EXPECT_EQ(writer->finish(), url());

        const auto info = probe(url());
        const auto& streams = info["streams"];
        ASSERT_EQ(streams.size(), 2u);
        // The order of the two streams is not taken for granted; each is picked by its codec type.
        const auto& v = streams[0]["codec_type"] == "video" ? streams[0] : streams[1];
        const auto& a = streams[0]["codec_type"] == "audio" ? streams[0] : streams[1];
        EXPECT_EQ(v["codec_name"], "h264");
        EXPECT_EQ(v["profile"], "High");
        // Without B-frames, packets lie in the file in the order they are shown, which the
        // index-based time checks below depend on.
        EXPECT_EQ(v["has_b_frames"], 0);
        EXPECT_EQ(v["width"], width);
        EXPECT_EQ(v["height"], height);
        EXPECT_EQ(v["color_space"], "bt709");
        EXPECT_EQ(v["color_primaries"], "bt709");
        EXPECT_EQ(v["color_transfer"], "bt709");
        EXPECT_EQ(v["time_base"], "1/90000");
        EXPECT_EQ(a["codec_name"], "aac");
        EXPECT_EQ(a["sample_rate"], "48000");
        EXPECT_EQ(a["channels"], c.channels);

        const auto packets = probePackets(url(), "v:0");
        ASSERT_EQ(packets.size(), 150u);
        EXPECT_NEAR(number(packets[0]["pts_time"]), 0.0, 1e-6);
        // Counts the packets since the last one flagged K, ffprobe's mark for a key frame. Key
        // frames at 0, 60 and 120 just pass, with the count reaching 59 between them, so at 30 fps
        // a player is never more than two seconds from one.
        int sinceKey = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_NEAR(number(packets[i]["pts_time"]), static_cast<double>(i) / 30.0, 1e-4);
            const bool key = packets[i]["flags"].get<std::string>().find('K') != std::string::npos;
            sinceKey = key ? 0 : sinceKey + 1;
            EXPECT_LT(sinceKey, 60) << "no key frame for 60 frames at packet " << i;
        }
        const auto audioPackets = probePackets(url(), "a:0");
        ASSERT_FALSE(audioPackets.empty());
        // The end of the last packet is where the sound stops. AAC packs 1024 samples to a packet,
        // 21.3 ms at 48 kHz, so the end can match the 5 s of video only to within one packet.
        const double last =
            number(audioPackets.back()["pts_time"]) + number(audioPackets.back()["duration_time"]);
        EXPECT_LE(last, 5.0 + 1024.0 / 48'000 + 1e-6);
        EXPECT_GE(last, 5.0 - 1024.0 / 48'000);
        const auto decoded = testing::decodeWithFFmpeg(url());
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.output, "");
        // The stereo case writes to the same path, and its checks must not be able to read the
        // mono case's file.
        std::filesystem::remove(url());
    }
}

TEST_F(MP4WriterTest, AveragesTheProfileBitRateUnlessGivenOne) {
    // The fractional width is cut to 1919, not rounded to 1920. With no bit rate given, this size
    // comes out at the profile's floor of 8,000,000.
    MP4Writer byProfile(url(), PixelSize{1919.6, 1080});
    EXPECT_EQ(byProfile.width(), 1919);
    EXPECT_EQ(byProfile.height(), 1080);
    EXPECT_EQ(byProfile.averageBitRate(), 8'000'000);
    EXPECT_FALSE(byProfile.hasAudioInput());
    MP4Writer given(url(), PixelSize{1280, 720}, std::nullopt, 12'000'000);
    EXPECT_EQ(given.averageBitRate(), 12'000'000);
}

TEST_F(MP4WriterTest, PausedTimeIsCutFromEveryLaterSample) {
    auto writer = makeWriter(MP4Writer::defaultAudioSettings(1));
    // A pause taken before the first frame shifts nothing.
    writer->beginPause();
    now += 5'000'000'000;
    EXPECT_EQ(writer->endPause(), seconds(5));
    writer->beginPause(); // still open when the first frame starts the file
    ASSERT_TRUE(writer->start(seconds(100)));
    EXPECT_EQ(writer->presentationTimeOffset(), MediaTime::zero());
    EXPECT_EQ(writer->endPause(), MediaTime::zero());
    EXPECT_EQ(appendFrame(*writer, frameAt(100, 0)),
              MP4WriterAppendOutcome::appended(seconds(100)));

    appendFrames(*writer, 100 + 1 / 30.0, 29, 1);
    appendAudio(*writer, 100, 101);
    // The pause spans both steps of the clock, 1 s and 1.5 s. Had the second beginPause moved the
    // start, endPause would return 1.5 s. The extra endPause adds nothing, so the offset stays at
    // 2.5 s.
    writer->beginPause();
    now += 1'000'000'000;
    writer->beginPause(); // a second call keeps the first start
    now += 1'500'000'000;
    EXPECT_EQ(writer->endPause(), seconds(2.5));
    EXPECT_EQ(writer->endPause(), MediaTime::zero());
    EXPECT_EQ(writer->presentationTimeOffset(), seconds(2.5));

    // Sources kept their clock: the next frame comes 2.5 s later than it would have.
    for (int i = 0; i < 30; ++i) {
        // The 30 frames so far cover 100 s to 101 s, so the next would be due at 101 s, and 2.5 s
        // of pause puts it at 103.5 s.
        const double t = 103.5 + i / 30.0;
        EXPECT_EQ(appendFrame(*writer, frameAt(t, 30 + i)),
                  MP4WriterAppendOutcome::appended(seconds(t) - seconds(2.5)));
    }
    // Written out instead of calling appendAudio, because that helper checks only the kind of
    // outcome and here the shifted time matters too. Audio and video must lose the same 2.5 s to
    // stay together.
    for (double t = 103.5; t < 104.5 - 1e-9; t += 0.01) {
        EXPECT_EQ(appendBuffer(*writer, testAudio(48'000, 1, 480, seconds(t))),
                  MP4WriterAppendOutcome::appended(seconds(t) - seconds(2.5)));
    }
    writer->finish();

    const auto packets = probePackets(url(), "v:0");
    // The thirty frames on each side of the pause must form one even run: packet 30 belongs at 1.0
    // s, where leaving the pause in would put it at 3.5 s.
    ASSERT_EQ(packets.size(), 60u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_NEAR(number(packets[i]["pts_time"]), static_cast<double>(i) / 30.0, 1e-4) << i;
    }
    // The audio runs on without a hole: two seconds of samples, decoded.
    const auto audio = testing::decodeAudio(url());
    EXPECT_NEAR(static_cast<double>(audio.frames()) / 48'000, 2.0, 0.05);
}

TEST_F(MP4WriterTest, AudioThatBeginsAfterTheFirstFrameKeepsItsPlace) {
    // A microphone that takes half a second to deliver: its first sample lies 0.5 s into the
    // recording, and so it is heard there, not from the first frame.
    auto writer = makeWriter(MP4Writer::defaultAudioSettings(1));
    ASSERT_TRUE(writer->start(seconds(10)));
    // Video covers the whole second from 10 s to 11 s, and sound only its second half. If the
    // audio track were laid from zero, the tone would be heard half a second early.
    appendFrames(*writer, 10, 15);
    appendAudio(*writer, 10.5, 11);
    appendFrames(*writer, 10.5, 15, 15);
    writer->finish();

    const auto audio = testing::decodeAudio(url());
    ASSERT_GT(audio.frames(), 0u);
    const auto& samples = audio.channels[0];
    // Gives the peak level between two times in the file. The decoded samples begin at
    // audio.firstTime, so that is taken off before a time becomes an index; with a first time of
    // 0, 0.55 s is sample 26,400.
    const auto loudest = [&](double from, double to) {
        float peak = 0;
        for (auto i = static_cast<std::size_t>((from - audio.firstTime) * 48'000);
             i < static_cast<std::size_t>((to - audio.firstTime) * 48'000) && i < samples.size();
             ++i)
            peak = std::max(peak, std::abs(samples[i]));
        return peak;
    };
    // The two windows stay 50 ms clear of the tone's start at 0.5 s, as AAC coding can spread
    // sound a little around a sudden onset.
    EXPECT_LT(loudest(0, 0.45), 0.01);
    EXPECT_GT(loudest(0.55, 0.95), 0.4);
}

TEST_F(MP4WriterTest, AppendsBeforeStartFailWithoutLatching) {
    auto writer = makeWriter(MP4Writer::defaultAudioSettings(1));
    // These failures must leave no trace: the start below still succeeds and finish does not
    // throw. A sample refused after the start is another matter, as
    // ARefusedVideoSampleIsLatchedAndReportedAtFinish shows.
    EXPECT_EQ(writer->appendVideo(frameAt(1, 0)), MP4WriterAppendOutcome::failure());
    EXPECT_EQ(writer->appendAudio(testAudio(48'000, 1, 480, seconds(1))),
              MP4WriterAppendOutcome::failure());
    ASSERT_TRUE(writer->start(seconds(1)));
    // A repeated start answers true although it changes nothing: the frames that follow are still
    // stamped from 1 s, not 7 s, and are taken.
    EXPECT_TRUE(writer->start(seconds(7)));
    appendFrames(*writer, 1, 3);
    EXPECT_NO_THROW(writer->finish());
    EXPECT_EQ(probePackets(url(), "v:0").size(), 3u);
    // The audio track never got a sample: the file still reads and decodes.
    EXPECT_EQ(probe(url())["streams"].size(), 2u);
    EXPECT_EQ(testing::decodeWithFFmpeg(url()).output, "");
}

TEST_F(MP4WriterTest, FinishWithoutStartReportsUnknownStatusAndLeavesNoFile) {
    auto writer = makeWriter();
    try {
        writer->finish();
        FAIL() << "finish succeeded";
    } catch (const MP4WriterError& error) {
        // A writer never started ends with the status unknown, printed as 0 in the message. The
        // same kind of error reports a cancelled writer, with status 4, so the kind alone does not
        // tell the two apart.
        EXPECT_EQ(error.kind(), MP4WriterError::Kind::finishedWithStatus);
        EXPECT_EQ(error.status(), MP4WriterStatus::unknown);
        EXPECT_STREQ(error.what(),
                     "AVAssetWriter finished in non-completed status 0: unknown error");
    }
    EXPECT_FALSE(std::filesystem::exists(url()));
}

TEST_F(MP4WriterTest, ARefusedVideoSampleIsLatchedAndReportedAtFinish) {
    // Each case has a single defect. The frame without pixels is stamped 1.5 s, later than the
    // last good frame, so it cannot be refused for its order instead.
    const struct {
        VideoFrame frame;
        std::string reason;
    } cases[] = {
        {VideoFrame{nullptr, seconds(1.5), MediaTime::make(1, 30)},
         "the video frame has no pixels"},
        {VideoFrame{testPicture(width, height, 9), MediaTime::invalid(), MediaTime::make(1, 30)},
         "the video frame's presentation time is not a time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto writer = makeWriter(MP4Writer::defaultAudioSettings(1));
        ASSERT_TRUE(writer->start(seconds(1)));
        appendFrames(*writer, 1, 5);
        // After the first refusal even a good frame and good audio fail, since the error is
        // latched for both tracks. finish then reports the first cause and the track it came from,
        // not the later refusals.
        EXPECT_EQ(writer->appendVideo(c.frame), MP4WriterAppendOutcome::failure());
        EXPECT_EQ(writer->appendVideo(frameAt(2, 10)), MP4WriterAppendOutcome::failure());
        EXPECT_EQ(writer->appendAudio(testAudio(48'000, 1, 480, seconds(2))),
                  MP4WriterAppendOutcome::failure());
        try {
            writer->finish();
            FAIL() << "finish succeeded";
        } catch (const MP4WriterError& error) {
            EXPECT_EQ(error.kind(), MP4WriterError::Kind::appendFailed);
            EXPECT_EQ(error.track(), "video");
            EXPECT_EQ(std::string(error.what()),
                      "append failed on video track (status=3): " + c.reason);
        }
    }
}

TEST_F(MP4WriterTest, AFrameNotAfterThePreviousIsDroppedAndTheRecordingGoesOn) {
    auto writer = makeWriter(MP4Writer::defaultAudioSettings(1));
    ASSERT_TRUE(writer->start(seconds(1)));
    appendFrames(*writer, 1, 5);
    // Late (stamped before the last frame), a repeat of the last frame's time, and one from
    // before the recording's first frame.
    for (const double late : {1.05, 1 + 4 / 30.0, 0.5}) {
        // The last frame taken is at 1 + 4/30 s, about 1.133. 1.05 falls between two earlier
        // frames, and the second value is built by the same sum as the last frame's time, so the
        // two are exactly equal.
        SCOPED_TRACE(late);
        EXPECT_EQ(writer->appendVideo(frameAt(late, 9)), MP4WriterAppendOutcome::failure());
    }
    // A dropped frame gets the same outcome as a latched failure. What sets it apart is this
    // count, together with the appends below still succeeding and finish not throwing.
    EXPECT_EQ(writer->outOfOrderVideoFrameCount(), 3u);
    appendFrames(*writer, 1 + 5 / 30.0, 5, 5);
    appendAudio(*writer, 1, 1 + 10 / 30.0);
    EXPECT_NO_THROW(writer->finish());
    const auto packets = probePackets(url(), "v:0");
    ASSERT_EQ(packets.size(), 10u);
    for (std::size_t index = 1; index < packets.size(); ++index)
        EXPECT_GT(number(packets[index]["pts_time"]), number(packets[index - 1]["pts_time"]));
}

TEST_F(MP4WriterTest, FramesCloserThanAFrameIntervalKeepTheirTimesAndDecode) {
    // A loaded machine delivers camera frames in bursts: some arrive a millisecond apart.
    auto writer = makeWriter(MP4Writer::defaultAudioSettings(1));
    ASSERT_TRUE(writer->start(seconds(1)));
    // The gaps shrink to 1 ms and 0.5 ms, which are 90 and 45 ticks of the 1/90000 s video time
    // base, so even the closest pair keeps distinct times in the file.
    const std::vector<double> times{1,
                                    1 + 1 / 30.0,
                                    1 + 1 / 30.0 + 0.001,
                                    1 + 2 / 30.0,
                                    1 + 2 / 30.0 + 0.0005,
                                    1 + 3 / 30.0,
                                    1 + 4 / 30.0};
    for (std::size_t index = 0; index < times.size(); ++index)
        ASSERT_EQ(appendFrame(*writer, frameAt(times[index], static_cast<int>(index))).kind(),
                  MP4WriterAppendOutcome::Kind::appended);
    appendAudio(*writer, 1, 1 + 5 / 30.0);
    EXPECT_NO_THROW(writer->finish());

    const auto packets = probePackets(url(), "v:0");
    ASSERT_EQ(packets.size(), times.size());
    // Times are compared to within one tick of the video time base, about 11 microseconds, which
    // allows for rounding but not for spreading the bursts out evenly.
    for (std::size_t index = 0; index < packets.size(); ++index)
        EXPECT_NEAR(number(packets[index]["pts_time"]), times[index] - 1, 1.0 / 90'000);
    EXPECT_EQ(testing::decodeWithFFmpeg(url()).output, "");
}

TEST_F(MP4WriterTest, BadAudioIsRefusedAloneAndTheWriterGoesOn) {
    auto noAudio = makeWriter();
    ASSERT_TRUE(noAudio->start(seconds(1)));
    EXPECT_FALSE(noAudio->hasAudioInput());
    EXPECT_EQ(noAudio->appendAudio(testAudio(48'000, 1, 480, seconds(1))),
              MP4WriterAppendOutcome::failure());
    // The second writer opens the same path, so this one gives the file up first.
    noAudio->cancel();

    auto writer = makeWriter(MP4Writer::defaultAudioSettings(1));
    ASSERT_TRUE(writer->start(seconds(1)));
    appendFrames(*writer, 1, 10);
    // The buffer still claims 480 frames while its plane holds far less data, so the writer has to
    // compare the two before reading. Unlike a bad video frame, this refusal is not latched.
    AudioSampleBuffer truncated = testAudio(48'000, 1, 480, seconds(1));
    truncated.planes[0].resize(100);
    EXPECT_EQ(writer->appendAudio(truncated), MP4WriterAppendOutcome::failure());
    EXPECT_EQ(writer->appendAudio(AudioSampleBuffer{}), MP4WriterAppendOutcome::failure());
    // Another rate and layout is converted rather than refused.
    AudioSampleBuffer other =
        AudioSampleBuffer::make(AudioSampleFormat::int16Interleaved, 44'100, 2, 441, seconds(1));
    // 441 frames at 44.1 kHz are 10 ms of stereo, which go into a 48 kHz mono track. The outcome
    // keeps the capture time, untouched by the conversion.
    EXPECT_EQ(appendBuffer(*writer, other), MP4WriterAppendOutcome::appended(seconds(1)));
    appendFrames(*writer, 1 + 10 / 30.0, 5, 10);
    EXPECT_NO_THROW(writer->finish());
    EXPECT_EQ(probePackets(url(), "v:0").size(), 15u);
}

// Frames from 1 s to 2 s of the capture clock and audio running a second longer: the file ends
// where the last frame ends, or where the recording ended when that is later, the last picture
// held until then and the sound with it.
TEST_F(MP4WriterTest, TheFileEndsWhereTheLastFrameOrTheRecordingEnds) {
    // The first frame is at 1 s and the last ends at 2 s, so the video alone lasts 1.0 s. An end
    // at 2.6 s stretches that to 1.6 s, while 1.99 s is too early to shorten it. With a pause open
    // since 2.4 s the end at 2.9 s does not count, and the file lasts 1.4 s.
    const struct {
        const char* what;
        MediaTime recordingEnd;
        // A pause open since then at the end, on the capture clock.
        std::optional<double> pausedFrom;
        double fileEnd;
    } cases[] = {
        {"no end given", MediaTime::invalid(), std::nullopt, 1.0},
        {"the recording ended after the last frame", seconds(2.6), std::nullopt, 1.6},
        {"the recording ended with the last frame", seconds(1.99), std::nullopt, 1.0},
        {"a pause was open at the end", seconds(2.9), 2.4, 1.4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto writer = makeWriter(MP4Writer::defaultAudioSettings(1));
        ASSERT_TRUE(writer->start(seconds(1)));
        appendFrames(*writer, 1, 29);
        // The last frame does not know its duration: it lasts a thirtieth of a second.
        ASSERT_EQ(appendFrame(*writer, frameAt(1 + 29 / 30.0, 29, MediaTime::invalid())).kind(),
                  MP4WriterAppendOutcome::Kind::appended);
        appendAudio(*writer, 1, 3);
        if (c.pausedFrom) {
            // The clock is set outright here, not advanced, because the pause's start is compared
            // with frame times and both must be on one timeline. The last case alone does this, so
            // no later one inherits the value.
            now = static_cast<std::uint64_t>(*c.pausedFrom * 1e9);
            writer->beginPause();
        }
        writer->finish(c.recordingEnd);

        const auto info = probe(url());
        for (const auto& stream : info["streams"]) {
            const double end = number(stream["start_time"]) + number(stream["duration"]);
            if (stream["codec_type"] == "video") {
                EXPECT_NEAR(end, c.fileEnd, 1e-3);
            }
            if (stream["codec_type"] == "audio") {
                // Sound was appended up to 3 s, past every expected end, so it has to be cut. It
                // can end only on a whole AAC packet, hence a margin of 21.3 ms either way.
                EXPECT_GE(end, c.fileEnd - 1024.0 / 48'000 - 1e-6);
                EXPECT_LE(end, c.fileEnd + 1024.0 / 48'000 + 1e-6);
            }
        }
        // Held, not repeated: the frames are the ones appended.
        EXPECT_EQ(probePackets(url(), "v:0").size(), 30u);
        EXPECT_EQ(testing::decodeWithFFmpeg(url()).output, "");
    }
}

// A recording is in the file before it is finished: its first frame at once, in a fragment of
// its own, and everything appended when it is handed off (as at a pause) but the picture the
// encoder holds until the next comes in and the newest encoded one, which waits for the next or
// for the recording's end to know how long it lasts, with the audio that the video covers.
TEST_F(MP4WriterTest, WhatWasAppendedIsInTheFileAtTheFirstFrameAndAtEachHandOff) {
    // Callbacks are awaited with a limit, so that one that never comes fails the test instead of
    // hanging it.
    constexpr auto deadline = std::chrono::seconds(60);
    auto writer = makeWriter(MP4Writer::defaultAudioSettings(1));
    bool answered = false;
    // The flag is a plain bool read right after the call, which works only because a writer with
    // nothing to hand over runs the callback before handOff returns. The same holds after the
    // finish, at the end of the test.
    writer->handOff([&] { answered = true; });
    EXPECT_TRUE(answered) << "nothing to hand over before the start";

    ASSERT_TRUE(writer->start(seconds(1)));
    std::promise<void> firstFrame;
    writer->whenFirstFrameWritten([&] { firstFrame.set_value(); });
    appendFrames(*writer, 1, 2); // the second lets the first out of the encoder
    ASSERT_EQ(firstFrame.get_future().wait_for(deadline), std::future_status::ready);
    EXPECT_TRUE(MP4BoxFile::holdsWholeFragment(url()));
    EXPECT_FALSE(probePackets(url(), "v:0").empty());

    appendFrames(*writer, 1 + 2 / 30.0, 20, 2);
    appendAudio(*writer, 1, 1 + 22 / 30.0);
    std::promise<void> handedOff;
    writer->handOff([&] { handedOff.set_value(); });
    ASSERT_EQ(handedOff.get_future().wait_for(deadline), std::future_status::ready);
    // 22 frames were appended. One may still be in the encoder and one waiting to learn its
    // duration, which leaves at least 20 on disk.
    EXPECT_GE(probePackets(url(), "v:0").size(), 20u);
    const auto audio = probePackets(url(), "a:0");
    ASSERT_FALSE(audio.empty());
    // Twenty frames cover 0.667 s, and only audio within the covered video is written. The bound
    // of 0.6 s leaves room for a few packets of 21.3 ms.
    EXPECT_GE(number(audio.back()["pts_time"]), 0.6);

    writer->finish();
    // finish brings out the two pictures that the hand-off had to hold back, so the count reaches
    // all 22.
    EXPECT_EQ(probePackets(url(), "v:0").size(), 22u);
    answered = false;
    writer->handOff([&] { answered = true; });
    EXPECT_TRUE(answered) << "nothing to hand over after the finish";
}

TEST_F(MP4WriterTest, AFullQueueAnswersBackpressureAtOnce) {
    // The hook refers to these promises and flags from the encoder's side, so they are declared
    // before the writer and outlive it.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    MP4WriterOptions options;
    options.videoQueueCapacity = 2;
    options.audioQueueCapacity = 2;
    options.beforeEncodingFrame = [&] {
        // Only the first frame is held. The exchange also keeps set_value from running twice,
        // which would throw.
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    };
    auto writer = makeWriter(MP4Writer::defaultAudioSettings(1), options);
    ASSERT_TRUE(writer->start(seconds(1)));
    appendFrames(*writer, 1, 1);
    // Without this wait frame 0 might still be in the queue and take one of its two places, and
    // the appends below would meet back-pressure too soon. Once it is out, frames 1 and 2 fill the
    // queue exactly.
    entered.get_future().wait(); // the encoder holds frame 0
    appendFrames(*writer, 1 + 1 / 30.0, 2, 1);
    // Called directly, since the retrying helper would wait for ever on an encoder that this test
    // itself is holding.
    EXPECT_EQ(writer->appendVideo(frameAt(1.5, 3)), MP4WriterAppendOutcome::backpressure());
    // Audio has a queue of its own.
    appendAudio(*writer, 1, 1.02);
    EXPECT_EQ(writer->appendAudio(testAudio(48'000, 1, 480, seconds(1.02))),
              MP4WriterAppendOutcome::backpressure());
    // The encoder must be let go before finish, which has to wait for the queued frames to be
    // written.
    release.set_value();
    writer->finish();
    // A late append after finish writes nothing.
    EXPECT_EQ(writer->appendVideo(frameAt(3, 4)), MP4WriterAppendOutcome::backpressure());
    // Frames 0, 1 and 2 are in the file. Neither the frame refused by the full queue nor the one
    // sent after finish is.
    EXPECT_EQ(probePackets(url(), "v:0").size(), 3u);
}

TEST_F(MP4WriterTest, AFileThatCannotBeCreatedFailsTheStart) {
    // The parent folder does not exist. Constructing the writer still works, because the file is
    // first opened by start, and the error text is kept until finish throws it.
    MP4Writer writer(directory / "missing" / "raw-video.mp4", PixelSize{width, height});
    EXPECT_FALSE(writer.start(seconds(1)));
    EXPECT_FALSE(writer.start(seconds(1)));
    EXPECT_EQ(writer.appendVideo(frameAt(1, 0)), MP4WriterAppendOutcome::failure());
    try {
        writer.finish();
        FAIL() << "finish succeeded";
    } catch (const MP4WriterError& error) {
        EXPECT_EQ(error.kind(), MP4WriterError::Kind::startWritingFailed);
        EXPECT_EQ(std::string(error.what()),
                  "AVAssetWriter failed to start writing: No such file or directory");
    }
}

TEST_F(MP4WriterTest, UnsupportedAudioSettingsRefuseTheAudioInput) {
    // Each setting starts from the valid defaults and changes one field, so the refusal can come
    // only from that field. It comes from the constructor, before any start.
    MP4AudioSettings notAAC = MP4Writer::defaultAudioSettings(1);
    notAAC.formatID = 0x6c70636d; // 'lpcm'
    MP4AudioSettings noChannels = MP4Writer::defaultAudioSettings(1);
    noChannels.channels = 0;
    MP4AudioSettings oddRate = MP4Writer::defaultAudioSettings(1);
    oddRate.sampleRate = 1'000'000;
    for (const auto& settings : {notAAC, noChannels, oddRate}) {
        try {
            MP4Writer writer(url(), PixelSize{width, height}, settings);
            FAIL() << "construction succeeded";
        } catch (const MP4WriterError& error) {
            EXPECT_EQ(error.kind(), MP4WriterError::Kind::audioInputUnavailable);
            EXPECT_STREQ(error.what(), "AVAssetWriter refused an audio input");
        }
    }
}

TEST_F(MP4WriterTest, CancelAbandonsTheFileAndStopsAppends) {
    auto writer = makeWriter();
    writer->cancel(); // not writing: nothing happens
    ASSERT_TRUE(writer->start(seconds(1)));
    appendFrames(*writer, 1, 5);
    writer->cancel();
    // The kind is only required not to be appended, so either a failure or back-pressure will do
    // for a cancelled writer.
    EXPECT_NE(writer->appendVideo(frameAt(2, 0)).kind(), MP4WriterAppendOutcome::Kind::appended);
    // The abandoned file is never reported as a finished recording.
    try {
        writer->finish();
        ADD_FAILURE() << "finish() after cancel() succeeded";
    } catch (const MP4WriterError& error) {
        EXPECT_EQ(error.kind(), MP4WriterError::Kind::finishedWithStatus);
        EXPECT_STREQ(error.what(),
                     "AVAssetWriter finished in non-completed status 4: unknown error");
    }
}

using MP4WriterDeathTest = MP4WriterTest;

// A writer told its owner's queue takes the owner's calls there and ends the process on any of
// them from another thread, be it a plain thread or another queue: a race on its timing state
// would otherwise corrupt the file unseen. Once the owner is done, the file is finished from
// elsewhere, as owners finish their writers.
TEST_F(MP4WriterDeathTest, TheOwnersCallsEndTheProcessOffItsQueueAndFinishComesFromAnywhere) {
    // The threadsafe style runs the test binary anew for each death check and repeats this test up
    // to that point. A plain fork would copy only the calling thread, leaving the queues and the
    // writer without theirs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SerialQueue owner(serialQueueLabel("test.writer-owner"));
    SerialQueue other(serialQueueLabel("test.writer-other"));
    MP4WriterOptions options;
    // The options hold a bare pointer to the queue, so the queue is declared before the writer and
    // is destroyed after it.
    options.ownerQueue = &owner;
    const auto writer = makeWriter(MP4Writer::defaultAudioSettings(1), options);
    // The full set of calls first has to pass on the right queue, or the deaths below would prove
    // nothing about the thread. Assertions that fail in the lambda leave only the lambda.
    owner.sync([&] {
        ASSERT_TRUE(writer->start(seconds(1)));
        EXPECT_EQ(writer->appendVideo(frameAt(1, 0)).kind(),
                  MP4WriterAppendOutcome::Kind::appended);
        EXPECT_EQ(writer->appendAudio(testAudio(48'000, 1, 480, seconds(1))).kind(),
                  MP4WriterAppendOutcome::Kind::appended);
        writer->beginPause();
        EXPECT_EQ(writer->endPause(), MediaTime::zero());
        EXPECT_EQ(writer->presentationTimeOffset(), MediaTime::zero());
        writer->handOff();
    });

    const std::vector<std::pair<const char*, std::function<void()>>> ownersCalls = {
        {"start", [&] { writer->start(seconds(1)); }},
        {"appendVideo", [&] { (void)writer->appendVideo(frameAt(2, 1)); }},
        {"appendAudio", [&] { (void)writer->appendAudio(testAudio(48'000, 1, 480, seconds(2))); }},
        {"handOff", [&] { writer->handOff(); }},
        {"beginPause", [&] { writer->beginPause(); }},
        {"endPause", [&] { (void)writer->endPause(); }},
        {"presentationTimeOffset", [&] { (void)writer->presentationTimeOffset(); }},
        {"outOfOrderVideoFrameCount", [&] { (void)writer->outOfOrderVideoFrameCount(); }},
    };
    for (const auto& [name, call] : ownersCalls) {
        SCOPED_TRACE(name);
        // The empty pattern accepts any output, so only the end of the process is checked. Each
        // call runs in a child process, which leaves this one's writer untouched for the next
        // call.
        EXPECT_DEATH(call(), "");
        // Being on some serial queue is not enough; it has to be the owner's own.
        EXPECT_DEATH(other.sync(call), "");
    }

    // Callable from anywhere: what is fixed, and waiting for the first frame, which the finish
    // puts in the file at the latest.
    EXPECT_TRUE(writer->hasAudioInput());
    EXPECT_EQ(writer->width(), width);
    std::promise<void> written;
    writer->whenFirstFrameWritten([&] { written.set_value(); });
    EXPECT_EQ(writer->finish(), url());
    // A wait of zero only looks at the state: the callback must have run by the time finish
    // returned. With a single frame appended, nothing followed to push it out of the encoder
    // earlier.
    EXPECT_EQ(written.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(probePackets(url(), "v:0").size(), 1u);
}

} // namespace
} // namespace wexi
