#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "Platform/Base/MediaTime.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Writers/AudioSampleTap.hpp"
#include "RecorderMacCore/Writers/AudioSource.hpp"
#include "RecorderMacCore/Writers/CapturedAudioTrack.hpp"
#include "RecorderMacCore/Writers/MicrophoneSampleSink.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wexi {

class AudioSidecarWriterError : public std::exception {
public:
    enum class Kind {
        invalidAudioBuffer,
        conversionFailed,
        missingFormatDescription,
        unsupportedPCMFormat
    };

    static AudioSidecarWriterError invalidAudioBuffer(int status);
    static AudioSidecarWriterError conversionFailed(std::optional<std::string> error);
    static AudioSidecarWriterError missingFormatDescription();
    static AudioSidecarWriterError unsupportedPCMFormat();

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    const std::optional<std::string>& underlying() const { return underlying_; }
    // The case and its payload; the error has no text of its own.
    const char* what() const noexcept override { return text_.c_str(); }

private:
    AudioSidecarWriterError(Kind kind, int status, std::optional<std::string> underlying,
                            std::string text);

    Kind kind_;
    int status_;
    std::optional<std::string> underlying_;
    std::string text_;
};

// Writes one audio source of a recording into an AAC side file (.caf) that keeps the
// recording's timeline: holes in the input become silence, muted buffers become silence of the
// same length, declared pauses are left out. Never throws to the producer: the first failure is
// latched and close() reports it. Safe to reach from several threads; buffers are written in
// the order in which they take the lock.
//
// The file survives the process: packets reach the file system four times a second of audio
// and the disk for every four, with a journal of their sizes beside the file (see CAFWriter), so
// a recording whose process was killed keeps its side files to their last whole packet.
class AudioSidecarWriter : public MicrophoneSampleSink {
public:
    // Told the track (its start time known) once its first buffer is written, so that the
    // start time can be recorded before the file is closed. Called under the writer's lock: it
    // must only hand the news on.
    using FirstSampleHandler = std::function<void(const CapturedAudioTrack& track)>;
    // Told the failure that is latched while buffers are appended, as it happens, so that the
    // owner need not wait for close() to learn that the file stopped growing. Called under the
    // writer's lock: it must only hand the news on.
    using FailureHandler = std::function<void(const std::exception_ptr& failure)>;

    // Nothing is created on disk until the first buffer.
    AudioSidecarWriter(std::filesystem::path url, AudioSource source, ChannelPolicy channelPolicy,
                       FirstSampleHandler onFirstSample = {}, FailureHandler onFailure = {});
    ~AudioSidecarWriter() override;
    AudioSidecarWriter(const AudioSidecarWriter&) = delete;
    AudioSidecarWriter& operator=(const AudioSidecarWriter&) = delete;

    // Checks the buffer, then writes it at its own presentation time.
    void append(const AudioSampleBuffer& buffer, bool silenced) override;
    // Writes the buffer's samples at presentationTime (its own time is ignored).
    void append(const AudioSampleBuffer& buffer, MediaTime presentationTime, bool silenced);
    // On resume: the pause that just ended and the paused total so far. Right after creating a
    // side file during a recording: zero and the paused total.
    void compressPresentationTimeline(MediaTime by, MediaTime accumulatedOffset);
    // Hands every packet encoded so far to the file system, as a pause or a source's end asks;
    // the encoder keeps the last few milliseconds it has not made a packet of. A failure is
    // latched like a write's.
    void handOff();
    // Completes the file. No track when nothing was written; throws the latched failure. A
    // second call gives the same answer.
    std::optional<CapturedAudioTrack> close();
    // The track of a file that holds samples, also one whose writing failed after its first
    // samples: such a file is left unfinished with its journal, so that recovery makes it whole
    // to its last whole packet (CAFWriter::recoverUnfinished). None when nothing was written.
    std::optional<CapturedAudioTrack> writtenTrack();
    // Closes and deletes the file and its journal; never fails.
    void discard();
    // Hands everything written from now on to the tap as well; set before the first buffer.
    void tapSamples(std::shared_ptr<AudioSampleTap> tap);

    const std::filesystem::path& url() const { return url_; }

private:
    struct Output;

    void latch(std::exception_ptr error) WEXI_REQUIRES(lock_);
    void writeLocked(const AudioSampleBuffer& buffer, MediaTime presentationTime, bool silenced)
        WEXI_REQUIRES(lock_);

    const std::filesystem::path url_;
    const AudioSource source_;
    const ChannelPolicy channelPolicy_;
    const FirstSampleHandler onFirstSample_;
    const FailureHandler onFailure_;

    Mutex lock_;
    std::unique_ptr<Output> file_ WEXI_GUARDED_BY(lock_);
    std::shared_ptr<AudioSampleTap> tap_ WEXI_GUARDED_BY(lock_);
    std::optional<MediaTime> firstPresentationTime_ WEXI_GUARDED_BY(lock_);
    std::exception_ptr failure_ WEXI_GUARDED_BY(lock_);
    bool closed_ WEXI_GUARDED_BY(lock_) = false;
    bool wroteSamples_ WEXI_GUARDED_BY(lock_) = false;
    std::optional<MediaTime> expectedPresentationTime_ WEXI_GUARDED_BY(lock_);
    MediaTime pendingCompressedDuration_ WEXI_GUARDED_BY(lock_) = MediaTime::zero();
    MediaTime initialPresentationTimeOffset_ WEXI_GUARDED_BY(lock_) = MediaTime::zero();
};

} // namespace wexi
