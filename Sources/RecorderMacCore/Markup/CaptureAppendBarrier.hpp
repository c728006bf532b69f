#pragma once

#include "RecorderMacCore/Markup/CaptureBarrierVideoIntake.hpp"
#include "RecorderMacCore/Writers/MP4WriterAppendOutcome.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace wexi {

enum class CaptureAppendBarrierError { cancelled, timedOut, unavailable };

// Counts the video frames a recording appends and completes at most one waiter when a frame is
// appended after it registered (or fails it on time-out or cancellation). A waiter may also
// require the frame to show a markup revision, so that the host learns of a frame that carries
// the markup it sent, not merely of a frame written after it. Everything runs on the screen
// capture controller's capture queue: no lock.
class CaptureAppendBarrier : public std::enable_shared_from_this<CaptureAppendBarrier> {
public:
    // The sequence number of the frame appended after the wait began, or why there is none.
    using Result = std::variant<std::uint64_t, CaptureAppendBarrierError>;
    using Completion = std::function<void(Result)>;
    using CancelTimeout = std::function<void()>;
    // Runs the action after the delay, on the capture queue, unless the answered function is
    // called first.
    using ScheduleTimeout =
        std::function<CancelTimeout(std::chrono::nanoseconds delay, std::function<void()> action)>;

    static std::shared_ptr<CaptureAppendBarrier> create(ScheduleTimeout scheduleTimeout);

    // Returns at once; the completion runs exactly once, later or (for unavailable) right away.
    // With `requiredRevision`, only an appended frame that shows that markup revision or a later
    // one completes the wait. Answers whether this wait is pending (false: it was refused with
    // unavailable, because another one is pending or the barrier is cancelled).
    bool waitForLaterAppend(std::chrono::nanoseconds timeout,
                            std::optional<std::int64_t> requiredRevision, Completion completion);
    // Every video append of the recording, with the markup revision the frame shows (none: it
    // shows no markup of the recorder's own).
    void record(const MP4WriterAppendOutcome& outcome,
                std::optional<std::int64_t> visibleRevision = std::nullopt);
    // The recording or its source ended: the pending wait fails and later waits are refused
    // until reset().
    void cancel();
    // A new recording: the pending wait fails, the count starts again at 0.
    void reset();

    std::uint64_t appendedSequence() const { return appendedSequence_; }
    bool hasPendingWaiter() const { return waiter_.has_value(); }

private:
    struct Waiter {
        std::uint64_t generation = 0;
        std::uint64_t baseline = 0;
        std::optional<std::int64_t> requiredRevision;
        Completion completion;
        CancelTimeout cancelTimeout;
    };

    explicit CaptureAppendBarrier(ScheduleTimeout scheduleTimeout)
        : scheduleTimeout_(std::move(scheduleTimeout)) {}

    // Removes the waiter before its callbacks run, so that a completion may wait again.
    void complete(Result result);

    ScheduleTimeout scheduleTimeout_;
    std::optional<Waiter> waiter_;
    std::uint64_t generation_ = 0;
    bool cancelled_ = false;
    std::uint64_t appendedSequence_ = 0;
};

} // namespace wexi
