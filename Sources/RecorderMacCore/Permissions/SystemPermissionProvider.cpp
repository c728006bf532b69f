/*
 * Translates the system's raw answers into permission statuses. A request checks the current state
 * first, prompts only if that check leaves something to ask, and then takes its answer from
 * currentPermissions(), so a snapshot comes back whether or not a prompt was shown. No lock is
 * taken here, although a prompt may block for as long as the user takes.
 */
#include "RecorderMacCore/Permissions/SystemPermissionProvider.hpp"

namespace wexi {

namespace {

PermissionStatus statusFromSystem(std::int64_t status) {
    switch (status) {
    case PermissionProbing::notDetermined:
        return PermissionStatus::notDetermined;
    case PermissionProbing::denied:
        return PermissionStatus::denied;
    case PermissionProbing::authorized:
        return PermissionStatus::authorized;
    // Restricted itself and unlisted numbers both land here: a 7 becomes restricted, so an
    // unfamiliar status never counts as permission.
    default:
        return PermissionStatus::restricted;
    }
}

} // namespace

SystemPermissionProvider::SystemPermissionProvider(std::shared_ptr<PermissionProbing> probing)
    : probing_(std::move(probing)) {}

PermissionSnapshot SystemPermissionProvider::currentPermissions() {
    // The screen check answers only yes or no, so access that was never asked for also reads as
    // denied.
    const PermissionStatus screenRecording = probing_->preflightScreenCaptureAccess()
                                                 ? PermissionStatus::authorized
                                                 : PermissionStatus::denied;
    const PermissionStatus microphone =
        statusFromSystem(probing_->authorizationStatus(PermissionProbing::MediaType::audio));
    const PermissionStatus camera =
        statusFromSystem(probing_->authorizationStatus(PermissionProbing::MediaType::video));
    return {screenRecording, microphone, camera};
}

PermissionRequestResult SystemPermissionProvider::request(PermissionName permission) {
    bool restartRequired = false;
    switch (permission) {
    case PermissionName::screenRecording:
        if (!probing_->preflightScreenCaptureAccess()) {
            const bool granted = probing_->requestScreenCaptureAccess();
            // The second check runs only after a grant: granted but still blocked gives true,
            // while a refusal gives false without asking again.
            restartRequired = granted && !probing_->preflightScreenCaptureAccess();
        }
        break;
    case PermissionName::microphone:
        if (probing_->authorizationStatus(PermissionProbing::MediaType::audio) ==
            PermissionProbing::notDetermined)
            probing_->requestAccess(PermissionProbing::MediaType::audio);
        break;
    case PermissionName::camera:
        break;
    }
    return {currentPermissions(), restartRequired};
}

} // namespace wexi
