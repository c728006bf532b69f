#pragma once

#include "Platform/Base/WallClock.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace wexi {

// The two UTC text forms of a date: the host protocol's time stamps carry milliseconds
// ("2026-03-01T09:15:02.123Z"), the session manifest whole seconds ("2026-03-01T09:15:02Z").
enum class Iso8601Form { milliseconds, wholeSeconds };

// Sub-second parts the form does not show are cut off towards the past, never rounded up, so a
// stamp never names a moment that had not yet come.
std::string formatIso8601(WallTime time, Iso8601Form form);

// Reads exactly the given form back: four-digit year, two-digit fields, a real calendar date,
// hours 0-23, minutes and seconds 0-59, exactly three fraction digits in the milliseconds form,
// and "Z", naming a moment that a WallTime can hold. Anything else gives no value.
std::optional<WallTime> parseIso8601(std::string_view text, Iso8601Form form);

} // namespace wexi
