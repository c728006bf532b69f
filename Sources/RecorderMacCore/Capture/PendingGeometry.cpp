/*
 * Turns a capture target into a display number and an optional region, fits such a region to the
 * pixel grid, and finds the host's overlay windows in a window listing. The functions keep no
 * state, so results depend on the arguments alone. A region passes three stages: resolve checks it
 * by itself, isValid checks it against the display, and pixelAlignedRegion rounds it. The last
 * stage clamps instead of rejecting, so a region that must not be altered silently has to pass
 * isValid first.
 */
#include "RecorderMacCore/Capture/PendingGeometry.hpp"

#include "RecorderMacCore/Capture/CaptureControllerError.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace wexi {

NativeCaptureTarget NativeCaptureTarget::resolve(const CaptureTarget& target) {
    std::string_view identifier;
    NativeCaptureTarget result;
    if (const auto* display = target.display()) {
        identifier = display->sourceId;
    } else if (const auto* region = target.region()) {
        const RectangleDip& r = region->regionDip;
        // The display's size is not known here, so this cannot tell whether the region reaches
        // past the right or bottom edge; isValid does that.
        if (!std::isfinite(r.x) || !std::isfinite(r.y) || r.x < 0 || r.y < 0 ||
            !std::isfinite(r.width) || !std::isfinite(r.height) || r.width <= 0 || r.height <= 0) {
            throw std::invalid_argument("invalid target");
        }
        result.region_ = CaptureRect{r.x, r.y, r.width, r.height};
        identifier = region->displaySourceId;
    } else {
        throw std::invalid_argument("invalid target");
    }
    constexpr std::string_view prefix = "native-display-";
    if (!identifier.starts_with(prefix) || identifier.size() == prefix.size()) {
        throw std::invalid_argument("invalid target");
    }
    const std::string_view digits = identifier.substr(prefix.size());
    std::uint32_t value = 0;
    // from_chars takes no white space or sign and reports overflow. "native-display-42" gives 42,
    // "native-display-4x" stops before the end, and "native-display-4294967296" does not fit 32
    // bits; the last two are rejected.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        throw std::invalid_argument("invalid target");
    }
    result.displayID_ = value;
    return result;
}

bool CaptureRegionGeometry::isValid(const CaptureRect& r, const CaptureSize& d) {
    // Infinity has to go first: with an infinite display, inf <= inf would let an infinite region
    // through.
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
        !std::isfinite(r.height) || !std::isfinite(d.width) || !std::isfinite(d.height)) {
        return false;
    }
    return d.width > 0 && d.height > 0 && r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 &&
           r.x + r.width <= d.width && r.y + r.height <= d.height;
}

namespace {
// Rounds the origin up and the extent down to whole pixels, then to an even count. With origin
// 10.3, extent 100.6, a display of 1920 and s = 2, the origin becomes 21 / 2 = 10.5, 201 pixels
// fit, 200 are kept, and the extent is 100 points.
void alignAxis(double origin, double extent, double displayExtent, double s, double& outOrigin,
               double& outExtent, double& pixels) {
    double o = origin > 0 ? origin : 0;
    o = std::ceil(o * s) / s;
    double room = displayExtent - o;
    // Rounding the origin up can carry it past the display's edge, which makes the room negative.
    // The negated test also catches NaN.
    if (!(room > 0))
        room = 0;
    double count = std::floor(std::min(room, extent) * s);
    count = std::floor(count / 2) * 2;
    // A sliver under two pixels still gives two, so no side of the picture is zero.
    if (!(count >= 2))
        count = 2;
    outOrigin = o;
    outExtent = count / s;
    pixels = count;
}
} // namespace

PixelAlignedCaptureRegion CaptureRegionGeometry::pixelAlignedRegion(const CaptureRect& r,
                                                                    const CaptureSize& d,
                                                                    double scale) {
    // Zero, negative and NaN scales fall back to 1 as well, which keeps alignAxis from dividing by
    // zero.
    const double s = scale > 1 ? scale : 1;
    PixelAlignedCaptureRegion result;
    alignAxis(r.x, r.width, d.width, s, result.sourceRect.x, result.sourceRect.width,
              result.outputSize.width);
    alignAxis(r.y, r.height, d.height, s, result.sourceRect.y, result.sourceRect.height,
              result.outputSize.height);
    return result;
}

// Indices come out in the order camera bubble, cursor overlay, markup overlay. The first two are
// required once configured and throw when unmatched; the markup overlay is optional and is merely
// left out.
CaptureOverlaySelection
CaptureOverlayMatcher::select(const std::optional<CaptureOverlayConfig>& cameraBubble,
                              const std::optional<CaptureOverlayConfig>& cursorOverlay,
                              const std::optional<CaptureOverlayConfig>& markupOverlay,
                              const std::vector<CaptureOverlayCandidate>& candidates,
                              std::int32_t excludedOwnerProcessId) {
    const auto find = [&](const CaptureOverlayConfig& config) -> std::optional<std::size_t> {
        for (std::size_t index = 0; index < candidates.size(); ++index) {
            const auto& c = candidates[index];
            // Process and exact title must both match, and the first such window in the listing
            // wins. A window without a title cannot match.
            if (c.ownerProcessId == config.ownerProcessId && c.title &&
                *c.title == config.windowMarker) {
                return index;
            }
        }
        return std::nullopt;
    };
    CaptureOverlaySelection selection;
    const std::int64_t excluded = excludedOwnerProcessId;
    for (const auto& [config, kind] :
         {std::pair{&cameraBubble, CaptureControllerError::Kind::missingCameraBubble},
          std::pair{&cursorOverlay, CaptureControllerError::Kind::missingCursorOverlay}}) {
        if (!*config)
            continue;
        // An overlay configured for a process other than the excluded one counts as missing, even
        // if its window is listed.
        const auto index = (*config)->ownerProcessId == excluded ? find(**config) : std::nullopt;
        if (!index)
            throw CaptureControllerError(kind);
        selection.windowIndices.push_back(*index);
    }
    if (markupOverlay && markupOverlay->ownerProcessId == excluded) {
        if (const auto index = find(*markupOverlay)) {
            selection.windowIndices.push_back(*index);
            selection.includesMarkupOverlay = true;
        }
    }
    return selection;
}

} // namespace wexi
