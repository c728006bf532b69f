#pragma once

#include "RecorderProtocol/PermissionSnapshot.hpp"

namespace wexi {

// Reads the state of the screen-recording, microphone and camera permissions. May be called on
// any thread; blocks only as long as the system queries take.
class PermissionStatusProviding {
public:
    virtual ~PermissionStatusProviding() = default;
    virtual PermissionSnapshot currentPermissions() = 0;
};

} // namespace wexi
