#include "RecorderMacCore/Service/RecorderErrorMapping.hpp"

#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"
#include "RecorderMacCore/Camera/CameraHubError.hpp"
#include "RecorderMacCore/Capture/CaptureControllerError.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalogError.hpp"
#include "RecorderMacCore/Finalization/RecordingAudioPostProcessorError.hpp"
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
    static_assert(count == CaseErrorTexts<Kind>::texts.size());
    return codes[static_cast<std::size_t>(kind)];
}

constexpr std::array<Code, 6> serviceCodes = {
    Code::invalidMessage, // invalidMessage
    Code::alreadyRecording, Code::notRecording, Code::deviceNotFound, Code::finalizationFailed,
    Code::internalError, // artifactStoreUnavailable
};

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

constexpr std::string_view unknownFailureText = "The finalisation failed for an unknown reason.";

// A host told that a recording could not be finalised is always told why: a failure without a
// text of its own is named as such.
std::string describedOrUnknown(const char* text) {
    return text && *text ? std::string(text) : std::string(unknownFailureText);
}

// The store's cases carry no sentences of their own (their names are for the logs); the host
// reads why its recording could not be finalised.
std::string storeFailureText(const SessionArtifactStoreError& error) {
    using Kind = SessionArtifactStoreError::Kind;
    switch (error.kind()) {
    case Kind::invalidSessionId:
        return "The session id is not valid.";
    case Kind::pathEscapesSessionRoot:
        return "A file of the session lies outside its folder.";
    case Kind::missingManifest:
        return "The session's folder or its manifest is missing.";
    case Kind::unsupportedManifest:
        return "The session's manifest cannot be read by this recorder.";
    case Kind::artifactMissing:
        return "The session's files do not suffice to finalise it: a file it names is missing "
               "or it never recorded a picture.";
    case Kind::finalizationInProgress:
        return "The session is already being finalised.";
    case Kind::insufficientDiskSpace:
    case Kind::sessionInUse:
        break;
    }
    return error.what();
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
        if (serviceError.kind() == RecorderServiceError::Kind::finalizationFailed) {
            // The one refusal that says why: a recording lost must never go unexplained.
            return {RecorderStableError(Code::finalizationFailed,
                                        describedOrUnknown(serviceError.what())),
                    true};
        }
        return {RecorderStableError(codeOf(serviceError.kind(), serviceCodes))};
    } catch (const CameraHubError& hubError) {
        return {RecorderStableError(codeOf(hubError.kind(), cameraHubCodes))};
    } catch (const MicrophonePreviewError& previewError) {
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
        if (storeError.kind() == SessionArtifactStoreError::Kind::sessionInUse) {
            // Another process took the session between the command and the run.
            return RecorderStableError(Code::finalizationFailed, std::string(sessionInUseText));
        }
        return RecorderStableError(Code::finalizationFailed, storeFailureText(storeError));
    } catch (const RecordingAudioPostProcessorError& postProcessorError) {
        // A side file that could not be read is named.
        std::string text = postProcessorError.what();
        if (!postProcessorError.url().empty()) {
            if (!text.empty() && text.back() == '.')
                text.pop_back();
            text += ": " + postProcessorError.url().filename().string() + ".";
        }
        return RecorderStableError(Code::finalizationFailed, std::move(text));
    } catch (const std::exception& otherError) {
        return RecorderStableError(Code::finalizationFailed, describedOrUnknown(otherError.what()));
    } catch (...) {
        // Not an exception of ours or of the library: there is nothing to tell but that.
    }
    return RecorderStableError(Code::finalizationFailed, std::string(unknownFailureText));
}

} // namespace wexi
