#pragma once

#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"

namespace wexi {

// Says on which serial queue a component keeps its state. Members that may only run there assert
// it first: called from anywhere else, the assertion stops the process and names the queue, as a
// broken invariant must, since state touched off its queue is a race that tests rarely catch.
//
// To clang's analysis the checker is a capability that code holds once it has asserted it: the
// fields that live on the queue are WEXI_GUARDED_BY(checker), so that touching one from a member
// that neither asserted nor WEXI_REQUIRES(checker) fails the build. Work posted to the queue is
// a function of its own to the analysis and asserts again.
class WEXI_CAPABILITY("sequence") SequenceChecker {
public:
    // The queue must outlive the checker.
    explicit SequenceChecker(const SerialQueue& queue) noexcept : queue_(queue) {}

    void assertOnQueue() const WEXI_ASSERT_CAPABILITY(this);

private:
    const SerialQueue& queue_;
};

// The sequence of a component that has no queue of its own and runs on its owner's. An owner
// that has a queue names it, and a call from anywhere else then stops the process as with a
// SequenceChecker; a component driven without a queue (a tool, a test on its own thread) is
// checked by the analysis alone.
class WEXI_CAPABILITY("sequence") OwnerSequenceChecker {
public:
    // The queue, when there is one, must outlive the calls that assert it.
    explicit OwnerSequenceChecker(const SerialQueue* owner) noexcept : owner_(owner) {}

    void assertOnOwner() const WEXI_ASSERT_CAPABILITY(this);

    // For the calls that come once the owner has stopped and handed the component on (a writer
    // finished on another thread after its last append): they may touch what only the owner
    // touched before, but no run-time check can tell them apart, so the caller says so.
    void assertHandedOver() const WEXI_ASSERT_CAPABILITY(this) {}

private:
    const SerialQueue* owner_;
};

} // namespace wexi
