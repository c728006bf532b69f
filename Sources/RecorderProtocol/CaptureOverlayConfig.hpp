#pragma once

#include "RecorderProtocol/JSONReader.hpp"

#include <cstdint>
#include <string>

namespace wexi {

/// One overlay window of the host (camera bubble, cursor overlay, markup overlay) that a screen
/// recording keeps in the picture: the owner process and the exact window title.
struct CaptureOverlayConfig {
    std::int64_t ownerProcessId = 0;
    std::string windowMarker;

    /// Reads "ownerProcessId" (required integer) and "windowMarker" (required string).
    static CaptureOverlayConfig decode(const Json& value, const CodingPath& path = {});
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const CaptureOverlayConfig&, const CaptureOverlayConfig&) = default;
};

} // namespace wexi
