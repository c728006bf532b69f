#pragma once

namespace wexi {

// How a screen recording's live markup reaches its frames, chosen once per recording from the
// content filter.
enum class MarkupFrameEmbedding {
    // The host's markup overlay window is part of the captured pixels: frames go out unchanged.
    capturedOverlay,
    // The recorder draws the markup into each frame itself.
    nativeComposition,
};

} // namespace wexi
