#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "Platform/Base/MediaTime.hpp"
#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "RecorderMacCore/Geometry/Geometry.hpp"
#include "RecorderMacCore/Writers/MP4WriterAppendOutcome.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wexi {

// The writer's state as its error texts report it, numbered as the recorder has always reported
// it to its logs.
enum class MP4WriterStatus : int {
    unknown = 0,
    writing = 1,
    completed = 2,
    failed = 3,
    cancelled = 4
};

class MP4WriterError : public std::exception {
public:
    enum class Kind { startWritingFailed, appendFailed, finishedWithStatus, audioInputUnavailable };

    static MP4WriterError startWritingFailed(std::optional<std::string> error);
    // lackOfSpace: the file could not grow because its volume is full.
    static MP4WriterError appendFailed(std::string track, MP4WriterStatus status,
                                       std::optional<std::string> underlying,
                                       bool lackOfSpace = false);
    static MP4WriterError finishedWithStatus(MP4WriterStatus status,
                                             std::optional<std::string> error,
                                             bool lackOfSpace = false);
    static MP4WriterError audioInputUnavailable();

    Kind kind() const { return kind_; }
    const std::string& track() const { return track_; }
    MP4WriterStatus status() const { return status_; }
    const std::optional<std::string>& underlying() const { return underlying_; }
    // The file stopped at a write that its full volume refused: what was written before stays.
    bool lackOfSpace() const { return lackOfSpace_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    MP4WriterError(Kind kind, std::string track, MP4WriterStatus status,
                   std::optional<std::string> underlying, std::string text,
                   bool lackOfSpace = false);

    Kind kind_;
    std::string track_;
    MP4WriterStatus status_;
    std::optional<std::string> underlying_;
    std::string text_;
    bool lackOfSpace_ = false;
};

// The output settings of the audio track.
struct MP4AudioSettings {
    static constexpr std::uint32_t mpeg4AAC = 0x61616320; // 'aac '

    std::uint32_t formatID = mpeg4AAC;
    double sampleRate = 48'000;
    int channels = 1;
    std::int64_t bitRate = 128'000;
};

// Tuning of the encoder thread; the defaults are what recordings use.
struct MP4WriterOptions {
    // Frames and audio buffers that may wait for the encoder thread.
    std::size_t videoQueueCapacity = 8;
    std::size_t audioQueueCapacity = 128;
    // libx264 threads; 0 chooses from the number of cores.
    int encoderThreads = 0;
    std::string encoderPreset = "veryfast";
    // The clock that pauses are measured on: the capture clock.
    MonotonicClock clock = systemMonotonicClock();
    // Runs on the encoder thread before each frame is encoded (tests hold the encoder).
    std::function<void()> beforeEncodingFrame;
    // The owner's serial queue, from which the calls that the writer's rule binds to it must
    // come (see MP4Writer): one from anywhere else stops the process, as a race on the writer's
    // timing state would otherwise go unseen. Null for an owner without a queue (a tool, a test
    // on its own thread). The queue must outlive those calls.
    const SerialQueue* ownerQueue = nullptr;
    // Told the first hard failure as it is latched, on the thread that met it (mostly the
    // encoder thread), so that the owner need not wait for finish() to learn that the file has
    // stopped growing. It must only hand the news on.
    std::function<void(const MP4WriterError& failure)> failed;
};

// Writes raw-video.mp4: H.264 video and, with audio settings, an AAC track carrying the
// microphone. The timeline starts at the first video frame and ends where the last one ends, or
// where the recording ended when finish() is told so and that is later; paused time is cut out.
// Appends never wait: the encoders run on a thread of their own behind a bounded queue, and a full
// queue answers backpressure. The first hard failure (a frame without pixels or time, a file
// that cannot be written) is latched and reported by finish(); a frame whose time is not after
// the previous one is only dropped.
//
// The file is readable whenever the process ends: the first frame is a fragment of its own,
// written as soon as it is encoded, later fragments follow at the muxer's cadence, and handOff()
// cuts one at once.
//
// All calls but finish(), cancel(), whenFirstFrameWritten() and the fixed sizes come from the
// owner's serial queue (checked against Options::ownerQueue); finish() and cancel() only after
// the owner has stopped appending.
class MP4Writer {
public:
    using Options = MP4WriterOptions;

    // Throws FFmpegError when the encoders cannot be made, MP4WriterError audioInputUnavailable
    // when the audio settings cannot be honoured. Nothing is created on disk before start().
    MP4Writer(std::filesystem::path url, PixelSize videoSize,
              std::optional<MP4AudioSettings> audioSettings = std::nullopt,
              std::optional<std::int64_t> averageBitRate = std::nullopt, Options options = {});
    ~MP4Writer();
    MP4Writer(const MP4Writer&) = delete;
    MP4Writer& operator=(const MP4Writer&) = delete;

    static MP4AudioSettings defaultAudioSettings(int channels);

    bool start(MediaTime atSourceTime);
    MP4WriterAppendOutcome appendVideo(const VideoFrame& frame);
    MP4WriterAppendOutcome appendAudio(const AudioSampleBuffer& buffer);
    // Hands every frame and audio sample appended so far to the file system in a fragment, as a
    // pause or a source's end asks, except the one picture the encoder holds until the next
    // comes in (it learns its length from it) and the audio that this picture covers. `done`
    // runs on the encoder thread once they are in the file, or at once when there is nothing
    // to hand over (not started, failed, finishing or cancelled).
    void handOff(std::function<void()> done = {});
    // Runs `done` once the first frame is in the file (on the encoder thread), or once it can no
    // longer be (the file failed or was finished, cancelled or dropped); at once when either has
    // happened. Callable from any thread.
    void whenFirstFrameWritten(std::function<void()> done);
    void beginPause();
    MediaTime endPause();
    MediaTime presentationTimeOffset() const;
    bool hasAudioInput() const;
    // Video frames dropped because their time was not after the previous frame's (or before
    // the first frame's): they are counted and logged, never latched.
    std::uint64_t outOfOrderVideoFrameCount() const;
    // Blocks until the encoders have drained and the file is closed. Throws MP4WriterError.
    // `recordingEnd`, a time on the capture clock, is when the recording ended: the last frame
    // is held until then (a paused time cut as from any sample), so that a video source that
    // stopped early shortens neither the file nor its sound. Invalid: the file ends where the
    // last frame ends.
    std::filesystem::path finish(MediaTime recordingEnd = MediaTime::invalid());
    void cancel();

    // The file the writer writes; it stays on disk after cancel(), for its owner to remove.
    const std::filesystem::path& url() const;
    int width() const;
    int height() const;
    std::int64_t averageBitRate() const;

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

} // namespace wexi
