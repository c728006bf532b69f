/*
 * Defaults for captures that override nothing: notifications are ignored, but the two markup calls
 * throw, because they must answer a number and an invented revision or sequence would look like
 * success to the caller.
 */
#include "RecorderMacCore/Capture/Contract/RecordingCapturing.hpp"

#include "RecorderMacCore/Markup/MarkupSceneError.hpp"

namespace wexi {

void RecordingCapturing::setEventSink(RecordingCaptureEventSink) noexcept {}

void RecordingCapturing::activate() noexcept {}

void RecordingCapturing::sourceEnded() noexcept {}

void RecordingCapturing::updateCaptureOverlays(
    const std::optional<CaptureOverlayConfig>&) noexcept {}

std::int64_t RecordingCapturing::applyMarkup(const MarkupBatch&) {
    throw MarkupSceneError(MarkupSceneError::Kind::unavailable);
}

std::uint64_t RecordingCapturing::captureMarkupBarrier() {
    throw MarkupSceneError(MarkupSceneError::Kind::unavailable);
}

} // namespace wexi
