/*
 * Gives each event its protocol version, number and time, then hands it to the sink. Both counted
 * paths end in emitNumbered, which touches neither counter, so a number of the caller's own leaves
 * them as they were.
 */
#include "RecorderMacCore/Service/RecorderEventEmitter.hpp"

#include "Platform/Base/Iso8601.hpp"
#include "RecorderMacCore/Service/ProtocolVersion.hpp"

#include <algorithm>
#include <utility>

namespace wexi {

double clampedFraction(double value) {
    // Not a number fails the comparison and becomes 0, before std::min could let it through; 1.7
    // passes here and ends as 1.
    const double atLeastZero = value >= 0 ? value : 0;
    return std::min(atLeastZero, 1.0);
}

RecorderEventEmitter::RecorderEventEmitter(EventSink sink, WallClock clock)
    : sink_(std::move(sink)), clock_(clock ? std::move(clock) : systemWallClock()) {}

std::int64_t RecorderEventEmitter::emitSessionEvent(RecorderEvent fields) {
    // Counted before sending: the first event is 1, and a lost event still uses up its number.
    emitNumbered(std::move(fields), ++sessionSequence_);
    return sessionSequence_;
}

void RecorderEventEmitter::emitApplicationEvent(RecorderEvent fields) {
    emitNumbered(std::move(fields), ++applicationSequence_);
}

void RecorderEventEmitter::emitNumbered(RecorderEvent fields, std::int64_t sequence) {
    fields.protocolVersion = RecorderMacCore::protocolVersion;
    fields.sequence = sequence;
    fields.emittedAt = formatIso8601(clock_(), Iso8601Form::milliseconds);
    try {
        sink_(fields);
    } catch (...) {
        // The sink reports its own failures; an event that cannot be written is lost.
    }
}

} // namespace wexi
