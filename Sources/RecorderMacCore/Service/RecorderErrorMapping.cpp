#include "RecorderMacCore/Service/RecorderErrorMapping.hpp"

#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"
#include "RecorderMacCore/Camera/CameraHubError.hpp"
#include "RecorderMacCore/Capture/CaptureControllerError.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalogError.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewError.hpp"
#include "RecorderMacCore/Service/RecorderServiceError.hpp"

#include <string>

namespace wexi {

namespace {

using Code = RecorderStableErrorCode;

Code serviceCode(RecorderServiceError::Kind kind) {
    using Kind = RecorderServiceError::Kind;
    switch (kind) {
    case Kind::invalidMessage:
        return Code::invalidMessage;
    case Kind::alreadyRecording:
        return Code::alreadyRecording;
    case Kind::notRecording:
        return Code::notRecording;
    case Kind::deviceNotFound:
        return Code::deviceNotFound;
    case Kind::finalizationFailed:
        return Code::finalizationFailed;
    case Kind::artifactStoreUnavailable:
        break;
    }
    return Code::internalError;
}

Code cameraHubCode(CameraHubError::Kind kind) {
    using Kind = CameraHubError::Kind;
    switch (kind) {
    case Kind::permissionDenied:
        return Code::permissionDeniedCamera;
    case Kind::deviceNotFound:
        return Code::deviceNotFound;
    case Kind::busy:
        return Code::cameraDeviceBusy;
    case Kind::invalidFormat:
        return Code::invalidMessage;
    case Kind::streamFailed:
    case Kind::notPreviewing:
        break;
    }
    return Code::cameraStreamFailed;
}

Code microphonePreviewCode(MicrophonePreviewError::Kind kind) {
    using Kind = MicrophonePreviewError::Kind;
    switch (kind) {
    case Kind::permissionDenied:
        return Code::permissionDeniedMicrophone;
    case Kind::deviceNotFound:
        return Code::deviceNotFound;
    case Kind::unavailable:
        break;
    }
    return Code::internalError;
}

CommandFailure unnamed(std::string text) {
    return {RecorderStableError(Code::internalError, std::move(text)), true};
}

} // namespace

CommandFailure commandFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MarkupSceneError& markupError) {
        return {RecorderStableError(markupError.code())};
    } catch (const RecorderServiceError& serviceError) {
        return {RecorderStableError(serviceCode(serviceError.kind())),
                serviceError.kind() == RecorderServiceError::Kind::finalizationFailed};
    } catch (const CameraHubError& hubError) {
        return {RecorderStableError(cameraHubCode(hubError.kind()))};
    } catch (const MicrophonePreviewError& previewError) {
        return {RecorderStableError(microphonePreviewCode(previewError.kind()),
                                    std::string(previewError.what()))};
    } catch (const CaptureSourceCatalogError&) {
        return {RecorderStableError(Code::sourceNotFound)};
    } catch (const CaptureControllerError& captureError) {
        if (captureError.kind() == CaptureControllerError::Kind::insufficientDiskSpace) {
            return {RecorderStableError(
                Code::insufficientDiskSpace,
                FinalizationDiskBudget::formatted(captureError.missingBytes()))};
        }
        return unnamed(captureError.what());
    } catch (const std::exception& otherError) {
        return unnamed(otherError.what());
    } catch (...) {
        return unnamed("unknown error");
    }
}

RecorderStableError finalizationFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SessionArtifactStoreError& storeError) {
        if (storeError.kind() == SessionArtifactStoreError::Kind::insufficientDiskSpace) {
            return RecorderStableError(
                Code::insufficientDiskSpace,
                FinalizationDiskBudget::formatted(storeError.missingBytes()));
        }
    } catch (...) {
        // Every other failure is reported only as its code.
    }
    return RecorderStableError(Code::finalizationFailed);
}

} // namespace wexi
