/*
 * A wait notes the current append count as its baseline and arms a timeout. The next qualifying
 * record(), the timeout, cancel() or reset() then ends it through complete(), and whichever comes
 * first empties the waiter, so the others find nothing to finish.
 */
#include "RecorderMacCore/Markup/CaptureAppendBarrier.hpp"

namespace wexi {

std::shared_ptr<CaptureAppendBarrier>
CaptureAppendBarrier::create(ScheduleTimeout scheduleTimeout) {
    return std::shared_ptr<CaptureAppendBarrier>(
        new CaptureAppendBarrier(std::move(scheduleTimeout)));
}

bool CaptureAppendBarrier::waitForLaterAppend(std::chrono::nanoseconds timeout,
                                              std::optional<std::int64_t> requiredRevision,
                                              Completion completion) {
    if (cancelled_ || waiter_) {
        completion(CaptureAppendBarrierError::unavailable);
        return false;
    }
    // Lets a late timeout see that its own wait is over; reset() leaves this counter alone, so old
    // timeouts cannot match a new recording's wait.
    const std::uint64_t generation = ++generation_;
    waiter_ = Waiter{generation, appendedSequence_, requiredRevision, std::move(completion), [] {}};
    const std::weak_ptr<CaptureAppendBarrier> weak = weak_from_this();
    CancelTimeout cancel = scheduleTimeout_(timeout, [weak, generation] {
        const auto barrier = weak.lock();
        if (!barrier || !barrier->waiter_ || barrier->waiter_->generation != generation) {
            return;
        }
        barrier->complete(CaptureAppendBarrierError::timedOut);
    });
    // The waiter may already be gone if the scheduler ran the action inside the call.
    if (waiter_ && waiter_->generation == generation) {
        waiter_->cancelTimeout = std::move(cancel);
        return true;
    }
    if (cancel) {
        cancel();
    }
    return false;
}

void CaptureAppendBarrier::record(const MP4WriterAppendOutcome& outcome,
                                  std::optional<std::int64_t> visibleRevision) {
    if (outcome.kind() != MP4WriterAppendOutcome::Kind::appended) {
        return;
    }
    ++appendedSequence_;
    if (!waiter_ || waiter_->baseline >= appendedSequence_) {
        return;
    }
    // With revision 7 required, a frame showing 6 or none is counted but leaves the wait pending;
    // 8 completes it.
    if (waiter_->requiredRevision &&
        !(visibleRevision && *visibleRevision >= *waiter_->requiredRevision)) {
        return;
    }
    complete(appendedSequence_);
}

void CaptureAppendBarrier::cancel() {
    // Set first, so a completion that waits again is refused.
    cancelled_ = true;
    if (waiter_) {
        complete(CaptureAppendBarrierError::cancelled);
    }
}

void CaptureAppendBarrier::reset() {
    if (waiter_) {
        complete(CaptureAppendBarrierError::cancelled);
    }
    cancelled_ = false;
    appendedSequence_ = 0;
}

void CaptureAppendBarrier::complete(Result result) {
    // Callers must have checked that a waiter exists.
    Waiter waiter = std::move(*waiter_);
    waiter_.reset();
    if (waiter.cancelTimeout) {
        waiter.cancelTimeout();
    }
    waiter.completion(result);
}

} // namespace wexi
