#pragma once

#include "Platform/Base/SerialQueue.hpp"

namespace wexi {

// Says on which serial queue a component keeps its state. Members that may only run there assert
// it first: called from anywhere else, the assertion stops the process and names the queue, as a
// broken invariant must, since state touched off its queue is a race that tests rarely catch.
class SequenceChecker {
public:
    // The queue must outlive the checker.
    explicit SequenceChecker(const SerialQueue& queue) noexcept : queue_(queue) {}

    void assertOnQueue() const;

private:
    const SerialQueue& queue_;
};

} // namespace wexi
