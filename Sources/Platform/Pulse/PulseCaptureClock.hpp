#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace wexi {

// Stamps the chunks of a capture stream on the monotonic clock. A chunk was captured when it
// arrived less the stream's latency at that moment; consecutive chunks are laid end to end from
// the first one's stamp, so the jitter of the latency readings never reaches the timeline and no
// chunk overlaps the one before.
//
// The line is kept honest both ways. A chunk that turns up clearly later than the one before it
// ends (the server dropped data while the reader was late) jumps forward, leaving a gap that the
// writers fill with silence. A chunk that turns up clearly earlier (the line ran ahead of the
// clock: a source that delivered a burst at once, or a device clock faster than ours) loses its
// first frames, as many as the line is ahead, so that stamps never move backwards and never drift
// away from the time the audio was taken.
class PulseCaptureClock {
public:
    static constexpr std::chrono::nanoseconds defaultGapTolerance = std::chrono::milliseconds(20);
    static constexpr std::chrono::nanoseconds defaultLeadTolerance = std::chrono::milliseconds(60);

    struct Placement {
        // Nanoseconds of the monotonic clock: when the first frame that is kept was captured.
        std::int64_t stamp;
        // Frames at the start of the chunk to leave out (all of them: the chunk is dropped).
        std::int64_t droppedFrames;
    };

    explicit PulseCaptureClock(int sampleRate,
                               std::chrono::nanoseconds gapTolerance = defaultGapTolerance,
                               std::chrono::nanoseconds leadTolerance = defaultLeadTolerance);

    // Places a chunk of `frames` frames that arrived at `arrivalNanoseconds`, when the stream
    // reported `ageNanoseconds` for its first frame: its latency, or, before the server's first
    // timing report, how much audio was waiting to be read.
    Placement place(std::uint64_t arrivalNanoseconds, std::uint64_t ageNanoseconds,
                    std::int64_t frames);

    // Where the next chunk is placed unless it comes clearly early or late; empty before the
    // first chunk.
    std::optional<std::int64_t> lineEnd() const;

    // How long `frames` frames last at the clock's rate, in nanoseconds (rounded down).
    std::int64_t nanosecondsFor(std::int64_t frames) const;

    // Gaps found so far and frames left out to catch up.
    std::uint64_t gapCount() const { return gapCount_; }
    std::uint64_t droppedFrames() const { return droppedFrames_; }

private:
    int sampleRate_;
    std::int64_t gapTolerance_;
    std::int64_t leadTolerance_;
    std::optional<std::int64_t> anchor_;
    std::int64_t framesSinceAnchor_ = 0;
    std::uint64_t gapCount_ = 0;
    std::uint64_t droppedFrames_ = 0;
};

// The server's timing reports of a capture stream, each telling when the frame at its write
// position was captured. A report is read when this process gets to its answer: on a busy
// machine that can be tens of milliseconds after the server sent it, and the report then makes
// the audio look that much younger than it is (never older). Taken alone, such a report would
// move the capture line forward as if audio had been lost. The earliest reading among the last
// few reports stands instead; audio really lost moves every report after it and is taken
// within those few reports.
class PulseTimingReports {
public:
    static constexpr std::size_t kept = 3;

    explicit PulseTimingReports(int sampleRate);

    // A report received at `receivedAt`: the frame at `writeFrames` was captured at `capturedAt`.
    void add(std::int64_t capturedAt, std::int64_t writeFrames, std::uint64_t receivedAt);
    // When the frame at `frames` of the stream was captured, by the earliest reading among the
    // reports kept; empty before the first report.
    std::optional<std::int64_t> capturedAt(std::int64_t frames) const;
    // When the newest report was received; empty before the first.
    std::optional<std::uint64_t> lastReceivedAt() const;
    void clear() { count_ = 0; }

private:
    int sampleRate_;
    // When frame 0 was captured, by each report: the newest last.
    std::array<std::int64_t, kept> origins_{};
    std::size_t count_ = 0;
    std::uint64_t lastReceivedAt_ = 0;
};

} // namespace wexi
