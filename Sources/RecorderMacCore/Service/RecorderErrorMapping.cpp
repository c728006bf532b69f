/*
 * Translates thrown errors into the stable codes the host understands. Each mapping rethrows the
 * stored exception and lets the first matching handler choose the code, the diagnostic and, for
 * commands, whether the session fails too. Errors with a kind mostly go through tables indexed by
 * that kind; disk shortage and a session in use are picked out by hand because they carry their
 * own text. A background finalisation has a narrower mapping, which gives away less of the cause.
 */
#include "RecorderMacCore/Service/RecorderErrorMapping.hpp"

#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"
#include "RecorderMacCore/Camera/CameraHubError.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalogError.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCataloging.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewError.hpp"
#include "RecorderMacCore/Service/RecorderServiceError.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace wexi {

namespace {

using Code = RecorderStableErrorCode;

// The code of each case, from a table in case order that has one code for every case.
template <class Kind, std::size_t count>
Code codeOf(Kind kind, const std::array<Code, count>& codes) {
    // Stops the build when a case is added without a code. It compares lengths only: two entries
    // in the wrong order still compile and give the wrong codes.
    static_assert(count == CaseErrorTexts<Kind>::texts.size());
    return codes[static_cast<std::size_t>(kind)];
}

// The order must follow RecorderServiceError::Kind, since the kind's value is the index: value 3
// picks the fourth entry, deviceNotFound.
constexpr std::array<Code, 6> serviceCodes = {
    Code::invalidMessage, // invalidMessage
    Code::alreadyRecording, Code::notRecording, Code::deviceNotFound, Code::finalizationFailed,
    Code::internalError, // artifactStoreUnavailable
};

// streamFailed and notPreviewing share a code, so the host cannot tell them apart by it.
constexpr std::array<Code, 6> cameraHubCodes = {
    Code::permissionDeniedCamera, // permissionDenied
    Code::deviceNotFound,
    Code::cameraDeviceBusy,   // busy
    Code::cameraStreamFailed, // streamFailed
    Code::invalidMessage,     // invalidFormat
    Code::cameraStreamFailed, // notPreviewing
};

constexpr std::array<Code, 3> microphonePreviewCodes = {
    Code::permissionDeniedMicrophone, // permissionDenied
    Code::deviceNotFound,
    Code::internalError, // unavailable
};

constexpr std::string_view sessionInUseText =
    "Another recorder process is recording or finalizing this session.";

// The true is failsSession: an error that ends here also fails the recording the command
// concerned.
CommandFailure unnamed(std::string text) {
    return {RecorderStableError(Code::internalError, std::move(text)), true};
}

} // namespace

// The pointer must not be null, as rethrowing a null one is undefined. Handlers are tried from top
// to bottom, so the named types must stay above std::exception, which would otherwise take those
// derived from it.
CommandFailure commandFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MarkupSceneError& markupError) {
        return {RecorderStableError(markupError.code())};
    } catch (const RecorderServiceError& serviceError) {
        return {RecorderStableError(codeOf(serviceError.kind(), serviceCodes)),
                serviceError.kind() == RecorderServiceError::Kind::finalizationFailed};
    } catch (const CameraHubError& hubError) {
        return {RecorderStableError(codeOf(hubError.kind(), cameraHubCodes))};
    } catch (const MicrophonePreviewError& previewError) {
        // The preview's own text goes along as diagnostic.
        return {RecorderStableError(codeOf(previewError.kind(), microphonePreviewCodes),
                                    std::string(previewError.what()))};
    } catch (const CaptureSourceCatalogError&) {
        return {RecorderStableError(Code::sourceNotFound)};
    } catch (const SessionArtifactStoreError& storeError) {
        if (storeError.kind() == SessionArtifactStoreError::Kind::sessionInUse) {
            // Refused as a session this process records would be; nothing of this process's
            // own session is at fault.
            return {RecorderStableError(Code::alreadyRecording, std::string(sessionInUseText))};
        }
        return unnamed(storeError.what());
    } catch (const CaptureControllerError& captureError) {
        // Must come before the test of the kind: a disk that filled while recording fails the
        // session and keeps the error's text, whereas the shortage below leaves the session alone
        // and tells the missing amount.
        if (captureError.filledDuringRecording()) {
            // The recording itself has ended: the session fails, recoverable.
            return {RecorderStableError(Code::insufficientDiskSpace, captureError.what()), true};
        }
        if (captureError.kind() == CaptureControllerError::Kind::insufficientDiskSpace) {
            return {RecorderStableError(
                Code::insufficientDiskSpace,
                FinalizationDiskBudget::formatted(captureError.missingBytes()))};
        }
        return unnamed(captureError.what());
    } catch (const std::exception& otherError) {
        return unnamed(otherError.what());
    } catch (...) {
        // Something thrown that is no std::exception has no text to pass on, so a fixed one stands
        // in.
        return unnamed("unknown error");
    }
}

RecorderStableError finalizationFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SessionArtifactStoreError& storeError) {
        // The two kinds picked out here return at once; any other store error leaves the handler
        // and reaches the plain code at the end, its text dropped.
        if (storeError.kind() == SessionArtifactStoreError::Kind::insufficientDiskSpace) {
            return RecorderStableError(
                Code::insufficientDiskSpace,
                FinalizationDiskBudget::formatted(storeError.missingBytes()));
        }
        if (storeError.kind() == SessionArtifactStoreError::Kind::sessionInUse) {
            // Another process took the session between the command and the run.
            return RecorderStableError(Code::finalizationFailed, std::string(sessionInUseText));
        }
    } catch (...) {
        // Every other failure is reported only as its code.
    }
    return RecorderStableError(Code::finalizationFailed);
}

// Only the catalog's own error is translated; anything else it throws passes through unchanged to
// the caller.
std::string resolvedMicrophone(CaptureSourceCataloging& catalog, const std::string& sourceId) {
    try {
        return catalog.resolveMicrophone(sourceId);
    } catch (const CaptureSourceCatalogError&) {
        throw RecorderServiceError(RecorderServiceError::Kind::deviceNotFound);
    }
}

} // namespace wexi
