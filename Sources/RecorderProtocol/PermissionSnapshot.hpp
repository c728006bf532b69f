#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/JSONValue.hpp"
#include "RecorderProtocol/PermissionName.hpp"
#include "RecorderProtocol/PermissionStatus.hpp"

namespace wexi {

/// The state of the three permissions at one moment.
struct PermissionSnapshot {
    PermissionStatus screenRecording;
    PermissionStatus microphone;
    PermissionStatus camera;

    /// The status of one permission.
    PermissionStatus status(PermissionName name) const noexcept;

    /// An object of exactly "screenRecording", "microphone" and "camera", each its status's wire
    /// string: the value of a "permissions.get" result.
    JSONValue jsonValue() const;

    /// Reads the three keys, all required statuses.
    static PermissionSnapshot decode(const Json& value, const CodingPath& path = {});
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const PermissionSnapshot&, const PermissionSnapshot&) = default;
};

} // namespace wexi
