/*
 * Declares plain value types for sizes, rectangles and overlay windows, with stateless functions
 * that resolve, check, align and match them. Rectangles stay in display units until alignment,
 * which returns both the rounded rectangle and its size in pixels.
 */
#pragma once

// Interim geometry and overlay matching until the shared ones land.

#include "RecorderProtocol/CaptureOverlayConfig.hpp"
#include "RecorderProtocol/CaptureTarget.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

struct CaptureSize {
    double width = 0;
    double height = 0;
};

struct CaptureRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    CaptureSize size() const { return {width, height}; }
};

class NativeCaptureTarget {
public:
    static NativeCaptureTarget resolve(const CaptureTarget& target);
    std::uint32_t displayID() const { return displayID_; }
    // None means the whole display was asked for.
    std::optional<CaptureRect> regionDip() const { return region_; }

private:
    std::uint32_t displayID_ = 0;
    std::optional<CaptureRect> region_;
};

struct PixelAlignedCaptureRegion {
    CaptureRect sourceRect;
    CaptureSize outputSize;
};

struct CaptureRegionGeometry {
    static bool isValid(const CaptureRect& region, const CaptureSize& display);
    static PixelAlignedCaptureRegion pixelAlignedRegion(const CaptureRect& region,
                                                        const CaptureSize& display, double scale);
};

struct CaptureOverlayCandidate {
    // The -1 default stands for a window without a known owner, so it matches no real process.
    std::int64_t ownerProcessId = -1;
    std::optional<std::string> title;
};

struct CaptureOverlaySelection {
    // Positions in the candidates given to select; they mean nothing for another listing or after
    // that one is reordered.
    std::vector<std::size_t> windowIndices;
    bool includesMarkupOverlay = false;
};

struct CaptureOverlayMatcher {
    static CaptureOverlaySelection select(const std::optional<CaptureOverlayConfig>& cameraBubble,
                                          const std::optional<CaptureOverlayConfig>& cursorOverlay,
                                          const std::optional<CaptureOverlayConfig>& markupOverlay,
                                          const std::vector<CaptureOverlayCandidate>& candidates,
                                          std::int32_t excludedOwnerProcessId);
};

} // namespace wexi
