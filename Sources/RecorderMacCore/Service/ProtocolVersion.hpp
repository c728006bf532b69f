#pragma once

#include "RecorderProtocol/RecorderProtocolVersion.hpp"

#include <cstdint>

namespace wexi::RecorderMacCore {

// Every result and event the service builds carries this version.
inline constexpr std::int64_t protocolVersion = recorderProtocolVersion;

} // namespace wexi::RecorderMacCore
