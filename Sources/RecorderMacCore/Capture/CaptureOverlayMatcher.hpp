#pragma once

#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"
#include "RecorderProtocol/CaptureOverlayConfig.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexi {

// One window offered for capture, in the order of the window list.
struct CaptureOverlayCandidate {
    // The owning application's process id, -1 for a window without one.
    std::int64_t ownerProcessId = -1;
    std::optional<std::string> title;

    friend bool operator==(const CaptureOverlayCandidate&,
                           const CaptureOverlayCandidate&) = default;
};

// The host's overlay windows found among the candidates.
struct CaptureOverlaySelection {
    // Candidate positions, at most one an overlay, in the order camera bubble, cursor overlay,
    // markup overlay; an overlay without a match is left out.
    std::vector<std::size_t> windowIndices;
    bool includesMarkupOverlay = false;

    friend bool operator==(const CaptureOverlaySelection&,
                           const CaptureOverlaySelection&) = default;
};

// Finds the host's overlay windows that a screen recording keeps in the picture. A window is an
// overlay when its owner is the configured process and its title is the configured marker,
// compared as Unicode text: canonically equivalent spellings are equal, letter case is not.
// Only windows of the host itself (the excluded process) are ever kept.
namespace CaptureOverlayMatcher {

// The camera bubble and the cursor overlay, when configured, must be found (else
// `CaptureControllerError` missingCameraBubble, checked first, or missingCursorOverlay); a
// markup overlay that is not found only leaves `includesMarkupOverlay` false. The first
// matching candidate wins.
CaptureOverlaySelection select(const std::optional<CaptureOverlayConfig>& cameraBubble,
                               const std::optional<CaptureOverlayConfig>& cursorOverlay,
                               const std::optional<CaptureOverlayConfig>& markupOverlay,
                               const std::vector<CaptureOverlayCandidate>& candidates,
                               std::int32_t excludedOwnerProcessId);

// True when the two UTF-8 texts are canonically equivalent (equal after canonical
// decomposition). Text that is not well-formed UTF-8 equals only the very same bytes.
bool titlesAreEqual(std::string_view title, std::string_view marker);

} // namespace CaptureOverlayMatcher

} // namespace wexi
