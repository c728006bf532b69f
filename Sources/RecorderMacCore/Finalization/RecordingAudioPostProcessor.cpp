#include "RecorderMacCore/Finalization/RecordingAudioPostProcessor.hpp"

#include "Platform/Media/AudioFilePackets.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/FFmpegRemuxer.hpp"
#include "Platform/Media/MediaProbe.hpp"
#include "Platform/Media/PlacedAudioEncoder.hpp"
#include "RecorderMacCore/Finalization/AudioTimeline.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace wexi {

namespace {

namespace fs = std::filesystem;
using Kind = RecordingAudioPostProcessorError::Kind;

constexpr std::int32_t timescale = RecordingArtifacts::preferredTimescale;
constexpr auto pollInterval = std::chrono::milliseconds(500);
constexpr std::string_view cancelledText = "The finalisation was cancelled.";

// While an export runs, hands its progress to the caller's callback every half second, from a
// thread of its own; the first value goes out as soon as the thread runs. The poll reports no
// final value of its own when it is stopped.
class ProgressPoll {
public:
    ProgressPoll(const RecordingAudioPostProcessor::Progress& callback,
                 std::function<double()> read) {
        if (!callback)
            return;
        thread_ = std::thread([this, callback, read = std::move(read)] {
            std::unique_lock lock(mutex_);
            while (!stopped_) {
                lock.unlock();
                // An exception may not leave this thread (that would end the process); a report
                // that fails is lost, the export goes on.
                try {
                    callback(read());
                } catch (...) {
                }
                lock.lock();
                wake_.wait_for(lock, pollInterval, [this] { return stopped_; });
            }
        });
    }
    ~ProgressPoll() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    ProgressPoll(const ProgressPoll&) = delete;
    ProgressPoll& operator=(const ProgressPoll&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

// Runs an export step with its progress poll; a failure of the writing itself becomes
// exportFailed with the failure's description.
template <typename Work>
void exportWithProgress(const RecordingAudioPostProcessor::Progress& callback,
                        std::function<double()> read, Work&& work) {
    ProgressPoll poll(callback, std::move(read));
    try {
        work();
    } catch (const RecordingAudioPostProcessorError&) {
        throw;
    } catch (const FFmpegError& error) {
        if (error.code() == AVERROR_EXIT)
            throw RecordingAudioPostProcessorError::exportFailed(std::string(cancelledText));
        throw RecordingAudioPostProcessorError::exportFailed(error.what());
    } catch (const std::exception& error) {
        throw RecordingAudioPostProcessorError::exportFailed(error.what());
    }
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Flushes a file or folder to the disk, so that a published file survives a crash with the
// manifest that names it.
void syncPath(const fs::path& path, bool directory) {
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0));
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0)
        throw std::system_error(error, std::generic_category(), "sync " + path.string());
}

MediaTime secondsAt48k(double seconds) {
    return MediaTime::seconds(seconds, timescale);
}

// The first audio track's time range of a side file: from its first real sample for its length.
struct AudioTrackRange {
    MediaTime start;
    MediaTime duration;
};

AudioTrackRange audioTrackRange(const fs::path& url) {
    AudioFileReader reader(url, PlacedAudioEncoder::defaultSampleRate);
    if (!reader.hasAudioTrack())
        throw RecordingAudioPostProcessorError::missingAudioTrack(url);
    const auto length = reader.lengthFrames();
    return {MediaTime::zero(),
            length ? MediaTime::make(*length, reader.sampleRate()) : MediaTime::invalid()};
}

AudioPlacementInput placementInput(const fs::path& url,
                                   const RecordingAudioPostProcessor::AudioPlacement& placement) {
    return {url, placement.sourceStart, placement.sourceDuration, placement.insertionTime};
}

std::optional<RecordingAudioPostProcessor::AudioPlacement>
placementOf(const CapturedAudioTrack& track, const MediaTime& videoStartTime,
            const MediaTime& videoDuration) {
    const AudioTrackRange range = audioTrackRange(track.url);
    return RecordingAudioPostProcessor::placement(track.firstPresentationTime, range.start,
                                                  range.duration, videoStartTime, videoDuration);
}

std::unique_ptr<PlacedAudioEncoder> placedAudio(const std::vector<AudioPlacementInput>& inputs) {
    try {
        return std::make_unique<PlacedAudioEncoder>(inputs);
    } catch (const PlacedAudioEncoder::MissingAudioTrack& missing) {
        throw RecordingAudioPostProcessorError::missingAudioTrack(missing.url);
    }
}

void mixAudio(const std::vector<CapturedAudioTrack>& tracks, const MediaTime& videoStartTime,
              const MediaTime& videoDuration, const fs::path& outputURL,
              const RecordingAudioPostProcessor::Progress& progress, const MediaStopRequest& stop) {
    std::vector<AudioPlacementInput> inputs;
    for (const CapturedAudioTrack& track : tracks) {
        // A file that does not overlap the video adds nothing to the mix.
        if (const auto placement = placementOf(track, videoStartTime, videoDuration))
            inputs.push_back(placementInput(track.url, *placement));
    }
    if (inputs.empty())
        throw RecordingAudioPostProcessorError(Kind::invalidOutput);
    const std::unique_ptr<PlacedAudioEncoder> mix = placedAudio(inputs);
    exportWithProgress(
        progress, [&mix] { return mix->progress(); },
        [&] { writeAudioFile(*mix, outputURL, "ipod", stop); });
}

void remux(const fs::path& rawVideoURL, EncodedAudioStream& audio, const fs::path& outputURL,
           const RecordingAudioPostProcessor::Progress& progress, const MediaStopRequest& stop) {
    std::atomic<double> done{0};
    exportWithProgress(
        progress, [&done] { return done.load(std::memory_order_relaxed); },
        [&] {
            remuxVideoWithAudio(
                rawVideoURL, &audio, outputURL,
                [&done](double fraction) { done.store(fraction, std::memory_order_relaxed); },
                stop);
        });
}

void verify(const fs::path& url, bool expectsAudio) {
    const MediaProbeResult probe = probeMedia(url);
    const bool passes = probe.count(MediaTrackKind::video) == 1 &&
                        probe.count(MediaTrackKind::audio) == (expectsAudio ? 1 : 0) &&
                        probe.duration.isNumeric() && probe.duration > MediaTime::zero();
    if (!passes)
        throw RecordingAudioPostProcessorError(Kind::invalidOutput);
}

// The raw video under the staged name, without copying its bytes where the volume allows.
void linkOrCopy(const fs::path& rawVideoURL, const fs::path& stagedURL) {
    std::error_code linkError;
    fs::create_hard_link(rawVideoURL, stagedURL, linkError);
    if (!linkError)
        return;
    fs::copy_file(rawVideoURL, stagedURL, fs::copy_options::overwrite_existing);
}

RecordingAudioPostProcessor::Progress scaled(const RecordingAudioPostProcessor::Progress& progress,
                                             double offset, double factor) {
    if (!progress)
        return {};
    return [progress, offset, factor](double fraction) { progress(offset + factor * fraction); };
}

} // namespace

std::optional<RecordingAudioPostProcessor::AudioPlacement> RecordingAudioPostProcessor::placement(
    const MediaTime& capturedStart, const MediaTime& sourceStart, const MediaTime& sourceDuration,
    const MediaTime& videoStartTime, const MediaTime& videoDuration) {
    if (!capturedStart.isNumeric() || !videoStartTime.isNumeric())
        return std::nullopt;
    const AudioTrackPlacement offsets =
        AudioTimeline::placement(capturedStart.toSeconds(), videoStartTime.toSeconds());
    const MediaTime sourceOffset = secondsAt48k(offsets.sourceOffset);
    const MediaTime destinationOffset = secondsAt48k(offsets.destinationOffset);
    const MediaTime available = sourceDuration - sourceOffset;
    const MediaTime room = videoDuration - destinationOffset;
    const MediaTime duration = available < room ? available : room;
    if (!duration.isNumeric() || duration <= MediaTime::zero())
        return std::nullopt;
    return AudioPlacement{sourceStart + sourceOffset, duration, destinationOffset};
}

fs::path RecordingAudioPostProcessor::finalize(const RecordingArtifacts& artifacts,
                                               const Progress& progress,
                                               const std::atomic<bool>* cancelled) const {
    const MediaStopRequest stop = [cancelled] {
        return cancelled && cancelled->load(std::memory_order_relaxed);
    };
    const fs::path mixedURL = artifacts.directory / mixedAudioFileName;
    const fs::path stagedURL = artifacts.directory / stagedFileName;
    const fs::path finalURL = artifacts.directory / finalFileName;

    // Left behind by an earlier attempt that failed.
    removeQuietly(mixedURL);
    removeQuietly(stagedURL);

    const VideoTrackRange video = videoTrackRange(artifacts.rawVideoURL);
    if (!video.found)
        throw RecordingAudioPostProcessorError(Kind::missingVideoTrack);
    const MediaTime videoDuration = video.duration;

    // A single side file that lies wholly outside the video is left out: laying it in at time 0
    // would put sound where none was recorded.
    std::optional<AudioPlacement> single;
    if (artifacts.audioTracks.size() == 1)
        single =
            placementOf(artifacts.audioTracks.front(), artifacts.videoStartTime, videoDuration);

    if (artifacts.audioTracks.empty() || (artifacts.audioTracks.size() == 1 && !single)) {
        linkOrCopy(artifacts.rawVideoURL, stagedURL);
        verify(stagedURL, artifacts.embeddedAudio);
    } else if (single) {
        const std::unique_ptr<PlacedAudioEncoder> audio =
            placedAudio({placementInput(artifacts.audioTracks.front().url, *single)});
        remux(artifacts.rawVideoURL, *audio, stagedURL, progress, stop);
        verify(stagedURL, true);
    } else {
        mixAudio(artifacts.audioTracks, artifacts.videoStartTime, videoDuration, mixedURL,
                 scaled(progress, 0, 0.2), stop);
        // The mix already lies on the video's timeline: it goes in from its start, at most for
        // the video's length.
        AudioFilePackets mixed(mixedURL, videoDuration.toSeconds());
        if (!mixed.hasAudioTrack())
            throw RecordingAudioPostProcessorError::missingAudioTrack(mixedURL);
        remux(artifacts.rawVideoURL, mixed, stagedURL, scaled(progress, 0.2, 0.8), stop);
        verify(stagedURL, true);
    }

    // A cancelled run publishes nothing, even when its export was done.
    if (stop())
        throw RecordingAudioPostProcessorError::exportFailed(std::string(cancelledText));
    // On disk before its name says it is the recording, and the name on disk before the caller
    // records it and deletes the raw files.
    syncPath(stagedURL, false);
    fs::rename(stagedURL, finalURL);
    syncPath(artifacts.directory, true);

    removeQuietly(mixedURL);
    return finalURL;
}

} // namespace wexi
