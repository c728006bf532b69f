#pragma once

// The framing of the host protocol: one JSON value a line.

#include "RecorderProtocol/JSONReader.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace wexi {

/// One message as compact JSON followed by a line feed. Line breaks inside strings are escaped,
/// so the text holds exactly one line feed, at its end. A byte of a string that is not part of
/// valid UTF-8 is written as U+FFFD; encoding the line itself never fails.
std::string encodeJSONLine(const Json& message);

/// The longest line, line feed excluded, that `parseJSONLine` reads: 64 MiB.
inline constexpr std::size_t maximumJSONLineBytes = std::size_t{64} * 1024 * 1024;
/// The deepest nesting of arrays and objects that `parseJSONLine` reads, as deep as the JSON
/// reader of the recorder's original platform goes. It also bounds the recursion of every reader
/// of what was parsed.
inline constexpr std::size_t maximumJSONNestingDepth = 512;

/// Parses one line (without its line feed) as one JSON value. A line longer than
/// `maximumJSONLineBytes` or nested deeper than `maximumJSONNestingDepth` fails with
/// `dataCorrupted` before anything is parsed; so does a line that is not exactly one JSON value
/// (white space around it allowed).
Json parseJSONLine(std::string_view line);

} // namespace wexi
