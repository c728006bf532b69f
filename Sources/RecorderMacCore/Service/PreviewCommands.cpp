/*
 * Turns the preview commands into calls on the source catalog, the microphone preview and the
 * camera hub, and builds the JSON answers. A start first looks at the recording's state, then
 * resolves the source the command names to a device, makes a fresh preview identifier and starts
 * the device with both. The identifier is answered only once the start has returned, so a start
 * that throws leaves the host with none. A stop answers an empty object.
 */
#include "RecorderMacCore/Service/PreviewCommands.hpp"

#include "Platform/Base/UUID.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalogError.hpp"
#include "RecorderMacCore/Service/RecorderErrorMapping.hpp"
#include "RecorderMacCore/Service/RecorderServiceError.hpp"

#include <string>
#include <utility>

namespace wexi {

namespace {

using ServiceErrorKind = RecorderServiceError::Kind;

} // namespace

PreviewCommands::PreviewCommands(RecorderServiceMonitor& monitor,
                                 std::shared_ptr<CaptureSourceCataloging> sourceCatalog,
                                 std::shared_ptr<MicrophonePreviewing> microphonePreview,
                                 std::shared_ptr<CameraDeviceHubbing> cameraHub)
    : monitor_(monitor), sourceCatalog_(std::move(sourceCatalog)),
      microphonePreview_(std::move(microphonePreview)), cameraHub_(std::move(cameraHub)) {}

JSONValue PreviewCommands::startMicrophone(const RecorderCommand& command) {
    {
        MutexLock lock(monitor_.mutex);
        // Both refusals share one code here, while startCamera answers alreadyRecording for a
        // running capture. Past this test deviceId holds a value and may be dereferenced.
        if (monitor_.capture || !command.deviceId) {
            throw RecorderServiceError(ServiceErrorKind::invalidMessage);
        }
    }
    const std::string deviceId = resolvedMicrophone(*sourceCatalog_, *command.deviceId);
    const std::string previewId = generatedIdentifier("preview_");
    microphonePreview_->start(deviceId, previewId);
    JSONValue::Object value;
    value["previewId"] = previewId;
    return JSONValue(std::move(value));
}

JSONValue PreviewCommands::stopMicrophone() {
    microphonePreview_->stopPreview();
    return JSONValue(JSONValue::Object{});
}

JSONValue PreviewCommands::startCamera(const RecorderCommand& command) {
    {
        MutexLock lock(monitor_.mutex);
        if (monitor_.capture) {
            throw RecorderServiceError(ServiceErrorKind::alreadyRecording);
        }
    }
    // Tested after the capture, so an incomplete command sent during a recording still gets
    // alreadyRecording.
    if (!command.cameraSourceId || !command.formatId || !command.previewEndpoint) {
        throw RecorderServiceError(ServiceErrorKind::invalidMessage);
    }
    std::string deviceUniqueID;
    try {
        deviceUniqueID = sourceCatalog_->resolveCamera(*command.cameraSourceId);
    } catch (const CaptureSourceCatalogError&) {
        // Left as it is, the catalog's error would reach the host as sourceNotFound through
        // commandFailure.
        throw RecorderServiceError(ServiceErrorKind::deviceNotFound);
    }
    const CameraPreviewRequest request{*command.cameraSourceId, deviceUniqueID, *command.formatId,
                                       *command.previewEndpoint, generatedIdentifier("preview_")};
    const CameraPreviewStarted started = cameraHub_->startPreview(request);
    JSONValue::Object value;
    value["previewId"] = request.previewId;
    value["outputWidth"] = started.outputWidth;
    value["outputHeight"] = started.outputHeight;
    return JSONValue(std::move(value));
}

JSONValue PreviewCommands::stopCamera() {
    {
        MutexLock lock(monitor_.mutex);
        // A camera recording taps the preview: it stops with that recording.
        if (monitor_.capture && monitor_.captureIsCamera) {
            // The command succeeds while the preview still runs; the flag keeps the request until
            // the recording ends.
            monitor_.cameraPreviewStopPending = true;
            return JSONValue(JSONValue::Object{});
        }
    }
    if (cameraHub_) {
        cameraHub_->stopPreview();
    }
    return JSONValue(JSONValue::Object{});
}

} // namespace wexi
