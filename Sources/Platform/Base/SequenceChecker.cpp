#include "Platform/Base/SequenceChecker.hpp"

#include "Platform/Base/Log.hpp"

#include <cstdlib>
#include <string>

namespace wexi {

void SequenceChecker::assertOnQueue() const {
    if (!queue_.isCurrent()) {
        logLine(LogPrefix::serialQueue, "work of " + queue_.label() + " ran off its queue");
        std::abort();
    }
}

} // namespace wexi
