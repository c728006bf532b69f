#pragma once

#include <cstdint>

namespace wexi {

/// The protocol version of every message the recorder reads and writes.
inline constexpr std::int64_t recorderProtocolVersion = 2;

} // namespace wexi
