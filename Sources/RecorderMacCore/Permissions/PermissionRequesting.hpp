#pragma once

#include "RecorderMacCore/Permissions/PermissionRequestResult.hpp"
#include "RecorderProtocol/PermissionName.hpp"

namespace wexi {

// Asks for one permission. Blocks until the system has answered; never fails. Not to be called
// while holding a lock that the rest of the service needs: a prompt may wait for the user.
class PermissionRequesting {
public:
    virtual ~PermissionRequesting() = default;
    virtual PermissionRequestResult request(PermissionName permission) = 0;
};

} // namespace wexi
