/*
 * Stops the process when work runs off its serial queue, logging the queue's label before
 * aborting.
 */
#include "Platform/Base/SequenceChecker.hpp"

#include "Platform/Base/Log.hpp"

#include <cstdlib>
#include <string>

namespace wexi {

namespace {

void requireCurrent(const SerialQueue& queue) {
    if (!queue.isCurrent()) {
        logLine(LogPrefix::serialQueue, "work of " + queue.label() + " ran off its queue");
        std::abort();
    }
}

} // namespace

void SequenceChecker::assertOnQueue() const {
    requireCurrent(queue_);
}

void OwnerSequenceChecker::assertOnOwner() const {
    // Without an owner queue there is nothing to compare with, so the call passes.
    if (owner_)
        requireCurrent(*owner_);
}

} // namespace wexi
