// The mix made while recording against the mix the post-processor makes from the side files
// after the stop: the same recording, captured through the real side-file writers with the
// pre-mix following them, is finalised once with its pre-mix and once without it.

#include "Finalization/helpers/MediaCheck.hpp"
#include "Finalization/helpers/SessionMedia.hpp"
#include "RecorderMacCore/Finalization/AudioPremix.hpp"
#include "RecorderMacCore/Finalization/RecordingAudioPostProcessor.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizer.hpp"
#include "Support/TemporaryFolder.hpp"

#include <cmath>
#include <functional>
#include <numbers>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

namespace wexi {
namespace {

namespace fs = std::filesystem;

constexpr double videoStart = 12.0;
constexpr int bufferFrames = 1024;
constexpr double bufferSeconds = static_cast<double>(bufferFrames) / testmedia::sampleRate;

MediaTime at48k(double seconds) {
    return MediaTime::seconds(seconds, 48'000);
}

// A tone one source plays from `from` to `to` on the capture clock; silence elsewhere. Each
// tone of a recording has a frequency of its own, so that it can be found in the mix.
struct Tone {
    double from = 0;
    double to = 0;
    double frequency = 0;
    double amplitude = 0.2;
};

struct Span {
    double from = 0;
    double to = 0;
};

// One source as a capture delivers it: buffers captured from `begins` on, none inside a gap (a
// microphone moving to another device), each arriving `lag` after its capture time (a sound
// server hands over what it held before the stream started). A microphone switched on later
// gets its side file at `switchedOn`, as its buffers begin to arrive.
struct SourceScript {
    double begins = 0;
    int channels = 1;
    std::vector<Tone> tones;
    std::vector<Span> gaps;
    double lag = 0;
    std::optional<double> switchedOn;
};

struct Recording {
    const char* name;
    double ends = 0;
    std::vector<Span> pauses;
    SourceScript system;
    SourceScript microphone;
};

bool inside(const std::vector<Span>& spans, double time) {
    return std::any_of(spans.begin(), spans.end(),
                       [time](const Span& span) { return time >= span.from && time < span.to; });
}

// Paused time before a moment on the capture clock.
double pausedBefore(const std::vector<Span>& pauses, double time) {
    double total = 0;
    for (const Span& pause : pauses)
        total += std::clamp(time - pause.from, 0.0, pause.to - pause.from);
    return total;
}

AudioSampleBuffer scriptedBuffer(const SourceScript& source, double start) {
    AudioSampleBuffer buffer =
        AudioSampleBuffer::make(AudioSampleFormat::float32Interleaved, testmedia::sampleRate,
                                source.channels, bufferFrames, MediaTime::seconds(start));
    float* samples = buffer.floatPlane(0);
    for (int i = 0; i < bufferFrames; ++i) {
        const double time = start + static_cast<double>(i) / testmedia::sampleRate;
        float value = 0;
        for (const Tone& tone : source.tones) {
            if (time >= tone.from && time < tone.to)
                value = static_cast<float>(
                    tone.amplitude *
                    std::sin(2.0 * std::numbers::pi * tone.frequency * (time - tone.from)));
        }
        for (int channel = 0; channel < source.channels; ++channel)
            samples[i * source.channels + channel] = value;
    }
    return buffer;
}

// Captures the recording into the folder as the capture controller does: the side-file writers
// with the pre-mix following them, pauses cut from both, the first frame announced when the
// clock reaches it, a microphone switched on later given its side file then. Returns the
// artifacts the manifest would describe.
RecordingArtifacts capture(const Recording& recording, const fs::path& folder,
                           const std::function<void(AudioPremix&)>& beforeFinish = {}) {
    fs::create_directories(folder);
    const double pausedTotal = pausedBefore(recording.pauses, recording.ends);
    testmedia::writeRawVideo(folder / "raw-video.mp4",
                             {.seconds = recording.ends - videoStart - pausedTotal}, videoStart);
    AudioPremix premix(folder);
    const auto makeWriter = [&](const char* name, AudioSource source, double now) {
        // Made during the recording, a side file's timeline starts at the paused total.
        auto writer = std::make_shared<AudioSidecarWriter>(folder / name, source,
                                                           source == AudioSource::system
                                                               ? ChannelPolicy::preserve
                                                               : ChannelPolicy::firstChannelMono);
        writer->compressPresentationTimeline(
            MediaTime::zero(), MediaTime::seconds(pausedBefore(recording.pauses, now)));
        writer->tapSamples(premix.addSource(writer->url()));
        return writer;
    };
    // The side files of the sources recorded from the start exist from the start.
    std::shared_ptr<AudioSidecarWriter> system = makeWriter("system.caf", AudioSource::system, 0);
    std::shared_ptr<AudioSidecarWriter> microphone;
    if (!recording.microphone.switchedOn)
        microphone = makeWriter("microphone.caf", AudioSource::microphone, 0);
    bool videoStarted = false;
    bool paused = false;
    const double first = std::min(recording.system.begins, recording.microphone.begins);
    const double last = recording.ends + std::max(recording.system.lag, recording.microphone.lag);
    for (double now = first; now < last; now += bufferSeconds) {
        if (!videoStarted && now >= videoStart) {
            premix.videoStarted(MediaTime::seconds(videoStart));
            videoStarted = true;
        }
        const bool pausedNow = inside(recording.pauses, now);
        if (paused && !pausedNow) {
            // The resume cuts the pause that just ended from every side file's timeline.
            const auto ended = std::find_if(recording.pauses.rbegin(), recording.pauses.rend(),
                                            [now](const Span& pause) { return pause.to <= now; });
            const MediaTime elapsed = MediaTime::seconds(ended->to - ended->from);
            const MediaTime offset = MediaTime::seconds(pausedBefore(recording.pauses, now));
            for (const auto& writer : {system, microphone}) {
                if (writer)
                    writer->compressPresentationTimeline(elapsed, offset);
            }
        }
        paused = pausedNow;
        if (!microphone && now >= *recording.microphone.switchedOn)
            microphone = makeWriter("microphone.caf", AudioSource::microphone, now);
        if (paused)
            continue;
        const auto deliver = [&](AudioSidecarWriter* writer, const SourceScript& source) {
            // The buffer arriving now, on the same grid as every other.
            const double captured = now - source.lag;
            if (writer && captured >= source.begins && captured < recording.ends &&
                !inside(source.gaps, captured))
                writer->append(scriptedBuffer(source, captured), false);
        };
        deliver(system.get(), recording.system);
        deliver(microphone.get(), recording.microphone);
    }
    RecordingArtifacts artifacts;
    artifacts.directory = folder;
    artifacts.rawVideoURL = folder / "raw-video.mp4";
    artifacts.videoStartTime = at48k(videoStart);
    for (const auto& writer : {system, microphone}) {
        const std::optional<CapturedAudioTrack> track = writer->close();
        if (!track)
            throw std::runtime_error("a side file holds nothing");
        // Through the manifest's seconds, as finalisation reads them.
        artifacts.audioTracks.push_back(
            {track->source, track->url, at48k(track->firstPresentationTime.toSeconds())});
    }
    if (beforeFinish)
        beforeFinish(premix);
    if (premix.finish())
        artifacts.premix = AudioPremix::Record::read(folder);
    return artifacts;
}

// A copy of the captured folder for a second finalisation.
RecordingArtifacts copied(RecordingArtifacts artifacts, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(artifacts.directory))
        fs::copy_file(entry.path(), to / entry.path().filename());
    const auto moved = [&](const fs::path& path) { return to / path.filename(); };
    artifacts.rawVideoURL = moved(artifacts.rawVideoURL);
    for (CapturedAudioTrack& track : artifacts.audioTracks)
        track.url = moved(track.url);
    artifacts.directory = to;
    return artifacts;
}

// Where a tone lands in the final file: its start on the capture clock less the paused time
// before it, from the first frame.
double expectedOnset(const Recording& recording, const Tone& tone) {
    return tone.from - pausedBefore(recording.pauses, tone.from) - videoStart;
}

double decibels(double ratio) {
    return 20.0 * std::log10(ratio);
}

class AudioPremixTest : public ::testing::Test {
protected:
    void SetUp() override { av_log_set_level(AV_LOG_ERROR); }

    const testing_support::TemporaryFolder scratch_{"premix"};
    const fs::path folder_ = scratch_.path();
};

const Recording recordings[] = {
    {.name = "two pauses, system audio from before the first frame",
     .ends = 18.0,
     .pauses = {{13.0, 13.8}, {15.0, 16.2}},
     .system = {.begins = 11.7,
                .channels = 2,
                .tones = {{12.2, 12.9, 500}, {14.0, 14.8, 1200}, {16.5, 17.5, 2300, 0.1}}},
     .microphone = {.begins = 11.9,
                    .tones = {{12.4, 12.95, 800}, {13.9, 14.6, 1700, 0.3}, {16.4, 17.2, 3000}}}},
    {.name = "a microphone switched on after a pause, its first buffers captured before",
     .ends = 16.5,
     .pauses = {{12.8, 13.3}},
     .system = {.begins = 11.8, .channels = 2, .tones = {{12.2, 12.7, 500}, {13.5, 14.5, 1200}}},
     .microphone = {.begins = 13.5,
                    .tones = {{13.6, 15.0, 800}, {15.4, 16.2, 1700, 0.1}},
                    .lag = 0.6,
                    .switchedOn = 14.0}},
    {.name = "a microphone moved to another device, silent while it moves, its buffers late",
     .ends = 16.0,
     .system = {.begins = 12.1, .channels = 2, .tones = {{12.3, 15.5, 500, 0.1}}},
     .microphone = {.begins = 11.5,
                    .channels = 2,
                    .tones = {{12.3, 13.5, 800}, {14.3, 15.3, 1700, 0.05}},
                    .gaps = {{13.6, 14.1}},
                    .lag = 2.5}},
};

TEST_F(AudioPremixTest, GivesTheFinalFileTheSoundOfTheSideFileMix) {
    for (const Recording& recording : recordings) {
        SCOPED_TRACE(recording.name);
        const fs::path withPremix = folder_ / recording.name / "pre-mix";
        const RecordingArtifacts premixed = capture(recording, withPremix);
        ASSERT_TRUE(premixed.premix) << "the pre-mix did not finish";
        RecordingArtifacts mixedAfter =
            copied(premixed, folder_ / recording.name / "side-file mix");
        mixedAfter.premix.reset();

        const auto ours = RecordingAudioPostProcessor().finalize(premixed);
        const auto reference = RecordingAudioPostProcessor().finalize(mixedAfter);
        EXPECT_TRUE(ours.premixed);
        EXPECT_FALSE(reference.premixed);
        EXPECT_TRUE(ours.accountsFor(premixed));
        EXPECT_EQ(mediacheck::streams(ours.url), mediacheck::streams(reference.url));
        EXPECT_EQ(mediacheck::streamEntry(ours.url, "a:0", "channels"), "2");
        EXPECT_NEAR(mediacheck::streamNumber(ours.url, "a:0", "duration"),
                    mediacheck::streamNumber(reference.url, "a:0", "duration"), 0.03);

        const std::vector<float> a = mediacheck::firstChannel(ours.url);
        const std::vector<float> b = mediacheck::firstChannel(reference.url);
        for (const SourceScript* source : {&recording.system, &recording.microphone}) {
            for (const Tone& tone : source->tones) {
                SCOPED_TRACE(tone.frequency);
                const auto onsetA = mediacheck::toneOnsetSeconds(a, tone.frequency, tone.amplitude);
                const auto onsetB = mediacheck::toneOnsetSeconds(b, tone.frequency, tone.amplitude);
                ASSERT_TRUE(onsetA && onsetB);
                EXPECT_NEAR(*onsetA, *onsetB, 0.03);
                EXPECT_NEAR(*onsetA, expectedOnset(recording, tone), 0.03);
                // The level in the middle of the tone, away from its edges.
                const double length = tone.to - tone.from;
                const auto from = static_cast<std::size_t>((*onsetB + length / 4) * 48'000);
                const auto window = static_cast<std::size_t>(length / 2 * 48'000);
                const double levelA = mediacheck::toneAmplitude(a, from, window, tone.frequency);
                const double levelB = mediacheck::toneAmplitude(b, from, window, tone.frequency);
                EXPECT_NEAR(decibels(levelA / levelB), 0.0, 1.0);
                EXPECT_NEAR(decibels(levelA / tone.amplitude), 0.0, 1.0);
            }
        }
    }
}

// Every way the pre-mix can be missing, partial, damaged or not this recording's: the side
// files are mixed as before, and the final file carries both sources.
struct FallbackCase {
    const char* name;
    std::function<void(RecordingArtifacts&)> spoil;
};

TEST_F(AudioPremixTest, FallsBackToTheSideFileMixWhenThePremixCannotBeTrusted) {
    const fs::path premixFile = fs::path(AudioPremix::fileName);
    const FallbackCase cases[] = {
        {"its file is gone", [&](RecordingArtifacts& a) { fs::remove(a.directory / premixFile); }},
        {"its file is cut short",
         [&](RecordingArtifacts& a) {
             const fs::path file = a.directory / premixFile;
             fs::resize_file(file, fs::file_size(file) / 2);
         }},
        {"its file was never finished",
         [&](RecordingArtifacts& a) {
             testmedia::makeUnfinishedCAF(a.directory / premixFile, std::string::npos);
         }},
        {"its header is damaged",
         [&](RecordingArtifacts& a) {
             std::string bytes = testmedia::fileBytes(a.directory / premixFile);
             std::fill_n(bytes.begin(), 64, '\x5a');
             testmedia::replaceFile(a.directory / premixFile, bytes);
         }},
        {"its file holds less than its record",
         [&](RecordingArtifacts& a) { a.premix->frames += 1024; }},
        {"its record is of another video start",
         [&](RecordingArtifacts& a) { a.premix->videoStartSeconds += 0.02; }},
        {"a side file is shorter than the record says (recovered)",
         [&](RecordingArtifacts& a) { a.premix->sources.back().frames += 480; }},
        {"a side file starts elsewhere",
         [&](RecordingArtifacts& a) { a.premix->sources.front().startSeconds -= 0.5; }},
        {"its record leaves a side file out",
         [&](RecordingArtifacts& a) { a.premix->sources.pop_back(); }},
    };
    const Recording& recording = recordings[1];
    const RecordingArtifacts captured = capture(recording, folder_ / "captured");
    ASSERT_TRUE(captured.premix);
    int run = 0;
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingArtifacts artifacts = copied(captured, folder_ / ("run" + std::to_string(run++)));
        c.spoil(artifacts);
        const auto result = RecordingAudioPostProcessor().finalize(artifacts);
        EXPECT_FALSE(result.premixed);
        EXPECT_TRUE(result.accountsFor(artifacts));
        EXPECT_EQ(mediacheck::streams(result.url),
                  (std::vector<std::string>{"video:h264", "audio:aac"}));
        EXPECT_EQ(mediacheck::decodeErrors(result.url), "");
        const std::vector<float> audio = mediacheck::firstChannel(result.url);
        for (const Tone& tone :
             {recording.system.tones.front(), recording.microphone.tones.front()}) {
            const auto onset = mediacheck::toneOnsetSeconds(audio, tone.frequency, tone.amplitude);
            ASSERT_TRUE(onset);
            EXPECT_NEAR(*onset, expectedOnset(recording, tone), 0.03);
        }
    }
}

// Only a session fresh from its capture takes its pre-mix: a retry after a failure mixes the
// side files again. To see which was taken, the session's pre-mix is swapped for the one of a
// recording with the same timing but other tones; the completion deletes it either way.
TEST_F(AudioPremixTest, ASessionTakesItsPremixOnlyStraightAfterItsCapture) {
    using Phase = SessionManifest::Phase;
    const Recording& recording = recordings[1];
    Recording twin = recording;
    for (SourceScript* source : {&twin.system, &twin.microphone}) {
        for (Tone& tone : source->tones)
            tone.frequency += 2000;
    }
    const std::string sessionId = "session_0D4C1B2A39485766A5B4C3D2E1F0PMIX";
    const auto store = std::make_shared<SessionArtifactStore>(folder_ / "sessions");
    for (const Phase phase : {Phase::artifactsReady, Phase::recoverableFailure}) {
        const bool fresh = phase == Phase::artifactsReady;
        SCOPED_TRACE(fresh ? "fresh from its capture" : "a retry");
        store->createSession(sessionId);
        const fs::path folder = store->sessionDirectory(sessionId);
        const RecordingArtifacts captured = capture(recording, folder);
        ASSERT_TRUE(captured.premix);
        capture(twin, folder_ / "twin");
        fs::copy_file(folder_ / "twin" / AudioPremix::fileName, folder / AudioPremix::fileName,
                      fs::copy_options::overwrite_existing);

        SessionManifest manifest = store->load(sessionId);
        manifest.phase = phase;
        manifest.rawVideoPath = "raw-video.mp4";
        manifest.videoStartTimeSeconds = videoStart;
        manifest.systemAudioPath = "system.caf";
        manifest.systemAudioStartTimeSeconds =
            captured.audioTracks[0].firstPresentationTime.toSeconds();
        manifest.microphoneAudioPath = "microphone.caf";
        manifest.microphoneAudioStartTimeSeconds =
            captured.audioTracks[1].firstPresentationTime.toSeconds();
        store->save(manifest);

        const RecordingCompletion completion = SessionFinalizer(store).retryFinalization(sessionId);
        const std::vector<float> audio = mediacheck::firstChannel(completion.fileURL);
        const Recording& heard = fresh ? twin : recording;
        const Recording& unheard = fresh ? recording : twin;
        for (const SourceScript* source : {&heard.system, &heard.microphone}) {
            for (const Tone& tone : source->tones) {
                const auto onset =
                    mediacheck::toneOnsetSeconds(audio, tone.frequency, tone.amplitude);
                ASSERT_TRUE(onset) << tone.frequency;
                EXPECT_NEAR(*onset, expectedOnset(heard, tone), 0.03);
            }
        }
        for (const Tone& tone : unheard.system.tones)
            EXPECT_FALSE(mediacheck::toneOnsetSeconds(audio, tone.frequency, tone.amplitude));
        EXPECT_FALSE(fs::exists(folder / AudioPremix::fileName));
        EXPECT_FALSE(fs::exists(folder / AudioPremix::recordFileName));
        store->discard(sessionId);
        fs::remove_all(folder_ / "twin");
    }
}

// What the pre-mix cannot follow exactly leaves no pre-mix at all, nor any file of it.
struct UnfinishedCase {
    const char* name;
    std::function<void(AudioPremix&, const fs::path&)> act;
};

TEST_F(AudioPremixTest, LeavesNothingWhenItCannotFollowTheSideFiles) {
    const auto feed = [](AudioSampleTap& tap, double seconds) {
        std::vector<float> samples(bufferFrames, 0.1f);
        const float* planes[] = {samples.data()};
        for (double done = 0; done < seconds; done += bufferSeconds)
            tap.samples(planes, bufferFrames);
    };
    const UnfinishedCase cases[] = {
        {"a source begins behind audio already encoded",
         [&](AudioPremix& premix, const fs::path& folder) {
             premix.videoStarted(MediaTime::seconds(videoStart));
             const auto early = premix.addSource(folder / "system.caf");
             early->began(MediaTime::seconds(videoStart), 48'000, 1);
             feed(*early, 6.0);
             const auto late = premix.addSource(folder / "microphone.caf");
             late->began(MediaTime::seconds(videoStart + 0.5), 48'000, 1);
             feed(*late, 0.5);
         }},
        {"a source of another sample rate",
         [&](AudioPremix& premix, const fs::path& folder) {
             premix.videoStarted(MediaTime::seconds(videoStart));
             const auto source = premix.addSource(folder / "system.caf");
             source->began(MediaTime::seconds(videoStart), 44'100, 1);
             feed(*source, 1.0);
         }},
        {"a side file's writer failed",
         [&](AudioPremix& premix, const fs::path& folder) {
             premix.videoStarted(MediaTime::seconds(videoStart));
             const auto source = premix.addSource(folder / "system.caf");
             source->began(MediaTime::seconds(videoStart), 48'000, 1);
             feed(*source, 1.0);
             source->failed();
         }},
        {"no first frame",
         [&](AudioPremix& premix, const fs::path& folder) {
             const auto source = premix.addSource(folder / "system.caf");
             source->began(MediaTime::seconds(videoStart), 48'000, 1);
             feed(*source, 1.0);
         }},
        {"every sample before the first frame",
         [&](AudioPremix& premix, const fs::path& folder) {
             const auto source = premix.addSource(folder / "system.caf");
             source->began(MediaTime::seconds(videoStart - 2), 48'000, 1);
             feed(*source, 1.0);
             premix.videoStarted(MediaTime::seconds(videoStart));
         }},
    };
    int run = 0;
    for (const UnfinishedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = folder_ / ("run" + std::to_string(run++));
        fs::create_directories(folder);
        {
            AudioPremix premix(folder);
            c.act(premix, folder);
            EXPECT_FALSE(premix.finish());
        }
        EXPECT_TRUE(fs::is_empty(folder));
        EXPECT_FALSE(AudioPremix::Record::read(folder));
    }
}

} // namespace
} // namespace wexi
