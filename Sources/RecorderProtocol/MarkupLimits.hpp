#pragma once

#include <cstdint>

namespace wexi {

/// The live-markup limits. The protocol refuses markup beyond them while reading a command, and
/// the markup scene applies the same values to its drawing as a whole.

/// The largest normalized coordinate and circle radius (the smallest is 0).
inline constexpr std::int64_t markupNormalizedMaximum = 65535;
/// The most actions in one drawing, and the most operations in one "recording.markup.apply".
inline constexpr std::int64_t markupMaximumActions = 256;
/// The most points in one freehand action or one "appendPoints".
inline constexpr std::int64_t markupMaximumPointsPerAction = 2048;
/// The most points in one drawing, counted with `MarkupAction::pointCount()`.
inline constexpr std::int64_t markupMaximumPointsPerScene = 8192;

} // namespace wexi
