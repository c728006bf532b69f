#include "RecorderMacCore/Finalization/AudioPremix.hpp"

#include "Platform/Base/PosixFiles.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "Platform/Media/AACEncoder.hpp"
#include "Platform/Media/CAFWriter.hpp"
#include "RecorderMacCore/Finalization/AudioTimeline.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace wexi {

namespace {

namespace fs = std::filesystem;

// How far the encoding stays behind the slowest source: a capture's first buffers carry their
// capture time, which may lie a second or more before they arrive (a sound server hands over what
// it held before the stream started), so a microphone switched on now may begin that far back.
// The rest is encoded at the stop, a few hundredths of a second of work.
constexpr std::int64_t holdBackFrames = 3 * static_cast<std::int64_t>(AudioPremix::sampleRate);
// While a source of the recording has not begun (still starting), more is held back.
constexpr std::int64_t startingHoldBackFrames =
    10 * static_cast<std::int64_t>(AudioPremix::sampleRate);
// What may wait in memory at most, behind a source that stalled, before the pre-mix gives up.
constexpr std::int64_t heldFramesLimit = 120 * static_cast<std::int64_t>(AudioPremix::sampleRate);
// Encoded in runs of at least this many samples: each run moves what is held back (three
// seconds and more) to the front of the mix, so runs of a second keep that copy rare.
constexpr std::int64_t encodeRunFrames = AudioPremix::sampleRate;

// A source hands its samples to the queue in batches of about this many: a capture delivers
// buffers of a few milliseconds, and waking the queue for each costs more than mixing it.
constexpr std::int64_t batchFrames = AudioPremix::sampleRate / 10;

// Samples at 48 kHz as finalisation reckons them from seconds.
std::int64_t framesOf(double seconds) {
    return std::max<std::int64_t>(MediaTime::seconds(seconds, AudioPremix::sampleRate)
                                      .convertScale(AudioPremix::sampleRate)
                                      .value,
                                  0);
}

// A time as finalisation reads it back from the manifest: in seconds, at 48 kHz.
double asStored(MediaTime time) {
    return MediaTime::seconds(time.toSeconds(), AudioPremix::sampleRate).toSeconds();
}

} // namespace

struct AudioPremix::Mixer {
    // Samples of one source as its writer encoded them, or a stretch of silence.
    struct Part {
        std::vector<std::vector<float>> planes;
        std::int64_t silence = 0;
        std::int64_t frames() const {
            return planes.empty() ? silence : static_cast<std::int64_t>(planes.front().size());
        }
    };
    struct Lane {
        fs::path file;
        std::optional<MediaTime> start;
        int channels = 0;
        // Samples taken into the mix so far, and where the first of them lands on the mix.
        std::int64_t delivered = 0;
        std::optional<std::int64_t> offset;
        std::deque<Part> waiting;
    };

    explicit Mixer(fs::path folder) : directory(std::move(folder)) {}

    fs::path directory;
    std::vector<Lane> lanes;
    std::optional<MediaTime> videoStart;
    // Mixed samples not encoded yet, from `encoded` on.
    std::vector<std::vector<float>> mix = std::vector<std::vector<float>>(channels);
    std::int64_t encoded = 0;
    std::int64_t held = 0;
    std::unique_ptr<AACEncoder> encoder;
    std::unique_ptr<CAFWriter> file;
    bool broken = false;
    bool closed = false;

    void fail() {
        broken = true;
        lanes.clear();
        mix.assign(channels, {});
        held = 0;
        if (file)
            file->abandon();
        file.reset();
        encoder.reset();
    }

    void began(std::size_t lane, MediaTime start, int rate, int laneChannels) {
        if (broken || closed)
            return;
        // The post-processor decodes a side file of another rate at 48 kHz; the pre-mix leaves
        // that to it.
        if (rate != sampleRate || laneChannels < 1) {
            fail();
            return;
        }
        lanes[lane].start = start;
        lanes[lane].channels = laneChannels;
        place();
    }

    void add(std::size_t lane, Part part) {
        if (broken || closed)
            return;
        held += part.frames();
        lanes[lane].waiting.push_back(std::move(part));
        place();
    }

    void setVideoStart(MediaTime start) {
        if (broken || closed || videoStart)
            return;
        videoStart = start;
        place();
    }

    // Lays every waiting part whose place is known onto the mix and encodes what is final.
    void place() {
        if (!videoStart)
            return checkHeld();
        for (Lane& lane : lanes) {
            if (!lane.start)
                continue;
            if (!lane.offset) {
                const AudioTrackPlacement placement =
                    AudioTimeline::placement(asStored(*lane.start), asStored(*videoStart));
                lane.offset =
                    framesOf(placement.destinationOffset) - framesOf(placement.sourceOffset);
            }
            while (!lane.waiting.empty()) {
                const Part part = std::move(lane.waiting.front());
                lane.waiting.pop_front();
                held -= part.frames();
                if (!lay(lane, part))
                    return;
            }
        }
        encode(false);
        checkHeld();
    }

    bool lay(Lane& lane, const Part& part) {
        const std::int64_t frames = part.frames();
        const std::int64_t at = *lane.offset + lane.delivered;
        lane.delivered += frames;
        if (at + frames <= 0)
            return true;
        const std::int64_t from = std::max<std::int64_t>(at, 0);
        const std::int64_t skipped = from - at;
        // Audio already encoded cannot take more: the source began behind the others.
        if (from < encoded) {
            fail();
            return false;
        }
        const auto begin = static_cast<std::size_t>(from - encoded);
        const auto count = static_cast<std::size_t>(frames - skipped);
        if (mix.front().size() < begin + count) {
            for (auto& plane : mix)
                plane.resize(begin + count, 0.0f);
        }
        if (part.planes.empty())
            return true;
        for (int channel = 0; channel < channels; ++channel) {
            // A mono source plays on both channels; a wider one gives its first two.
            const int source = lane.channels == 1 ? 0 : channel;
            if (source >= lane.channels)
                continue;
            const float* in = part.planes[static_cast<std::size_t>(source)].data() + skipped;
            float* out = mix[static_cast<std::size_t>(channel)].data() + begin;
            for (std::size_t i = 0; i < count; ++i)
                out[i] += in[i];
        }
        return true;
    }

    void checkHeld() {
        if (!broken && held + static_cast<std::int64_t>(mix.front().size()) > heldFramesLimit)
            fail();
    }

    // Encodes the mix up to where every source stands (all of it at the end).
    void encode(bool all) {
        if (broken || !videoStart)
            return;
        const auto available = static_cast<std::int64_t>(mix.front().size());
        std::int64_t upTo = all ? encoded + available : std::numeric_limits<std::int64_t>::max();
        if (!all) {
            bool anyPlaced = false;
            bool anyWaiting = false;
            for (const Lane& lane : lanes) {
                if (!lane.offset) {
                    anyWaiting = true;
                    continue;
                }
                anyPlaced = true;
                upTo = std::min(upTo, *lane.offset + lane.delivered);
            }
            if (!anyPlaced)
                return;
            upTo -= anyWaiting ? startingHoldBackFrames : holdBackFrames;
        }
        const std::int64_t frames = std::min(upTo - encoded, available);
        if (frames <= 0 || (!all && frames < encodeRunFrames))
            return;
        try {
            if (!encoder)
                open();
            const PacketSink keep = [this](AVPacket& packet) {
                file->writePacket({packet.data, static_cast<std::size_t>(packet.size)});
            };
            const float* planes[channels] = {mix[0].data(), mix[1].data()};
            encoder->write(planes, static_cast<int>(frames), keep);
            for (auto& plane : mix)
                plane.erase(plane.begin(), plane.begin() + frames);
            encoded += frames;
        } catch (...) {
            fail();
        }
    }

    void open() {
        encoder = std::make_unique<AACEncoder>(AACEncoderSettings{sampleRate, channels, bitRate});
        file = std::make_unique<CAFWriter>(
            directory / partialFileName,
            CAFWriter::Description{static_cast<double>(sampleRate), 0x61616320, 2,
                                   static_cast<std::uint32_t>(encoder->frameSize()),
                                   static_cast<std::uint32_t>(channels)},
            CAFWriter::aacMagicCookie(encoder->audioSpecificConfig(),
                                      static_cast<std::uint32_t>(encoder->context().bit_rate)),
            encoder->primingFrames());
    }

    bool finish() {
        closed = true;
        if (broken || !videoStart)
            return false;
        // A source that began stays waiting only when it never reached the video.
        encode(true);
        if (broken || !encoder)
            return false;
        try {
            encoder->flush([this](AVPacket& packet) {
                file->writePacket({packet.data, static_cast<std::size_t>(packet.size)});
            });
            file->finish(encoder->samplesWritten(), encoder->primingFrames());
            file.reset();
            fs::rename(directory / partialFileName, directory / fileName);
            Record record;
            record.videoStartSeconds = videoStart->toSeconds();
            record.frames = encoder->samplesWritten();
            for (const Lane& lane : lanes) {
                if (lane.start)
                    record.sources.push_back(
                        {lane.file.filename().string(), lane.start->toSeconds(), lane.delivered});
            }
            nlohmann::json sources = nlohmann::json::array();
            for (const Record::Source& source : record.sources)
                sources.push_back({{"file", source.fileName},
                                   {"startSeconds", source.startSeconds},
                                   {"frames", source.frames}});
            const nlohmann::json json = {{"videoStartSeconds", record.videoStartSeconds},
                                         {"frames", record.frames},
                                         {"sources", sources}};
            const posix::UniqueFd folder = posix::openDirectory(directory);
            posix::writeFileAtomicallyAt(folder.get(), std::string(recordFileName), json.dump(),
                                         0600);
            return true;
        } catch (...) {
            fail();
            return false;
        }
    }
};

class AudioPremix::Source final : public AudioSampleTap {
public:
    Source(std::shared_ptr<SerialQueue> queue, std::shared_ptr<Mixer> mixer, std::size_t lane)
        : queue_(std::move(queue)), mixer_(std::move(mixer)), lane_(lane) {}

    void began(MediaTime start, int sourceRate, int sourceChannels) override {
        const MutexLock lock(mutex_);
        queue_->async([mixer = mixer_, lane = lane_, start, sourceRate, sourceChannels] {
            mixer->began(lane, start, sourceRate, sourceChannels);
        });
        channels_ = sourceChannels;
    }

    void samples(const float* const* planes, int frames) override {
        const MutexLock lock(mutex_);
        if (gathered_.planes.empty()) {
            gathered_.planes.resize(static_cast<std::size_t>(channels_));
            for (auto& plane : gathered_.planes)
                plane.reserve(
                    static_cast<std::size_t>(std::max<std::int64_t>(batchFrames, frames)));
        }
        for (int channel = 0; channel < channels_; ++channel)
            gathered_.planes[static_cast<std::size_t>(channel)].insert(
                gathered_.planes[static_cast<std::size_t>(channel)].end(), planes[channel],
                planes[channel] + frames);
        if (gathered_.frames() >= batchFrames)
            handOn();
    }

    void silence(std::int64_t frames) override {
        const MutexLock lock(mutex_);
        handOn();
        Mixer::Part part;
        part.silence = frames;
        post(std::move(part));
    }

    void failed() override {
        const MutexLock lock(mutex_);
        gathered_ = {};
        queue_->async([mixer = mixer_] { mixer->fail(); });
    }

    // Hands on the samples gathered since the last batch: the side file is closed, or the mix is
    // wanted up to here.
    void flush() {
        const MutexLock lock(mutex_);
        handOn();
    }

private:
    void handOn() WEXI_REQUIRES(mutex_) {
        if (gathered_.planes.empty())
            return;
        post(std::exchange(gathered_, {}));
    }

    void post(Mixer::Part part) {
        queue_->async([mixer = mixer_, lane = lane_, part = std::move(part)]() mutable {
            mixer->add(lane, std::move(part));
        });
    }

    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<Mixer> mixer_;
    const std::size_t lane_;
    // The writer calls under a lock of its own; this one is for flush(), from the owner.
    Mutex mutex_;
    int channels_ WEXI_GUARDED_BY(mutex_) = 0;
    Mixer::Part gathered_ WEXI_GUARDED_BY(mutex_);
};

AudioPremix::AudioPremix(fs::path directory)
    : directory_(std::move(directory)),
      queue_(std::make_shared<SerialQueue>(serialQueueLabel("recorder.audio-premix"))),
      mixer_(std::make_shared<Mixer>(directory_)) {
    // Left by an earlier recording into the same folder, it would be taken for this one's.
    remove(directory_);
}

AudioPremix::~AudioPremix() {
    if (!done_)
        discard();
}

std::shared_ptr<AudioSampleTap> AudioPremix::addSource(const fs::path& sideFile) {
    const std::size_t lane = queue_->sync([this, &sideFile] {
        mixer_->lanes.push_back(Mixer::Lane{.file = sideFile});
        return mixer_->lanes.size() - 1;
    });
    auto source = std::make_shared<Source>(queue_, mixer_, lane);
    const MutexLock lock(sourcesMutex_);
    sources_.push_back(source);
    return source;
}

void AudioPremix::videoStarted(MediaTime start) {
    queue_->async([mixer = mixer_, start] { mixer->setVideoStart(start); });
}

bool AudioPremix::finish() {
    if (done_)
        return false;
    {
        const MutexLock lock(sourcesMutex_);
        for (const auto& source : sources_)
            source->flush();
    }
    const bool whole = queue_->sync([this] { return mixer_->finish(); });
    if (!whole) {
        discard();
        return false;
    }
    done_ = true;
    return true;
}

void AudioPremix::discard() {
    done_ = true;
    try {
        queue_->sync([this] {
            mixer_->closed = true;
            mixer_->fail();
        });
    } catch (...) {
        // The files go all the same.
    }
    remove(directory_);
}

void AudioPremix::remove(const fs::path& directory) {
    std::error_code ignored;
    fs::remove(directory / recordFileName, ignored);
    for (const std::string_view name : {fileName, partialFileName}) {
        fs::remove(directory / name, ignored);
        fs::remove(CAFWriter::journalPath(directory / name), ignored);
    }
}

std::optional<AudioPremix::Record> AudioPremix::Record::read(const fs::path& directory) {
    try {
        // Not through a link, and no larger than a record of a handful of side files can be.
        const posix::UniqueFd folder = posix::openDirectory(directory);
        const nlohmann::json json = nlohmann::json::parse(
            posix::readFileAt(folder.get(), std::string(recordFileName), recordByteLimit));
        Record record;
        record.videoStartSeconds = json.at("videoStartSeconds").get<double>();
        record.frames = json.at("frames").get<std::int64_t>();
        for (const nlohmann::json& source : json.at("sources"))
            record.sources.push_back({source.at("file").get<std::string>(),
                                      source.at("startSeconds").get<double>(),
                                      source.at("frames").get<std::int64_t>()});
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace wexi
