#include "RecorderMacCore/Finalization/RecordingAudioPostProcessor.hpp"

#include "Platform/Base/ThreadAnnotations.hpp"
#include "Platform/Media/AudioFilePackets.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/EncodedAudioStream.hpp"
#include "Platform/Media/FFmpegRemuxer.hpp"
#include "Platform/Media/MediaProbe.hpp"
#include "Platform/Media/PlacedAudioEncoder.hpp"
#include "RecorderMacCore/Finalization/AudioTimeline.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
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
// thread of its own. The first value is read before the export starts, so that every stage
// reports at least once however quickly it ends; the poll reports no final value of its own
// when it is stopped.
class ProgressPoll {
public:
    ProgressPoll(const RecordingAudioPostProcessor::Progress& callback,
                 std::function<double()> read) {
        if (!callback)
            return;
        thread_ = std::thread([this, callback, read = std::move(read)] {
            MutexLock lock(mutex_);
            while (!stopped_) {
                const double value = read();
                firstRead_ = true;
                lock.unlock();
                started_.notifyAll();
                // An exception may not leave this thread (that would end the process); a report
                // that fails is lost, the export goes on.
                try {
                    callback(value);
                } catch (...) {
                }
                lock.lock();
                const auto next = std::chrono::steady_clock::now() + pollInterval;
                while (!stopped_ && wake_.waitUntil(lock, next) == std::cv_status::no_timeout) {
                }
            }
        });
        MutexLock lock(mutex_);
        while (!firstRead_)
            started_.wait(lock);
    }
    ~ProgressPoll() {
        {
            MutexLock lock(mutex_);
            stopped_ = true;
        }
        wake_.notifyAll();
        if (thread_.joinable())
            thread_.join();
    }
    ProgressPoll(const ProgressPoll&) = delete;
    ProgressPoll& operator=(const ProgressPoll&) = delete;

private:
    Mutex mutex_;
    ConditionVariable wake_;
    ConditionVariable started_;
    bool stopped_ WEXI_GUARDED_BY(mutex_) = false;
    bool firstRead_ WEXI_GUARDED_BY(mutex_) = false;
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

std::string fileName(const fs::path& url) {
    return url.filename().string();
}

// A time as a reader of a diagnostic takes it in: "1.234 s", or "no time" for one that is not a
// number.
std::string secondsText(const MediaTime& time) {
    if (!time.isNumeric())
        return "no time";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", time.toSeconds());
    return text;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Removes the run's intermediate files when the run ends by an exception: a failed run leaves
// nothing of its own behind, which also gives back the room a full disk needs for the session's
// failure to be recorded.
class IntermediateFiles {
public:
    explicit IntermediateFiles(std::vector<fs::path> paths) : paths_(std::move(paths)) {}
    ~IntermediateFiles() {
        if (std::uncaught_exceptions() > exceptionsAtStart_) {
            for (const fs::path& path : paths_)
                removeQuietly(path);
        }
    }
    IntermediateFiles(const IntermediateFiles&) = delete;
    IntermediateFiles& operator=(const IntermediateFiles&) = delete;

private:
    const std::vector<fs::path> paths_;
    const int exceptionsAtStart_ = std::uncaught_exceptions();
};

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

// The quality of what the post-processor encodes: a mix is stereo at 192 kbit/s; a single side
// file that cannot be copied keeps the bit rate the side-file writer gives its channel count.
constexpr PlacedAudioFormat mixFormat{PlacedAudioEncoder::defaultSampleRate, 2, 192'000};
PlacedAudioFormat singleFileFormat(int channels) {
    return channels == 1 ? PlacedAudioFormat{PlacedAudioEncoder::defaultSampleRate, 1, 128'000}
                         : mixFormat;
}

// One side file as the post-processor found it.
struct SideFile {
    const CapturedAudioTrack* track = nullptr;
    // From its first real sample to its last, at 48 kHz.
    MediaTime length;
    int channels = 0;
    std::optional<RecordingAudioPostProcessor::AudioPlacement> placement;
};

// A side file's length comes from its header; a header that does not say, or a file cut short,
// is decoded to its end. A file whose audio cannot be read, or holds none, is missingAudioTrack:
// it is never taken for one that lies outside the video.
SideFile inspect(const CapturedAudioTrack& track, const MediaTime& videoStartTime,
                 const MediaTime& videoDuration) {
    SideFile file;
    file.track = &track;
    try {
        AudioFileReader reader(track.url, PlacedAudioEncoder::defaultSampleRate);
        if (!reader.hasAudioTrack())
            throw RecordingAudioPostProcessorError::missingAudioTrack(track.url);
        const std::optional<std::int64_t> stated = reader.lengthFrames();
        const std::int64_t frames = stated ? *stated : reader.readToEnd();
        if (frames <= 0)
            throw RecordingAudioPostProcessorError::missingAudioTrack(track.url);
        file.length = MediaTime::make(frames, reader.sampleRate());
        file.channels = reader.channels();
    } catch (const FFmpegError&) {
        throw RecordingAudioPostProcessorError::missingAudioTrack(track.url);
    } catch (const std::system_error&) {
        throw RecordingAudioPostProcessorError::missingAudioTrack(track.url);
    }
    file.placement = RecordingAudioPostProcessor::placement(
        track.firstPresentationTime, MediaTime::zero(), file.length, videoStartTime, videoDuration);
    return file;
}

AudioPlacementInput placementInput(const fs::path& url,
                                   const RecordingAudioPostProcessor::AudioPlacement& placement) {
    return {url, placement.sourceStart, placement.sourceDuration, placement.insertionTime};
}

std::unique_ptr<PlacedAudioEncoder> placedAudio(const std::vector<AudioPlacementInput>& inputs,
                                                const PlacedAudioFormat& format) {
    try {
        return std::make_unique<PlacedAudioEncoder>(inputs, format);
    } catch (const PlacedAudioEncoder::MissingAudioTrack& missing) {
        throw RecordingAudioPostProcessorError::missingAudioTrack(missing.url);
    }
}

void mixAudio(const std::vector<SideFile>& files, const fs::path& outputURL,
              const RecordingAudioPostProcessor::Progress& progress, const MediaStopRequest& stop) {
    std::vector<AudioPlacementInput> inputs;
    for (const SideFile& file : files) {
        // A file that does not overlap the video adds nothing to the mix.
        if (file.placement)
            inputs.push_back(placementInput(file.track->url, *file.placement));
    }
    const std::unique_ptr<PlacedAudioEncoder> mix = placedAudio(inputs, mixFormat);
    exportWithProgress(
        progress, [&mix] { return mix->progress(); },
        [&] { writeAudioFile(*mix, outputURL, "ipod", stop); });
}

void remux(const fs::path& rawVideoURL, EncodedAudioStream* audio, const fs::path& outputURL,
           const RecordingAudioPostProcessor::Progress& progress, const MediaStopRequest& stop,
           const std::optional<MP4BoxFile::AudioEdit>& audioEdit = std::nullopt) {
    std::atomic<double> done{0};
    exportWithProgress(
        progress, [&done] { return done.load(std::memory_order_relaxed); },
        [&] {
            remuxVideoWithAudio(
                rawVideoURL, audio, outputURL,
                [&done](double fraction) { done.store(fraction, std::memory_order_relaxed); }, stop,
                audioEdit);
        });
}

// One AAC side file copied packet for packet. The packets from the one before the first sample
// played (the decoder needs it to rebuild that sample) to the one holding the last are copied;
// the edit list skips the encoder's priming and the trimmed start, delays the rest to its place
// on the video's timeline, and ends it where the placement ends.
void remuxCopyingAAC(const fs::path& rawVideoURL, const SideFile& file,
                     const AudioFilePackets::CopyableAAC& aac, const fs::path& outputURL,
                     const RecordingAudioPostProcessor::Progress& progress,
                     const MediaStopRequest& stop) {
    const RecordingAudioPostProcessor::AudioPlacement& placement = *file.placement;
    const std::int64_t packetFrames = aac.framesPerPacket;
    const std::int64_t skipped = std::clamp<std::int64_t>(
        placement.sourceStart.convertScale(aac.sampleRate).value, 0, aac.validFrames);
    const std::int64_t first = aac.primingFrames + skipped;
    const std::int64_t frames = std::min(
        placement.sourceDuration.convertScale(aac.sampleRate).value, aac.validFrames - skipped);
    if (frames <= 0)
        throw RecordingAudioPostProcessorError::invalidOutput(
            fileName(file.track->url) + " holds no sound where the video needs it");
    const std::int64_t firstPacket = std::max<std::int64_t>(first / packetFrames - 1, 0);
    const std::int64_t lastPacket =
        std::min((first + frames - 1) / packetFrames, aac.packetCount - 1);

    AudioFilePackets::Selection selection;
    selection.from = firstPacket * packetFrames;
    selection.to = (lastPacket + 1) * packetFrames;
    selection.shift = firstPacket * packetFrames;
    selection.packetDuration = packetFrames;
    AudioFilePackets packets(file.track->url, selection);
    if (!packets.hasAudioTrack())
        throw RecordingAudioPostProcessorError::missingAudioTrack(file.track->url);
    const MP4BoxFile::AudioEdit edit{placement.insertionTime, first - firstPacket * packetFrames,
                                     MediaTime::make(frames, aac.sampleRate)};
    remux(rawVideoURL, &packets, outputURL, progress, stop, edit);
}

// How far short of the side files' end the final audio may stop: less than one AAC packet.
constexpr MediaTime audioEndTolerance = MediaTime::make(1, 50);

// audioEnd: where the placed side files end on the video's timeline; the final audio must reach
// that far, or it does not carry them. Gives the file's duration: a long file's index takes a
// while to read, and this is the one reading of it.
MediaTime verify(const fs::path& url, bool expectsAudio,
                 const std::optional<MediaTime>& audioEnd = std::nullopt) {
    const MediaProbeResult probe = probeMedia(url);
    const std::size_t videoTracks = probe.count(MediaTrackKind::video);
    const std::size_t audioTracks = probe.count(MediaTrackKind::audio);
    const std::size_t expectedAudioTracks = expectsAudio ? 1 : 0;
    if (videoTracks != 1 || audioTracks != expectedAudioTracks) {
        throw RecordingAudioPostProcessorError::invalidOutput(
            "it holds " + std::to_string(videoTracks) + " video and " +
            std::to_string(audioTracks) + " audio tracks, where 1 and " +
            std::to_string(expectedAudioTracks) + " were expected");
    }
    if (!probe.duration.isNumeric() || probe.duration <= MediaTime::zero())
        throw RecordingAudioPostProcessorError::invalidOutput("it lasts no time");
    if (audioEnd) {
        const MediaTrackInfo& audio = *probe.first(MediaTrackKind::audio);
        const MediaTime start = audio.start.isNumeric() ? audio.start : MediaTime::zero();
        if (!audio.duration.isNumeric() || start + audio.duration + audioEndTolerance < *audioEnd) {
            throw RecordingAudioPostProcessorError::invalidOutput(
                "its sound ends at " + secondsText(start + audio.duration) +
                ", short of the side files' end at " + secondsText(*audioEnd));
        }
    }
    return probe.duration;
}

std::optional<MediaTime> placedAudioEnd(const std::vector<SideFile>& files) {
    std::optional<MediaTime> end;
    for (const SideFile& file : files) {
        if (!file.placement)
            continue;
        const MediaTime fileEnd = file.placement->insertionTime + file.placement->sourceDuration;
        if (!end || fileEnd > *end)
            end = fileEnd;
    }
    return end;
}

RecordingAudioPostProcessor::Progress scaled(const RecordingAudioPostProcessor::Progress& progress,
                                             double offset, double factor) {
    if (!progress)
        return {};
    return [progress, offset, factor](double fraction) { progress(offset + factor * fraction); };
}

// The pre-mix's record agrees with the session when it names the same video start and exactly
// these side files, each with its start and its whole length.
bool premixCovers(const AudioPremix::Record& record, const RecordingArtifacts& artifacts,
                  const std::vector<SideFile>& files) {
    if (secondsAt48k(record.videoStartSeconds) != artifacts.videoStartTime ||
        record.sources.size() != files.size())
        return false;
    return std::all_of(files.begin(), files.end(), [&record](const SideFile& file) {
        return std::any_of(record.sources.begin(), record.sources.end(),
                           [&file](const AudioPremix::Record::Source& source) {
                               return source.fileName == file.track->url.filename().string() &&
                                      secondsAt48k(source.startSeconds) ==
                                          file.track->firstPresentationTime &&
                                      MediaTime::make(source.frames, timescale) == file.length;
                           });
    });
}

// Stages the raw video with the pre-mix made while recording, copied packet for packet and cut
// where the side files' placed audio ends, and gives the staged file's duration. Nothing, with
// nothing staged, when the pre-mix does not cover the side files or cannot be copied whole; a stop
// still ends the run.
std::optional<MediaTime> remuxPremix(const RecordingArtifacts& artifacts,
                                     const std::vector<SideFile>& files, const fs::path& stagedURL,
                                     const RecordingAudioPostProcessor::Progress& progress,
                                     const MediaStopRequest& stop) {
    const std::optional<MediaTime> end = placedAudioEnd(files);
    if (!artifacts.premix || !end || !premixCovers(*artifacts.premix, artifacts, files))
        return std::nullopt;
    const fs::path url = artifacts.directory / AudioPremix::fileName;
    try {
        const std::optional<AudioFilePackets::CopyableAAC> aac = AudioFilePackets::copyableAAC(url);
        if (!aac || aac->sampleRate != timescale || aac->validFrames != artifacts.premix->frames)
            return std::nullopt;
        const CapturedAudioTrack track{AudioSource::system, url, artifacts.videoStartTime};
        SideFile premix;
        premix.track = &track;
        premix.length = MediaTime::make(aac->validFrames, timescale);
        premix.channels = AudioPremix::channels;
        premix.placement =
            RecordingAudioPostProcessor::AudioPlacement{MediaTime::zero(), *end, MediaTime::zero()};
        // The mix, the first stage of a mix made now, is done already.
        remuxCopyingAAC(artifacts.rawVideoURL, premix, *aac, stagedURL, scaled(progress, 0.2, 0.8),
                        stop);
        return verify(stagedURL, true, end);
    } catch (const RecordingAudioPostProcessorError&) {
        if (stop())
            throw;
    } catch (const FFmpegError&) {
    } catch (const std::system_error&) {
    }
    removeQuietly(stagedURL);
    return std::nullopt;
}

// The raw video under the staged name, without copying its bytes where the volume allows.
void linkOrCopy(const fs::path& rawVideoURL, const fs::path& stagedURL) {
    std::error_code linkError;
    fs::create_hard_link(rawVideoURL, stagedURL, linkError);
    if (!linkError)
        return;
    fs::copy_file(rawVideoURL, stagedURL, fs::copy_options::overwrite_existing);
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

bool RecordingAudioPostProcessor::Result::accountsFor(const RecordingArtifacts& artifacts) const {
    return std::all_of(artifacts.audioTracks.begin(), artifacts.audioTracks.end(),
                       [this](const CapturedAudioTrack& track) {
                           return std::any_of(audioTracks.begin(), audioTracks.end(),
                                              [&](const AudioTrackOutcome& outcome) {
                                                  return outcome.url == track.url &&
                                                         outcome.fate != AudioTrackFate::leftOut;
                                              });
                       });
}

RecordingAudioPostProcessor::Result
RecordingAudioPostProcessor::finalize(const RecordingArtifacts& artifacts, const Progress& progress,
                                      const std::atomic<bool>* cancelled) const {
    const MediaStopRequest stop = [cancelled] {
        return cancelled && cancelled->load(std::memory_order_relaxed);
    };
    const fs::path mixedURL = artifacts.directory / mixedAudioFileName;
    const fs::path stagedURL = artifacts.directory / stagedFileName;
    const fs::path finalURL = artifacts.directory / finalFileName;

    // Left behind by an earlier attempt whose process ended in it.
    removeQuietly(mixedURL);
    removeQuietly(stagedURL);
    const IntermediateFiles intermediates({mixedURL, stagedURL});

    bool premixed = false;
    MediaTime duration;
    const VideoTrackRange video = videoTrackRange(artifacts.rawVideoURL);
    if (!video.found)
        throw RecordingAudioPostProcessorError(Kind::missingVideoTrack);
    const MediaTime videoDuration = video.duration;

    std::vector<SideFile> files;
    for (const CapturedAudioTrack& track : artifacts.audioTracks)
        files.push_back(inspect(track, artifacts.videoStartTime, videoDuration));

    // Side files that lie wholly outside the video are left out, however many there are: laying
    // one in at time 0 would put sound where none was recorded. A recording killed right after
    // its start keeps its first frame alone, and its sound often begins only after that frame.
    const bool anyOverlaps = std::any_of(files.begin(), files.end(),
                                         [](const SideFile& file) { return file.placement; });
    if (!anyOverlaps) {
        if (video.whole) {
            linkOrCopy(artifacts.rawVideoURL, stagedURL);
        } else {
            // Only the whole samples of a raw video cut short, its own audio with them.
            AudioFilePackets ownAudio(artifacts.rawVideoURL, videoDuration.toSeconds());
            remux(artifacts.rawVideoURL, ownAudio.hasAudioTrack() ? &ownAudio : nullptr, stagedURL,
                  {}, stop);
        }
        duration = verify(stagedURL, artifacts.embeddedAudio);
    } else if (files.size() == 1) {
        const SideFile& file = files.front();
        const std::optional<AudioFilePackets::CopyableAAC> aac = [&] {
            try {
                return AudioFilePackets::copyableAAC(file.track->url);
            } catch (const FFmpegError&) {
                throw RecordingAudioPostProcessorError::missingAudioTrack(file.track->url);
            } catch (const std::system_error&) {
                throw RecordingAudioPostProcessorError::missingAudioTrack(file.track->url);
            }
        }();
        if (aac) {
            remuxCopyingAAC(artifacts.rawVideoURL, file, *aac, stagedURL, progress, stop);
        } else {
            const std::unique_ptr<PlacedAudioEncoder> audio =
                placedAudio({placementInput(file.track->url, *file.placement)},
                            singleFileFormat(file.channels));
            remux(artifacts.rawVideoURL, audio.get(), stagedURL, progress, stop);
        }
        duration = verify(stagedURL, true, placedAudioEnd(files));
    } else if (const std::optional<MediaTime> premixDuration =
                   remuxPremix(artifacts, files, stagedURL, progress, stop)) {
        premixed = true;
        duration = *premixDuration;
    } else {
        mixAudio(files, mixedURL, scaled(progress, 0, 0.2), stop);
        // The mix already lies on the video's timeline: it goes in from its start, at most for
        // the video's length.
        AudioFilePackets mixed(mixedURL, videoDuration.toSeconds());
        if (!mixed.hasAudioTrack())
            throw RecordingAudioPostProcessorError::missingAudioTrack(mixedURL);
        remux(artifacts.rawVideoURL, &mixed, stagedURL, scaled(progress, 0.2, 0.8), stop);
        duration = verify(stagedURL, true, placedAudioEnd(files));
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

    Result result{finalURL, {}, premixed, duration};
    for (const SideFile& file : files) {
        // Without a placement, the file lies outside the video only when every time that
        // decided it is a number.
        const bool numeric = file.track->firstPresentationTime.isNumeric() &&
                             artifacts.videoStartTime.isNumeric() && videoDuration.isNumeric() &&
                             file.length.isNumeric();
        result.audioTracks.push_back({file.track->url, file.placement ? AudioTrackFate::carried
                                                       : numeric      ? AudioTrackFate::outsideVideo
                                                                      : AudioTrackFate::leftOut});
    }
    return result;
}

} // namespace wexi
