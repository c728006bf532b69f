#pragma once

#include "Platform/Base/WallClock.hpp"
#include "RecorderProtocol/RecorderEvent.hpp"

#include <cstdint>
#include <functional>

namespace wexi {

// Numbers, stamps and writes the service's events. Session events count in the sequence of the
// session the service holds, which starts again with each session; device and preview events in
// the application's sequence, which never does. Not synchronised itself: its owner calls it under
// the one lock that keeps event lines in the order of their numbers.
class RecorderEventEmitter {
public:
    // Where every event goes: a leaf that writes a line, calls nothing back and never throws (the
    // standard-input host reports its own write failures).
    using EventSink = std::function<void(const RecorderEvent&)>;

    RecorderEventEmitter(EventSink sink, WallClock clock);

    // The next number of the session's sequence; answers it.
    std::int64_t emitSessionEvent(RecorderEvent fields);
    // The next number of the application's sequence.
    void emitApplicationEvent(RecorderEvent fields);
    // With a number of the caller's: the events of a session that the service no longer holds.
    void emitNumbered(RecorderEvent fields, std::int64_t sequence);

    // The last number of the session's sequence, 0 before its first event.
    std::int64_t sessionSequence() const noexcept { return sessionSequence_; }
    void restartSessionSequence() noexcept { sessionSequence_ = 0; }

private:
    const EventSink sink_;
    const WallClock clock_;
    std::int64_t sessionSequence_ = 0;
    std::int64_t applicationSequence_ = 0;
};

// A fraction as events carry it (a progress, a level): one of at least 0 stays; anything else,
// not a number included, becomes 0; then at most 1.
double clampedFraction(double value);

} // namespace wexi
