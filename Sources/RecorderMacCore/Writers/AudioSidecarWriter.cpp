/*
 * Turns timed audio buffers into one side file. append hands each buffer to writeLocked, which
 * converts it, creates the Output on the first one, fills a gap with silence or trims an overlap,
 * then encodes; the packets reach the file through keep. The first buffer's rate and channel count
 * bind the later ones. An exception on the way ends in latch, after which appends do nothing and
 * close rethrows it. The expected time and the pending pause total carry the timeline from one
 * buffer to the next, under the one lock.
 */
#include "RecorderMacCore/Writers/AudioSidecarWriter.hpp"

#include "Platform/Media/AACEncoder.hpp"
#include "Platform/Media/AudioConverter.hpp"
#include "Platform/Media/CAFWriter.hpp"

#include <cmath>

namespace wexi {

namespace {

// A long gap is never one large allocation.
constexpr std::int64_t silenceChunkFrames = 48'000;

std::int64_t roundedFrames(double seconds, int sampleRate) {
    return std::llround(seconds * static_cast<double>(sampleRate));
}

} // namespace

AudioSidecarWriterError::AudioSidecarWriterError(Kind kind, int status,
                                                 std::optional<std::string> underlying,
                                                 std::string text)
    : kind_(kind), status_(status), underlying_(std::move(underlying)), text_(std::move(text)) {}

AudioSidecarWriterError AudioSidecarWriterError::invalidAudioBuffer(int status) {
    return {Kind::invalidAudioBuffer, status, std::nullopt,
            "invalidAudioBuffer(" + std::to_string(status) + ")"};
}

AudioSidecarWriterError
AudioSidecarWriterError::conversionFailed(std::optional<std::string> error) {
    // Built before error is moved into the result. Without an underlying text it reads
    // "conversionFailed(nil)".
    std::string text = "conversionFailed(" + error.value_or("nil") + ")";
    return {Kind::conversionFailed, 0, std::move(error), std::move(text)};
}

AudioSidecarWriterError AudioSidecarWriterError::missingFormatDescription() {
    return {Kind::missingFormatDescription, 0, std::nullopt, "missingFormatDescription"};
}

AudioSidecarWriterError AudioSidecarWriterError::unsupportedPCMFormat() {
    return {Kind::unsupportedPCMFormat, 0, std::nullopt, "unsupportedPCMFormat"};
}

// The open side file: AAC at the first buffer's rate and channel count, 128 kbit/s for one
// channel, else 192 kbit/s.
struct AudioSidecarWriter::Output {
    Output(const std::filesystem::path& url, int rate, int channelCount)
        : sampleRate(rate), channels(channelCount),
          encoder(AACEncoderSettings{rate, channelCount, channelCount == 1 ? 128'000 : 192'000}),
          file(url,
               CAFWriter::Description{static_cast<double>(rate), 0x61616320, 2,
                                      static_cast<std::uint32_t>(encoder.frameSize()),
                                      static_cast<std::uint32_t>(channelCount)},
               CAFWriter::aacMagicCookie(encoder.audioSpecificConfig(),
                                         static_cast<std::uint32_t>(encoder.context().bit_rate)),
               encoder.primingFrames()) {}

    void write(const std::vector<const float*>& planes, int frames) {
        // The encoder goes first: if it throws, the tap does not see samples that were not taken.
        encoder.write(planes.data(), frames, [this](AVPacket& packet) { keep(packet); });
        if (tap)
            tap->samples(planes.data(), frames);
    }

    void writeSilence(std::int64_t frames) {
        while (frames > 0) {
            // 100,000 frames go out as 48,000, 48,000 and 4,000, and the tap hears of each chunk
            // separately.
            const std::int64_t chunk = std::min(frames, silenceChunkFrames);
            encoder.writeSilence(chunk, [this](AVPacket& packet) { keep(packet); });
            if (tap)
                tap->silence(chunk);
            frames -= chunk;
        }
    }

    void finish() {
        // Flushed first, because packets still held by the encoder must be in the file before it
        // is completed with the final sample count.
        encoder.flush([this](AVPacket& packet) { keep(packet); });
        file.finish(encoder.samplesWritten(), encoder.primingFrames());
    }

    void keep(const AVPacket& packet) {
        file.writePacket({packet.data, static_cast<std::size_t>(packet.size)});
    }

    const int sampleRate;
    const int channels;
    // Sees each part once the encoder took it.
    std::shared_ptr<AudioSampleTap> tap;
    // Must stay declared before file: members are initialised in this order, and file's arguments
    // ask the encoder for its frame size, configuration and priming frames.
    AACEncoder encoder;
    CAFWriter file;
};

AudioSidecarWriter::AudioSidecarWriter(std::filesystem::path url, AudioSource source,
                                       ChannelPolicy channelPolicy,
                                       FirstSampleHandler onFirstSample, FailureHandler onFailure)
    : url_(std::move(url)), source_(source), channelPolicy_(channelPolicy),
      onFirstSample_(std::move(onFirstSample)), onFailure_(std::move(onFailure)) {}

AudioSidecarWriter::~AudioSidecarWriter() = default;

// Keeps the first failure only, and none after closing, so the tap and the failure handler are
// told at most once.
void AudioSidecarWriter::latch(std::exception_ptr error) {
    if (closed_ || failure_)
        return;
    failure_ = std::move(error);
    if (tap_)
        tap_->failed();
    if (onFailure_)
        onFailure_(failure_);
}

void AudioSidecarWriter::append(const AudioSampleBuffer& buffer, bool silenced) {
    if (!buffer.hasFormat()) {
        MutexLock lock(lock_);
        latch(std::make_exception_ptr(AudioSidecarWriterError::missingFormatDescription()));
        return;
    }
    // Checked for silenced buffers too, unlike in the overload below, which lets a silenced buffer
    // through without looking at its data.
    if (!buffer.dataMatchesFormat()) {
        MutexLock lock(lock_);
        latch(
            std::make_exception_ptr(AudioSidecarWriterError::invalidAudioBuffer(AVERROR(EINVAL))));
        return;
    }
    append(buffer, buffer.presentationTime, silenced);
}

void AudioSidecarWriter::append(const AudioSampleBuffer& buffer, MediaTime presentationTime,
                                bool silenced) {
    MutexLock lock(lock_);
    if (closed_ || failure_)
        return;
    try {
        writeLocked(buffer, presentationTime, silenced);
    } catch (...) {
        latch(std::current_exception());
    }
}

void AudioSidecarWriter::writeLocked(const AudioSampleBuffer& buffer, MediaTime t, bool silenced) {
    if (!buffer.hasFormat())
        throw AudioSidecarWriterError::unsupportedPCMFormat();
    const int rate = buffer.sampleRate;
    const int channels = channelPolicy_ == ChannelPolicy::firstChannelMono ? 1 : buffer.channels;
    // A silenced buffer only lends its length: its samples are never read.
    PlanarFloatAudio samples;
    // Conversion comes before the file is created, so a first buffer that cannot be converted
    // leaves no file behind.
    if (!silenced) {
        if (!buffer.dataMatchesFormat())
            throw AudioSidecarWriterError::unsupportedPCMFormat();
        try {
            samples = AudioConverter::toPlanarFloat(buffer);
        } catch (const FFmpegError& error) {
            throw AudioSidecarWriterError::conversionFailed(error.description());
        }
        if (channelPolicy_ == ChannelPolicy::firstChannelMono)
            samples.planes.resize(1);
        // The trim, the write and the expected time below all count in buffer.frameCount, so a
        // converted length that differs would read past the planes or shift the timeline.
        if (samples.frameCount != buffer.frameCount) {
            throw AudioSidecarWriterError::conversionFailed(std::nullopt);
        }
    }

    if (!file_) {
        file_ = std::make_unique<Output>(url_, rate, channels);
        if (tap_) {
            // The same start that firstPresentationTime_ gets below: a first buffer at 12 s with 5
            // s paused before it starts the track at 7 s.
            tap_->began(t - initialPresentationTimeOffset_, rate, channels);
            file_->tap = tap_;
        }
    } else if (file_->sampleRate != rate || file_->channels != channels) {
        throw AudioSidecarWriterError::unsupportedPCMFormat();
    }

    // Gaps: silence for what is missing, less the pauses declared since the last buffer. An
    // overlap with what is already written is cut from the front of the buffer, so the file
    // does not drift ahead of the recording.
    std::int64_t trim = 0;
    // Taken and cleared even when there is no expected time yet: a pause before the first buffer
    // counts through the initial offset, not as part of a later gap.
    const MediaTime pending = pendingCompressedDuration_;
    pendingCompressedDuration_ = MediaTime::zero();
    if (expectedPresentationTime_ && expectedPresentationTime_->isNumeric() && t.isNumeric()) {
        const MediaTime expected = *expectedPresentationTime_;
        // At 48,000 Hz with 2.000 s expected, a buffer of 1,024 frames at 1.990 s loses its first
        // 480 frames and 544 are written. The cap at frameCount covers a buffer that lies wholly
        // in the past.
        if (t < expected) {
            trim = std::min<std::int64_t>(roundedFrames((expected - t).toSeconds(), rate),
                                          buffer.frameCount);
        }
        // With 2.0 s expected, a buffer at 5.5 s and a declared pause of 3 s, the gap is 0.5 s, or
        // 24,000 frames of silence at 48,000 Hz. A pause longer than the hole makes it negative
        // and adds nothing.
        const double gap = ((t - expected) - pending).toSeconds();
        if (gap > 0 && std::isfinite(gap)) {
            const std::int64_t frames = roundedFrames(gap, rate);
            if (frames > 0)
                file_->writeSilence(frames);
        }
    }

    const auto frames = static_cast<int>(buffer.frameCount - trim);
    if (frames > 0) {
        if (silenced) {
            file_->writeSilence(frames);
        } else {
            std::vector<const float*> planes = samples.pointers();
            // Skips the trimmed front in each channel alike, so the channels stay aligned.
            for (auto& plane : planes)
                plane += trim;
            file_->write(planes, frames);
        }
    }

    const bool first = !firstPresentationTime_;
    if (first)
        firstPresentationTime_ = t - initialPresentationTimeOffset_;
    // Uses the full frame count, not the trimmed one, since trimming moves the start of what is
    // written but not its end. The check below keeps a late buffer that ends early from moving the
    // expected time back, which would write the same stretch twice.
    const MediaTime end = t + MediaTime::make(buffer.frameCount, rate);
    if (!expectedPresentationTime_ || !(end < *expectedPresentationTime_)) {
        expectedPresentationTime_ = end;
    }
    // Reached only when nothing above threw, so a first buffer that fails does not make a track.
    // Silence counts as written too.
    wroteSamples_ = true;
    if (first && onFirstSample_)
        onFirstSample_(CapturedAudioTrack{source_, url_, *firstPresentationTime_});
}

void AudioSidecarWriter::compressPresentationTimeline(MediaTime by, MediaTime accumulatedOffset) {
    MutexLock lock(lock_);
    if (closed_)
        return;
    // Pauses add up until the next buffer uses them: two of 1 s and 2 s take 3 s off its gap.
    if (by.isNumeric() && by > MediaTime::zero()) {
        pendingCompressedDuration_ = pendingCompressedDuration_ + by;
    }
    // Only matters until the first buffer is written; from then on the track's start is fixed and
    // later pauses act through the pending duration alone.
    if (!firstPresentationTime_)
        initialPresentationTimeOffset_ = accumulatedOffset;
}

void AudioSidecarWriter::handOff() {
    MutexLock lock(lock_);
    // Before the first buffer there is no file, hence nothing to hand off.
    if (closed_ || failure_ || !file_)
        return;
    try {
        file_->file.handOff();
    } catch (...) {
        latch(std::current_exception());
    }
}

std::optional<CapturedAudioTrack> AudioSidecarWriter::close() {
    MutexLock lock(lock_);
    if (!closed_) {
        if (file_ && !failure_) {
            try {
                file_->finish();
            } catch (...) {
                // Stored without latch, so neither the tap nor the failure handler is told; the
                // caller learns of it from the rethrow below.
                failure_ = std::current_exception();
            }
        }
        // Set after a failure as well, so a second call skips finish and repeats the same answer
        // from the fields that remain.
        closed_ = true;
        file_.reset();
    }
    if (failure_)
        std::rethrow_exception(failure_);
    if (!wroteSamples_ || !firstPresentationTime_)
        return std::nullopt;
    return CapturedAudioTrack{source_, url_, *firstPresentationTime_};
}

std::optional<CapturedAudioTrack> AudioSidecarWriter::writtenTrack() {
    // Does not look at failure_, which is how a track whose writing broke off can still be found
    // after close() has thrown.
    MutexLock lock(lock_);
    if (!wroteSamples_ || !firstPresentationTime_)
        return std::nullopt;
    return CapturedAudioTrack{source_, url_, *firstPresentationTime_};
}

void AudioSidecarWriter::tapSamples(std::shared_ptr<AudioSampleTap> tap) {
    MutexLock lock(lock_);
    // writeLocked passes the tap to the Output only when it creates it, so one set after the first
    // buffer would receive no samples.
    tap_ = std::move(tap);
}

void AudioSidecarWriter::discard() {
    {
        // Closing and dropping the Output under the lock comes before the removal, so a later
        // append cannot create the file again.
        MutexLock lock(lock_);
        closed_ = true;
        file_.reset();
    }
    std::error_code ignored;
    // The error code overloads do not throw on a file system error, and a path that does not exist
    // is no error, so discarding before the first buffer works too.
    std::filesystem::remove(url_, ignored);
    std::filesystem::remove(CAFWriter::journalPath(url_), ignored);
}

} // namespace wexi
