#pragma once

#include "RecorderMacCore/Permissions/PermissionProbing.hpp"
#include "RecorderMacCore/Permissions/PermissionRequesting.hpp"
#include "RecorderMacCore/Permissions/PermissionStatusProviding.hpp"

#include <memory>

namespace wexi {

// Reads and requests the three permissions the recorder needs. Every call asks the system
// afresh; nothing is cached. The service gets one provider as both of its permission
// collaborators.
class SystemPermissionProvider final : public PermissionStatusProviding,
                                       public PermissionRequesting {
public:
    // The program hands it the system's own facilities (LinuxPermissionProbing, beside the
    // other device adapters); tests a fake.
    explicit SystemPermissionProvider(std::shared_ptr<PermissionProbing> probing);

    // Screen recording is "authorized" or "denied", never anything else; the microphone and the
    // camera follow the system's authorisation status.
    PermissionSnapshot currentPermissions() override;

    // Screen recording is requested only when it is not allowed yet, and restartRequired is true
    // exactly when the request was granted but the process still cannot capture. The microphone
    // is requested only while its status is not determined; the camera never. The answer carries
    // a snapshot taken after the request.
    PermissionRequestResult request(PermissionName permission) override;

private:
    std::shared_ptr<PermissionProbing> probing_;
};

} // namespace wexi
