/*
 * Turns commands on the live recording into calls on its capture. In each command liveCapture
 * comes first, so a wrong session is refused with notRecording before a missing field is refused
 * with invalidMessage. The shared pointer it returns keeps the capture alive through the call,
 * even if the monitor releases it meanwhile. What the capture or the catalogue throws passes
 * through unchanged.
 */
#include "RecorderMacCore/Service/RecordingControls.hpp"

#include "RecorderMacCore/Markup/MarkupBatch.hpp"
#include "RecorderMacCore/Service/RecorderErrorMapping.hpp"
#include "RecorderMacCore/Service/RecorderServiceError.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace wexi {

namespace {

using ServiceErrorKind = RecorderServiceError::Kind;

} // namespace

RecordingControls::RecordingControls(RecorderServiceMonitor& monitor,
                                     std::shared_ptr<CaptureSourceCataloging> sourceCatalog)
    : monitor_(monitor), sourceCatalog_(std::move(sourceCatalog)) {}

JSONValue RecordingControls::updateOverlays(const RecorderCommand& command) {
    // cameraBubble is handed on as it came, with no check here.
    monitor_.liveCapture(command)->updateCaptureOverlays(command.cameraBubble);
    return JSONValue(JSONValue::Object{});
}

JSONValue RecordingControls::applyMarkup(const RecorderCommand& command) {
    const std::shared_ptr<RecordingCapturing> capture = monitor_.liveCapture(command);
    // All four fields must be there before the batch is built, since dereferencing an empty
    // optional is undefined.
    if (!command.batchId || !command.baseRevision || !command.nextRevision || !command.operations) {
        throw RecorderServiceError(ServiceErrorKind::invalidMessage);
    }
    const MarkupBatch batch{*command.batchId, *command.baseRevision, *command.nextRevision,
                            *command.operations};
    JSONValue::Object value;
    value["markupRevision"] = capture->applyMarkup(batch);
    return JSONValue(std::move(value));
}

JSONValue RecordingControls::captureMarkupBarrier(const RecorderCommand& command) {
    const std::uint64_t sequence = monitor_.liveCapture(command)->captureMarkupBarrier();
    JSONValue::Object value;
    value["appendedFrameSequence"] = sequence;
    return JSONValue(std::move(value));
}

JSONValue RecordingControls::setMicrophoneEnabled(const RecorderCommand& command) {
    const std::shared_ptr<RecordingCapturing> capture = monitor_.liveCapture(command);
    if (!command.enabled) {
        throw RecorderServiceError(ServiceErrorKind::invalidMessage);
    }
    capture->setMicrophoneEnabled(*command.enabled);
    return JSONValue(JSONValue::Object{});
}

JSONValue RecordingControls::selectMicrophone(const RecorderCommand& command) {
    const std::shared_ptr<RecordingCapturing> capture = monitor_.liveCapture(command);
    if (!command.deviceId) {
        throw RecorderServiceError(ServiceErrorKind::invalidMessage);
    }
    // Resolved before the capture is called, so a throw here leaves the recording's microphone as
    // it was. The capture receives the resolved id, not the command's.
    const std::string deviceId = resolvedMicrophone(*sourceCatalog_, *command.deviceId);
    capture->selectMicrophone(deviceId);
    return JSONValue(JSONValue::Object{});
}

} // namespace wexi
