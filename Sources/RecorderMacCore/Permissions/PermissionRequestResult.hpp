#pragma once

#include "RecorderProtocol/JSONValue.hpp"
#include "RecorderProtocol/PermissionSnapshot.hpp"

namespace wexi {

// The answer to a permission request: the state of all three permissions after it, and whether
// the user granted screen recording in a way this process cannot use until it starts again.
struct PermissionRequestResult {
    PermissionSnapshot permissions;
    bool restartRequired = false;

    // The snapshot's object with "restartRequired" added.
    JSONValue jsonValue() const;

    friend bool operator==(const PermissionRequestResult&,
                           const PermissionRequestResult&) = default;
};

} // namespace wexi
