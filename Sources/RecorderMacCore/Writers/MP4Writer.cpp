#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include "Platform/Base/Log.hpp"
#include "Platform/Base/PixelBufferPool.hpp"
#include "Platform/Base/SequenceChecker.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "Platform/Media/AACEncoder.hpp"
#include "Platform/Media/AudioConverter.hpp"
#include "Platform/Media/H264Encoder.hpp"
#include "Platform/Media/MP4Muxer.hpp"
#include "RecorderMacCore/Writers/CaptureOutputProfile.hpp"

#include <cmath>
#include <deque>
#include <thread>
#include <variant>

namespace wexi {

namespace {

constexpr std::string_view logPrefix = "[MP4Writer] ";
constexpr std::int32_t videoTimescale = 90'000;
// Capture timestamps of audio jitter by a few milliseconds; only a larger disagreement with the
// samples already written is a real gap (filled with silence) or overlap (cut).
constexpr double audioJitterSeconds = 0.020;

std::string describe(const std::optional<std::string>& error) {
    return error ? *error : "unknown error";
}

// Width and height are the size's sides truncated to integers; a side that is not a finite
// number of pixels in range counts as none.
int truncatedSide(double side) {
    return std::isfinite(side) && side >= 0 && side <= 65'536 ? static_cast<int>(side) : 0;
}

std::int64_t ticks(MediaTime time, std::int32_t timescale) {
    return time.convertScale(timescale).value;
}

struct VideoJob {
    std::shared_ptr<const PixelBuffer> pixels;
    std::int64_t pts;
    std::int64_t duration;
    // The picture is the caller's pooled one, which its producer needs back.
    bool pooled = false;
};

struct AudioJob {
    AudioSampleBuffer buffer;
    // Retimed, less the video start time.
    MediaTime position;
};

struct FinishJob {
    // Where the recording ended on the file's timeline, in video ticks.
    std::optional<std::int64_t> endTicks;
};

// Everything before it goes to the file system in whole fragments; then `done` runs.
struct HandOffJob {
    std::function<void()> done;
};

using Job = std::variant<VideoJob, AudioJob, FinishJob, HandOffJob>;

// A failure of the file itself (not of one sample's encoding): it ends the recording.
struct MuxFailure {
    std::string track;
    std::string description;
    // FFmpeg's code for the failed write.
    int code = 0;
};

// A write refused because the volume, or the user's share of it, is full.
bool refusedForSpace(int ffmpegCode) {
    return ffmpegCode == AVERROR(ENOSPC) || ffmpegCode == AVERROR(EDQUOT);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// MP4WriterError

MP4WriterError::MP4WriterError(Kind kind, std::string track, MP4WriterStatus status,
                               std::optional<std::string> underlying, std::string text,
                               bool lackOfSpace)
    : kind_(kind), track_(std::move(track)), status_(status), underlying_(std::move(underlying)),
      text_(std::move(text)), lackOfSpace_(lackOfSpace) {}

MP4WriterError MP4WriterError::startWritingFailed(std::optional<std::string> error) {
    std::string text = "AVAssetWriter failed to start writing: " + describe(error);
    return {Kind::startWritingFailed, "", MP4WriterStatus::unknown, std::move(error),
            std::move(text)};
}

MP4WriterError MP4WriterError::appendFailed(std::string track, MP4WriterStatus status,
                                            std::optional<std::string> underlying,
                                            bool lackOfSpace) {
    std::string text = "append failed on " + track +
                       " track (status=" + std::to_string(static_cast<int>(status)) +
                       "): " + describe(underlying);
    return {Kind::appendFailed,    std::move(track), status,
            std::move(underlying), std::move(text),  lackOfSpace};
}

MP4WriterError MP4WriterError::finishedWithStatus(MP4WriterStatus status,
                                                  std::optional<std::string> error,
                                                  bool lackOfSpace) {
    std::string text = "AVAssetWriter finished in non-completed status " +
                       std::to_string(static_cast<int>(status)) + ": " + describe(error);
    return {Kind::finishedWithStatus, "", status, std::move(error), std::move(text), lackOfSpace};
}

MP4WriterError MP4WriterError::audioInputUnavailable() {
    return {Kind::audioInputUnavailable, "", MP4WriterStatus::unknown, std::nullopt,
            "AVAssetWriter refused an audio input"};
}

// ---------------------------------------------------------------------------------------------
// The engine: the caller's side (appends, pauses) and the encoder thread's side.

struct MP4Writer::Engine {
    Engine(std::filesystem::path path, PixelSize size, std::optional<MP4AudioSettings> audio,
           std::optional<std::int64_t> bitRate, Options opts);
    ~Engine();

    // Caller's side.
    MP4WriterAppendOutcome enqueue(Job job, bool video);
    bool latched() const;
    void latch(MP4WriterError error);
    void stopThread(bool discardQueue);
    // Runs the callers waiting for the first frame to be in the file, now that it is or never
    // will be; later callers run at once.
    void settleFirstFrameWaiters();
    std::shared_ptr<const PixelBuffer> keepable(const std::shared_ptr<const PixelBuffer>& pixels,
                                                bool& pooled) WEXI_REQUIRES(owner);
    void dropOutOfOrderFrame(std::int64_t tick) WEXI_REQUIRES(owner);

    // Encoder thread's side.
    void run();
    void encodeVideo(VideoJob& job);
    void encodeAudio(AudioJob& job);
    void finishFile(std::optional<std::int64_t> endTicks);
    void writeVideoPacket(AVPacket& packet);
    void muxVideoPacket(AVPacket& packet);
    void writeAudioPackets(bool final);
    void keepAudioPacket(AVPacket& packet);

    const std::filesystem::path url;
    const Options options;
    int width;
    int height;
    std::int64_t bitRate;

    // Fixed after construction; used by the encoder thread once started.
    std::unique_ptr<H264Encoder> video;
    std::unique_ptr<AACEncoder> audio;
    MP4Muxer muxer;
    int videoStream = -1;
    int audioStream = -1;

    // Caller's side, touched only from the owner's queue (and by finish() and cancel() once the
    // owner has stopped appending).
    const OwnerSequenceChecker owner;
    bool started WEXI_GUARDED_BY(owner) = false;
    MediaTime startTime WEXI_GUARDED_BY(owner);
    std::optional<MediaTime> lastSampleEndTime WEXI_GUARDED_BY(owner);
    std::int64_t lastVideoTicks WEXI_GUARDED_BY(owner) = -1;
    std::uint64_t outOfOrderVideoFrames WEXI_GUARDED_BY(owner) = 0;
    MediaTime pausedAccumulated WEXI_GUARDED_BY(owner) = MediaTime::zero();
    std::optional<std::uint64_t> pauseStartNanoseconds WEXI_GUARDED_BY(owner);
    bool inputsFinished WEXI_GUARDED_BY(owner) = false;
    // Where copies of pooled pictures live while they wait for the encoder.
    std::unique_ptr<PixelBufferPool> copies WEXI_GUARDED_BY(owner);

    // Shared with the encoder thread.
    mutable Mutex mutex;
    ConditionVariable wake;
    std::deque<Job> queue WEXI_GUARDED_BY(mutex);
    std::size_t queuedVideo WEXI_GUARDED_BY(mutex) = 0;
    std::size_t queuedAudio WEXI_GUARDED_BY(mutex) = 0;
    // Pooled pictures queued or being encoded, not copied.
    std::size_t pooledFramesHeld WEXI_GUARDED_BY(mutex) = 0;
    bool discard WEXI_GUARDED_BY(mutex) = false;
    std::optional<MP4WriterError> failure WEXI_GUARDED_BY(mutex);
    MP4WriterStatus status WEXI_GUARDED_BY(mutex) = MP4WriterStatus::unknown;
    std::optional<std::string> finishError WEXI_GUARDED_BY(mutex);
    bool finishLackedSpace WEXI_GUARDED_BY(mutex) = false;
    bool firstFrameSettled WEXI_GUARDED_BY(mutex) = false;
    std::vector<std::function<void()>> firstFrameWaiters WEXI_GUARDED_BY(mutex);
    // Started by the owner's start(), joined by stopThread(); the encoder thread never touches it.
    std::thread thread;

    // Encoder thread only.
    std::deque<std::pair<std::int64_t, std::int64_t>> frameDurations; // pts, duration
    std::int64_t videoEndTicks = 0;                                   // end of written video
    // The newest video packet, which the end of the recording may still stretch.
    PacketHandle heldVideo;
    std::optional<AudioConverter> converter;
    std::optional<std::int64_t> audioBase; // track position of the encoder's first sample
    std::deque<PacketHandle> pendingAudio; // times on the track, waiting for video to pass them
    bool firstFrameInFile = false;
};

MP4Writer::Engine::Engine(std::filesystem::path path, PixelSize size,
                          std::optional<MP4AudioSettings> audioSettings,
                          std::optional<std::int64_t> averageBitRate, Options opts)
    : url(std::move(path)), options(std::move(opts)), width(truncatedSide(size.width)),
      height(truncatedSide(size.height)),
      bitRate(averageBitRate.value_or(CaptureOutputProfile::h264AverageBitRate(
          {static_cast<double>(width), static_cast<double>(height)}, 30))),
      muxer(url), owner(options.ownerQueue) {
    H264EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.averageBitRate = bitRate;
    settings.threads = options.encoderThreads;
    settings.preset = options.encoderPreset;
    video = std::make_unique<H264Encoder>(settings);
    videoStream = muxer.addStream(video->context());
    if (!audioSettings)
        return;

    const MP4AudioSettings& a = *audioSettings;
    const bool supported = a.formatID == MP4AudioSettings::mpeg4AAC && a.channels >= 1 &&
                           a.channels <= 8 && a.sampleRate >= 8'000 && a.sampleRate <= 96'000 &&
                           a.sampleRate == std::floor(a.sampleRate) && a.bitRate > 0;
    if (!supported)
        throw MP4WriterError::audioInputUnavailable();
    try {
        audio = std::make_unique<AACEncoder>(
            AACEncoderSettings{static_cast<int>(a.sampleRate), a.channels, a.bitRate});
    } catch (const FFmpegError&) {
        throw MP4WriterError::audioInputUnavailable();
    }
    audioStream = muxer.addStream(audio->context());
}

MP4Writer::Engine::~Engine() {
    stopThread(true);
    settleFirstFrameWaiters();
}

void MP4Writer::Engine::settleFirstFrameWaiters() {
    std::vector<std::function<void()>> waiters;
    {
        MutexLock lock(mutex);
        firstFrameSettled = true;
        waiters.swap(firstFrameWaiters);
    }
    for (const auto& waiter : waiters)
        waiter();
}

bool MP4Writer::Engine::latched() const {
    MutexLock lock(mutex);
    return failure.has_value();
}

void MP4Writer::Engine::latch(MP4WriterError error) {
    {
        MutexLock lock(mutex);
        if (failure)
            return;
        failure = error;
        status = MP4WriterStatus::failed;
    }
    settleFirstFrameWaiters();
    if (options.failed)
        options.failed(error);
}

MP4WriterAppendOutcome MP4Writer::Engine::enqueue(Job job, bool isVideo) {
    MutexLock lock(mutex);
    std::size_t& count = isVideo ? queuedVideo : queuedAudio;
    const std::size_t capacity = isVideo ? options.videoQueueCapacity : options.audioQueueCapacity;
    if (count >= capacity)
        return MP4WriterAppendOutcome::backpressure();
    ++count;
    if (const auto* frame = std::get_if<VideoJob>(&job); frame && frame->pooled)
        ++pooledFramesHeld;
    queue.push_back(std::move(job));
    wake.notifyOne();
    return MP4WriterAppendOutcome::appended({});
}

void MP4Writer::Engine::stopThread(bool discardQueue) {
    if (!thread.joinable())
        return;
    // Hand-offs that will never run are answered all the same: their callers go on.
    std::vector<std::function<void()>> unanswered;
    {
        MutexLock lock(mutex);
        if (discardQueue) {
            discard = true;
            for (Job& job : queue) {
                if (const auto* frame = std::get_if<VideoJob>(&job); frame && frame->pooled)
                    --pooledFramesHeld;
                if (auto* handOff = std::get_if<HandOffJob>(&job); handOff && handOff->done)
                    unanswered.push_back(std::move(handOff->done));
            }
            queue.clear();
            queuedVideo = queuedAudio = 0;
        }
        wake.notifyOne();
    }
    thread.join();
    settleFirstFrameWaiters();
    for (const auto& done : unanswered)
        done();
}

// A pooled picture is held as it is while it is the only one the writer holds; any further one
// is copied, so that the writer never keeps more than one picture of a producer's pool however
// far the encoder falls behind (a pool of three would otherwise run dry within a second).
std::shared_ptr<const PixelBuffer>
MP4Writer::Engine::keepable(const std::shared_ptr<const PixelBuffer>& pixels, bool& pooled) {
    pooled = PixelBufferPool::isPooled(pixels);
    if (!pooled)
        return pixels;
    {
        MutexLock lock(mutex);
        if (pooledFramesHeld == 0)
            return pixels;
    }
    pooled = false;
    const PixelBufferPool::Attributes attributes{pixels->format(), pixels->width(),
                                                 pixels->height(), pixels->range()};
    if (!copies || copies->attributes() != attributes)
        copies = std::make_unique<PixelBufferPool>(attributes);
    // Every copy is queued or being encoded, so the queue bounds how many are out.
    std::shared_ptr<PixelBuffer> copy = copies->createPixelBuffer(options.videoQueueCapacity + 2);
    if (!copy)
        copy = PixelBuffer::make(attributes.format, attributes.width, attributes.height,
                                 attributes.range);
    copyPixels(*pixels, *copy);
    return copy;
}

void MP4Writer::Engine::dropOutOfOrderFrame(std::int64_t tick) {
    ++outOfOrderVideoFrames;
    // The first few tell what happened; a source that keeps doing it must not flood the log.
    if (outOfOrderVideoFrames <= 3 || outOfOrderVideoFrames % 100 == 0) {
        logLine(logPrefix,
                "video frame at " + std::to_string(tick) + "/" + std::to_string(videoTimescale) +
                    " s is not after the previous frame at " + std::to_string(lastVideoTicks) +
                    "; dropped (" + std::to_string(outOfOrderVideoFrames) + " so far)");
    }
}

void MP4Writer::Engine::run() {
    while (true) {
        Job job;
        {
            MutexLock lock(mutex);
            while (!discard && queue.empty())
                wake.wait(lock);
            if (discard)
                return;
            job = std::move(queue.front());
            queue.pop_front();
            if (std::holds_alternative<VideoJob>(job))
                --queuedVideo;
            if (std::holds_alternative<AudioJob>(job))
                --queuedAudio;
        }
        // After a latched failure the file is lost: the rest of the queue is only drained.
        const bool failed = latched();
        auto* handOff = std::get_if<HandOffJob>(&job);
        try {
            if (auto* frame = std::get_if<VideoJob>(&job); frame && !failed)
                encodeVideo(*frame);
            if (auto* buffer = std::get_if<AudioJob>(&job); buffer && !failed)
                encodeAudio(*buffer);
            if (handOff && !failed) {
                // Audio that the written video covers goes with it; the rest waits for video.
                // The newest picture stays held: should no other follow (a source that ended),
                // the recording's end still makes it last until then.
                writeAudioPackets(false);
                try {
                    muxer.cutFragment();
                } catch (const FFmpegError& error) {
                    throw MuxFailure{"video", error.description(), error.code()};
                }
            }
        } catch (const MuxFailure& mux) {
            latch(MP4WriterError::appendFailed(mux.track, MP4WriterStatus::failed, mux.description,
                                               refusedForSpace(mux.code)));
        } catch (const FFmpegError& error) {
            latch(MP4WriterError::appendFailed("video", MP4WriterStatus::failed,
                                               error.description()));
        } catch (const std::exception& error) {
            latch(MP4WriterError::appendFailed("video", MP4WriterStatus::failed, error.what()));
        }
        if (handOff && handOff->done)
            handOff->done();
        if (auto* frame = std::get_if<VideoJob>(&job)) {
            // The encoder has its own copy now: a pooled picture goes back at once.
            frame->pixels.reset();
            if (frame->pooled) {
                MutexLock lock(mutex);
                --pooledFramesHeld;
            }
        }
        if (const auto* finishing = std::get_if<FinishJob>(&job)) {
            if (!latched())
                finishFile(finishing->endTicks);
            return;
        }
    }
}

void MP4Writer::Engine::encodeVideo(VideoJob& job) {
    if (options.beforeEncodingFrame)
        options.beforeEncodingFrame();
    frameDurations.emplace_back(job.pts, job.duration);
    video->encode(*job.pixels, job.pts, [&](AVPacket& packet) { writeVideoPacket(packet); });
}

void MP4Writer::Engine::writeVideoPacket(AVPacket& packet) {
    // No B-frames: packets leave the encoder in the order their pictures entered it.
    while (!frameDurations.empty() && frameDurations.front().first < packet.pts) {
        frameDurations.pop_front();
    }
    if (!frameDurations.empty() && frameDurations.front().first == packet.pts) {
        packet.duration = frameDurations.front().second;
        frameDurations.pop_front();
    }
    if (!firstFrameInFile && !heldVideo) {
        // The first picture goes into the file at once, so that the recording is there from its
        // start, whatever ends the process.
        muxVideoPacket(packet);
        return;
    }
    // The newest packet waits for the next one, so that the recording's end can still make it
    // last longer.
    PacketHandle copy(av_packet_clone(&packet));
    if (!copy)
        throw FFmpegError("keep H.264 packet", AVERROR(ENOMEM));
    std::swap(heldVideo, copy);
    if (copy)
        muxVideoPacket(*copy);
}

void MP4Writer::Engine::muxVideoPacket(AVPacket& packet) {
    videoEndTicks = std::max(videoEndTicks, packet.pts + packet.duration);
    try {
        muxer.writePacket(videoStream, packet, H264Encoder::timeBase);
    } catch (const FFmpegError& error) {
        throw MuxFailure{"video", error.description(), error.code()};
    }
    writeAudioPackets(false);
    if (!firstFrameInFile) {
        // The first frame makes a fragment of its own at once: from then on the recording is in
        // the file, however soon the process ends.
        try {
            muxer.cutFragment();
        } catch (const FFmpegError& error) {
            throw MuxFailure{"video", error.description(), error.code()};
        }
        firstFrameInFile = true;
        settleFirstFrameWaiters();
    }
}

void MP4Writer::Engine::encodeAudio(AudioJob& job) {
    const int rate = audio->sampleRate();
    PlanarFloatAudio samples;
    try {
        if (!converter || !converter->accepts(job.buffer)) {
            converter.emplace(job.buffer.format, job.buffer.sampleRate, job.buffer.channels, rate,
                              audio->channels());
        }
        samples = converter->convert(job.buffer);
    } catch (const FFmpegError&) {
        converter.reset();
        logLine(logPrefix, "audio append rejected; continuing without this sample");
        return;
    }
    std::int64_t position = ticks(job.position, rate);
    int skip = 0;
    const auto jitter = static_cast<std::int64_t>(audioJitterSeconds * rate);
    const auto silence = [&](std::int64_t frames) {
        try {
            audio->writeSilence(frames, [&](AVPacket& packet) { keepAudioPacket(packet); });
            return true;
        } catch (const FFmpegError&) {
            logLine(logPrefix, "audio append rejected; continuing without this sample");
            return false;
        }
    };
    if (!audioBase) {
        // Audio from before the first frame is not part of the recording. Audio that begins
        // after it is laid in behind silence: the fragmented file keeps no start offset for the
        // track, so a track that began later would be played from the first frame.
        if (position < 0)
            skip = static_cast<int>(std::min<std::int64_t>(-position, samples.frameCount));
        audioBase = 0;
        if (position > jitter && !silence(position))
            return;
    } else {
        const std::int64_t expected = *audioBase + audio->samplesWritten();
        const std::int64_t gap = position - expected;
        if (gap > jitter) {
            if (!silence(gap))
                return;
        } else if (gap < -jitter) {
            skip = static_cast<int>(std::min<std::int64_t>(-gap, samples.frameCount));
        }
    }
    if (skip >= samples.frameCount)
        return;
    std::vector<const float*> planes = samples.pointers();
    for (auto& plane : planes)
        plane += skip;
    try {
        audio->write(planes.data(), samples.frameCount - skip,
                     [&](AVPacket& packet) { keepAudioPacket(packet); });
    } catch (const FFmpegError&) {
        logLine(logPrefix, "audio append rejected; continuing without this sample");
        return;
    }
    writeAudioPackets(false);
}

void MP4Writer::Engine::keepAudioPacket(AVPacket& packet) {
    PacketHandle copy(av_packet_clone(&packet));
    if (!copy)
        throw FFmpegError("keep AAC packet", AVERROR(ENOMEM));
    copy->pts += *audioBase;
    copy->dts += *audioBase;
    // The encoder's priming packet starts before the track when the audio starts with the
    // video. A fragment cannot hold negative times (the muxer would shift every stream), so it
    // is left out: the first real samples then decode with a short fade-in, at the right time.
    if (copy->pts < 0)
        return;
    pendingAudio.push_back(std::move(copy));
}

void MP4Writer::Engine::writeAudioPackets(bool final) {
    if (!audio)
        return;
    const AVRational audioTimeBase{1, audio->sampleRate()};
    const std::int64_t videoEnd = av_rescale_q(videoEndTicks, H264Encoder::timeBase, audioTimeBase);
    while (!pendingAudio.empty()) {
        AVPacket& packet = *pendingAudio.front();
        // The file ends where the last video sample ends; audio waits until video has passed it
        // so that audio running later can be left out at the end.
        if (packet.pts >= videoEnd) {
            if (final)
                pendingAudio.clear();
            return;
        }
        try {
            muxer.writePacket(audioStream, packet, audioTimeBase);
        } catch (const FFmpegError& error) {
            throw MuxFailure{"audio", error.description(), error.code()};
        }
        pendingAudio.pop_front();
    }
}

void MP4Writer::Engine::finishFile(std::optional<std::int64_t> endTicks) {
    try {
        video->flush([&](AVPacket& packet) { writeVideoPacket(packet); });
        if (heldVideo) {
            // The last picture stays on screen until the recording ended, however early its
            // source stopped sending new ones: the file, and the sound in it, run that long.
            if (endTicks && *endTicks > heldVideo->pts + heldVideo->duration)
                heldVideo->duration = *endTicks - heldVideo->pts;
            const PacketHandle last = std::move(heldVideo);
            muxVideoPacket(*last);
        }
        if (audio && audioBase) {
            try {
                audio->flush([&](AVPacket& packet) { keepAudioPacket(packet); });
            } catch (const FFmpegError& error) {
                // The end of the audio is lost, not the recording.
                logLine(logPrefix, std::string("audio track not flushed: ") + error.what());
            }
        }
        writeAudioPackets(true);
    } catch (const MuxFailure& mux) {
        latch(MP4WriterError::appendFailed(mux.track, MP4WriterStatus::failed, mux.description,
                                           refusedForSpace(mux.code)));
        return;
    } catch (const std::exception& error) {
        // The encoder could not hand out its last frames: the file keeps its whole fragments.
        muxer.abandon();
        MutexLock lock(mutex);
        finishError = error.what();
        return;
    }
    try {
        muxer.finish();
    } catch (const FFmpegError& error) {
        MutexLock lock(mutex);
        finishError = error.description();
        finishLackedSpace = refusedForSpace(error.code());
    }
}

// ---------------------------------------------------------------------------------------------
// MP4Writer

MP4Writer::MP4Writer(std::filesystem::path url, PixelSize videoSize,
                     std::optional<MP4AudioSettings> audioSettings,
                     std::optional<std::int64_t> averageBitRate, Options options)
    : engine_(std::make_unique<Engine>(std::move(url), videoSize, std::move(audioSettings),
                                       averageBitRate, std::move(options))) {}

MP4Writer::~MP4Writer() = default;

MP4AudioSettings MP4Writer::defaultAudioSettings(int channels) {
    MP4AudioSettings settings;
    settings.channels = channels >= 2 ? channels : 1;
    settings.bitRate = channels < 2 ? 128'000 : 192'000;
    return settings;
}

bool MP4Writer::start(MediaTime atSourceTime) {
    Engine& e = *engine_;
    e.owner.assertOnOwner();
    if (e.started)
        return true;
    if (e.latched())
        return false;
    try {
        e.muxer.start();
    } catch (const FFmpegError& error) {
        e.latch(MP4WriterError::startWritingFailed(error.description()));
        return false;
    }
    {
        MutexLock lock(e.mutex);
        e.status = MP4WriterStatus::writing;
    }
    e.started = true;
    e.startTime = atSourceTime;
    e.pausedAccumulated = MediaTime::zero();
    e.pauseStartNanoseconds.reset();
    e.thread = std::thread([&e] { e.run(); });
    return true;
}

MP4WriterAppendOutcome MP4Writer::appendVideo(const VideoFrame& frame) {
    Engine& e = *engine_;
    e.owner.assertOnOwner();
    if (!e.started || e.latched())
        return MP4WriterAppendOutcome::failure();
    if (e.inputsFinished)
        return MP4WriterAppendOutcome::backpressure();
    {
        MutexLock lock(e.mutex);
        if (e.queuedVideo >= e.options.videoQueueCapacity)
            return MP4WriterAppendOutcome::backpressure();
    }
    const MediaTime pts = e.pausedAccumulated > MediaTime::zero()
                              ? frame.presentationTime - e.pausedAccumulated
                              : frame.presentationTime;
    const std::int64_t tick = pts.isNumeric() ? ticks(pts - e.startTime, videoTimescale) : -1;
    std::optional<std::string> refusal;
    if (!frame.pixels) {
        refusal = "the video frame has no pixels";
    } else if (!pts.isNumeric()) {
        refusal = "the video frame's presentation time is not a time";
    }
    if (refusal) {
        e.latch(MP4WriterError::appendFailed("video", MP4WriterStatus::failed, refusal));
        return MP4WriterAppendOutcome::failure();
    }
    if (tick < 0 || tick <= e.lastVideoTicks) {
        // A frame that reached the writer late (stamped before a pause ended, or before the
        // first frame) or twice: the file cannot place it, and the recording is not lost for
        // one frame.
        e.dropOutOfOrderFrame(tick);
        return MP4WriterAppendOutcome::failure();
    }
    const MediaTime duration = frame.duration.isNumeric() && frame.duration > MediaTime::zero()
                                   ? frame.duration
                                   : MediaTime::make(1, 30);
    const std::int64_t durationTicks = std::max<std::int64_t>(1, ticks(duration, videoTimescale));
    bool pooled = false;
    std::shared_ptr<const PixelBuffer> pixels = e.keepable(frame.pixels, pooled);
    const auto outcome = e.enqueue(VideoJob{std::move(pixels), tick, durationTicks, pooled}, true);
    if (outcome.kind() != MP4WriterAppendOutcome::Kind::appended)
        return outcome;
    e.lastVideoTicks = tick;
    e.lastSampleEndTime = pts + duration;
    return MP4WriterAppendOutcome::appended(pts);
}

void MP4Writer::handOff(std::function<void()> done) {
    Engine& e = *engine_;
    e.owner.assertOnOwner();
    if (e.started && !e.inputsFinished && !e.latched()) {
        MutexLock lock(e.mutex);
        if (!e.discard) {
            // Outside the queue's bounds: a hand-off is never refused.
            e.queue.push_back(HandOffJob{std::move(done)});
            e.wake.notifyOne();
            return;
        }
    }
    if (done)
        done();
}

void MP4Writer::whenFirstFrameWritten(std::function<void()> done) {
    Engine& e = *engine_;
    {
        MutexLock lock(e.mutex);
        if (!e.firstFrameSettled) {
            e.firstFrameWaiters.push_back(std::move(done));
            return;
        }
    }
    done();
}

MP4WriterAppendOutcome MP4Writer::appendAudio(const AudioSampleBuffer& buffer) {
    Engine& e = *engine_;
    e.owner.assertOnOwner();
    if (!e.audio || !e.started || e.latched())
        return MP4WriterAppendOutcome::failure();
    if (!buffer.hasFormat())
        return MP4WriterAppendOutcome::failure();
    if (e.inputsFinished)
        return MP4WriterAppendOutcome::backpressure();
    const MediaTime pts = e.pausedAccumulated > MediaTime::zero()
                              ? buffer.presentationTime - e.pausedAccumulated
                              : buffer.presentationTime;
    if (!buffer.dataMatchesFormat() || !pts.isNumeric() || buffer.channels > 8) {
        logLine(logPrefix, "audio append rejected; continuing without this sample");
        return MP4WriterAppendOutcome::failure();
    }
    const auto outcome = e.enqueue(AudioJob{buffer, pts - e.startTime}, false);
    if (outcome.kind() != MP4WriterAppendOutcome::Kind::appended)
        return outcome;
    return MP4WriterAppendOutcome::appended(pts);
}

void MP4Writer::beginPause() {
    Engine& e = *engine_;
    e.owner.assertOnOwner();
    if (!e.pauseStartNanoseconds)
        e.pauseStartNanoseconds = e.options.clock();
}

MediaTime MP4Writer::endPause() {
    Engine& e = *engine_;
    e.owner.assertOnOwner();
    if (!e.pauseStartNanoseconds)
        return MediaTime::zero();
    const auto elapsed =
        static_cast<std::int64_t>(saturatingElapsed(*e.pauseStartNanoseconds, e.options.clock()));
    const MediaTime length = MediaTime::nanoseconds(elapsed);
    e.pausedAccumulated = e.pausedAccumulated + length;
    e.pauseStartNanoseconds.reset();
    return length;
}

MediaTime MP4Writer::presentationTimeOffset() const {
    const Engine& e = *engine_;
    e.owner.assertOnOwner();
    return e.started ? e.pausedAccumulated : MediaTime::zero();
}

std::uint64_t MP4Writer::outOfOrderVideoFrameCount() const {
    const Engine& e = *engine_;
    e.owner.assertOnOwner();
    return e.outOfOrderVideoFrames;
}

bool MP4Writer::hasAudioInput() const {
    return engine_->audio != nullptr;
}

std::filesystem::path MP4Writer::finish(MediaTime recordingEnd) {
    Engine& e = *engine_;
    e.owner.assertHandedOver();
    e.inputsFinished = true;
    std::optional<std::int64_t> endTicks;
    if (e.started && recordingEnd.isNumeric()) {
        // Retimed as a sample of that moment would be: a pause still open cut off.
        MediaTime end = recordingEnd;
        if (e.pauseStartNanoseconds) {
            const MediaTime pauseStart =
                MediaTime::nanoseconds(static_cast<std::int64_t>(*e.pauseStartNanoseconds));
            end = std::min(end, pauseStart);
        }
        if (e.pausedAccumulated > MediaTime::zero())
            end = end - e.pausedAccumulated;
        if (end.isNumeric())
            endTicks = ticks(end - e.startTime, videoTimescale);
    }
    {
        // A cancelled file was cut back and abandoned: it is no recording to hand out.
        MutexLock lock(e.mutex);
        if (e.status == MP4WriterStatus::cancelled)
            throw MP4WriterError::finishedWithStatus(e.status, std::nullopt);
    }
    if (e.started && !e.latched()) {
        {
            MutexLock lock(e.mutex);
            e.queue.emplace_back(FinishJob{endTicks});
            e.wake.notifyOne();
        }
        e.stopThread(false);
    }
    std::optional<MP4WriterError> failure;
    {
        MutexLock lock(e.mutex);
        failure = e.failure;
    }
    if (failure) {
        e.stopThread(true);
        e.muxer.abandon();
        throw *failure;
    }
    // The encoder thread has ended (or never started): nothing else changes what follows.
    MutexLock lock(e.mutex);
    if (!e.started) {
        throw MP4WriterError::finishedWithStatus(e.status, std::nullopt);
    }
    if (e.finishError) {
        e.status = MP4WriterStatus::failed;
        throw MP4WriterError::finishedWithStatus(e.status, e.finishError, e.finishLackedSpace);
    }
    e.status = MP4WriterStatus::completed;
    return e.url;
}

void MP4Writer::cancel() {
    Engine& e = *engine_;
    e.owner.assertHandedOver();
    {
        MutexLock lock(e.mutex);
        if (e.status != MP4WriterStatus::writing)
            return;
        e.status = MP4WriterStatus::cancelled;
    }
    e.inputsFinished = true;
    e.stopThread(true);
    e.muxer.abandon();
}

const std::filesystem::path& MP4Writer::url() const {
    return engine_->url;
}
int MP4Writer::width() const {
    return engine_->width;
}
int MP4Writer::height() const {
    return engine_->height;
}
std::int64_t MP4Writer::averageBitRate() const {
    return engine_->bitRate;
}

} // namespace wexi
